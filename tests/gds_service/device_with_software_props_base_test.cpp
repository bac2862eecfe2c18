/*
 * Tests device_with_software_props_base through a subclass whose camera is a stub that records
 * what is forwarded to it. The first access that needs documents runs the creation hook, which
 * either builds register blocks around a plain integer or hands over a supplied XML text. From
 * then on, addresses inside a document's range are answered by the base class and the rest arrive
 * at the stub. Fields that steer creation must therefore be set before that first access, as a
 * successful creation is not repeated. Attached clients also bring in a worker thread, whose
 * passes are counted in atomics that the test thread reads.
 */
#include "gds_service/device_with_software_props_base.h"

#include <atomic>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "genicam_generator/xml_reader.h"

#include "gds_helper/property_store_map.h"
#include "gds_helper/sha1_hasher.h"
#include "gds_helper/uuid.h"
#include "gds_service/value_registers.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/iport.h"
#include "support/eventually.h"

namespace {

using gds_service::access_mode;
using gds_service::device_with_software_props_base;

constexpr std::uint64_t k_first = device_with_software_props_base::k_first_block_address;

// Counts what the device calls it with.
class counting_prop : public gds_service::software_prop::software_prop_base {
public:
    using software_prop_base::software_prop_base;
    void init_from_runtime_genicam_document(GenICam::IGenICamDoc& document) override
    {
        // Finding the node shows that the map handed over already holds the features added during
        // creation. A device given only its own XML without a "Value" node leaves this false.
        found_value = document.find_node("Value") != nullptr;
        ++inits;
    }
    void apply_requested_value() override { ++applies; }

    bool found_value = false;
    int inits = 0;
    // Atomic because the worker increments it while the test thread reads it; inits is checked
    // only after the creating call has returned.
    std::atomic<int> applies{0};
};

// The last access that reached the stub, with a running count. A count that stays put shows that
// the base class answered or refused the access itself.
struct camera_access {
    std::uint64_t address = 0;
    std::uint32_t flags = 0;
    std::uint64_t timeout = 0;
    int count = 0;
};

class test_device : public device_with_software_props_base {
public:
    // make_block has to be static: it runs to produce a base-class argument, before any member of
    // this object exists.
    explicit test_device(const gds_helper::property_store_ro* settings = nullptr)
        : device_with_software_props_base("test-device", make_block(), settings)
    {
    }
    // The worker calls this class's hooks and uses prop and applied_passes. It has to be stopped
    // here, while those members and overrides still exist, and not left to the base destructor.
    ~test_device() override { stop_software_props_worker(); }

    gds_ipc_interface::device_info get_device_info() override { return {}; }
    std::string_view log_prefix() override { return "[test]"; }

    // On success this reports half the requested size, so a test can tell that a short answer
    // shortens the result. Only the success or error state of camera_answer matters: its number is
    // ignored, so 0 means "succeed", not "zero bytes".
    std::expected<std::uint64_t, std::error_code> read_register(std::uint64_t address, void* buffer,
                                                                std::uint64_t size, std::uint32_t flags,
                                                                std::uint64_t timeout) override
    {
        // The right-hand side is evaluated in full before the assignment, so the old count is read
        // and then stored plus one.
        camera = {address, flags, timeout, camera.count + 1};
        std::memset(buffer, 0xC4, size);
        return camera_answer ? size / 2 : camera_answer;
    }
    std::expected<std::uint64_t, std::error_code> write_register(std::uint64_t address, const void*,
                                                                 std::uint64_t size, std::uint32_t flags,
                                                                 std::uint64_t timeout) override
    {
        camera = {address, flags, timeout, camera.count + 1};
        return size;
    }

