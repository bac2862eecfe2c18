/*
 * Turns incoming packets into answers in two stages. On the receive thread, receive_rpc_packet
 * parses a packet, looks up its target and collects parameter pieces in m_transactions until a
 * call is whole. The call, or the closing of a handle, then goes through push_task into a queue
 * shared with the executor, where run_next_task runs it and the answer leaves through m_answers. A
 * call that cannot start is answered straight from the receive thread. The queue, its closed flag
 * and its locks live in m_tasks, which posted runners co-own, so they can outlive the callee.
 */
#include "ipc_rpc/impl/rpc_callee.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/throttled_lines.h"
#include "ipc_rpc/impl/little_endian.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/rpc_call_context.h"

namespace ipc_rpc::impl {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;

// Runs the invoker; whatever it throws becomes the status of the call, so
// nothing escapes to the executor thread. A method may throw on what the
// peer sent, as often as the peer sends it: the lines are held to a rate.
status invoke(const rpc_invoker& invoker, rpc_call_context& context, std::uint64_t seq_id,
              std::uint64_t subject) noexcept
{
    // The order of the handlers matters: std::bad_alloc derives from std::exception, so it must be
    // caught first to keep its own status. A status the method throws goes back unchanged and
    // without a log line.
    try {
        return invoker(context);
    } catch (const status& thrown) {
        return thrown;
    } catch (const std::bad_alloc&) {
        BRUMO_LOG_THROTTLED(subject, "calls that failed for want of memory", spdlog::level::err, k_log,
                            "Call with seq_id={} failed: out of memory", seq_id);
        return status{rpc_error::resource_exhausted};
    } catch (const std::exception& e) {
        BRUMO_LOG_THROTTLED(subject, "calls that failed with an exception", spdlog::level::err, k_log,
                            "Call with seq_id={} failed: {}", seq_id, gds_helper::log::escaped(e.what()));
    } catch (...) {
        BRUMO_LOG_THROTTLED(subject, "calls that failed with an unknown exception", spdlog::level::err, k_log,
                            "Call with seq_id={} failed with an unknown exception", seq_id);
    }
    // The RPC domain has no value for a failure inside the method; the peer
    // learns that the call was not carried out as asked.
    return status{rpc_error::bad_parameter};
}

// Settles an owed answer however its task ends.
struct answer_settled {
    // Pairs with the owe() in push_task: one guard per task that runs, and no copies, so each of
    // these settles once. One-way calls send nothing but still pass through here.
    explicit answer_settled(answer_sender& owed) noexcept : answers(owed) {}
    answer_settled(const answer_settled&) = delete;
    answer_settled& operator=(const answer_settled&) = delete;
    ~answer_settled() { answers.settle(); }

    answer_sender& answers;
};

// Takes the connection instead of using log_subject(), because run_next_task logs after it has let
// go of run_lock, when the callee may already be destroyed. A peer without a known user is counted
// under k_no_subject.
std::uint64_t subject_of(const rpc_connection_client& connection) noexcept
{
    const auto user = connection.peer_user();
    return user ? std::uint64_t{*user} : gds_helper::log::throttled_lines::k_no_subject;
}

} // namespace

rpc_callee_instance::rpc_callee_instance(channel_interface& channel, const object_function_table_root& functions,
                                         executor_thread_pool_interface& executor, connection_getter get_connection)
    : m_channel(channel), m_answers(channel), m_executor(executor), m_objects(functions), m_get_connection(std::move(get_connection)),
      m_tasks(std::make_shared<task_list_container>())
{
}

// mark_closed may have run before, so everything it does, m_answers.stop() included, has to bear a
// second call.
rpc_callee_instance::~rpc_callee_instance()
{
    mark_closed();
}

// Must not be called from inside a task: the task's thread holds run_lock shared, and asking for
// it exclusively would wait for itself. The sender is stopped only after the lock was won, so a
// task that was already running finishes before the stop.
void rpc_callee_instance::mark_closed()
{
    {
        std::unique_lock lock(m_tasks->run_lock);   // waits for a running task to finish
        m_tasks->closed = true;
    }
    m_answers.stop();
}

