/*
 * Lets tests run the device base against a simulated camera and look at the result from the
 * client's side. The base asks create_genicam_document for the camera's description and
 * add_software_properties for extra features, and register access it passes down ends in the
 * camera object. A client_view then fetches the finished text through document_text, parses it,
 * and binds the document's port to device_client_port, so node access travels back through
 * read_mem and write_mem. Options such as with_balance_ratio have to be set before the document is
 * built, and the device must outlive its views. The two free functions at the end look up single
 * values in the document text.
 */
#pragma once
// A device whose camera is the simulated GenICam camera: its own document
// is published through the device base (merged with the software
// features), and its registers are the simulated camera's. A client view
// parses the published document into a node map of its own whose port
// reads and writes through the device, as a producer's would.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "gds_helper/uuid.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/software_prop/software_BalanceRatio_software_applied.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iport.h"
#include "genicam_sim/sim_genicam_camera.h"

namespace gds_service_test {

class sim_camera_device : public gds_service::device_with_software_props_base {
public:
    explicit sim_camera_device(genicam_sim::sim_camera_options options = {},
                               const gds_helper::property_store_ro* settings = nullptr)
        : device_with_software_props_base("sim-genicam", make_block(), settings), camera(options)
    {
    }
    // The worker calls overrides of this class, which use members declared here. They are gone by
    // the time the base destructor runs, so the worker has to stop while this object is still
    // whole.
    ~sim_camera_device() override { stop_software_props_worker(); }

    gds_ipc_interface::device_info get_device_info() override { return {}; }
    std::string_view log_prefix() override { return "[sim]"; }
    std::expected<std::uint64_t, std::error_code> read_register(std::uint64_t address, void* buffer,
                                                                std::uint64_t size, std::uint32_t flags,
                                                                std::uint64_t) override
    {
        auto read = camera.read(address, buffer, size, flags);
        if (!read)
            return std::unexpected(read.error());
        return *read;
    }
    std::expected<std::uint64_t, std::error_code> write_register(std::uint64_t address, const void* data,
                                                                 std::uint64_t size, std::uint32_t flags,
                                                                 std::uint64_t) override
    {
        // The camera reports only an error code, so a write without an error counts as complete
        // and returns the full size.
        if (auto error = camera.write(address, data, size, flags))
            return std::unexpected(error);
        return size;
    }

    gds_shared::shm_software_properties& block() { return *soft_props(); }

    // Reads the document the way a client finds it: the first URL entry gives an address and a
    // length, and the bytes come from device memory. A missing entry or a failed read gives an
    // empty string.
    std::string document_text()
    {
        auto list = get_url_info_list();
        if (!list || list->empty())
            return {};
        auto text = read_mem(list->front().register_address, list->front().file_size, 0, 0);
        return text ? std::string(reinterpret_cast<const char*>(text->data()), text->size()) : std::string{};
    }

    genicam_sim::sim_genicam_camera camera;
    bool with_balance_ratio = false;             // add the software-applied balance ratio like a V4L2 device
    // It is read on the worker without a lock here, so assign it before the worker can run, and
    // guard whatever the function shares with the test.
    std::function<void()> after_software_props;  // runs at the end of every worker pass

protected:
    std::error_code create_genicam_document() override
    {
        const auto& text = camera.description();
        const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
        return build_device_document({bytes, bytes + text.size()}, std::nullopt);
    }
    void add_software_properties(gds_service::device_document_builder& builder) override
    {
        // Consulted while the document is put together; changing the flag later does not alter a
        // document already built.
        if (with_balance_ratio)
            add_owned_prop(m_balance_ratio,
                           gds_service::software_prop::software_BalanceRatio_software_applied::create(*this, builder));
    }
    void on_software_props_applied() override
    {
        if (after_software_props)
            after_software_props();
    }
    // Accepts whatever mode is asked for and leaves the camera as it is.
    std::error_code apply_access_mode(gds_service::access_mode) override { return {}; }

private:
    // Static because it runs in the constructor's initialiser list, before any member exists. The
    // UUID keeps devices in parallel tests from sharing a block, and a failed creation yields a
    // default block instead of an exception.
    static gds_helper::shm_block make_block()
    {
        auto block = make_soft_prop_shm("sim-" + gds_helper::make_uuid_string());
        return block ? std::move(*block) : gds_helper::shm_block{};
    }

