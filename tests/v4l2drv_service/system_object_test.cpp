// A client's system object in the running program, through the real RPC
// client: the TLSystem service document, its logging registers, the
// register table's refusals and the read-only settings access.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "gds_ipc_interface/client/system_service_calls.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/iboolean.h"
#include "genicam_parser/icategory.h"
#include "genicam_parser/idevice_port.h"
#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iport.h"
#include "ipc_rpc/genicam_category_registration.h"
#include "program_fixture.h"
#include "support/eventually.h"

namespace v4l2drv_service_test {
namespace {

namespace sys = gds_ipc_interface::system_calls;
using handle = ipc_rpc::client_object_handle;

// The level register is read and written with 4 bytes, the two tracing switches with 1 byte each
// at offsets 4 and 8. The document text starts at offset 12, directly after this block.
constexpr std::uint64_t k_level_register = 0x400000000000;
constexpr std::uint64_t k_ipc_register = 0x400000000004;
constexpr std::uint64_t k_v4l2_register = 0x400000000008;
constexpr std::uint64_t k_text_address = 0x40000000000C;

// Builds the code in the GenICam category. Error codes compare by category as well as value, so
// the tests tell these refusals apart from the generic ones.
std::error_code genicam(GenICam::error code)
{
    return GenICam::make_error_code(code);
}

std::error_code generic(std::errc code)
{
    return std::make_error_code(code);
}

// The error of a result; no error for a success, which then compares unequal
// to every expected refusal instead of reading an error that is not there.
template <class T>
std::error_code error_of(const std::expected<T, std::error_code>& result)
{
    return result ? std::error_code{} : result.error();
}

// Copies the first size bytes of the value in host byte order, so size must not exceed 4. On a
// little-endian host bytes_of(1, 1) is the single byte 01.
std::vector<std::byte> bytes_of(std::uint32_t value, std::size_t size)
{
    std::vector<std::byte> data(size);
    std::memcpy(data.data(), &value, size);
    return data;
}

// The value starts at zero and at most four bytes are copied, so on a little-endian host the
// single byte 01 reads as 1. Empty data gives 0, which lets a failed read replaced by an empty
// vector miss an expected 1.
std::uint32_t value_of(const std::vector<std::byte>& data)
{
    std::uint32_t value = 0;
    std::memcpy(&value, data.data(), std::min(data.size(), sizeof value));
    return value;
}

// The node map's port, served by the system object's register calls.
class remote_port final : public GenICam::IDevicePort {
public:
    explicit remote_port(handle system) : m_system(std::move(system)) {}

    // Turns a node map read into one remote call. The copy is limited to the shorter of the
    // request and the reply, so a long reply cannot run past the caller's buffer; the returned
    // count is the reply's size.
    GenICam::expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                        std::uint32_t) override
    {
        auto data = sys::genicam_read_mem(m_system, address, length, 0, 0);
        if (!data)
            return std::unexpected(data.error());
        std::memcpy(buffer, data->data(), std::min(length, data->size()));
        return data->size();
    }

    // An empty error code stands for success, which is why the tests wrap feature writes in
    // ASSERT_FALSE.
    std::error_code write(std::uint64_t address, const void* data, std::size_t length, std::uint32_t) override
    {
        auto written = sys::genicam_write_mem(
            m_system, address, std::span(static_cast<const std::byte*>(data), length), 0, 0);
        return written ? std::error_code{} : written.error();
    }

private:
    handle m_system;
};

// Each test gets its own running service, one connected client named 'program-test' and that
// client's system object. Tests reach the service through m_system and add further clients or
// system objects where they need them.
class SystemObjectTest : public ProgramTest {
protected:
    void SetUp() override
    {
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before going on.
        ProgramTest::SetUp();
        if (HasFatalFailure())
            return;
        // GenICam codes keep their category only where it is registered.
        ipc_rpc::register_genicam_error_category();
        // Level 2 is info, for the service and for IPC. The remaining entries serve the settings
        // test: an integer under a dotted key, a string, a double, and an empty key.
        const auto settings = write_file("init.json", R"({"log_level": 2, "log_flush_level": 0, "log_level_IPC": 2, "a.b": 5,
            "name": "camera-room", "ratio": 1.5, "": 7})");
        m_program = start_serving({"--prop-init-file", settings.string()});
        ASSERT_TRUE(m_connection);
        // Waits until the service knows the client's name, since later log checks look for
        // 'program-test' in the lines about its changes.
        ASSERT_TRUE(test_support::eventually(
            [&] { return log_text().find("Client 'program-test' connected.") != std::string::npos; },
            test_support::k_process_wait));
        auto system = sys::create_service_instance(m_connection);
        ASSERT_TRUE(system.has_value());
        m_system = *system;
    }

