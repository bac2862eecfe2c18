// Remote-object handles over a scripted connection: what a typed call puts
// on the wire, how each result type is decoded, and when the close-handle
// goes out.
#include "ipc_rpc/client/client_object_handle.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_rpc/error_category_registry.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/value_codec.h"

#include "endpoint_fixtures.h"

namespace {

using ipc_rpc::client_object_handle;
using ipc_rpc::object_handle;
using ipc_rpc::plain_result;
using ipc_rpc::rpc_flags;
// Shape for answers that carry an error code in front of the value; answers without one are asked
// for as plain_result instead, because the two are decoded differently.
template <class T>
using result = std::expected<T, std::error_code>;

// Gives the expected errors the same std::error_code type that the calls return, so both category
// and value are compared.
std::error_code rpc(int value)
{
    return ipc_rpc::make_error_code(value);
}

struct call_record {
    object_handle object_id;
    std::string method;
    // An owning copy, since the span handed to call() is only borrowed for the duration of that
    // call.
    bytes parameters;
    rpc_flags flags;
};

// What went over the connection; kept outside it, so it survives the connection.
struct wire_log {
    std::vector<call_record> calls;
    std::vector<std::pair<object_handle, rpc_flags>> closes;
};

// Answers every call with the scripted bytes (or error).
class scripted_connection final : public ipc_rpc::rpc_connection_client {
public:
    // The log is held by reference and must outlive the connection.
    explicit scripted_connection(wire_log& log) : m_log(log) {}

    // Stays in place until a test replaces it, so consecutive calls get the same bytes. A set
    // failure takes precedence over it.
    bytes answer;
    std::error_code failure;

    std::expected<std::uint64_t, std::error_code> register_object(std::string_view, std::shared_ptr<void>,
                                                                  std::weak_ptr<void>) override
    {
        return std::unexpected(rpc(ipc_rpc::rpc_error::null_registration));
    }
    std::error_code close_handle(object_handle object_id, rpc_flags flags) override
    {
        m_log.closes.emplace_back(object_id, flags);
        return {};
    }
    // Records first and answers second, so a call that fails is still counted in the log. On
    // failure the result buffer is left untouched.
    std::error_code call(object_handle object_id, std::string_view method, std::span<const std::byte> parameters,
                         rpc_flags flags, std::vector<std::byte>& result) override
    {
        m_log.calls.push_back({object_id, std::string(method), bytes(parameters.begin(), parameters.end()), flags});
        if (failure)
            return failure;
        // A one-way call succeeds without writing to the result, even if an answer is scripted, so
        // the caller is left with nothing to decode.
        if (!ipc_rpc::is_one_way(flags))
            result = answer;
        return {};
    }
    std::optional<std::uint64_t> allocate_notification_id() override { return std::nullopt; }
    void release_notification_id(std::uint64_t) override {}
    bool send_notification(std::uint64_t) override { return false; }

private:
    wire_log& m_log;
};

// Builds scripted answers with the library's own codec, with the values written one after another.
// An error code is spelled out by hand: an int64 value, followed by a uint64 category only when
// the value is not zero.
template <class... T>
bytes encoded(const T&... values)
{
    bytes out;
    ipc_rpc::encode_values(out, values...);
    return out;
}

class ClientObjectHandle : public ::testing::Test {
protected:
    // Declared before the connection and the handle, so it is destroyed after them: a handle that
    // goes away at the end of a test may still send a close, which is written here.
    wire_log log;
    // The test's only lasting strong reference. Resetting it destroys the connection, which the
    // tests for a closed connection depend on.
    std::shared_ptr<scripted_connection> connection = std::make_shared<scripted_connection>(log);
    client_object_handle handle{connection, 12};
};

TEST_F(ClientObjectHandle, EncodesTheArgumentsInOrderAtTheirWidths)
{
    // A zero error value has no category after it, so the 7 is read directly behind the int64.
    connection->answer = encoded(std::int64_t{0}, std::uint32_t{7});
    const bytes blob{std::byte{0xAA}, std::byte{0xBB}};
    const auto value = handle.call<result<std::uint32_t>>(rpc_flags::none, "configure", std::uint32_t{1},
                                                          std::uint64_t{2}, true, std::string("ab"),
                                                          std::span<const std::byte>(blob));
    EXPECT_EQ(value, 7u);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].object_id, 12u);
    EXPECT_EQ(log.calls[0].method, "configure");
    EXPECT_EQ(log.calls[0].flags, rpc_flags::none);
    // Written out byte by byte instead of through encoded(), so that a change in the codec cannot
    // alter both sides alike. Numbers are little-endian without padding, a bool takes one byte,
    // and strings and byte spans get a four-byte length in front: 4 + 8 + 1 + 6 + 6 = 25 bytes.
    const bytes expected{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0},                    // u32 1
                         std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0},
                         std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0},                    // u64 2
                         std::byte{1},                                                              // true
                         std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{'a'}, std::byte{'b'},
                         std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0xAA}, std::byte{0xBB}};
    EXPECT_EQ(log.calls[0].parameters, expected);
}

