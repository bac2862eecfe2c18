/*
 * Ties a pair of shared-memory channels to the caller, the callee and the receive threads of one
 * connection. Caller and callee send through this object's own block methods, which pass on to the
 * send channel and look for broken shared memory when a send goes wrong. A break is reported to
 * the owner at most once, under a mutex that close() also takes. The order of use is to set the
 * handlers, call start(), and end with close(), which stops the parts in a fixed sequence.
 */
#include "ipc_rpc/impl/connection_end.h"

#include <exception>
#include <utility>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/impl/object_table.h"

namespace ipc_rpc::impl {
namespace {

constexpr int k_ipc_log = gds_helper::log::k_category_ipc;

std::error_code as_error_code(status s) noexcept
{
    return s.ok() ? std::error_code() : s.code();
}

} // namespace

// The callee gets a function that locks m_self on each use, not its present value, because start()
// fills m_self only later. Members are built in the order of the class and destroyed in reverse,
// so the receive threads go before the caller, callee and channels they refer to.
connection_end::connection_end(std::shared_ptr<shared_memory_impl> send, std::shared_ptr<shared_memory_impl> receive,
                               const object_function_table_root& functions, executor_thread_pool_interface& executor,
                               std::string send_trace_name, std::size_t receive_threads, std::uint64_t log_subject)
    : m_send_trace_name(std::move(send_trace_name)), m_log_subject(log_subject), m_send(std::move(send)),
      m_receive(std::move(receive)),
      m_caller(*this), m_inline_calls(executor, m_caller),
      m_callee(*this, functions, m_inline_calls, [this] { return m_self.lock(); }),
      m_thread(m_receive, m_caller, m_callee, &m_inline_calls, receive_threads)
{
}

connection_end::~connection_end()
{
    // A derived part is already destroyed here, while receive threads may run until the join. A
    // derived class whose members the notification callback uses must therefore call close() in
    // its own destructor.
    close();
}

void connection_end::start(std::weak_ptr<rpc_connection_client> self, std::string thread_name,
                           const notification_callback& callback)
{
    m_self = std::move(self);
    if (m_on_broken)   // no thread runs yet: read without the lock
        m_thread.on_broken([this] { tell_broken(); });
    m_thread.start(std::move(thread_name), callback);
}

void connection_end::close_channels() noexcept
{
    m_send.close();
    m_receive.close();
    // A receive thread waiting for room for answers would otherwise wait
    // for calls that may run long.
    m_callee.end_answer_room_waits();
}

void connection_end::close()
{
    {
        std::lock_guard lock(m_broken_mutex);
        // Taking the mutex also waits for a handler that is running now. Once this block is left,
        // none runs and none will start.
        m_broken_told = true;   // the owner is ending this connection already
    }
    // Waiting calls first: their answers can no longer arrive once the
    // channels are closed.
    m_caller.abort_all();
    // Has to come before the join: a receive thread asleep on its channel wakes up only when that
    // closes. The callee is marked closed after the join, when no receive thread can hand it
    // another call.
    close_channels();
    m_thread.join();
    m_callee.mark_closed();
}

bool connection_end::set_name(std::string name)
{
    if (m_name_set.load(std::memory_order_acquire))
        return false;
    m_name = std::move(name);
    // The release store pairs with the acquire load in name(): a thread that sees the flag set
    // also sees the complete string. As the name is not written again, the view name() returns
    // stays valid as long as this object.
    m_name_set.store(true, std::memory_order_release);
    return true;
}

std::string_view connection_end::name() const
{
    if (!m_name_set.load(std::memory_order_acquire))
        return {};
    return m_name;
}

std::span<std::byte> connection_end::acquire_free_block()
{
    const auto block = m_send.acquire_free_block();
    // An empty block may just mean a normal close; check_send_channel() tells the owner only if
    // the channel is broken.
    if (block.empty())
        check_send_channel();
    return block;
}

std::span<std::byte> connection_end::try_acquire_free_block(bool& busy)
{
    std::span<std::byte> block;
    const auto result = m_send.try_acquire_free_block(block);
    busy = result == shm_channel_handle::try_result::busy;
    // Busy is an ordinary state and needs no check; only a closed result can come from a break.
    if (result == shm_channel_handle::try_result::closed)
        check_send_channel();
    return block;
}

std::span<std::byte> connection_end::acquire_free_block_until(std::chrono::steady_clock::time_point deadline,
                                                              bool& busy)
{
    std::span<std::byte> block;
    const auto result = m_send.acquire_free_block_until(deadline, block);
    busy = result == shm_channel_handle::try_result::busy;
    if (result == shm_channel_handle::try_result::closed)
        check_send_channel();
    return block;
}

bool connection_end::post_block(std::byte* block, std::size_t packet_size)
{
    // Traced before posting, because afterwards the peer may take the block and give it back for
    // another packet to overwrite.
    if (!m_send_trace_name.empty())
        trace_send(block, packet_size);
    const bool posted = m_send.post_block(block);
    // Writing the packet or posting it may have met a shrunk object even
    // when the post went through: the peer will never see it.
    check_send_channel();
    return posted;
}

void connection_end::check_send_channel() noexcept
{
    if (m_send.broken())
        tell_broken();
}

void connection_end::tell_broken() noexcept
{
    // Sends run on any thread, a device's notification among them, even
    // after close(): the owner's handler must not run once it has gone.
    std::lock_guard lock(m_broken_mutex);
    // Without a handler the exchange is not reached and the flag stays as it was. The handler runs
    // with the mutex held, so it must neither call close() nor send on this connection: either
    // could lock the mutex again on the same thread.
    if (!m_on_broken || std::exchange(m_broken_told, true))
        return;
    try {
        m_on_broken();
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::err, k_ipc_log, "Dropping the connection of '{}' with broken shared memory failed: {}",
                  gds_helper::log::escaped(name()), gds_helper::log::escaped(e.what()));
    }
}

void connection_end::trace_send(const std::byte* block, std::size_t packet_size) const
{
    // Leaves before the header is parsed when trace lines are off, as this runs for every packet
    // of a traced connection.
    if (gds_helper::log::logger_for_level(spdlog::level::trace, k_ipc_log) == nullptr)
        return;
    const auto header = read_header(std::span<const std::byte>(block, packet_size));
    if (!header)
        return;
    BRUMO_LOG(spdlog::level::trace, k_ipc_log, "{}, Packet sent type={:10}, id={:4}, len={:5}", m_send_trace_name,
              packet_type_name(header->type()), header->seq_id, header->packet_size);
}

std::expected<std::uint64_t, std::error_code> connection_end::register_object(std::string_view interface_type,
                                                                              std::shared_ptr<void> object,
                                                                              std::weak_ptr<void> watched)
{
    // The object goes into the callee's table, since it is the peer that will call it.
    return add_object_instance(m_callee.objects(), interface_type, std::move(object), std::move(watched));
}

std::error_code connection_end::close_handle(object_handle object_id, rpc_flags flags)
{
    return as_error_code(m_caller.close_handle(object_id, flags));
}

std::error_code connection_end::call(object_handle object_id, std::string_view method,
                                     std::span<const std::byte> parameters, rpc_flags flags,
                                     std::vector<std::byte>& result)
{
    // The request is posted through this object, so a break met while sending can run the owner's
    // handler on the calling thread before this returns.
    return as_error_code(m_caller.call(object_id, method, parameters, flags, result));
}

} // namespace ipc_rpc::impl