// Unknown types are logged and dropped without an answer. The packet's bytes are valid only during
// this call, so whatever is kept for later has to be copied.
void rpc_callee_instance::receive_rpc_packet(std::uint32_t type, std::uint64_t seq_id,
                                             std::span<const std::byte> packet)
{
    switch (type) {
    case static_cast<std::uint32_t>(rpc_packet_type::call_start):
        receive_call_start(seq_id, packet);
        return;
    case static_cast<std::uint32_t>(rpc_packet_type::call_step):
        receive_call_step(seq_id, packet);
        return;
    case static_cast<std::uint32_t>(rpc_packet_type::call_close):
        receive_close_handle(seq_id, packet);
        return;
    default:
        BRUMO_LOG_THROTTLED(log_subject(), "packets of an unknown type", spdlog::level::err, k_log,
                            "Unknown rpc_packet_type received. Id: {}, seq_id={}, pckt-size={}", type, seq_id,
                            packet.size());
    }
}

// Either queues the call at once, keeps it as an open transaction until its remaining pieces
// arrive, or refuses it. Each path that returns early leaves m_transactions as it was.
void rpc_callee_instance::receive_call_start(std::uint64_t seq_id, std::span<const std::byte> packet)
{
    // Has to come before the flags are loaded, which reads the first four bytes. With no header to
    // read flags from, the error is sent even if the caller meant the call to be one-way.
    if (packet.size() < k_call_start_size) {
        BRUMO_LOG_THROTTLED(log_subject(), "calls too short for their header", spdlog::level::err, k_log,
                            "Failed to find call header in packet with seq_id={}.", seq_id);
        send_ret_err_packet(rpc_error::bad_packet, seq_id, {});
        return;
    }
    // Read apart from the parser, because a failed parse yields no flags and the block_too_large
    // refusal needs them to stay silent for one-way calls. The shift drops the low byte: a first
    // word of 0x00000104 gives flags of 1.
    const auto flags = static_cast<rpc_flags>(load_le<std::uint32_t>(packet.data()) >> 8);
    const auto parsed = parse_call_start(packet);
    if (!parsed) {
        if (parsed.error() == make_error_code(rpc_error::block_too_large)) {
            // Refused before anything is allocated; the connection stays usable.
            BRUMO_LOG_THROTTLED(log_subject(), "calls announcing too many parameter bytes", spdlog::level::warn,
                                k_log, "Call with seq_id={} announces {} parameter bytes, more than the limit of {}.",
                                seq_id, load_le<std::uint32_t>(packet.data() + 16), k_max_parameter_size);
            refuse(rpc_error::block_too_large, seq_id, flags);
            return;
        }
        BRUMO_LOG_THROTTLED(log_subject(), "calls with a broken header", spdlog::level::err, k_log,
                            "Failed to find call header in packet with seq_id={}.", seq_id);
        send_ret_err_packet(rpc_error::bad_packet, seq_id, {});
        return;
    }

    // Resolved when the call starts, not when it runs. The shared pointer in target.object keeps
    // the object alive from here on, so a close handled while pieces are still arriving does not
    // take it away from this call.
    auto target = m_objects.lookup(parsed->object_id, parsed->method);
    switch (target.code) {
    case lookup_code::found:
        break;
    case lookup_code::global_function_not_found:
        BRUMO_LOG_THROTTLED(log_subject(), "calls of unknown global functions", spdlog::level::warn, k_log,
                            "Failed to find global function '{}'.", gds_helper::log::escaped(parsed->method));
        refuse(rpc_error::function_not_found, seq_id, flags);
        return;
    case lookup_code::object_not_found:
        BRUMO_LOG_THROTTLED(log_subject(), "calls of unknown objects", spdlog::level::warn, k_log,
                            "Failed to find object instance (id={})", parsed->object_id);
        refuse(rpc_error::object_not_found, seq_id, flags);
        return;
    case lookup_code::method_not_found:
        BRUMO_LOG_THROTTLED(log_subject(), "calls of unknown methods", spdlog::level::warn, k_log,
                            "Failed to find method (name='{}') on object (id={}).",
                            gds_helper::log::escaped(parsed->method), parsed->object_id);
        refuse(rpc_error::function_not_found, seq_id, flags);
        return;
    case lookup_code::object_expired:
        BRUMO_LOG_THROTTLED(log_subject(), "calls of expired objects", spdlog::level::warn, k_log,
                            "Object instance for id={} expired", parsed->object_id);
        refuse(rpc_error::object_expired, seq_id, flags);
        return;
    }

    // A call without parameters has a total of 0 and is complete at once. One that announces 1000
    // bytes and brings 600 is not, and waits for call_step packets.
    const bool complete = parsed->data.size() >= parsed->total;
    std::vector<std::byte> parameters;
    try {
        // Reserved, not filled: memory is touched only by bytes that arrive.
        parameters.reserve(complete ? parsed->data.size() : parsed->total);
    } catch (const std::bad_alloc&) {
        BRUMO_LOG_THROTTLED(log_subject(), "calls without memory for their parameters", spdlog::level::err, k_log,
                            "No memory for the {} parameter bytes of call with seq_id={}.", parsed->total, seq_id);
        refuse(rpc_error::resource_exhausted, seq_id, flags);
        return;
    }
    // Fits the reserved room in both cases, so it does not allocate outside the try block above.
    parameters.assign(parsed->data.begin(), parsed->data.end());
    if (complete) {
        execute_function_and_send_response(seq_id, std::move(target.object), target.invoker,
                                            std::move(parameters), flags);
        return;
    }
    add_transaction(call_transaction{seq_id, std::move(target.object), target.invoker, flags, parsed->total,
                                      std::move(parameters)});
}

