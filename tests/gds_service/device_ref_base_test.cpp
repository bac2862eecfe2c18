/*
 * Checks how a device shared by several clients settles their access modes and the ownership of
 * its stream channel. The tests go through fake_device, which records the hook calls it receives
 * and can be told to fail the next one. A set_mode call changes the client's entry in a table, and
 * the device's mode follows as the largest mode in it. Scenarios run call by call; further tests
 * cover failing hooks, a lost device, racing threads and repeated log lines. Those lines pass a
 * throttle shared by the whole process, so tests have to flush it before they count on seeing a
 * line in full.
 */
#include "gds_service/device_ref_base.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <regex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_device.h"
#include "gds_helper/throttled_lines.h"
#include "genicam_parser/genicam_error.h"
#include "support/log_capture.h"

namespace {

using gds_service::access_mode;
using gds_service_test::fake_device;
using test_support::log_capture;
using gds_helper::log::throttled_lines;

// The order none, read, write, write_exclusive matters: the tests take maxima of these values,
// compare them with >=, and cast plain numbers to them.
constexpr auto none = access_mode::none;
constexpr auto read = access_mode::read;
constexpr auto write = access_mode::write;
constexpr auto exclusive = access_mode::write_exclusive;

std::error_code denied()
{
    return std::make_error_code(std::errc::permission_denied);
}

std::error_code io_error()
{
    return std::make_error_code(std::errc::io_error);
}

// Four client ids; the device only compares and prints them.
struct clients {
    // The addresses of the elements serve as ids, so they are distinct, and they stay valid only
    // while this object lives and is not moved. The stored zeros are not used.
    std::array<int, 4> storage{};
    const void* id(int index) const { return &storage[static_cast<std::size_t>(index)]; }
    std::string text(int index) const { return fmt::format("{}", id(index)); }
};

// One set_mode call and everything it must leave behind.
struct mode_step {
    int client;
    access_mode requested;
    // Empty when the call must succeed.
    std::error_code result;
    access_mode device_mode;
    // The exact calls in order. An empty list means that the device's own mode did not change,
    // whether the request was refused or was hidden behind another client's larger mode.
    std::vector<std::string> hook_calls;
    std::string log_line = {}; // last line written; "{0}".."{2}" stand for the client ids
};

struct mode_scenario {
    const char* name;
    std::vector<mode_step> steps;
};

std::string fill_ids(std::string text, const clients& ids)
{
    for (int i = 0; i < 4; ++i) {
        const std::string token = "{" + std::to_string(i) + "}";
        // The search starts from the beginning after each replacement. It ends because a printed
        // pointer contains no braces and so cannot bring back a token.
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token))
            text.replace(at, token.size(), ids.text(i));
    }
    return text;
}

access_mode largest_client_mode(const fake_device& device)
{
    // Starts at none, so an empty table gives the mode of a closed device. It is worked out from
    // the entries, independently of the mode that the device reports.
    access_mode largest = none;
    for (const auto& entry : device.clients())
        largest = std::max(largest, entry.mode);
    return largest;
}

// The device's lines are held to a rate process-wide: each test, and each
// step that checks its lines, starts with none counted.
class DeviceRefBase : public ::testing::Test {
protected:
    void SetUp() override { throttled_lines::process().flush(); }
};