    // While set, creation fails with this code; clearing it lets the next access succeed.
    std::error_code fail_creation;
    // Counts attempts, failed ones included.
    int creations = 0;
    int documents = 1;
    // Storage behind ValueReg. A register write shows up here directly, and with several documents
    // their registers all share it.
    std::uint32_t value = 0x11223344;
    camera_access camera;
    std::expected<std::uint64_t, std::error_code> camera_answer = 0;
    counting_prop prop{*this};
    std::atomic<int> applied_passes{0};
    GenICam::IGenICamDoc* ready_node_map = nullptr;
    std::string camera_document; // when set, published as the device's own document
    // Stays 0 until a document has been built, so tests must trigger creation before using it.
    // With several documents it holds the address from the last one.
    std::uint64_t value_address = 0;

protected:
    // Takes one of two routes. A non-empty camera_document is passed on as bytes and the generated
    // blocks are skipped; otherwise one block per requested document is built, each with a Value
    // feature linked to its own register.
    std::error_code create_genicam_document() override
    {
        ++creations;
        if (fail_creation)
            return fail_creation;
        if (!camera_document.empty()) {
            const auto* bytes = reinterpret_cast<const std::byte*>(camera_document.data());
            return build_device_document({bytes, bytes + camera_document.size()}, std::nullopt);
        }
        for (int i = 0; i < documents; ++i) {
            genicam_gen::document_info info;
            info.ModelName = "Model";
            info.VendorName = "Vendor";
            auto builder = add_register_block(info);
            auto& reg = gds_service::add_uint32_value_register(*builder, "ValueReg", &value);
            // The register gets its address when it is added to the builder, so this is the
            // earliest point at which it can be noted.
            value_address = static_cast<std::uint64_t>(reg.Address[0]);
            genicam_gen::Integer feature("Value");
            feature.Value = genicam_gen::make_link_elem(reg);
            builder->nodes.add_node(std::move(feature));
            builder->root()->add_feature("Value");
            // Comes last because the published entry carries the size and digest of the text,
            // which depend on the nodes added above.
            make_local_url_info(*builder, {}, std::nullopt);
        }
        return {};
    }
    // Hands over the address of a member, so prop has to outlive the worker that applies it.
    void add_software_properties(gds_service::device_document_builder&) override { add_software_prop(&prop); }
    void on_runtime_node_map_ready(GenICam::IGenICamDoc* node_map) override { ready_node_map = node_map; }
    void on_software_props_applied() override { ++applied_passes; }
    std::error_code apply_access_mode(access_mode) override { return {}; }

private:
    static gds_helper::shm_block make_block()
    {
        // The random part of the name keeps devices in the same or parallel test runs from sharing
        // a block. If creation fails, the device gets an empty block instead of the test aborting
        // here.
        auto block = make_soft_prop_shm("test-" + gds_helper::make_uuid_string());
        return block ? std::move(*block) : gds_helper::shm_block{};
    }
};

// Follows the attempt count through failure and recovery: the failed write is 1, the failed list
// request is 2 and the successful write is 3. Asking for the runtime node map adds none.
TEST(DeviceWithSoftwareProps, DocumentsAreCreatedOnceAndRetriedAfterAFailure)
{
    test_device device;
    device.fail_creation = std::make_error_code(std::errc::no_such_device);
    const std::uint32_t data = 5;
    auto written = device.write_mem(k_first, &data, sizeof data, 0, 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::no_such_device);
    EXPECT_FALSE(device.get_url_info_list());
    EXPECT_EQ(device.runtime_node_map(), nullptr);

    device.fail_creation = {};
    // value_address is still 0 when the arguments are evaluated, so this write goes to k_first and
    // itself triggers the creation. It succeeds without touching the camera, which means a
    // register sits at the very start of the first block.
    written = device.write_mem(device.value_address ? device.value_address : k_first, &data, sizeof data, 0, 0);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, sizeof data);
    EXPECT_EQ(device.creations, 3); // each failed access tried again
    ASSERT_TRUE(device.write_mem(device.value_address, &data, sizeof data, 0, 0));
    EXPECT_EQ(device.creations, 3);
    EXPECT_EQ(device.value, 5u);
    EXPECT_EQ(device.camera.count, 0);

    // The runtime node map reads through the same paths, and the
    // properties were initialised from it before the device's hook ran.
    ASSERT_NE(device.runtime_node_map(), nullptr);
    EXPECT_EQ(device.ready_node_map, device.runtime_node_map());
    EXPECT_EQ(device.prop.inits, 1);
    EXPECT_TRUE(device.prop.found_value);
    // dynamic_cast of a null pointer gives null, so the check below covers both a missing node and
    // one that is not a port.
    auto* port = dynamic_cast<GenICam::IPort*>(device.runtime_node_map()->find_node("Device", GenICam::NodeType_t::Port));
    ASSERT_NE(port, nullptr);
    std::uint32_t through_port = 0;
    ASSERT_TRUE(port->read(static_cast<std::int64_t>(device.value_address), &through_port, 4, 0));
    EXPECT_EQ(through_port, 5u);
}