void rpc_callee_instance::add_transaction(call_transaction&& transaction)
{
    // The test runs before the new call is added: with 128 open calls it still joins them, making
    // 129. The next one finds 129, drops the 64 oldest, which leaves 65, and becomes the 66th.
    if (m_transactions.size() > k_max_open_calls) {
        BRUMO_LOG_THROTTLED(log_subject(), "overflows of the open calls", spdlog::level::err, k_log,
                            "Call transaction list size == {}, erasing oldest {} elements.", m_transactions.size(),
                            k_dropped_open_calls);
        // Ids and flags are copied out because the erase destroys the entries they come from.
        std::vector<std::pair<std::uint64_t, rpc_flags>> dropped;
        dropped.reserve(k_dropped_open_calls);
        for (std::size_t i = 0; i < k_dropped_open_calls; ++i)
            dropped.emplace_back(m_transactions[i].seq_id, m_transactions[i].flags);
        m_transactions.erase(m_transactions.begin(),
                             m_transactions.begin() + static_cast<std::ptrdiff_t>(k_dropped_open_calls));
        // Their callers would otherwise wait until the connection ends.
        for (const auto& [seq_id, flags] : dropped)
            refuse(rpc_error::resource_exhausted, seq_id, flags);
    }
    m_transactions.push_back(std::move(transaction));
}