// In the first scenario clients 0 and 2 read while 1 writes, so the device is at write. When 1
// leaves, the maximum drops and the hook gets read; when 0 leaves, 2 still reads and no hook runs.
// While one client holds write_exclusive, a request by another is refused, even one for none. A
// request for write_exclusive beside others is refused too, naming the first other client of the
// table.
const std::vector<mode_scenario>& mode_scenarios()
{
    static const std::vector<mode_scenario> scenarios{
        {"read and write clients share the device; the hook runs only when the largest mode changes",
         {
             {0, read, {}, read, {"apply:read", "opened"}, "[fake] Set mode to 'read' for '{0}' succeeded"},
             {1, write, {}, write, {"apply:write"}},
             {2, read, {}, write, {}},
             {1, none, {}, read, {"apply:read"}},
             {0, none, {}, read, {}},
             {2, none, {}, none, {"apply:none", "closed"}, "[fake] Set mode to 'none' for '{2}' succeeded"},
         }},
        {"a lone client may raise itself to write_exclusive, which shuts everybody else out",
         {
             {0, read, {}, read, {"apply:read", "opened"}},
             {0, exclusive, {}, exclusive, {"apply:write_exclusive"}},
             {1, read, denied(), exclusive, {},
              "[fake] Failed to call set_mode, because the client ('{0}') has write_exclusive access. Requester: '{1}'"},
             {1, none, denied(), exclusive, {}},
             {0, write, {}, write, {"apply:write"}},
             {1, read, {}, write, {}},
             {1, exclusive, denied(), write, {},
              "[fake] Failed to get exclusive rights for id={1}. Other clients (eg. {0}) are currently attached."},
             {0, none, {}, read, {"apply:read"}},
             {1, none, {}, none, {"apply:none", "closed"}},
         }},
        {"the first client may take write_exclusive at once; the first other client is named",
         {
             {2, exclusive, {}, exclusive, {"apply:write_exclusive", "opened"}},
             {2, read, {}, read, {"apply:read"}},
             {0, write, {}, write, {"apply:write"}},
             {1, read, {}, write, {}},
             {1, exclusive, denied(), write, {},
              "[fake] Failed to get exclusive rights for id={1}. Other clients (eg. {2}) are currently attached."},
             {2, none, {}, write, {}},
             {1, none, {}, write, {}},
             {0, none, {}, none, {"apply:none", "closed"}},
         }},
        {"a client that never attached may ask for none",
         {
             {0, none, {}, none, {}},
         }},
    };
    return scenarios;
}

TEST_F(DeviceRefBase, ModeScenarios)
{
    for (const auto& scenario : mode_scenarios()) {
        SCOPED_TRACE(scenario.name);
        log_capture logs;
        fake_device device;
        clients ids;
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto& step = scenario.steps[i];
            SCOPED_TRACE(fmt::format("step {}", i));
            // Without this, a line repeated by a later step could be held back and counted, and
            // the checks on that step's lines would fail.
            throttled_lines::process().flush();
            EXPECT_EQ(device.set_mode(ids.id(step.client), step.requested), step.result);
            EXPECT_EQ(device.get_access_mode(), step.device_mode);
            // Compares the mode the device keeps with the maximum of its table; the two must agree
            // after refused requests as well.
            EXPECT_EQ(largest_client_mode(device), step.device_mode);
            EXPECT_EQ(device.take_calls(), step.hook_calls);
            EXPECT_EQ(device.is_open(), step.device_mode != none);
            const auto lines = logs.take();
            // A step has to write at least one line, also where the scenario names none. It is an
            // ASSERT because the first and last lines are used next.
            ASSERT_FALSE(lines.empty());
            if (!step.log_line.empty()) {
                // The first line of the step is compared. On a refusal that is the reason, while
                // the general "failed" line comes last and is checked below.
                EXPECT_EQ(lines.front().text, fill_ids(step.log_line, ids));
            }
            if (step.result) {
                EXPECT_EQ(lines.back().text, fmt::format("[fake] Set mode to '{}' for '{}' failed.",
                                                         gds_service::access_mode_name(step.requested),
                                                         ids.text(step.client)));
            }
        }
        // All the scenarios end with their clients detached, so nothing may remain: no holder, no
        // entry, and no open or close announced in the wrong state.
        EXPECT_EQ(device.exclusive_holder(), nullptr);
        EXPECT_TRUE(device.clients().empty());
        EXPECT_EQ(device.inconsistent_notifications(), 0);
    }
}