TEST(DeviceWithSoftwareProps, AddressesInsideDocumentRangesNeverReachTheCamera)
{
    test_device device;
    // Requested first so that the documents exist and value_address is no longer 0.
    auto list = device.get_url_info_list();
    ASSERT_TRUE(list);
    auto value = device.read_mem(device.value_address, 4, 0x20, 500);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), 4u);
    // The register is served lowest byte first: 0x11223344 starts with 0x44.
    EXPECT_EQ(value->at(0), std::byte{0x44});
    // A wrong length inside a range is refused by the range, not forwarded.
    EXPECT_FALSE(device.read_mem(device.value_address, 2, 0, 0));
    EXPECT_FALSE(device.write_mem(list->front().register_address, "x", 1, 0, 0)); // the text is read-only
    EXPECT_EQ(device.camera.count, 0);

    // Outside every range: the camera, with the client's flags and time-out;
    // a shorter answer shortens the result.
    device.camera_answer = 0;
    auto camera = device.read_mem(0x1000, 16, 0x2000, 777);
    ASSERT_TRUE(camera);
    // 16 bytes were asked for and the stub reports 16 / 2 = 8, so the returned buffer is cut to 8.
    EXPECT_EQ(camera->size(), 8u);
    EXPECT_EQ(device.camera.count, 1);
    EXPECT_EQ(device.camera.address, 0x1000u);
    EXPECT_EQ(device.camera.flags, 0x2000u);
    EXPECT_EQ(device.camera.timeout, 777u);
    // One byte over the limit, at an address outside the document ranges. The unchanged camera
    // count below shows that the size is checked before anything is forwarded.
    auto huge = device.read_mem(0x3000, device_with_software_props_base::k_max_read_bytes + 1, 0, 0);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), std::error_code(12, std::generic_category()));
    EXPECT_EQ(device.camera.count, 1);
    device.camera_answer = std::unexpected(std::make_error_code(std::errc::io_error));
    auto failed = device.read_mem(0x2000, 4, 0, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::io_error);
}

// Recomputes each entry's digest from the bytes the device really serves, then checks that the
// name, URL and address agree with it.
TEST(DeviceWithSoftwareProps, UrlEntriesNameTheirDocumentsByDigestAndPlace)
{
    test_device device;
    device.documents = 2;
    auto list = device.get_url_info_list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    for (std::size_t index = 0; index < list->size(); ++index) {
        const auto& info = (*list)[index];
        auto text = device.read_mem(info.register_address, info.file_size, 0, 0);
        ASSERT_TRUE(text);
        ASSERT_EQ(text->size(), info.file_size);
        const std::string xml(reinterpret_cast<const char*>(text->data()), text->size());
        EXPECT_TRUE(genicam_gen_test::is_schema_valid(xml));
        sha1_hasher hasher;
        hasher.update(xml.data(), xml.size());
        const auto hex = sha1_hasher::hex_digest(hasher.digest());
        EXPECT_EQ(info.sha1.as_bytes(), hasher.digest());
        EXPECT_EQ(info.file_name, "srv-genicam-url_" + std::to_string(index) + "_" + hex + ".xml");
        // Address and size appear in upper-case hex without a 0x prefix, so a size of 4096 would
        // read 1000.
        EXPECT_EQ(info.url, fmt::format("local:{};{:X};{:X}?SchemaVersion=1.1.0", info.file_name,
                                        info.register_address, info.file_size));
        EXPECT_EQ(info.schema_version_major, 1u);
        EXPECT_EQ(info.file_version_major, 1u);
        EXPECT_EQ(info.file_version_minor, 0u);
        // Each document has a window of 0x4000000 bytes: index 0 starts at k_first, and index 1
        // lies from k_first + 0x4000000 up to, but not including, k_first + 0x8000000.
        EXPECT_GE(info.register_address, k_first + index * 0x4000000);
        EXPECT_LT(info.register_address, k_first + (index + 1) * 0x4000000);
    }
    // A generated document has no source bytes from a device. That counts as success with an empty
    // result, unlike an index past the end.
    auto original = device.get_remote_device_original_genicam(0);
    ASSERT_TRUE(original);
    EXPECT_TRUE(original->empty());
    // Two documents have indexes 0 and 1, so 2 is the first invalid one.
    auto beyond = device.get_remote_device_original_genicam(2);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), std::errc::invalid_argument);
}