    // Releases the system object, then the connection, then the client, and only then asks the
    // service to stop. The program pointer is still null when SetUp ended early, so the stop is
    // conditional, while the base TearDown runs in either case.
    void TearDown() override
    {
        m_system = handle{};
        m_connection.reset();
        m_client.reset();
        if (m_program) {
            m_program->signal(SIGTERM);
            EXPECT_EQ(m_program->wait(), 0);
        }
        ProgramTest::TearDown();
    }

    // Reads through the first client's system object and checks that exactly size bytes came back.
    // A failed read returns all bits set, which matches none of the register values expected here.
    std::uint32_t read_register(std::uint64_t address, std::size_t size)
    {
        auto data = sys::genicam_read_mem(m_system, address, size, 0, 0);
        EXPECT_TRUE(data.has_value()) << data.error().message();
        EXPECT_EQ(data.value_or(std::vector<std::byte>{}).size(), size);
        return data ? value_of(*data) : ~0u;
    }

    std::unique_ptr<service_program> m_program;
    handle m_system;
};

// Checks the same document by two routes, the document call and a plain memory read, and then
// parses it to see that its content is usable.
TEST_F(SystemObjectTest, DocumentTextIsServedAtItsRegisterAndLoadsInTheNodeMap)
{
    const auto text = sys::genicam_document(m_system);
    ASSERT_TRUE(text.has_value());
    // Asks for the whole text in one read, with the length taken from the document call, so the
    // comparison below covers every byte.
    const auto served = sys::genicam_read_mem(m_system, k_text_address, text->size(), 0, 0);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(served->data()), served->size()), *text);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(*text));

    auto document = GenICam::create_genicam_doc(*text, 0);
    ASSERT_TRUE(document);
    const auto info = document->get_document_info();
    // The writer turns the header's names into the schema's name tokens.
    EXPECT_EQ(info.ModelName, "brumo_gentl_v4l2_TLSystem_merge");
    EXPECT_EQ(info.VendorName, "Quarnet_Devices");
    EXPECT_EQ(info.ToolTip, "Service GenICam document for TLSystem");
    auto* root = document->get_root_category();
    ASSERT_NE(root, nullptr);
    // Exactly one feature may sit at the root, so an added top-level category fails here until the
    // test is extended.
    ASSERT_EQ(root->features().size(), 1u);
    EXPECT_EQ(root->features()[0]->name(), "ServiceLogging");
    auto* level = dynamic_cast<GenICam::IEnumeration*>(document->find_node("ServiceLogLevel"));
    ASSERT_NE(level, nullptr);
    std::vector<std::string> names;
    for (const auto* entry : level->entries())
        names.emplace_back(entry->name());
    // The order matters as well as the names: counted from zero, the positions match the register
    // values used in the other tests, with debug as 1, info as 2 and off as 6.
    EXPECT_EQ(names, (std::vector<std::string>{"trace", "debug", "info", "warn", "error", "critical", "off"}));
}

