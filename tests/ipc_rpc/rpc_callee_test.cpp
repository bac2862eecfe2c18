/*
 * Feeds hand-built call packets to an rpc_callee_instance and compares the answers it posts with
 * exact expected lists. Packets go in on the test's thread, accepted work waits in a manual
 * executor, and answers() runs that work and then reads what reached the recording channel. A
 * shared invocations record shows which registered functions ran and with what, so a test can tell
 * a call refused on arrival from one that ran and failed. Tables of cases cover lookup, reassembly
 * and failed methods; single tests cover limits, closing handles, overflow and shutdown. Log lines
 * are checked in a child process.
 */
#include "ipc_rpc/impl/rpc_callee.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_rpc/rpc_call_context.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "rpc_engine_fakes.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using ipc_rpc::rpc_call_context;
using ipc_rpc::status;
using ipc_rpc::impl::k_max_result_size;
using ipc_rpc::impl::object_function_table_root;
using ipc_rpc::impl::rpc_callee_instance;

// Registering the method and adding instances both use this key. The two have to agree, or a call
// on a camera would find no method.
constexpr const char* k_callee_camera = "N4test6cameraE";
// 100 * 1024 * 1024 bytes, the largest parameter block a call may announce. The log test spells
// out the same number in its expected text, so the two change together.
constexpr std::uint32_t k_limit = 104857600;

// Takes whatever is left of the parameters and copies it, so the record stays valid after the
// call's own buffer is gone.
bytes rest_of(rpc_call_context& context)
{
    std::span<const std::byte> rest;
    context.parameters.take(context.parameters.remaining(), rest);
    return bytes(rest.begin(), rest.end());
}

struct camera {
    std::string name;
};

// What the invokers saw, written on the test's thread (the executor is run by hand).
struct invocations {
    int count = 0;
    bytes last_parameters;
    void* last_object = nullptr;
    ipc_rpc::rpc_connection_client* last_connection = nullptr;
    ipc_rpc::rpc_connection_client* last_connection_owned = nullptr;   // through the shared pointer
};

// The functions hold seen by reference, so it has to outlive the returned table and any callee
// that can still run a call from it. Each function counts itself first, before it can throw, which
// lets the tests tell a failed run from a refused call.
object_function_table_root make_functions(invocations& seen)
{
    object_function_table_root root;
    ipc_rpc::rpc_function_registrar registrar(root);
    registrar.add_global_function("echo", [&seen](rpc_call_context& c) {
        ++seen.count;
        seen.last_parameters = rest_of(c);
        seen.last_object = c.object;
        seen.last_connection = c.connection;
        // The raw pointer and the owner are recorded apart, so a test can check that both name the
        // same connection.
        seen.last_connection_owned = c.connection_owner->get();
        c.result = seen.last_parameters;
        return status{};
    });
    registrar.add_global_function("sized_result", [&seen](rpc_call_context& c) {
        ++seen.count;
        std::uint64_t size = 0;
        if (!c.parameters.get_int(size))
            throw status{ipc_rpc::rpc_error::bad_parameter};
        c.result = tiled(size);
        return status{};
    });
    // Only the size of this result matters, so its bytes are written once.
    registrar.add_global_function("blank_result", [&seen](rpc_call_context& c) {
        ++seen.count;
        std::uint64_t size = 0;
        if (!c.parameters.get_int(size))
            throw status{ipc_rpc::rpc_error::bad_parameter};
        c.result.resize(size);
        return status{};
    });
    // The return type is spelled out because a body that only throws would be deduced as void. The
    // result is filled before the throw to show that output written so far still travels with the
    // error.
    registrar.add_global_function("throw_status", [&seen](rpc_call_context& c) -> status {
        ++seen.count;
        c.result = text_bytes("partial");
        throw status{ipc_rpc::rpc_error::bad_parameter};
    });
    registrar.add_global_function("return_status", [&seen](rpc_call_context& c) {
        ++seen.count;
        c.result = text_bytes("why");
        return status{41};
    });
    registrar.add_global_function("throw_runtime_error", [&seen](rpc_call_context& c) -> status {
        ++seen.count;
        c.result = text_bytes("half");
        throw std::runtime_error("device gone");
    });
    registrar.add_global_function("throw_bad_alloc", [&seen](rpc_call_context&) -> status {
        ++seen.count;
        throw std::bad_alloc();
    });
    // An int has no std::exception base, so a handler for that class alone would let it through.
    registrar.add_global_function("throw_int", [&seen](rpc_call_context&) -> status {
        ++seen.count;
        throw 7;
    });
    registrar.add_global_function("large_error_data", [&seen](rpc_call_context& c) {
        ++seen.count;
        // An answer packet holds 4096 - 24 = 4072 bytes of data, so 4073 is the smallest error
        // data that does not fit into one.
        c.result = pattern(4073);
        return status{20};
    });
    registrar.add_method(k_callee_camera, "name", [&seen](rpc_call_context& c) {
        ++seen.count;
        seen.last_object = c.object;
        // The cast from void* relies on the key: what add_camera stores under k_callee_camera is a
        // camera.
        c.result = text_bytes(static_cast<camera*>(c.object)->name);
        return status{};
    });
    return root;
}