// Adds a second document by hand whose version starts with zeros. The 4 given both in info and in
// the version is then not published: the entry shows file version 1.0 and schema 1.1.0.
TEST(DeviceWithSoftwareProps, MissingSchemaVersionPublishesTheDefaultVersions)
{
    test_device device;
    device.get_url_info_list(); // the device needs a list for the builder below
    genicam_gen::document_info info;
    info.ModelName = "Model";
    info.VendorName = "Vendor";
    info.MajorVersion = 4;
    auto builder = device.add_register_block(info);
    // One document is already listed, so the new block starts one window after the first.
    EXPECT_EQ(builder->registry.base(), k_first + 0x4000000);
    // The result is an error code, so false means the document was published.
    EXPECT_FALSE(device.make_local_url_info(*builder, {}, device_with_software_props_base::document_version{0, 0, 4, 2, 1}));
    auto list = device.get_url_info_list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    const auto& second = list->back();
    EXPECT_EQ(second.file_version_major, 1u);
    EXPECT_EQ(second.file_version_minor, 0u);
    EXPECT_TRUE(second.url.ends_with("?SchemaVersion=1.1.0")) << second.url;
    EXPECT_TRUE(second.file_name.starts_with("srv-genicam-url_1_"));
}

TEST(DeviceWithSoftwareProps, SettingsSwitchTheOverlayAndTheUserSetExtensions)
{
    struct case_row {
        std::optional<std::int64_t> overlay;
        std::optional<std::int64_t> disable_user_set;
        std::uint64_t expected_overlay;
        bool expected_disabled;
    };
    // An overlay setting of 7 is stored as 1: non-zero values are reduced to a flag. The empty row
    // leaves both keys unset and must give the same result as explicit zeros.
    for (const auto& row : {case_row{std::nullopt, std::nullopt, 0, false}, case_row{7, 1, 1, true},
                            case_row{0, 0, 0, false}}) {
        gds_helper::property_store_map settings;
        if (row.overlay)
            settings.set_int64("show_debug_overlay", *row.overlay);
        if (row.disable_user_set)
            settings.set_int64("disable_UserSet_extensions", *row.disable_user_set);
        // The device receives a pointer to settings, which is declared first and so is destroyed
        // after it.
        test_device device(&settings);
        ASSERT_NE(device.soft_props(), nullptr);
        EXPECT_EQ(gds_shared::load_field(device.soft_props()->show_debug_overlay), row.expected_overlay);
        EXPECT_EQ(device.user_set_extensions_disabled(), row.expected_disabled);
    }
    // A malformed setting reads as absent.
    gds_helper::property_store_map settings;
    settings.set_string("show_debug_overlay", "yes");
    test_device device(&settings);
    EXPECT_EQ(gds_shared::load_field(device.soft_props()->show_debug_overlay), 0u);
}

TEST(DeviceWithSoftwareProps, WorkerRunsWhileClientsAreAttachedAndOnlyWriterWakeIt)
{
    test_device device;
    ASSERT_TRUE(device.get_url_info_list());
    ASSERT_EQ(device.software_props().size(), 1u);
    // Only the addresses of these two variables matter, as client identities; their values are not
    // used.
    int reader = 0;
    int writer = 0;
    ASSERT_FALSE(device.set_mode(&reader, access_mode::read));
    device.send_write_auto_values_cmd(&reader);
    ASSERT_FALSE(device.set_mode(&writer, access_mode::write));
    // Several requests may be served by a single pass, so the wait below asks for at least one
    // pass, not three.
    for (int i = 0; i < 3; ++i)
        device.send_write_auto_values_cmd(&writer);
    ASSERT_TRUE(test_support::eventually([&] { return device.applied_passes.load() >= 1; }, std::chrono::seconds(30)));
    // Each pass applies the property before the device's hook runs.
    const int passes_seen = device.applied_passes.load();
    // The pass count has to be read before applies. In the other order, a pass finishing between
    // the two reads could raise the pass count above the older applies value and fail the check by
    // chance.
    EXPECT_GE(device.prop.applies.load(), passes_seen);

    // A read-only client can neither write registers nor wake the worker.
    const std::uint32_t data = 9;
    auto refused = device.write_mem(&reader, device.value_address, &data, sizeof data, 0, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::permission_denied);
    EXPECT_TRUE(device.write_mem(&writer, device.value_address, &data, sizeof data, 0, 0));
    EXPECT_EQ(device.value, 9u);

    // Closing ends the worker: nothing runs; opening again starts a new one.
    ASSERT_FALSE(device.set_mode(&writer, access_mode::none));
    ASSERT_FALSE(device.set_mode(&reader, access_mode::none));
    // Taken after both clients have closed, when the worker has ended. Read earlier, it could be
    // exceeded by a late pass of the old worker, and the wait below would prove nothing about a
    // new one.
    const int passes = device.applied_passes.load();
    ASSERT_FALSE(device.set_mode(&writer, access_mode::write));
    device.send_write_auto_values_cmd(&writer);
    ASSERT_TRUE(test_support::eventually([&] { return device.applied_passes.load() > passes; }, std::chrono::seconds(30)));
    ASSERT_FALSE(device.set_mode(&writer, access_mode::none));
}