void rpc_callee_instance::receive_call_step(std::uint64_t seq_id, std::span<const std::byte> packet)
{
    // The parser refuses a packet shorter than its 24 fixed bytes.
    const auto parsed = parse_call_step(packet);
    if (!parsed) {
        BRUMO_LOG_THROTTLED(log_subject(), "call steps with a broken header", spdlog::level::err, k_log,
                            "Failed to fetch call header from receive_call_step packet.");
        send_ret_err_packet(rpc_error::bad_packet, seq_id, {});
        return;
    }
    const call_step_packet& step = *parsed;
    const auto it = std::find_if(m_transactions.begin(), m_transactions.end(),
                                 [seq_id](const call_transaction& t) { return t.seq_id == seq_id; });
    // Also reached by the late pieces of a call that was dropped for overflow or failed by an
    // earlier step: each of them gets unknown_transaction.
    if (it == m_transactions.end()) {
        BRUMO_LOG_THROTTLED(log_subject(), "call steps of unknown calls", spdlog::level::err, k_log,
                            "Failed to find transaction based on the sequence-id {}.", seq_id);
        send_ret_err_packet(rpc_error::unknown_transaction, seq_id, {});
        return;
    }

    call_transaction& transaction = *it;
    // Listed calls always have received < total, so total - received cannot wrap. With 600 of 1000
    // bytes here, a step at offset 600 with 400 bytes completes the call; 401 bytes, or offset
    // 500, fail it.
    const std::uint64_t received = transaction.parameters.size();
    // Pieces leave the peer in order, each right behind the last: one that
    // overlaps, repeats or leaves a hole fails the call instead of running
    // it with bytes that were never sent.
    if (step.offset != received || step.data.size() > transaction.total - received) {
        BRUMO_LOG_THROTTLED(log_subject(), "call steps out of order", spdlog::level::warn, k_log,
                            "Call step for seq_id={} with {} bytes at offset {} does not follow the {} of {} bytes "
                            "received.",
                            seq_id, step.data.size(), step.offset, received, transaction.total);
        m_transactions.erase(it);
        send_ret_err_packet(rpc_error::bad_packet, seq_id, {});
        return;
    }
    // Within the reserved room: appending never reallocates.
    transaction.parameters.insert(transaction.parameters.end(), step.data.begin(), step.data.end());
    if (transaction.parameters.size() < transaction.total)
        return;

    // Moved out first, since the erase ends the life of the entry that transaction refers to.
    call_transaction complete = std::move(transaction);
    m_transactions.erase(it);
    execute_function_and_send_response(complete.seq_id, std::move(complete.object), complete.invoker,
                                        std::move(complete.parameters), complete.flags);
}

void rpc_callee_instance::receive_close_handle(std::uint64_t seq_id, std::span<const std::byte> packet)
{
    const auto parsed = parse_call_close(packet);
    if (!parsed) {
        BRUMO_LOG_THROTTLED(log_subject(), "handle closes with a broken header", spdlog::level::err, k_log,
                            "Failed to fetch call header from close_handle packet.");
        send_ret_err_packet(rpc_error::bad_packet, seq_id, {});
        return;
    }
    execute_close_handle(seq_id, parsed->object_id, parsed->flags);
}

// Removal is queued behind the calls received earlier but may run beside them. A call still
// running holds its own reference, so its object outlasts the removal.
void rpc_callee_instance::execute_close_handle(std::uint64_t seq_id, object_handle object_id, rpc_flags flags)
{
    push_task([this, seq_id, object_id, flags](const std::shared_ptr<rpc_connection_client>&) {
        const bool removed = m_objects.remove(object_id);
        if (is_one_way(flags)) {
            if (!removed)
                BRUMO_LOG_THROTTLED(log_subject(), "one-way closes of unknown handles", spdlog::level::info, k_log,
                                    "Close-handle: Object not found for handle : {}", object_id);
            return;
        }
        if (removed) {
            send_ret(seq_id, {});
            return;
        }
        BRUMO_LOG_THROTTLED(log_subject(), "closes of unknown handles", spdlog::level::warn, k_log,
                            "Close-handle: Object not found for handle : {}", object_id);
        send_ret_err_packet(rpc_error::object_not_found, seq_id, {});
    });
}

void rpc_callee_instance::execute_function_and_send_response(std::uint64_t seq_id, std::shared_ptr<void> object,
                                                              const rpc_invoker* invoker,
                                                              std::vector<std::byte> parameters, rpc_flags flags)
{
    // The task owns the parameter bytes, since the context only holds a span over them. It is
    // mutable so that it can give up its object before answering.
    push_task([this, seq_id, object = std::move(object), invoker, parameters = std::move(parameters),
                flags](const std::shared_ptr<rpc_connection_client>& connection) mutable {
        rpc_call_context context(object.get(), std::span<const std::byte>(parameters), connection);
        const status result = invoke(*invoker, context, seq_id, log_subject());
        // Let go of the target before the peer learns the call is done: a
        // close of its handle that follows the answer must find the object
        // owned by the table alone, so that it really ends with the close.
        context.object = nullptr;
        object.reset();
        if (is_one_way(flags))
            return;
        // A failed method may still have filled its result block; those bytes travel with the
        // error.
        if (!result.ok()) {
            send_ret_err_packet(result.value, seq_id, std::move(context.result));
            return;
        }
        if (context.result.size() > k_max_result_size) {
            // The caller refuses it anyway; sending it would only load the channel.
            BRUMO_LOG_THROTTLED(log_subject(), "results too large to send", spdlog::level::err, k_log,
                                "Result of call with seq_id={} has {} bytes, more than {}.", seq_id,
                                context.result.size(), k_max_result_size);
            send_ret_err_packet(rpc_error::block_too_large, seq_id, {});
            return;
        }
        send_ret(seq_id, std::move(context.result));
    });
}