// Changes go in through the first client's features and are read back through a second client's
// registers, then the other way round, which shows that the loggers belong to the service and not
// to a connection.
TEST_F(SystemObjectTest, LoggingFeaturesChangeTheServiceLoggersForEveryClient)
{
    // A failed document call becomes an empty text, and the assertion on the parsed document then
    // stops the test.
    auto document = GenICam::create_genicam_doc(sys::genicam_document(m_system).value_or(""), 0);
    ASSERT_TRUE(document);
    remote_port port(m_system);
    auto* tl_port = dynamic_cast<GenICam::IPort*>(document->find_node("TLPort", GenICam::NodeType_t::Port));
    ASSERT_NE(tl_port, nullptr);
    // Binding connects the node map to the remote port: from here on, feature reads and writes
    // become register calls on m_system. bind returns an error code, so false means success.
    ASSERT_FALSE(tl_port->bind(&port, 0));
    auto* level = dynamic_cast<GenICam::IEnumeration*>(document->find_node("ServiceLogLevel"));
    auto* ipc = dynamic_cast<GenICam::IBoolean*>(document->find_node("ServiceLogIPCTracing"));
    auto* v4l2 = dynamic_cast<GenICam::IBoolean*>(document->find_node("ServiceLogDeviceCommunicationTracing"));
    ASSERT_TRUE(level && ipc && v4l2);

    // The program runs at info; "IPC" at info is not tracing.
    EXPECT_EQ(level->get_int_val(0).value_or(-1), 2);
    EXPECT_EQ(ipc->get_val(0).value_or(true), false);
    EXPECT_EQ(v4l2->get_val(0).value_or(true), false);

    // Selecting the entry "debug" ends as a write of 1 to the level register, which the second
    // client reads below.
    ASSERT_FALSE(level->set_selected_entry(level->find_entry("debug"), 0));
    ASSERT_FALSE(ipc->set_val(true, 0));
    ASSERT_FALSE(v4l2->set_val(true, 0));

    // A second client's own document shows the same loggers.
    ipc_rpc::client::client_instance other_client;
    auto other_connection = connect(other_client, *m_program, "second-client");
    ASSERT_TRUE(other_connection);
    // Its name arrives with its announce, which its calls may overtake.
    ASSERT_TRUE(test_support::eventually(
        [&] { return log_text().find("Client 'second-client' connected.") != std::string::npos; },
        test_support::k_process_wait));
    // This system object belongs to another connection, so the values read through it cannot come
    // from anything kept for the first client.
    auto other = sys::create_service_instance(other_connection);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(value_of(sys::genicam_read_mem(*other, k_level_register, 4, 0, 0).value_or(std::vector<std::byte>{})), 1u);
    EXPECT_EQ(value_of(sys::genicam_read_mem(*other, k_ipc_register, 1, 0, 0).value_or(std::vector<std::byte>{})), 1u);
    EXPECT_EQ(value_of(sys::genicam_read_mem(*other, k_v4l2_register, 1, 0, 0).value_or(std::vector<std::byte>{})), 1u);

    // Off is not "back to what it was": the logger is silenced.
    ASSERT_TRUE(sys::genicam_write_mem(*other, k_ipc_register, bytes_of(0, 1), 0, 0).has_value());
    // Read through the first client's object, although the second client made the change.
    EXPECT_EQ(read_register(k_ipc_register, 1), 0u);
    ASSERT_TRUE(sys::genicam_write_mem(*other, k_level_register, bytes_of(6, 4), 0, 0).has_value());
    EXPECT_EQ(read_register(k_level_register, 4), 6u);
    // Level 6 is off. The level goes back to 2, info, before the log is searched.
    ASSERT_TRUE(sys::genicam_write_mem(*other, k_level_register, bytes_of(2, 4), 0, 0).has_value());

    // Each process-wide change names the client that made it and its user.
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    const auto user = fmt::format("of user '{}' (uid {})", account->pw_name, ::geteuid());
    EXPECT_TRUE(test_support::eventually(
        [&] {
            // Each attempt reads the log once and needs all four lines in that text; their order
            // is not checked.
            const auto log = log_text();
            const auto has = [&](const std::string& line) { return log.find(line) != std::string::npos; };
            return has("Client 'program-test' " + user + " set the service log level to 1.") &&
                   has("Client 'program-test' " + user + " turned IPC tracing on.") &&
                   has("Client 'second-client' " + user + " turned IPC tracing off.") &&
                   has("Client 'second-client' " + user + " set the service log level to 6.");
        },
        test_support::k_process_wait))
        << log_text();
}

// Goes through the refusals by address, length, access and value. Each case expects a particular
// code, so a refusal for the wrong reason also fails.
TEST_F(SystemObjectTest, RegisterTableRefusesBadAccesses)
{
    // The text has no fixed length, so the first address past the document has to be computed from
    // its current size.
    const auto text_size = sys::genicam_document(m_system).value_or("").size();
    struct read_case {
        const char* name;
        std::uint64_t address;
        std::uint64_t length;
        std::error_code error;
    };
    // The level register covers offsets 0 to 3, so offset 1 lies inside it and is a bad alignment,
    // while one byte below offset 0 is no valid address at all. The last case starts at a valid
    // address but asks for 104857601 bytes, one more than 100 MiB, and is refused with a generic
    // code instead of a GenICam one.
    const std::vector<read_case> reads{
        {"inside a register", k_level_register + 1, 1, genicam(GenICam::error::bad_alignment)},
        {"longer than a register", k_ipc_register, 4, genicam(GenICam::error::invalid_parameter)},
        {"shorter than a register", k_level_register, 2, genicam(GenICam::error::invalid_parameter)},
        {"past the document", k_text_address + text_size, 1, genicam(GenICam::error::invalid_address)},
        {"below the document", k_level_register - 1, 1, genicam(GenICam::error::invalid_address)},
        {"above the size limit", k_text_address, 104857601, generic(std::errc::not_enough_memory)},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.name);
        const auto result = sys::genicam_read_mem(m_system, c.address, c.length, 0, 0);
        // Must be fatal: reading error() from a result that holds a value is undefined behaviour.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error) << result.error().message();
    }

    // 7 is the first number after off, which is 6. The level is read before and after, because a
    // refused write must also leave the register unchanged.
    const auto before = read_register(k_level_register, 4);
    const auto refused = sys::genicam_write_mem(m_system, k_level_register, bytes_of(7, 4), 0, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), generic(std::errc::invalid_argument));
    EXPECT_EQ(read_register(k_level_register, 4), before);
    // The document can be read but not written. The next check sends two bytes to a one-byte
    // switch, which is a length error and not an access error.
    EXPECT_EQ(error_of(sys::genicam_write_mem(m_system, k_text_address, bytes_of(0, 4), 0, 0)),
              genicam(GenICam::error::access_denied));
    EXPECT_EQ(error_of(sys::genicam_write_mem(m_system, k_ipc_register, bytes_of(0, 2), 0, 0)),
              genicam(GenICam::error::invalid_parameter));
}