TEST_F(ClientObjectHandle, DecodesErrorCodeResults)
{
    struct error_case {
        const char* what;
        bytes answer;
        std::error_code expected;
    };
    // Category 2 on the wire stands for the generic category, so 22 becomes invalid_argument. An
    // unknown category such as 99 replaces the error with unregistered_category, and the 5 is
    // lost. An answer too short for the value, or a non-zero value with no category, is
    // bad_return_value.
    const error_case cases[] = {
        {"success", encoded(std::int64_t{0}), {}},
        {"registered category", encoded(std::int64_t{22}, std::uint64_t{2}), std::make_error_code(std::errc::invalid_argument)},
        {"unregistered category", encoded(std::int64_t{5}, std::uint64_t{99}), rpc(ipc_rpc::rpc_error::unregistered_category)},
        {"four bytes", bytes(4), rpc(ipc_rpc::rpc_error::bad_return_value)},
        {"value without its category", encoded(std::int64_t{22}), rpc(ipc_rpc::rpc_error::bad_return_value)},
    };
    for (const auto& c : cases) {
        connection->answer = c.answer;
        EXPECT_EQ(handle.call<std::error_code>(rpc_flags::none, "m"), c.expected) << c.what;
    }
}

TEST_F(ClientObjectHandle, DecodesValueResultsWithAndWithoutTheErrorInFront)
{
    connection->answer = encoded(std::int64_t{0}, std::uint64_t{41});
    EXPECT_EQ(handle.call<result<std::uint64_t>>(rpc_flags::none, "m"), 41u);
    // Zero promises a value; when none follows, the call must report an error and not a
    // default-constructed number.
    connection->answer = encoded(std::int64_t{0});
    EXPECT_EQ(handle.call<result<std::uint64_t>>(rpc_flags::none, "m"),
              std::unexpected(rpc(ipc_rpc::rpc_error::bad_return_value)));
    // With a non-zero error value the answer ends after the category; no result value is expected
    // behind it.
    connection->answer = encoded(std::int64_t{13}, std::uint64_t{2});
    EXPECT_EQ(handle.call<result<std::uint64_t>>(rpc_flags::none, "m"),
              std::unexpected(std::make_error_code(std::errc::permission_denied)));

    // No error in front here: the first eight bytes are the value itself. Read as result, the same
    // bytes would be taken for error value 41 with its category missing.
    connection->answer = encoded(std::uint64_t{41});
    EXPECT_EQ(handle.call<plain_result<std::uint64_t>>(rpc_flags::none, "m"), 41u);
    // One byte short of a uint64.
    connection->answer = bytes(7);
    EXPECT_EQ(handle.call<plain_result<std::uint64_t>>(rpc_flags::none, "m"),
              std::unexpected(rpc(ipc_rpc::rpc_error::bad_return_value)));
    connection->answer = encoded(std::vector<std::string>{"a", "bc"});
    EXPECT_EQ(handle.call<plain_result<std::vector<std::string>>>(rpc_flags::none, "m"),
              (std::vector<std::string>{"a", "bc"}));
}

TEST_F(ClientObjectHandle, ObjectResultBecomesAHandleOnTheSameConnection)
{
    // A remote object travels as its uint64 id behind the error code, and the client wraps the id
    // in a new handle.
    connection->answer = encoded(std::int64_t{0}, std::uint64_t{33});
    auto opened = handle.call<result<client_object_handle>>(rpc_flags::none, "open");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->object_id(), 33u);
    EXPECT_EQ(opened->lock_connection(), connection);
    // This is the only handle to object 33, so the reset sends its close at once, under the id
    // from the answer and not the id 12 of the handle that made the call.
    opened->reset();
    EXPECT_EQ(log.closes, (std::vector<std::pair<object_handle, rpc_flags>>{{33, rpc_flags::none}}));

    connection->answer = bytes(4);
    EXPECT_EQ(handle.call<result<client_object_handle>>(rpc_flags::none, "open").error(),
              rpc(ipc_rpc::rpc_error::bad_return_value));
    // Success without an object id must not produce a handle.
    connection->answer = encoded(std::int64_t{0});
    EXPECT_EQ(handle.call<result<client_object_handle>>(rpc_flags::none, "open").error(),
              rpc(ipc_rpc::rpc_error::bad_return_value));
    connection->answer = encoded(std::int64_t{22}, std::uint64_t{2});
    EXPECT_EQ(handle.call<result<client_object_handle>>(rpc_flags::none, "open").error(),
              std::make_error_code(std::errc::invalid_argument));
}