// A small but complete camera description. The tests depend on its file version 2.5, on the Width
// register at 0x100, which lies outside the document ranges, and on the "<Port Name" text, used as
// an insertion point.
constexpr const char* k_software_props_camera_document = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="OwnCam" VendorName="Vendor" StandardNameSpace="None" SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="2" MinorVersion="5" SubMinorVersion="0" ProductGuid="3B5C8A10-7D2E-4F61-9A0B-1C2D3E4F5A61" VersionGuid="3B5C8A10-7D2E-4F61-9A0B-000000000002" xmlns="http://www.genicam.org/GenApi/Version_1_1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.genicam.org/GenApi/Version_1_1 http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd">
	<Category Name="Root">
		<pFeature>Width</pFeature>
	</Category>
	<Integer Name="Width">
		<pValue>WidthReg</pValue>
	</Integer>
	<IntReg Name="WidthReg">
		<Address>0x100</Address>
		<Length>4</Length>
		<AccessMode>RW</AccessMode>
		<pPort>Device</pPort>
		<Sign>Unsigned</Sign>
		<Endianess>LittleEndian</Endianess>
	</IntReg>
	<Port Name="Device"/>
</RegisterDescription>
)";

// The served text and the original are checked differently: the served XML only has to be valid
// and contain the camera's features, while the original must match the input byte for byte.
TEST(DeviceWithSoftwareProps, DevicesOwnDocumentIsPublishedAndItsBytesKept)
{
    test_device device;
    device.camera_document = k_software_props_camera_document;
    auto list = device.get_url_info_list();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    // The version comes from the camera's XML, 2.5, and not from the 1.0 that generated documents
    // get.
    EXPECT_EQ(list->front().file_version_major, 2u);
    EXPECT_EQ(list->front().file_version_minor, 5u);
    auto text = device.read_mem(list->front().register_address, list->front().file_size, 0, 0);
    ASSERT_TRUE(text);
    const std::string xml(reinterpret_cast<const char*>(text->data()), text->size());
    EXPECT_NE(xml.find("ModelName=\"OwnCam\""), std::string::npos);
    EXPECT_NE(xml.find("Name=\"Width\""), std::string::npos);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(xml));
    auto original = device.get_remote_device_original_genicam(0);
    ASSERT_TRUE(original);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(original->data()), original->size()), k_software_props_camera_document);
    // The camera's own register goes to the camera.
    auto width = device.read_mem(0x100, 4, 0, 0);
    ASSERT_TRUE(width);
    EXPECT_EQ(device.camera.address, 0x100u);
}

TEST(DeviceWithSoftwareProps, DeviceDocumentThatIsNotXmlIsRefused)
{
    test_device device;
    // Cut off inside an attribute, so it cannot be parsed as XML.
    device.camera_document = "<RegisterDescription><Category Name=";
    auto list = device.get_url_info_list();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), std::error_code(9, std::generic_category()));
    EXPECT_EQ(device.creations, 1);
    // Retried on the next access, still refused, nothing kept.
    EXPECT_FALSE(device.get_remote_device_original_genicam(0));
    EXPECT_EQ(device.creations, 2);
}

// A document nested past the limit would be served with one tab per level
// on every line: refused before it is merged or served, whatever its size.
TEST(DeviceWithSoftwareProps, DeviceDocumentNestedPastTheLimitIsRefusedBeforeItIsServed)
{
    // The groups are inserted below the root element, so max_document_depth of them reach one
    // level past the limit. That makes the first row the smallest refused case; the second is far
    // beyond it.
    for (const std::size_t depth : {genicam_gen::max_document_depth, std::size_t{10000}}) {
        SCOPED_TRACE(depth);
        std::string nested;
        for (std::size_t i = 0; i < depth; ++i)
            nested += "<Group>";
        for (std::size_t i = 0; i < depth; ++i)
            nested += "</Group>";
        test_device device;
        device.camera_document = std::string(k_software_props_camera_document);
        // Inserting before the port keeps the groups inside the root and the XML well formed, so
        // depth is the only thing left to refuse.
        device.camera_document.insert(device.camera_document.find("<Port Name"), nested);
        auto list = device.get_url_info_list();
        ASSERT_FALSE(list);
        // Differs from the code given for unparsable XML, which shows that the depth check did the
        // refusing.
        EXPECT_EQ(list.error(), std::make_error_code(std::errc::too_many_links));
        EXPECT_FALSE(device.get_remote_device_original_genicam(0));
    }
}

} // namespace