// With no connection the work is dropped before anything is owed or queued. Otherwise each push
// posts one runner, so queue entries and runners match in number.
void rpc_callee_instance::push_task(task&& work)
{
    auto connection = m_get_connection ? m_get_connection() : nullptr;
    if (!connection)
        return;   // the connection has gone: nobody to run for or answer
    // Its answer counts as waiting from now on, so that the receive threads
    // stop taking calls before the answers of those taken pass the bound.
    m_answers.owe();
    // The captured this is used only under run_lock with closed still false, which run_next_task
    // checks before calling.
    task settled = [this, work = std::move(work)](const std::shared_ptr<rpc_connection_client>& client) {
        const answer_settled settle{m_answers};
        work(client);
    };
    {
        std::lock_guard lock(m_tasks->mutex);
        m_tasks->queue.push_back(std::move(settled));
    }
    // Posted after the push, so the runner finds an entry. It captures the shared list and not
    // this, because it may start after the callee has gone.
    m_executor.post([tasks = m_tasks, connection = std::move(connection)] { run_next_task(tasks, connection); });
}

void rpc_callee_instance::run_next_task(const std::shared_ptr<task_list_container>& tasks,
                                         const std::shared_ptr<rpc_connection_client>& connection) noexcept
{
    try {
        // Declared ahead of the run_lock guard, so a task dropped because of closing is destroyed,
        // with the object it holds, after the lock is released.
        task work;
        {
            // Tasks are taken in order of arrival, but several executor threads may run them side
            // by side, so answers can leave in another order. The mutex is released before the
            // method runs, so a slow one does not hold up push_task.
            std::lock_guard lock(tasks->mutex);
            if (tasks->queue.empty())
                return;
            work = std::move(tasks->queue.front());
            tasks->queue.pop_front();
        }
        // Held until the work returns, which is what mark_closed waits for. Being shared, it lets
        // tasks run in parallel.
        std::shared_lock lock(tasks->run_lock);
        if (tasks->closed)
            return;
        work(connection);
    } catch (const std::exception& e) {
        // Sending failed below the method (a channel lock, an allocation).
        BRUMO_LOG_THROTTLED(subject_of(*connection), "call tasks that failed", spdlog::level::err, k_log,
                            "Call task failed: {}", gds_helper::log::escaped(e.what()));
    } catch (...) {
        BRUMO_LOG_THROTTLED(subject_of(*connection), "call tasks that failed with an unknown exception",
                            spdlog::level::err, k_log, "Call task failed with an unknown exception");
    }
}

// Results and failures take the same path and differ in the error value, 0 standing for success.
void rpc_callee_instance::send_ret(std::uint64_t seq_id, std::vector<std::byte> result)
{
    m_answers.send(seq_id, 0, std::move(result));
}

void rpc_callee_instance::send_ret_err_packet(std::int32_t error, std::uint64_t seq_id, std::vector<std::byte> data)
{
    m_answers.send(seq_id, error, std::move(data));
}

// For calls whose flags are known. Unlike a task's answer, this one is sent without a preceding
// owe().
void rpc_callee_instance::refuse(std::int32_t error, std::uint64_t seq_id, rpc_flags flags)
{
    if (!is_one_way(flags))
        send_ret_err_packet(error, seq_id, {});
}

} // namespace ipc_rpc::impl