TEST_F(DeviceRefBase, ExclusiveHolderIsRecordedAndClearedWhenItLowers)
{
    fake_device device;
    clients ids;
    // An error_code converts to true when it holds an error, so ASSERT_FALSE demands success here
    // and in the tests below.
    ASSERT_FALSE(device.set_mode(ids.id(0), exclusive));
    EXPECT_EQ(device.exclusive_holder(), ids.id(0));
    EXPECT_EQ(device.client_mode(ids.id(0)), exclusive);
    // Lowering to write ends the exclusive hold but keeps the client attached.
    ASSERT_FALSE(device.set_mode(ids.id(0), write));
    EXPECT_EQ(device.exclusive_holder(), nullptr);
    // Asking about a client that never attached is allowed and gives none.
    EXPECT_EQ(device.client_mode(ids.id(1)), none);
}

TEST_F(DeviceRefBase, HookFailureWhileLoweringIsReportedAndChangesNothing)
{
    log_capture logs;
    fake_device device;
    clients ids;
    ASSERT_FALSE(device.set_mode(ids.id(0), write));
    ASSERT_FALSE(device.set_mode(ids.id(1), read));
    // Ownership is taken so that the failing detach has something it could wrongly give up.
    ASSERT_FALSE(device.acquire_stream_channel_ownership(ids.id(0)));
    device.take_calls();

    // When client 0 leaves, the maximum would fall from write to read, so the hook is asked for
    // read and fails. The client's entry, the device's mode and the stream channel must all stay,
    // which means that none of them may be given up before the hook has succeeded.
    device.fail_next_apply(io_error());
    EXPECT_EQ(device.set_mode(ids.id(0), none), io_error());
    EXPECT_EQ(device.take_calls(), std::vector<std::string>{"apply:read"});
    EXPECT_EQ(device.get_access_mode(), write);
    EXPECT_EQ(device.client_mode(ids.id(0)), write);
    EXPECT_EQ(device.stream_channel_owner(), ids.id(0));
    EXPECT_EQ(logs.lines().back().text, fmt::format("[fake] Set mode to 'none' for '{}' failed.", ids.text(0)));

    // The injected failure applies to one call, so the same request now goes through, and it takes
    // the stream ownership with it.
    EXPECT_FALSE(device.set_mode(ids.id(0), none));
    EXPECT_EQ(device.take_calls(), std::vector<std::string>{"apply:read"});
    EXPECT_EQ(device.stream_channel_owner(), nullptr);
    EXPECT_EQ(device.get_access_mode(), read);
}

TEST_F(DeviceRefBase, HookFailureWhileRaisingIsReportedAndChangesNothing)
{
    log_capture logs;
    fake_device device;
    clients ids;
    ASSERT_FALSE(device.set_mode(ids.id(0), read));
    device.take_calls();

    // Client 1 is not in the table yet. A failed raise must not leave an entry for it, so its mode
    // reads none and the device stays at read.
    device.fail_next_apply(io_error());
    EXPECT_EQ(device.set_mode(ids.id(1), write), io_error());
    EXPECT_EQ(device.take_calls(), std::vector<std::string>{"apply:write"});
    EXPECT_EQ(device.get_access_mode(), read);
    EXPECT_EQ(device.client_mode(ids.id(1)), none);
    EXPECT_EQ(logs.lines().back().text, fmt::format("[fake] Set mode to 'write' for '{}' failed.", ids.text(1)));

    // A failing first attach leaves the device closed and unannounced.
    ASSERT_FALSE(device.set_mode(ids.id(0), none));
    device.take_calls();
    device.fail_next_apply(io_error());
    EXPECT_EQ(device.set_mode(ids.id(1), exclusive), io_error());
    // The hook was asked, but "opened" must not follow its failure. No holder, no entry and no
    // running worker may be left from the attempt.
    EXPECT_EQ(device.take_calls(), std::vector<std::string>{"apply:write_exclusive"});
    EXPECT_EQ(device.exclusive_holder(), nullptr);
    EXPECT_TRUE(device.clients().empty());
    EXPECT_FALSE(device.worker_running());
}