// Reads each kind of value from the init file, then checks that path-like, missing and wrongly
// typed keys are all refused.
TEST_F(SystemObjectTest, SettingsAreReadableButKeysThatLookLikePathsAreRefused)
{
    // The fallbacks differ from the stored values, so a failed call cannot pass as a match. It
    // also shows that a single dot in a key is accepted.
    EXPECT_EQ(sys::property_store_read_int64(m_system, "a.b").value_or(0), 5);
    EXPECT_EQ(sys::property_store_read_string(m_system, "name").value_or(""), "camera-room");
    EXPECT_EQ(sys::property_store_read_double(m_system, "ratio").value_or(0), 1.5);
    EXPECT_TRUE(sys::property_store_has_entry(m_system, "name").value_or(false));
    // The empty key is a key like any other (the loader skips it, so no store has it).
    EXPECT_FALSE(sys::property_store_has_entry(m_system, "").value_or(true));
    // Reading the empty key is an error, whereas asking whether it exists succeeds with false. The
    // fallback true in the check above makes a failed query fail the test.
    EXPECT_EQ(error_of(sys::property_store_read_int64(m_system, "")), generic(std::errc::invalid_argument));

    const auto refused = generic(std::errc::invalid_argument);
    // Each key holds a slash, a backslash or two dots in a row. So "a..b" is refused although
    // "a.b" is an ordinary key.
    for (const char* key : {"../name", "a/b", "a\\b", "a..b", "name/", ".."}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(error_of(sys::property_store_read_int64(m_system, key)), refused);
        EXPECT_EQ(error_of(sys::property_store_read_string(m_system, key)), refused);
        EXPECT_EQ(error_of(sys::property_store_read_double(m_system, key)), refused);
        // The existence query gives a plain false for such keys, not an error.
        EXPECT_FALSE(sys::property_store_has_entry(m_system, key).value_or(true));
    }
    // Missing keys and values of another kind.
    EXPECT_EQ(error_of(sys::property_store_read_int64(m_system, "missing")), refused);
    // The key exists but holds a string; the line after asks for an integer as a string. No
    // conversion takes place in either direction, and the error equals that of a missing key.
    EXPECT_EQ(error_of(sys::property_store_read_int64(m_system, "name")), refused);
    EXPECT_EQ(error_of(sys::property_store_read_string(m_system, "a.b")), refused);
}

// The interface list may still be empty just after the start, so the test waits for an entry
// before it checks names and opens the adapter.
TEST_F(SystemObjectTest, SystemListsTheDefaultAdapterAloneAndOpensItByItsExactName)
{
    // The adapter exists from the end of discovery's first scan, with or without cameras.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return !sys::enum_interfaces(m_system)
                        .value_or(std::vector<gds_ipc_interface::interface_info>{})
                        .empty();
        },
        test_support::k_process_wait));
    const auto interfaces = sys::enum_interfaces(m_system);
    ASSERT_TRUE(interfaces.has_value());
    ASSERT_EQ(interfaces->size(), 1u);
    EXPECT_EQ(interfaces->front().id, "V4L2 Adapter 0");
    EXPECT_TRUE(sys::open_interface(m_system, "V4L2 Adapter 0").has_value());
    // The name differs only in its last digit, so a match by prefix would be noticed here.
    EXPECT_EQ(error_of(sys::open_interface(m_system, "V4L2 Adapter 1")), generic(std::errc::invalid_argument));
    // Every system object holds a notification id of its own.
    auto second = sys::create_service_instance(m_connection);
    ASSERT_TRUE(second.has_value());
    // Both sides fall back to the same 7, so if both calls failed the values would be equal and
    // the test would fail.
    EXPECT_NE(sys::get_interface_list_notification_id(m_system).value_or(7),
              sys::get_interface_list_notification_id(*second).value_or(7));
}

} // namespace
} // namespace v4l2drv_service_test