    std::unique_ptr<gds_service::software_prop::software_prop_base> m_balance_ratio;
};

// The device's registers as a client reaches them.
class device_client_port final : public GenICam::IDevicePort {
public:
    // Keeps a reference only, so the device has to live longer than the port.
    explicit device_client_port(gds_service::device_with_software_props_base& device) : m_device(device) {}

    GenICam::expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                        std::uint32_t flags) override
    {
        auto bytes = m_device.read_mem(address, length, flags, 0);
        if (!bytes)
            return std::unexpected(bytes.error());
        // Copies as many bytes as the device returned, not as many as were asked for, and reports
        // that count to the caller.
        std::memcpy(buffer, bytes->data(), bytes->size());
        return bytes->size();
    }
    std::error_code write(std::uint64_t address, const void* data, std::size_t length, std::uint32_t flags) override
    {
        auto written = m_device.write_mem(address, data, length, flags, 0);
        return written ? std::error_code{} : written.error();
    }

private:
    gds_service::device_with_software_props_base& m_device;
};

// A client's node map over the device's published document.
struct client_view {
    explicit client_view(sim_camera_device& device) : port(device), text(device.document_text())
    {
        document = GenICam::create_genicam_doc(text, 0);
        // After a failed parse the document stays null and node() answers nullptr, so a test sees
        // the failure at its first lookup.
        if (!document)
            return;
        // The document stores the address of this object's own port. Moving a client_view would
        // leave that address pointing at the old object, so construct it where it is used.
        if (auto* device_port = dynamic_cast<GenICam::IPort*>(document->find_node("Device", GenICam::NodeType_t::Port)))
            device_port->bind(&port, 0);
    }

    template <class T>
    T* node(std::string_view name)
    {
        // Null for an unparsed document, an unknown name, or a node that is not of type T.
        return document ? dynamic_cast<T*>(document->find_node(name)) : nullptr;
    }

    // Declared before the document, so it is destroyed after it and the bound pointer stays good
    // until the document is gone.
    device_client_port port;
    std::string text;
    std::unique_ptr<GenICam::IGenICamDoc> document;
};

// The Address of a register element of the document, 0 when absent.
inline std::uint64_t register_address(const std::string& text, std::string_view kind, std::string_view name)
{
    pugi::xml_document xml;
    xml.load_string(text.c_str());
    // For the kind "IntReg" and the name "Gain" the query is //IntReg[@Name='Gain']/Address. The
    // name is put in unescaped, so it must not contain an apostrophe.
    const auto query = std::string("//") + std::string(kind) + "[@Name='" + std::string(name) + "']/Address";
    const auto node = xml.select_node(query.c_str());
    // Base 0 takes the notation from the text: "0x100" gives 256 and "100" gives 100. An Address
    // element without a number makes stoull throw.
    return node ? std::stoull(node.node().text().get(), nullptr, 0) : 0;
}

// The text of one child element of a named element, empty when absent.
inline std::string element_text(const std::string& text, std::string_view name, std::string_view child)
{
    pugi::xml_document xml;
    xml.load_string(text.c_str());
    // Matches on the Name attribute alone, whatever kind of element carries it; the first match in
    // the document counts.
    const auto query = std::string("//*[@Name='") + std::string(name) + "']/" + std::string(child);
    const auto node = xml.select_node(query.c_str());
    return node ? node.node().text().get() : std::string();
}

} // namespace gds_service_test