TEST_F(DeviceRefBase, ModeAboveWriteExclusiveIsRefused)
{
    log_capture logs;
    fake_device device;
    clients ids;
    // 4 is the first value past write_exclusive. It is refused before the hook is asked and before
    // an entry is made.
    EXPECT_EQ(device.set_mode(ids.id(0), static_cast<access_mode>(4)),
              std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(device.take_calls().empty());
    EXPECT_TRUE(device.clients().empty());
    // A value outside the enum has no name, so the quotes in the line stay empty.
    EXPECT_EQ(logs.lines().back().text, fmt::format("[fake] Set mode to '' for '{}' failed.", ids.text(0)));
}

TEST_F(DeviceRefBase, StreamChannelOwnership)
{
    log_capture logs;
    fake_device device;
    clients ids;
    // Each of its own user: a refusal of one does not hold back another's line.
    ASSERT_FALSE(device.set_mode(ids.id(0), write, 1000));
    ASSERT_FALSE(device.set_mode(ids.id(1), write, 1001));
    ASSERT_FALSE(device.set_mode(ids.id(2), read, 1002));
    // Drops the lines of the three attaches, as each step below is compared with everything
    // written since the last take.
    logs.take();

    struct step {
        const char* what;
        std::function<std::error_code()> call;
        std::error_code result;
        // The owner after the call; null when the channel is free.
        const void* owner;
        // The complete output of the step, so an empty list demands silence.
        std::vector<std::string> lines; // "{0}".."{2}" stand for the client ids
    };
    // The steps build on each other and cannot be reordered: the channel goes to client 0, is
    // freed when 0 lowers to read, goes to client 1, is released, goes to 1 again and is freed
    // when 1 leaves. Owning needs at least write, so lowering or leaving closes the channel, and
    // that line comes before the one about the mode.
    const std::vector<step> steps{
        {"read client", [&] { return device.acquire_stream_channel_ownership(ids.id(2)); }, denied(), nullptr,
         {"[fake] Stream channel failed to be acquired by client '{2}', because it has only 'read' access."}},
        {"unattached client", [&] { return device.acquire_stream_channel_ownership(ids.id(3)); }, denied(), nullptr,
         {"[fake] Stream channel failed to be acquired by client '{3}', because it has only 'none' access."}},
        {"write client", [&] { return device.acquire_stream_channel_ownership(ids.id(0)); }, {}, ids.id(0),
         {"[fake] Stream channel acquired by '{0}'."}},
        {"owner again", [&] { return device.acquire_stream_channel_ownership(ids.id(0)); }, {}, ids.id(0), {}},
        {"second writer", [&] { return device.acquire_stream_channel_ownership(ids.id(1)); }, denied(), ids.id(0),
         {"[fake] Stream channel failed to be acquired stream channel by '{1}'. Current owner is '{0}'"}},
        {"release by non-owner",
         [&] {
             // Releasing returns nothing, so the lambda supplies an empty error. The refusal shows
             // in the unchanged owner and in the line.
             device.release_stream_channel_ownership(ids.id(1));
             return std::error_code{};
         },
         {}, ids.id(0), {"[fake] Stream channel cannot be closed by '{1}'. Current owner is '{0}'"}},
        {"release by nobody",
         [&] {
             // A null client changes nothing and writes nothing, even while somebody else owns the
             // channel.
             device.release_stream_channel_ownership(nullptr);
             return std::error_code{};
         },
         {}, ids.id(0), {}},
        {"owner lowers to read", [&] { return device.set_mode(ids.id(0), read); }, {}, nullptr,
         {"[fake] Stream channel closed by '{0}'.", "[fake] Set mode to 'read' for '{0}' succeeded"}},
        {"second writer now", [&] { return device.acquire_stream_channel_ownership(ids.id(1)); }, {}, ids.id(1),
         {"[fake] Stream channel acquired by '{1}'."}},
        {"owner releases", [&] {
             device.release_stream_channel_ownership(ids.id(1));
             return std::error_code{};
         },
         {}, nullptr, {"[fake] Stream channel closed by '{1}'."}},
        {"release when nobody owns", [&] {
             // Client 1 released the channel two steps of its own earlier in this list, so a
             // second release has no owner to compare with and is silent.
             device.release_stream_channel_ownership(ids.id(1));
             return std::error_code{};
         },
         {}, nullptr, {}},
        {"write again", [&] { return device.acquire_stream_channel_ownership(ids.id(1)); }, {}, ids.id(1),
         {"[fake] Stream channel acquired by '{1}'."}},
        {"owner leaves", [&] { return device.set_mode(ids.id(1), none); }, {}, nullptr,
         {"[fake] Stream channel closed by '{1}'.", "[fake] Set mode to 'none' for '{1}' succeeded"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.call(), s.result);
        EXPECT_EQ(device.stream_channel_owner(), s.owner);
        std::vector<std::string> expected;
        for (const auto& line : s.lines)
            expected.push_back(fill_ids(line, ids));
        std::vector<std::string> written;
        for (const auto& line : logs.take())
            written.push_back(line.text);
        EXPECT_EQ(written, expected);
    }
}

TEST_F(DeviceRefBase, AfterDeviceLostClientsCanOnlyLeave)
{
    log_capture logs;
    fake_device device;
    clients ids;
    ASSERT_FALSE(device.set_mode(ids.id(0), read));
    ASSERT_FALSE(device.set_mode(ids.id(1), write));
    device.take_calls();
    int lost_calls = 0;
    device.device_lost_callbacks().add(1, [&] { ++lost_calls; });

    device.notify_device_lost();
    EXPECT_EQ(lost_calls, 1);
    EXPECT_TRUE(device.is_lost());

    const auto lost = GenICam::make_error_code(GenICam::error::device_lost);
    // The code does not fit a positive int, so the error_code carries the same bits as a negative
    // number, -2147483645. Compare it through the cast and not with the unsigned literal.
    EXPECT_EQ(lost.value(), static_cast<int>(0x80000003u));
    EXPECT_EQ(&lost.category(), &GenICam::get_error_category());
    // Client 0 is attached and client 2 is not; both are refused. That includes client 0 asking
    // for read, the mode it already has.
    for (auto mode : {read, write, exclusive}) {
        EXPECT_EQ(device.set_mode(ids.id(0), mode), lost);
        EXPECT_EQ(device.set_mode(ids.id(2), mode), lost);
    }
    // Client 1 has write and would otherwise get the channel, so the refusal comes from the loss
    // alone.
    EXPECT_EQ(device.acquire_stream_channel_ownership(ids.id(1)), lost);
    EXPECT_EQ(device.stream_channel_owner(), nullptr);
    // Losing the device does not detach anybody. The entries and the mode stay until the clients
    // leave by themselves.
    EXPECT_EQ(device.clients().size(), 2u);
    EXPECT_EQ(device.get_access_mode(), write);
    EXPECT_TRUE(device.take_calls().empty());

    // Leaving still runs the hooks in the usual way: the writer goes first, so the mode drops from
    // write to read and then to none, followed by the closing.
    EXPECT_FALSE(device.set_mode(ids.id(1), none));
    EXPECT_FALSE(device.set_mode(ids.id(0), none));
    EXPECT_EQ(device.take_calls(), (std::vector<std::string>{"apply:read", "apply:none", "closed"}));
    EXPECT_FALSE(device.is_open());
    // The loss outlasts the last client, so attaching afresh does not revive the device.
    EXPECT_EQ(device.set_mode(ids.id(0), read), lost);
    EXPECT_EQ(device.inconsistent_notifications(), 0);
}

TEST_F(DeviceRefBase, RegisterChangeReachesEveryCallbackWithOneEntry)
{
    fake_device device;
    // The addresses are kept just to be compared after the call; the entries are not read through
    // them later.
    std::vector<const gds_ipc_interface::device_event_entry*> seen;
    for (std::uint64_t id : {1, 2}) {
        device.register_changed_callbacks().add(id, [&](gds_ipc_interface::device_event_entry& entry) {
            seen.push_back(&entry);
            EXPECT_EQ(entry.event_id, 0x1234u);
            EXPECT_EQ(entry.value_1, 0u);
            // The value passed to notify_register_changed arrives in value_2, while value_1 stays
            // 0 and no data is attached.
            EXPECT_EQ(entry.value_2, 77u);
            EXPECT_TRUE(entry.data.empty());
        });
    }
    device.notify_register_changed(0x1234, 77);
    ASSERT_EQ(seen.size(), 2u);
    // Both callbacks get the same object by non-const reference, so what one of them changed in
    // it, the next would see.
    EXPECT_EQ(seen[0], seen[1]);
}

// Random attach, re-mode and detach from eight threads: the device mode
// always ends equal to the largest mode of the table, and every open or close
// notification found the device in the state it announces.
TEST_F(DeviceRefBase, ConcurrentSetModeKeepsDeviceModeAtTableMaximum)
{
    log_capture logs; // swallows the info lines
    fake_device device;
    constexpr int k_threads = 8;
    constexpr int k_rounds = 300;
    // One id per thread, so no two threads act for the same client. The ids and the device outlive
    // a repeat, so the next one starts with whatever clients are still attached.
    std::array<int, k_threads> client_storage{};
    for (int repeat = 0; repeat < 3; ++repeat) {
        {
            // The jthreads join at the end of this inner block, so the checks after it look at a
            // device that nobody is changing.
            std::vector<std::jthread> threads;
            for (int t = 0; t < k_threads; ++t) {
                threads.emplace_back([&, t] {
                    // Fixed seeds, different for each thread and repeat, since repeat stays far
                    // below 7919. The requests are the same on every run; how the threads
                    // interleave is not.
                    std::mt19937 random(static_cast<unsigned>(t * 7919 + repeat));
                    std::uniform_int_distribution<int> pick(0, 3);
                    const void* me = &client_storage[static_cast<std::size_t>(t)];
                    for (int i = 0; i < k_rounds; ++i) {
                        (void)device.set_mode(me, static_cast<access_mode>(pick(random)));
                        // About one round in four also tries for the stream channel. The results
                        // of both calls are dropped because refusals are expected here, for
                        // example beside an exclusive holder.
                        if (pick(random) == 0)
                            (void)device.acquire_stream_channel_ownership(me);
                    }
                });
            }
        }
        const auto mode = device.get_access_mode();
        EXPECT_EQ(mode, largest_client_mode(device));
        EXPECT_EQ(device.is_open(), mode != none);
        EXPECT_EQ(device.worker_running(), mode != none);
        // A holder is recorded exactly while the mode is write_exclusive, and it is then the one
        // client in the table.
        EXPECT_EQ(device.exclusive_holder() != nullptr, mode == exclusive);
        if (mode == exclusive) {
            EXPECT_EQ(device.clients().size(), 1u);
        }
        // Whoever still owns the channel must have kept at least write, as lowering below that
        // gives it up.
        if (const void* owner = device.stream_channel_owner()) {
            EXPECT_GE(device.client_mode(owner), write);
        }
    }
    // No detach can be refused here: an exclusive holder would be alone in the table, so it can
    // lower itself.
    for (const auto& entry : device.clients())
        EXPECT_FALSE(device.set_mode(entry.client, none));
    EXPECT_EQ(device.get_access_mode(), none);
    EXPECT_FALSE(device.worker_running());
    EXPECT_EQ(device.inconsistent_notifications(), 0);
    const auto calls = device.take_calls();
    // Everybody has left, so each opening needs its closing. The counter above has already covered
    // the state the device was in at each announcement.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "opened"), std::count(calls.begin(), calls.end(), "closed"));
}

// The occurrences the lines stand for: 1 for each line in full (any of the
// texts), the count of each summary of `counted` for the user.
std::uint64_t occurrences(const std::vector<log_capture::line>& lines, const std::vector<std::string>& full,
                          const std::string& counted, std::uint64_t user)
{
    // The counted text goes into the pattern unescaped, so it must be free of characters with a
    // meaning in a regular expression. The uid is part of the pattern, which keeps another user's
    // summary out of the sum.
    const std::regex summary(fmt::format(R"((\d+) more {} of uid {} in the last [0-9.]+ s were not logged one by one\.)",
                                         counted, user));
    std::uint64_t sum = 0;
    for (const auto& line : lines) {
        std::smatch match;
        // A line counts either as one occurrence or by the number in its summary. With 16 mode
        // changes in full and one summary of 3984 more, the sum is 4000.
        if (std::find(full.begin(), full.end(), line.text) != full.end())
            ++sum;
        else if (std::regex_match(line.text, match, summary))
            sum += std::stoull(match[1].str());
    }
    return sum;
}

// A client opens and closes a device as often as it likes, and asks for
// exclusive rights beside another user's exclusive hold as often: a few
// lines, and every occurrence in one of them, in full or in a count.
TEST_F(DeviceRefBase, AStormOfOpensAndRefusalsAddsAFewLinesWithTheirCounts)
{
    constexpr int k_storm = 2000;
    constexpr uid_t k_user = 1000;
    constexpr uid_t k_holder = 1001;
    log_capture logs(8192);
    fake_device device;
    clients ids;
    // Taken before the first call, so that the measured time covers every interval in which lines
    // could be written.
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < k_storm; ++i) {
        ASSERT_FALSE(device.set_mode(ids.id(0), read, k_user));
        ASSERT_FALSE(device.set_mode(ids.id(0), none, k_user));
    }
    // Made by another user, so the lines the first user has already used up must not hold this one
    // back.
    ASSERT_FALSE(device.set_mode(ids.id(1), exclusive, k_holder));
    // A refusal produces two lines of different kinds, the reason and the failed mode change. They
    // are throttled and counted separately, so both sums below must reach 2000.
    for (int i = 0; i < k_storm; ++i)
        ASSERT_EQ(device.set_mode(ids.id(0), exclusive, k_user), denied());
    // Writes the summaries still pending. Without it the occurrences held back in the last
    // interval would be missing from the sums.
    throttled_lines::process().flush();
    // Rounded down and then raised by one, so a run of 0.4 intervals counts as 1 and one of 2.3 as
    // 3. For a single interval the limit at the end is 16 + 1 + 1 + 3 lines plus the holder's own,
    // 22 for 6001 calls.
    const auto intervals = static_cast<std::size_t>((std::chrono::steady_clock::now() - begun) / throttled_lines::k_interval) + 1;

    const auto lines = logs.lines();
    const auto client = ids.text(0);
    // Opening and closing are one kind for the throttle, so both texts are summed together: 2000
    // of each make 4000.
    EXPECT_EQ(occurrences(lines,
                          {fmt::format("[fake] Set mode to 'read' for '{}' succeeded", client),
                           fmt::format("[fake] Set mode to 'none' for '{}' succeeded", client)},
                          "mode changes", k_user),
              2u * k_storm);
    EXPECT_EQ(occurrences(lines,
                          {fmt::format("[fake] Failed to call set_mode, because the client ('{}') has write_exclusive "
                                       "access. Requester: '{}'", ids.text(1), client)},
                          "requests refused beside an exclusive holder", k_user),
              std::uint64_t{k_storm});
    EXPECT_EQ(occurrences(lines, {fmt::format("[fake] Set mode to 'write_exclusive' for '{}' failed.", client)},
                          "failed mode changes", k_user),
              std::uint64_t{k_storm});
    EXPECT_EQ(logs.count(fmt::format("[fake] Set mode to 'write_exclusive' for '{}' succeeded", ids.text(1))), 1u)
        << "the other user's line is its own";
    // Per interval: 16 opens and closes in full, a refusal and a failure,
    // and a summary of each.
    EXPECT_LE(lines.size(), intervals * (16 + 1 + 1 + 3) + 1) << lines.size();
}

} // namespace