// No answer is scripted, so decoding first would give bad_return_value. Seeing the connection's
// own error shows that it is checked before any decoding, whatever the result type.
TEST_F(ClientObjectHandle, TheCallsOwnErrorIsTheResultOfEveryType)
{
    connection->failure = rpc(ipc_rpc::rpc_error::object_not_found);
    EXPECT_EQ(handle.call<std::error_code>(rpc_flags::none, "m"), connection->failure);
    EXPECT_EQ(handle.call<result<std::string>>(rpc_flags::none, "m").error(), connection->failure);
    EXPECT_EQ(handle.call<result<client_object_handle>>(rpc_flags::none, "m").error(), connection->failure);
    EXPECT_EQ(handle.call<plain_result<std::uint32_t>>(rpc_flags::none, "m").error(), connection->failure);
}

TEST_F(ClientObjectHandle, OneWayCallHasNoResultToDecode)
{
    // The call went out, but decoding an error code from an empty result gives bad_return_value.
    // For a one-way call that value therefore doesn't mean that sending failed; connection_closed
    // below does.
    EXPECT_EQ(handle.call<std::error_code>(rpc_flags::one_way, "send_write_auto_values_cmd"),
              rpc(ipc_rpc::rpc_error::bad_return_value));
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].flags, rpc_flags::one_way);
    connection.reset();
    EXPECT_EQ(handle.call<std::error_code>(rpc_flags::one_way, "send_write_auto_values_cmd"),
              rpc(ipc_rpc::rpc_error::connection_closed));
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST_F(ClientObjectHandle, OnlyTheLastCopyClosesTheRemoteObject)
{
    // Copies share one remote object, so releasing the original sends nothing while this copy
    // remains.
    client_object_handle copy = handle;
    handle.reset();
    EXPECT_TRUE(log.closes.empty());
    // Assigning an empty handle releases the old object just as reset() does, and exactly one
    // close is sent.
    copy = client_object_handle();
    EXPECT_EQ(log.closes, (std::vector<std::pair<object_handle, rpc_flags>>{{12, rpc_flags::none}}));
}

// The handle doesn't own the connection: once the fixture lets go, lock_connection() gives null.
// Calls then fail locally, and releasing the last handle drops the close silently. The log can
// still be read because it lives outside the connection.
TEST_F(ClientObjectHandle, KeepsNoConnectionAliveAndSendsNothingOnceItHasGone)
{
    connection.reset();
    EXPECT_EQ(handle.lock_connection(), nullptr);
    EXPECT_EQ(handle.call<result<std::uint32_t>>(rpc_flags::none, "m").error(),
              rpc(ipc_rpc::rpc_error::connection_closed));
    handle.reset();
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(log.closes.empty());
}

TEST(ClientObjectHandleEmpty, CallsReturn42AndSendNothing)
{
    // Its object id is 0, the same id that global calls use, so the missing connection is what
    // keeps a call on an empty handle from being taken for a global one.
    const client_object_handle empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.object_id(), 0u);
    EXPECT_EQ(empty.lock_connection(), nullptr);
    EXPECT_EQ(empty.call<std::error_code>(rpc_flags::none, "m"), rpc(ipc_rpc::rpc_error::connection_closed));
    // The free function reports the missing connection in the same way as the member call.
    EXPECT_EQ(ipc_rpc::call_remote<result<std::uint64_t>>(empty, rpc_flags::none, "m").error(),
              rpc(ipc_rpc::rpc_error::connection_closed));
}

TEST(ClientObjectHandleRaw, GlobalCallsGoToObjectZeroAndNeedAConnection)
{
    wire_log log;
    auto connection = std::make_shared<scripted_connection>(log);
    // Raw calls bypass the codec in both directions: "p" arrives without a length in front, and
    // "raw" comes back as it is, with no error code expected ahead of it.
    connection->answer = text_bytes("raw");
    const auto raw = client_object_handle::call_global(connection, "create_service_instance", text_bytes("p"),
                                                       rpc_flags::none);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, text_bytes("raw"));
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].object_id, 0u);
    EXPECT_EQ(log.calls[0].method, "create_service_instance");
    EXPECT_EQ(log.calls[0].parameters, text_bytes("p"));

    connection->failure = rpc(ipc_rpc::rpc_error::function_not_found);
    EXPECT_EQ(client_object_handle::call_raw(connection, 4, "m", {}, rpc_flags::none).error(), connection->failure);
    // A null connection is reported as an error, just like one that has gone away.
    EXPECT_EQ(client_object_handle::call_raw(nullptr, 4, "m", {}, rpc_flags::none).error(),
              rpc(ipc_rpc::rpc_error::connection_closed));
}

} // namespace