// The callee over a recording channel and an executor the test runs by hand,
// so every answer is checked in a known order.
class CalleeTest : public ::testing::Test {
protected:
    // Type and sequence id come from the packet itself. Tests that need arguments the bytes do not
    // carry call receive_rpc_packet directly.
    void feed(const bytes& packet) { callee.receive_rpc_packet(type_of(packet), seq_of(packet), packet); }

    // Runs every queued task and returns the answers posted since the last look.
    std::vector<answer> answers()
    {
        executor.run_all();
        return answers_of(channel.take());
    }

    // An entry may own its object through owned or only observe it through watched; a null owned
    // leaves the object's life to the caller. On failure the test is marked as failed and 0 is
    // returned, which is the id that addresses global functions.
    std::uint64_t add_camera(std::shared_ptr<camera> owned, std::weak_ptr<camera> watched = {})
    {
        const auto id = ipc_rpc::impl::add_object_instance(callee.objects(), k_callee_camera,
                                                           std::move(owned), std::move(watched));
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

    invocations seen;
    recording_channel channel;
    manual_executor executor;
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection = std::make_shared<idle_connection>();
    object_function_table_root functions = make_functions(seen);
    // Declared last because it is built from references to the members above and has to be
    // destroyed before them. The lambda returns whatever connection holds when it is asked, so a
    // test can reset it halfway.
    rpc_callee_instance callee{channel, functions, executor, [this] { return connection; }};
};

// ---- resolving the target -------------------------------------------------------

enum class target { global, camera, unknown_object, expired_camera };

struct lookup_case {
    const char* name;
    target object;
    const char* method;
    std::uint32_t flags;
    std::optional<std::int32_t> error;     // nothing: no answer at all
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const lookup_case& row, std::ostream* out)
{
    *out << row.name;
}

// The codes tell the failures apart: 5 when the function or method name is not registered, 6 when
// the id is not in the object table, and 41 when the entry is there but its object has been
// destroyed. The one-way rows repeat these failures and expect silence.
const lookup_case k_lookup_cases[] = {
    {"unknown_global_function", target::global, "nope", 0, 5},
    {"unknown_object", target::unknown_object, "name", 0, 6},
    {"unknown_method", target::camera, "nope", 0, 5},
    {"expired_object", target::expired_camera, "name", 0, 41},
    {"one_way_unknown_global_function", target::global, "nope", k_one_way, std::nullopt},
    {"one_way_unknown_object", target::unknown_object, "name", k_one_way, std::nullopt},
    {"one_way_unknown_method", target::camera, "nope", k_one_way, std::nullopt},
    {"one_way_expired_object", target::expired_camera, "name", k_one_way, std::nullopt},
    // The name is read to its first NUL, so this finds nothing.
    {"name_with_a_prefix_only", target::global, "ech", 0, 5},
};

class CalleeLookup : public CalleeTest, public ::testing::WithParamInterface<lookup_case> {};

TEST_P(CalleeLookup, FailuresAreAnsweredWithTheirCodeUnlessOneWay)
{
    const auto& row = GetParam();
    auto owner = std::make_shared<camera>(camera{"cam"});
    std::uint64_t id = 0;
    // Id 0 addresses the global functions. In the unknown_object case nothing has been added to
    // this callee, so 77 cannot match an entry.
    switch (row.object) {
    case target::global: id = 0; break;
    case target::camera: id = add_camera(owner); break;
    case target::unknown_object: id = 77; break;
    case target::expired_camera:
        // The table gets only a weak reference, so resetting owner destroys the camera while its
        // entry stays. Without the reset the method would be found and run.
        id = add_camera(nullptr, owner);
        owner.reset();
        break;
    }
    feed(call_start(9, id, row.method, {}, row.flags));

    EXPECT_EQ(executor.pending(), 0u);    // refused on the receive thread, nothing queued
    const auto posted = answers();
    // Comparing whole vectors also catches a second answer to the same call.
    if (row.error)
        EXPECT_EQ(posted, std::vector<answer>{err_answer(9, *row.error)});
    else
        EXPECT_TRUE(posted.empty());
    EXPECT_EQ(seen.count, 0);
}

// The row names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, CalleeLookup, ::testing::ValuesIn(k_lookup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalleeTest, MethodRunsOnItsObjectWithTheCallingConnection)
{
    auto cam = std::make_shared<camera>(camera{"front"});
    const auto id = add_camera(cam);
    feed(call_start(3, id, "name", {}));
    EXPECT_EQ(answers(), std::vector<answer>{start_answer(3, text_bytes("front"))});
    EXPECT_EQ(seen.last_object, cam.get());

    // A global call right after the method call shows that its object pointer is null and not left
    // over from the camera.
    feed(call_start(4, 0, "echo", text_bytes("hi")));
    EXPECT_EQ(answers(), std::vector<answer>{start_answer(4, text_bytes("hi"))});
    EXPECT_EQ(seen.last_object, nullptr);
    EXPECT_EQ(seen.last_connection, connection.get());
    EXPECT_EQ(seen.last_connection_owned, connection.get());
}

// ---- reassembling parameters -------------------------------------------------------

TEST_F(CalleeTest, ParametersFillingTheStartPacketRunAtOnce)
{
    // 4096 bytes of packet less the 96-byte call header leave room for exactly 4000 bytes of
    // parameters.
    const bytes parameters = pattern(4000);
    feed(call_start(1, 0, "echo", parameters));
    EXPECT_EQ(answers(), std::vector<answer>{start_answer(1, parameters)});
    EXPECT_EQ(seen.last_parameters, parameters);
}

TEST_F(CalleeTest, OneByteMoreWaitsForOneStepOfOneByte)
{
    const bytes parameters = pattern(4001);
    // The start announces 4001 bytes but carries 4000, so nothing may be queued yet. The step at
    // offset 4000 brings the last byte and releases the call.
    feed(call_start_head(1, 0, "echo", std::span(parameters).first(4000), 4001));
    EXPECT_EQ(executor.pending(), 0u);
    feed(call_step(1, 4000, std::span(parameters).subspan(4000)));
    EXPECT_EQ(answers(), std::vector<answer>{start_answer(1, parameters)});
    EXPECT_EQ(seen.last_parameters, parameters);
}

TEST_F(CalleeTest, DataBeyondTheAnnouncedTotalIsPassedOn)
{
    // Six bytes arrive where two were announced. The block is already complete, so the call runs
    // without a step, and the method sees all six bytes rather than the first two.
    feed(call_start_head(1, 0, "echo", text_bytes("abcdef"), 2));
    EXPECT_EQ(answers(), std::vector<answer>{start_answer(1, text_bytes("abcdef"))});
}

struct step_case {
    const char* name;
    std::vector<bytes> steps;              // after a start of seq 1 announcing 10 bytes with 4 sent
    std::vector<answer> expected;
};

void PrintTo(const step_case& row, std::ostream* out)
{
    *out << row.name;
}

// Defined above the table because objects in one source file are initialised in order, and the
// rows read it through piece() while they are built.
const bytes k_ten = pattern(10);

// A view into k_ten, not a copy; offset + size has to stay within its ten bytes.
std::span<const std::byte> piece(std::size_t offset, std::size_t size)
{
    return std::span<const std::byte>(k_ten).subspan(offset, size);
}

bytes truncated(bytes packet, std::size_t size)
{
    packet.resize(size);
    return packet;
}

// After the start the callee holds 4 of 10 bytes, so a step has to begin at 4 and bring at most 6.
// Seven bytes from 4 would end at 11. In the repeated row 4 + 3 + 3 gives 10, so a byte count
// alone would accept it, yet its second step was due at 7. Two bytes at 0xFFFFFFFF would wrap a
// 32-bit end to 1, which looks in range. A bad step also discards the call, hence error 31 for the
// good step after it.
const step_case k_step_cases[] = {
    {"unknown_sequence_id", {call_step(2, 4, piece(4, 6))}, {err_answer(2, 31)}},
    {"past_the_total_drops_the_call",
     {call_step(1, 4, pattern(7)), call_step(1, 4, piece(4, 6))},
     {err_answer(1, 30), err_answer(1, 31)}},
    {"overlapping", {call_step(1, 2, piece(2, 8))}, {err_answer(1, 30)}},
    {"leaving_a_hole", {call_step(1, 5, piece(5, 5))}, {err_answer(1, 30)}},
    {"repeated", {call_step(1, 4, piece(4, 3)), call_step(1, 4, piece(4, 3))}, {err_answer(1, 30)}},
    {"offset_near_the_u32_end", {call_step(1, 0xFFFFFFFF, piece(0, 2))}, {err_answer(1, 30)}},
    {"shorter_than_its_header", {truncated(call_step(1, 4, piece(4, 6)), 20)}, {err_answer(1, 30)}},
};

class CalleeSteps : public CalleeTest, public ::testing::WithParamInterface<step_case> {};

TEST_P(CalleeSteps, PiecesThatDoNotContinueTheBlockFailTheCall)
{
    const auto& row = GetParam();
    feed(call_start_head(1, 0, "echo", piece(0, 4), 10));
    for (const auto& step : row.steps)
        feed(step);
    EXPECT_EQ(answers(), row.expected);
    // No row brings the ten bytes in order, so echo must not have run at all.
    EXPECT_EQ(seen.count, 0);

    // The callee serves the next call as before.
    feed(call_start(2, 0, "echo", text_bytes("ok")));
    EXPECT_EQ(answers(), std::vector<answer>{start_answer(2, text_bytes("ok"))});
}

INSTANTIATE_TEST_SUITE_P(All, CalleeSteps, ::testing::ValuesIn(k_step_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalleeTest, AnnouncedParametersOverTheLimitAreRefusedAndTheCalleeStaysUsable)
{
    // One byte over the limit is refused from the announced total alone, before any step is sent.
    // The one-way start with the largest 32-bit total is refused too, but silently.
    feed(call_start_head(1, 0, "echo", {}, k_limit + 1));
    feed(call_start_head(2, 0, "echo", {}, 0xFFFFFFFF, k_one_way));
    EXPECT_EQ(answers(), std::vector<answer>{err_answer(1, 40)});
    EXPECT_EQ(seen.count, 0);

    // Exactly the limit is a transfer like any other: it waits for its steps.
    feed(call_start_head(3, 0, "echo", pattern(4000), k_limit));
    // The block now reaches 4000 + 4072 = 8072, which is where the next step would have to begin.
    feed(call_step(3, 4000, pattern(4072)));
    EXPECT_TRUE(answers().empty());
    feed(call_step(3, 4000, pattern(10)));   // not where the block continues
    EXPECT_EQ(answers(), std::vector<answer>{err_answer(3, 30)});

    feed(call_start(4, 0, "echo", text_bytes("still here")));
    EXPECT_EQ(answers(), std::vector<answer>{start_answer(4, text_bytes("still here"))});
}

TEST_F(CalleeTest, ShortCallStartIsRefusedEvenWhenOneWay)
{
    // One byte short of the 96-byte header. The one-way flag of an incomplete header does not
    // count, so the sender hears error 30 even though it asked for no answer.
    feed(truncated(call_start_head(1, 0, "echo", {}, 0, k_one_way), 95));
    EXPECT_EQ(answers(), std::vector<answer>{err_answer(1, 30)});
    // An empty packet has no bytes for feed to read the type and id from, so both are passed by
    // hand.
    callee.receive_rpc_packet(4, 2, {});
    EXPECT_EQ(answers(), std::vector<answer>{err_answer(2, 30)});
}

TEST_F(CalleeTest, PacketsOfOtherTypesAreNotAnswered)
{
    // The type argument decides here, not the packet's content. Types 6 to 8 are answers, meant
    // for a caller, and 9 is one the callee logs as unknown.
    for (std::uint32_t type : {0u, 1u, 2u, 6u, 7u, 8u, 9u})
        callee.receive_rpc_packet(type, 1, ret_err(1, 5));
    EXPECT_TRUE(answers().empty());
}

// ---- results and failures --------------------------------------------------------

struct outcome_case {
    const char* name;
    const char* method;
    answer expected;                       // for seq 1
};

void PrintTo(const outcome_case& row, std::ostream* out)
{
    *out << row.name;
}

// What the method had written to its result goes out with the error as long as it fits one packet.
// The 4073 bytes of large_error_data do not, so its code 20 is sent alone. Running out of memory
// has its own code, 43, while a runtime_error and a thrown int both end as 20.
const outcome_case k_outcome_cases[] = {
    {"thrown_status_with_what_was_written", "throw_status", err_answer(1, 20, text_bytes("partial"))},
    {"returned_status", "return_status", err_answer(1, 41, text_bytes("why"))},
    {"other_exception", "throw_runtime_error", err_answer(1, 20, text_bytes("half"))},
    {"out_of_memory", "throw_bad_alloc", err_answer(1, 43)},
    {"not_an_exception_class", "throw_int", err_answer(1, 20)},
    {"error_data_too_large_for_one_block", "large_error_data", err_answer(1, 20)},
};

class CalleeOutcome : public CalleeTest, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(CalleeOutcome, FailedMethodsAreAnsweredWithAnError)
{
    const auto& row = GetParam();
    feed(call_start(1, 0, row.method, {}));
    EXPECT_EQ(answers(), std::vector<answer>{row.expected});
    EXPECT_EQ(seen.count, 1);

    // One-way: the method runs, nothing is sent back.
    feed(call_start(2, 0, row.method, {}, k_one_way));
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(seen.count, 2);
}

INSTANTIATE_TEST_SUITE_P(All, CalleeOutcome, ::testing::ValuesIn(k_outcome_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Parameters for sized_result and blank_result: eight little-endian bytes that their get_int reads
// as the size to produce.
bytes u64_bytes(std::uint64_t value)
{
    bytes out(8);
    ipc_rpc::impl::store_le(out.data(), value);
    return out;
}

TEST_F(CalleeTest, ResultsAreCutIntoPackets)
{
    feed(call_start(1, 0, "sized_result", u64_bytes(4072)));
    EXPECT_EQ(answers(), std::vector<answer>{start_answer(1, tiled(4072))});

    // One byte more than a packet can carry: the first is full with 24 + 4072 = 4096 bytes and the
    // second has 24 + 1 = 25. The raw packets are taken because their sizes are checked as well.
    feed(call_start(2, 0, "sized_result", u64_bytes(4073)));
    executor.run_all();
    const auto posted = channel.take();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].size(), 4096u);
    EXPECT_EQ(posted[1].size(), 25u);
    const answer start = read_answer(posted[0]);
    const answer step = read_answer(posted[1]);
    EXPECT_EQ(start.type, 6u);
    // In the first packet value is the size of the whole result; in the next one it is the offset
    // at which the data goes.
    EXPECT_EQ(start.value, 4073);
    EXPECT_EQ(step.type, 7u);
    EXPECT_EQ(step.value, 4072);
    bytes whole = start.data;
    whole.insert(whole.end(), step.data.begin(), step.data.end());
    EXPECT_EQ(whole, tiled(4073));
}

TEST_F(CalleeTest, ResultOverTheLimitIsAnsweredWithError40)
{
    // The method runs and produces its oversized result before the size is refused, which is why
    // the count is 1 although the caller gets an error.
    feed(call_start(1, 0, "blank_result", u64_bytes(k_max_result_size + 1)));
    EXPECT_EQ(answers(), std::vector<answer>{err_answer(1, 40)});
    EXPECT_EQ(seen.count, 1);
}

TEST_F(CalleeTest, AnswersThatFindNoBlockAreDropped)
{
    feed(call_start(1, 0, "echo", text_bytes("x")));
    // The call is queued but has not run yet. With the channel closed now, the method still runs
    // and only its answer is lost.
    channel.close();
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(seen.count, 1);
}

// ---- closing handles ----------------------------------------------------------------

TEST_F(CalleeTest, CloseHandleReleasesTheObject)
{
    auto cam = std::make_shared<camera>(camera{"c"});
    std::weak_ptr<camera> watch = cam;
    // The table takes over the only strong reference, so watch expires exactly when the entry lets
    // go of the camera.
    const auto id = add_camera(std::move(cam));
    feed(call_close(5, id));
    EXPECT_EQ(answers(), std::vector<answer>{start_answer(5, {})});
    EXPECT_TRUE(watch.expired());

    // The handle is spent after the first close. Closing it again names an unknown object, which
    // gives error 6, or silence when one-way.
    feed(call_close(6, id));
    EXPECT_EQ(answers(), std::vector<answer>{err_answer(6, 6)});
    feed(call_close(7, id, k_one_way));
    EXPECT_TRUE(answers().empty());

    const auto second = add_camera(std::make_shared<camera>(camera{"d"}));
    // A one-way close that works is as silent as one that fails, so the method call after it is
    // what proves the object is gone.
    feed(call_close(8, second, k_one_way));
    EXPECT_TRUE(answers().empty());
    feed(call_start(9, second, "name", {}));
    EXPECT_EQ(answers(), std::vector<answer>{err_answer(9, 6)});

    // A close request is 24 bytes long, one more than what arrives here.
    feed(truncated(call_close(10, second), 23));
    EXPECT_EQ(answers(), std::vector<answer>{err_answer(10, 30)});
}

// ---- the table of incomplete calls ---------------------------------------------------

TEST_F(CalleeTest, OverflowDropsTheOldestAndAnswersTheirCallers)
{
    // Seq 1..129 wait for steps; seq 2 is one-way and gets no answer when dropped.
    for (std::uint64_t seq = 1; seq <= 129; ++seq)
        feed(call_start_head(seq, 0, "echo", piece(0, 4), 10, seq == 2 ? k_one_way : 0));
    EXPECT_TRUE(answers().empty());

    // The start that finds 129 calls waiting drops the 64 oldest, seq 1 to 64, before it joins the
    // list. That leaves 65 older calls and the new one, and without the one-way call 63 answers
    // are due.
    feed(call_start_head(130, 0, "echo", piece(0, 4), 10));
    std::vector<answer> expected;
    for (std::uint64_t seq = 1; seq <= 64; ++seq) {
        if (seq != 2)
            expected.push_back(err_answer(seq, 43));
    }
    EXPECT_EQ(answers(), expected);

    // Seq 64 and 65 lie on either side of the cut: the first is unknown by now, the second can
    // still be completed.
    feed(call_step(64, 4, piece(4, 6)));
    EXPECT_EQ(answers(), std::vector<answer>{err_answer(64, 31)});
    for (std::uint64_t seq : {65u, 129u, 130u})
        feed(call_step(seq, 4, piece(4, 6)));
    EXPECT_EQ(answers(), (std::vector<answer>{start_answer(65, k_ten), start_answer(129, k_ten),
                                              start_answer(130, k_ten)}));
}

// ---- closing the callee -----------------------------------------------------------------

TEST_F(CalleeTest, QueuedCallsDoNotRunAfterMarkClosed)
{
    feed(call_start(1, 0, "echo", text_bytes("late")));
    ASSERT_EQ(executor.pending(), 1u);
    // The task is already in the executor, which will still run it, so the closed state has to be
    // checked when the task runs and not only when it is queued.
    callee.mark_closed();
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(seen.count, 0);
}

TEST_F(CalleeTest, CallsForAGoneConnectionAreDropped)
{
    // With a null connection even the close of handle 5, which was never added, gets no error 6.
    connection.reset();
    feed(call_start(1, 0, "echo", text_bytes("x")));
    feed(call_close(2, 5));
    EXPECT_EQ(executor.pending(), 0u);
    EXPECT_TRUE(answers().empty());
}

TEST(CalleeLifetime, RunnersQueuedPastTheCalleeFindItClosed)
{
    invocations seen;
    recording_channel channel;
    manual_executor executor;
    auto connection = std::make_shared<idle_connection>();
    {
        // The table and the callee are destroyed at the end of this block while their task is
        // still queued, so the task may use neither of them when it runs.
        object_function_table_root functions = make_functions(seen);
        rpc_callee_instance callee(channel, functions, executor, [&] { return connection; });
        callee.receive_rpc_packet(4, 1, call_start(1, 0, "echo", text_bytes("x")));
    }
    // The returned 1 shows that the task did run and gave up by itself, rather than having been
    // removed from the queue.
    EXPECT_EQ(executor.run_all(), 1u);
    EXPECT_EQ(seen.count, 0);
    EXPECT_EQ(channel.packet_count(), 0u);
}

// ---- log lines ------------------------------------------------------------------------------

TEST(CalleeLog, ReportsRefusedCallsAndDroppedTransactions)
{
    // The parent sees only what wait() returns, so a failed check inside the child has to reach it
    // through the verdict.
    test_support::child_process child([] {
        captured_logs logs;
        child_checks check;
        invocations seen;
        recording_channel channel;
        manual_executor executor;
        auto connection = std::make_shared<idle_connection>();
        object_function_table_root functions = make_functions(seen);
        rpc_callee_instance callee(channel, functions, executor, [&] { return connection; });
        auto feed = [&](const bytes& p) { callee.receive_rpc_packet(type_of(p), seq_of(p), p); };

        // A one-way refusal sends nothing, so the log line is the only trace the call leaves.
        feed(call_start(1, 0, "nope", {}, k_one_way));
        check.expect(logs.has_default("warning Failed to find global function 'nope'."), "global function");
        check.expect(channel.packet_count() == 0, "one-way refusal sent nothing");
        feed(call_start(2, 12, "name", {}));
        check.expect(logs.has_default("warning Failed to find object instance (id=12)"), "object");
        feed(call_start_head(3, 0, "echo", {}, k_limit + 1));
        check.expect(logs.has_default("warning Call with seq_id=3 announces 104857601 parameter bytes, more than "
                                      "the limit of 104857600."),
                     "limit");
        feed(call_step(4, 0, {}));
        check.expect(logs.has_default("error Failed to find transaction based on the sequence-id 4."), "step");
        feed(truncated(call_start(5, 0, "echo", {}), 95));
        check.expect(logs.has_default("error Failed to find call header in packet with seq_id=5."), "header");
        // The reported size is that of the ret_err packet, which without error data is a bare
        // 24-byte header.
        callee.receive_rpc_packet(9, 6, ret_err(6, 1));
        check.expect(logs.has_default("error Unknown rpc_packet_type received. Id: 9, seq_id=6, pckt-size=24"),
                     "type");

        // The function bodies run only inside run_all, so the lines about their failures cannot be
        // checked before it.
        feed(call_start(7, 0, "large_error_data", {}));
        feed(call_start(8, 0, "throw_runtime_error", {}));
        feed(call_close(9, 99, k_one_way));
        feed(call_close(10, 99));
        executor.run_all();
        check.expect(logs.has_default("info send_ret_err_packet. Error returned with too large param_out_block: "
                                      "seq_id=7, len=4073"),
                     "large error data");
        check.expect(logs.has_default("error Call with seq_id=8 failed: device gone"), "exception");
        // The same missing handle is logged as info for a one-way close and as a warning for one
        // whose sender waits for an answer.
        check.expect(logs.has_default("info Close-handle: Object not found for handle : 99"), "one-way close");
        check.expect(logs.has_default("warning Close-handle: Object not found for handle : 99"), "close");

        // Seq 100 to 229 are 130 starts: 129 of them pile up and the last one triggers the drop.
        // No earlier call is still waiting, so the line appears exactly once.
        for (std::uint64_t seq = 100; seq <= 229; ++seq)
            feed(call_start_head(seq, 0, "echo", {}, 10));
        check.expect(logs.default_count("error Call transaction list size == 129, erasing oldest 64 elements.") == 1,
                     "overflow");
        return check.verdict();
    });
    EXPECT_EQ(child.wait(30s), 0);
}

} // namespace
