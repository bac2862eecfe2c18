/*
 * Moves announced buffers between an input queue, the derived stream's filler and an output queue,
 * and answers the consumer's questions about them. m_announced owns the buffers while the queues
 * are given raw pointers, so both queues are emptied before the list is cleared. Control
 * operations take m_operation_mutex, then m_buffer_list_mutex where the list must stand still, and
 * a queue's mutex last. The filler takes buffers with try_pop_input_buffer() or pop_input_buffer()
 * and gives them up through queue_buffer_from_filling_to_output() or return_buffer_to_input().
 * start_acquisition() sets the limit these calls count against.
 */
#include "gentl_producer/DataStreamImpl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/ISystem.h"
#include "gentl_producer/NewBufferEvent.h"
#include "gentl_producer/api_trace.h"
#include "gentl_producer/info_writers.h"
#include "gentl_producer/library_state.h"
#include "gentl_producer/make_buffer.h"

namespace GenTL::Producer {
namespace {

TransportLayerInfo transport_layer_info_of(IDevice& device)
{
    return device.parent_interface().parent_system().get_transport_layer_info();
}

PortInfo stream_port_info(const TransportLayerInfo& tl)
{
    // Filled by position, so the order has to follow PortInfo.
    return {tl.vendor_name, tl.model_name, tl.tl_type, tl.version, "StreamPort", PortModule::TLDataStream};
}

// The result can be null when this trace is off, hence the test before each use.
spdlog::logger* buffer_trace(spdlog::level::level_enum level = spdlog::level::trace)
{
    return get_api_trace_logger(k_trace_buffers, level);
}

// The reason a buffer is not `announced`, with the code revoke answers.
Error check_buffer_announced(buffer_state state)
{
    switch (state) {
    case buffer_state::announced: return {};
    case buffer_state::in_input_queue: return {GC_ERR_BUSY, "hBuffer is in input queue"};
    case buffer_state::being_filled: return {GC_ERR_BUSY, "hBuffer is being filled"};
    case buffer_state::in_output_queue: return {GC_ERR_BUSY, "hBuffer is in output queue"};
    }
    return {GC_ERR_ERROR, "hBuffer has an invalid status"};
}

} // namespace

// The id is copied into the port base first and moved into m_id afterwards. The base cannot use
// m_tl_info, which does not exist yet, so the info is fetched from the device twice. The event
// factory captures the queue's shared pointer instead of `this` and so shares ownership of the
// queue; m_output_queue has to be initialised before m_new_buffer_event copies it.
DataStreamImpl::DataStreamImpl(IDevice& device, std::string id)
    : VirtualPortImpl(id, stream_port_info(transport_layer_info_of(device)),
                      genicam_fixup::reference_row::gentl_data_stream, k_data_stream_registers),
      Util::TrackedObject("DataStreamImpl"), m_device(device), m_id(std::move(id)),
      m_tl_info(transport_layer_info_of(device)), m_output_queue(std::make_shared<buffer_output_queue>()),
      m_new_buffer_event(*this, EVENT_NEW_BUFFER,
                         [queue = m_output_queue] { return std::make_shared<NewBufferEvent>(queue); })
{
}

DataStreamImpl::~DataStreamImpl()
{
    // The derived stream has stopped its filler and is gone: no hook may run
    // any more.
    {
        stream_lock lock(m_operation_mutex, m_buffer_list_mutex);
        m_num_to_acquire = 0;
        m_acquisition_running = false;
        // Unlike shutdown(), this path does not call sync_filling(): a call made from a base
        // destructor cannot reach a derived override.
        release_buffers_locked();
    }
    HandleMap::instance().remove(static_cast<IHandleTarget*>(static_cast<IDataStream*>(this)));
}

// --- buffers -----------------------------------------------------------------

std::expected<std::shared_ptr<Buffer>, Error> DataStreamImpl::create_buffer(void* pBuffer, std::size_t iSize,
                                                                             void* pPrivate)
{
    return make_buffer(pBuffer, iSize, pPrivate);
}

// Common path of both announce calls; a null pBuffer stands for memory the producer allocates.
// Only the list mutex is held, so announcing does not wait for stop_acquisition(). The new buffer
// is not queued here, and on failure neither the list nor *phBuffer changes.
Error DataStreamImpl::announce(void* pBuffer, std::size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer,
                               const char* trace_text)
{
    std::unique_lock lock(m_buffer_list_mutex);
    if (pBuffer != nullptr) {
        // Only start addresses are compared. Producer-allocated buffers take part through their
        // base() as well.
        const bool taken = std::any_of(m_announced.begin(), m_announced.end(),
                                       [&](const auto& buffer) { return buffer->base() == pBuffer; });
        if (taken)
            return {GC_ERR_RESOURCE_IN_USE, "pBuffer already announced"};
    }
    auto created = create_buffer(pBuffer, iSize, pPrivate);
    if (!created)
        return created.error();
    m_announced.push_back(std::move(*created));
    *phBuffer = m_announced.back()->handle();
    if (auto* log = buffer_trace())
        log->trace(fmt::runtime(trace_text), *phBuffer);
    return {};
}

Error DataStreamImpl::announce_buffer(void* pBuffer, std::size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer)
{
    if (pBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pBuffer == nullptr"};
    if (phBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phBuffer == nullptr"};
    return announce(pBuffer, iSize, pPrivate, phBuffer, "AnnounceBuffer: ptr={}.");
}

Error DataStreamImpl::alloc_and_announce_buffer(std::size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer)
{
    if (phBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phBuffer == nullptr"};
    return announce(nullptr, iBufferSize, pPrivate, phBuffer, "AllocAndAnnouceBuffer: ptr={}.");
}

// Hands out shared ownership, so the buffer outlives a revoke that happens while the caller still
// reads it. Takes the list mutex itself: do not call it with that mutex held.
std::shared_ptr<Buffer> DataStreamImpl::find_buffer(BUFFER_HANDLE hBuffer) const
{
    std::shared_lock lock(m_buffer_list_mutex);
    for (const auto& buffer : m_announced)
        if (buffer->handle() == hBuffer)
            return buffer;
    return nullptr;
}

std::size_t DataStreamImpl::announced_count() const
{
    std::shared_lock lock(m_buffer_list_mutex);
    return m_announced.size();
}

std::size_t DataStreamImpl::input_count()
{
    std::lock_guard lock(m_input_mutex);
    return m_input_queue.size();
}

Error DataStreamImpl::get_buffer_id(std::uint32_t iIndex, BUFFER_HANDLE* phBuffer)
{
    if (phBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phBuffer == nullptr"};
    // The index is a position in the list, not a lasting id: after the first of three buffers is
    // revoked, the former index 1 answers at index 0.
    std::shared_lock lock(m_buffer_list_mutex);
    if (iIndex >= m_announced.size())
        return {GC_ERR_INVALID_INDEX, "Unexpected iIndex"};
    *phBuffer = m_announced[iIndex]->handle();
    return {};
}

Error DataStreamImpl::queue_buffer(BUFFER_HANDLE hBuffer)
{
    // The lookup, the state check and the change all happen under the
    // operation mutex: a revoke cannot drop the buffer in between, and of two
    // threads queueing one buffer only the first finds it `announced`.
    std::lock_guard lock(m_operation_mutex);
    auto buffer = find_buffer(hBuffer);
    if (!buffer)
        return {GC_ERR_INVALID_HANDLE, "Unknown hBuffer"};
    // When the change is refused, `found` is used to word the reason, so change_state() has to
    // leave the actual state in it. The code stays GC_ERR_RESOURCE_IN_USE here, whereas
    // revoke_buffer() answers GC_ERR_BUSY for the same states.
    auto found = buffer_state::announced;
    if (!buffer->change_state(found, buffer_state::in_input_queue))
        return {GC_ERR_RESOURCE_IN_USE, check_buffer_announced(found).message};
    if (auto* log = buffer_trace())
        log->trace("QueueBuffer: ptr={}.", hBuffer);
    queue_to_input(*buffer);
    // Runs with the operation mutex held, and from requeue_all() and queue_unqueued() with the
    // list mutex as well, so an override must not lock either again.
    queue_changed_hook();
    return {};
}

// State and reset come before the push: once the pointer is in the queue, a filler may pop it and
// start using the buffer. The caller makes sure the buffer is not queued already, since nothing
// here looks for duplicates.
void DataStreamImpl::queue_to_input(Buffer& buffer)
{
    buffer.set_state(buffer_state::in_input_queue);
    buffer.reset();
    buffer.trace_log_status();
    std::lock_guard lock(m_input_mutex);
    m_input_queue.push_back(&buffer);
}

// Puts the queued buffers back to `announced`, from where they can be revoked or queued again.
// Buffers being filled or awaiting delivery are not touched.
void DataStreamImpl::clear_input_queue()
{
    std::lock_guard lock(m_input_mutex);
    while (!m_input_queue.empty()) {
        Buffer* buffer = m_input_queue.back();
        m_input_queue.pop_back();
        buffer->set_state(buffer_state::announced);
        buffer->trace_log_status();
    }
}

// Only an `announced` buffer can be revoked; a queued or filling one answers GC_ERR_BUSY and stays
// in the list. The output pointers are optional and are written on success only.
Error DataStreamImpl::revoke_buffer(BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate)
{
    std::shared_ptr<Buffer> buffer;
    {
        stream_lock lock(m_operation_mutex, m_buffer_list_mutex);
        const auto it = std::find_if(m_announced.begin(), m_announced.end(),
                                     [&](const auto& candidate) { return candidate->handle() == hBuffer; });
        if (it == m_announced.end())
            return {GC_ERR_INVALID_HANDLE, "hBuffer was not announced"};
        if (auto busy = check_buffer_announced((*it)->state()); !busy.ok())
            return busy;
        // Ownership moves to the local pointer, so the buffer is still there for the answers below
        // and any destruction happens after the locks are released.
        buffer = std::move(*it);
        if (auto* log = buffer_trace())
            log->trace("RevokeBuffer: ptr={}.", hBuffer);
        m_announced.erase(it);
    }
    // Memory the producer allocated goes away with the buffer, so its address is not handed back.
    if (ppBuffer != nullptr)
        *ppBuffer = buffer->user_memory() ? buffer->base() : nullptr;
    if (ppPrivate != nullptr)
        *ppPrivate = buffer->user_ptr();
    return {};
}

// --- queues ------------------------------------------------------------------

void DataStreamImpl::push_to_output(Buffer& buffer, const std::shared_ptr<NewBufferEvent>& event)
{
    // Pushing and firing under one lock keeps a waiter from missing the buffer between its look at
    // the queue and its wait. Without a registered event the buffer is still queued.
    std::lock_guard lock(m_output_queue->mutex());
    m_output_queue->push_locked(&buffer);
    if (event)
        event->fire_locked();
}

// Moves unfilled buffers straight to the output, starting with the most recently queued. They do
// not count as delivered, so the acquisition limit is unaffected.
void DataStreamImpl::flush_input_to_output()
{
    // Fetched before any queue mutex is taken and reused for every buffer.
    const auto event = m_new_buffer_event.held();
    for (;;) {
        Buffer* buffer = nullptr;
        {
            // The input mutex is released before push_to_output() takes the output one, so the two
            // are never nested.
            std::lock_guard lock(m_input_mutex);
            if (m_input_queue.empty())
                return;
            buffer = m_input_queue.back();
            m_input_queue.pop_back();
        }
        push_to_output(*buffer, event);
    }
}

// Needs the stream lock. The filler is synced first, so that buffers it gives back are in the
// input queue before that queue is cleared.
void DataStreamImpl::requeue_all()
{
    sync_filling();
    clear_input_queue();
    m_output_queue->clear();
    // After the clearing, a buffer found in_input_queue was put there by a concurrent
    // return_buffer_to_input(); queueing it again would list the same pointer twice.
    for (const auto& buffer : m_announced)
        if (buffer->state() != buffer_state::in_input_queue)
            queue_to_input(*buffer);
    queue_changed_hook();
}

// Needs the stream lock. Picks up only idle buffers: those being filled or waiting for the
// consumer keep their place.
void DataStreamImpl::queue_unqueued()
{
    for (const auto& buffer : m_announced)
        if (buffer->state() == buffer_state::announced)
            queue_to_input(*buffer);
    queue_changed_hook();
}

void DataStreamImpl::discard_all()
{
    // The first clearing leaves the filler nothing new to take; the second removes what it gave
    // back through return_buffer_to_input() while being synced.
    clear_input_queue();
    sync_filling();
    clear_input_queue();
    m_output_queue->clear();
}

Error DataStreamImpl::flush_queue(ACQ_QUEUE_TYPE iOperation)
{
    if (auto* log = buffer_trace(spdlog::level::info))
        log->info("FlushQueue: {}", iOperation);
    switch (iOperation) {
    case ACQ_QUEUE_INPUT_TO_OUTPUT: {
        stream_lock lock(m_operation_mutex, m_buffer_list_mutex);
        flush_input_to_output();
        return {};
    }
    // Touches neither the announced list nor the input queue, so it goes without the stream lock.
    case ACQ_QUEUE_OUTPUT_DISCARD: m_output_queue->clear(); return {};
    case ACQ_QUEUE_ALL_TO_INPUT: {
        stream_lock lock(m_operation_mutex, m_buffer_list_mutex);
        requeue_all();
        return {};
    }
    case ACQ_QUEUE_UNQUEUED_TO_INPUT: {
        stream_lock lock(m_operation_mutex, m_buffer_list_mutex);
        queue_unqueued();
        return {};
    }
    case ACQ_QUEUE_ALL_DISCARD: {
        stream_lock lock(m_operation_mutex, m_buffer_list_mutex);
        discard_all();
        return {};
    }
    default: return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

// --- acquisition -------------------------------------------------------------

Error DataStreamImpl::start_acquisition(ACQ_START_FLAGS iStartFlags, std::uint64_t iNumToAcquire)
{
    if (iStartFlags != ACQ_START_FLAGS_DEFAULT)
        return {GC_ERR_NOT_IMPLEMENTED, fmt::format("Unexpected iStartFlags ({})", iStartFlags)};
    if (iNumToAcquire == 0)
        return {GC_ERR_INVALID_PARAMETER, "iNumToAcquire == 0"};
    {
        // The output mutex is released before the stream lock is taken, because
        // flush_input_to_output() takes the two in the opposite order.
        std::lock_guard lock(m_output_queue->mutex());
        if (const auto& gone = m_output_queue->source_error_locked())
            return *gone;
    }
    // Checked under the lock, so two concurrent starts cannot both start the filler.
    stream_lock lock(m_operation_mutex, m_buffer_list_mutex);
    if (m_acquisition_running)
        return {GC_ERR_RESOURCE_IN_USE, "Acquisition already started"};
    if (auto* log = buffer_trace())
        log->trace("StartAcquisition");
    // Read directly, since announced_count() would lock the list mutex this thread already holds.
    const std::size_t announced = m_announced.size();
    const std::size_t minimum = m_min_announced_buffers_required;
    if (announced < minimum) {
        // With a minimum of 4, three buffers are refused unless g_bAllowFewerAnnouncedBuffers is
        // set, and a single one is refused either way. With a minimum of 1 this branch is not
        // reached and one buffer is enough.
        if (g_bAllowFewerAnnouncedBuffers.load() == 0 || announced < 2)
            return {GC_ERR_INVALID_BUFFER,
                    fmt::format("Number of announced buffers < BUF_ANNOUNCE_MIN ({})", minimum)};
        if (auto* log = get_producer_logger(spdlog::level::warn))
            log->warn("Number of announced buffers ({}) < min_announced_buffers_required ({}). This would be an "
                      "error, but we skip this to workaround bad consumers.",
                      announced, minimum);
    }
    // Reset after the checks, so a start refused above leaves the previous figures readable.
    // m_started_count is not reset and runs on across acquisitions.
    m_underrun_count = 0;
    m_delivered_count = 0;
    m_taken_count = 0;
    m_take_limit = iNumToAcquire;
    m_num_to_acquire = iNumToAcquire;
    // The limits must be in place before the filler can run. Both mutexes are still held, so
    // try_pop_input_buffer() on a filler thread gets nullptr until this function returns, and the
    // hook itself must not call anything that locks them, such as find_buffer().
    if (Error started = start_filling(); !started.ok()) {
        // Nothing runs: the stream must not answer that it is grabbing.
        m_num_to_acquire = 0;
        m_take_limit = GENTL_INFINITE;
        return started;
    }
    m_acquisition_running = true;
    return {};
}

// Takes only the operation mutex, because dump_announced_buffer_status() locks the list mutex
// itself. Stopping still succeeds after the last requested frame: delivery clears m_num_to_acquire
// but leaves m_acquisition_running set.
Error DataStreamImpl::stop_acquisition(ACQ_STOP_FLAGS iStopFlags)
{
    if (iStopFlags != ACQ_STOP_FLAGS_DEFAULT && iStopFlags != ACQ_STOP_FLAGS_KILL)
        return {GC_ERR_NOT_IMPLEMENTED, fmt::format("Unexpected iStopFlags ({})", iStopFlags)};
    // Checked under the lock, so two concurrent stops stop the filler once.
    std::lock_guard lock(m_operation_mutex);
    if (!m_acquisition_running)
        return {GC_ERR_RESOURCE_IN_USE, "Acquisition not running"};
    if (auto* log = buffer_trace(spdlog::level::info))
        log->info("> StopAcquisition");
    m_num_to_acquire = 0;
    m_acquisition_running = false;
    // Called with the operation mutex held; the filler can still deliver or return its buffers
    // meanwhile, as neither path takes that mutex.
    stop_filling(iStopFlags);
    // Lifted only after the filler has been stopped, so the requested count still binds while it
    // winds down.
    m_take_limit = GENTL_INFINITE;
    if (auto* log = buffer_trace())
        log->trace("< StopAcquisition");
    dump_announced_buffer_status("After StopAcquisition");
    return {};
}

bool DataStreamImpl::has_pending_state() const noexcept
{
    return m_acquisition_running;
}

// Order matters: stop the acquisition, empty the input queue, sync the filler, free the buffers,
// then release the event. Without a running acquisition the stop is skipped but the rest is still
// done.
void DataStreamImpl::shutdown()
{
    if (has_pending_state())
        (void)stop_acquisition(ACQ_STOP_FLAGS_KILL);
    {
        stream_lock lock(m_operation_mutex, m_buffer_list_mutex);
        // Buffers are freed below: a filler must not hold one any more.
        clear_input_queue();
        sync_filling();
        release_buffers_locked();
    }
    // Outside the stream lock: the holder's lock comes before the queue's.
    m_new_buffer_event.release();
}

// The first reported error is kept and later calls do nothing. It also makes start_acquisition()
// fail from then on for as long as the queue holds it.
void DataStreamImpl::source_lost(const Error& why)
{
    {
        std::lock_guard lock(m_output_queue->mutex());
        if (m_output_queue->source_error_locked())
            return;
        m_output_queue->set_source_error_locked(why);
    }
    // Looked up after the error is set: an event registered later sees the
    // error before it first waits.
    const auto event = m_new_buffer_event.held();
    if (!event)
        return;
    std::lock_guard lock(m_output_queue->mutex());
    event->wake_locked();
}

// The caller holds the stream lock and has made sure no filler still uses a buffer. The queues go
// first because they were given raw pointers; other holders of a shared pointer from find_buffer()
// keep their buffer alive.
void DataStreamImpl::release_buffers_locked()
{
    clear_input_queue();
    m_output_queue->clear();
    m_announced.clear();
}

void DataStreamImpl::set_min_announced_buffers_required(std::size_t count) noexcept
{
    m_min_announced_buffers_required = count;
}

// --- filler ------------------------------------------------------------------

bool DataStreamImpl::count_taken() const noexcept
{
    // Compares buffers taken, not delivered, so the filler stops taking once enough are on their
    // way.
    return m_taken_count >= m_take_limit;
}

void DataStreamImpl::add_underruns(std::uint64_t count) noexcept
{
    // Frames after the last one the consumer asked for are nobody's loss.
    if (m_delivered_count < m_take_limit)
        m_underrun_count += count;
}

// Never waits for the operation mutex: stop_filling() and sync_filling() are called with it held,
// and a filler blocked here could not finish for them. A busy mutex therefore counts as a lost
// frame when count_loss is set, while a request beyond the limit does not.
Buffer* DataStreamImpl::try_pop_input_buffer(bool count_loss)
{
    if (count_taken())
        return nullptr;
    std::unique_lock lock(m_operation_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (count_loss)
            ++m_underrun_count;
        return nullptr;
    }
    return pop_input_buffer(count_loss);
}

// Without the try-lock this is the bare pop, for a caller that has settled the operation mutex
// itself. An empty queue gives nullptr and counts as an underrun if asked.
Buffer* DataStreamImpl::pop_input_buffer(bool count_loss)
{
    Buffer* buffer = nullptr;
    {
        std::lock_guard lock(m_input_mutex);
        // Checked again under the mutex that also covers the increment, so parallel fillers cannot
        // overshoot. With a limit of 2 and two buffers taken, a third request gets nullptr even if
        // the queue is not empty; returning one of the two lowers the count to 1 and allows
        // another.
        if (count_taken())
            return nullptr;
        if (!m_input_queue.empty()) {
            // queue_to_input() appends at the same end, so of A, B and C queued in that order C is
            // taken first.
            buffer = m_input_queue.back();
            m_input_queue.pop_back();
            ++m_taken_count;
        }
    }
    if (buffer == nullptr) {
        if (count_loss)
            ++m_underrun_count;
        return nullptr;
    }
    ++m_started_count;
    ++m_filling_count;
    buffer->set_state(buffer_state::being_filled);
    buffer->reset();
    buffer->trace_log_status();
    return buffer;
}

// Called by the filler once a buffer is complete. It does not take the operation mutex, so it
// works while a stop or flush waits for the filler.
void DataStreamImpl::queue_buffer_from_filling_to_output(Buffer* buffer)
{
    // Only a buffer the filler took may be delivered, and only once.
    auto expected = buffer_state::being_filled;
    if (buffer == nullptr || buffer->state() != expected) {
        if (auto* log = get_producer_logger(spdlog::level::warn))
            log->warn("Stream '{}': a buffer that is not being filled was handed over and is ignored.", m_id);
        return;
    }
    // Counted before the push, so a consumer that receives the buffer finds it included in
    // STREAM_INFO_NUM_DELIVERED. The result is kept because a parallel delivery may raise the
    // counter again, and only the call that reaches the limit may complete the acquisition.
    const std::uint64_t delivered = ++m_delivered_count;
    --m_filling_count;
    push_to_output(*buffer, m_new_buffer_event.held());
    if (delivered != m_take_limit)
        return;
    // The acquisition is complete: the stream answers that it no longer
    // grabs, while the derived stream keeps its source until the consumer
    // stops; the camera's own acquisition stays the consumer's to stop.
    std::uint64_t expected_count = delivered;
    // With 10 frames requested, the tenth delivery swaps 10 for 0. If a stop has already stored 0,
    // the exchange fails and changes nothing.
    m_num_to_acquire.compare_exchange_strong(expected_count, 0);
    if (auto* log = buffer_trace(spdlog::level::info))
        log->info("Acquisition complete: {} buffers delivered.", delivered);
}

// Gives back a buffer that was taken but not delivered, which also frees its share of the limit.
// m_started_count keeps counting it.
void DataStreamImpl::return_buffer_to_input(Buffer* buffer)
{
    auto expected = buffer_state::being_filled;
    if (buffer == nullptr || buffer->state() != expected) {
        if (auto* log = get_producer_logger(spdlog::level::warn))
            log->warn("Stream '{}': a buffer that is not being filled was given back and is ignored.", m_id);
        return;
    }
    --m_filling_count;
    // One taken before this acquisition started counted in an earlier one.
    std::uint64_t taken = m_taken_count;
    // A failed exchange reloads `taken`, so the loop retries with the current value. The test
    // against 0 matters after a restart has reset the counter: wrapping to the largest 64-bit
    // value would make count_taken() true and starve the filler.
    while (taken > 0 && !m_taken_count.compare_exchange_weak(taken, taken - 1)) {
    }
    queue_to_input(*buffer);
}

// --- information -------------------------------------------------------------

std::uint64_t DataStreamImpl::get_transmission_drop_count()
{
    return 0;
}

void DataStreamImpl::queue_changed_hook() {}

std::string DataStreamImpl::get_id()
{
    return m_id;
}

IDevice& DataStreamImpl::parent_device()
{
    return m_device;
}

Error DataStreamImpl::get_parent_dev(DEV_HANDLE* phDevice)
{
    if (phDevice == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phDevice == nullptr"};
    *phDevice = static_cast<IHandleTarget*>(&m_device);
    return {};
}

// Several answers lock the list, input or output mutex for themselves, so do not call this with
// one of them held. The figures are read one at a time and need not belong to the same instant.
Error DataStreamImpl::get_info(STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize)
{
    const auto sizet = [&](std::size_t value) { return write_info_sizet(piType, pBuffer, piSize, value); };
    const auto uint64 = [&](std::uint64_t value) { return write_info_uint64(piType, pBuffer, piSize, value); };
    switch (iInfoCmd) {
    case STREAM_INFO_ID: return write_info_string(piType, pBuffer, piSize, m_id);
    case STREAM_INFO_NUM_DELIVERED: return uint64(m_delivered_count);
    case STREAM_INFO_NUM_UNDERRUN: return uint64(m_underrun_count);
    case STREAM_INFO_NUM_ANNOUNCED: return sizet(announced_count());
    case STREAM_INFO_NUM_QUEUED: return sizet(input_count());
    case STREAM_INFO_NUM_AWAIT_DELIVERY: return sizet(m_output_queue->size());
    // Typed like the other frame counters: consumers check the type code.
    case STREAM_INFO_NUM_STARTED: return uint64(m_started_count);
    case STREAM_INFO_PAYLOAD_SIZE: return sizet(get_payload_size());
    // Follows the requested count rather than m_acquisition_running, so it turns false with the
    // last delivery, before the consumer calls stop.
    case STREAM_INFO_IS_GRABBING: return write_info_bool8(piType, pBuffer, piSize, m_num_to_acquire != 0 ? 1 : 0);
    case STREAM_INFO_DEFINES_PAYLOADSIZE: return write_info_bool8(piType, pBuffer, piSize, 0);
    case STREAM_INFO_TLTYPE: return write_info_string(piType, pBuffer, piSize, m_tl_info.tl_type);
    case STREAM_INFO_BUF_ANNOUNCE_MIN: return sizet(m_min_announced_buffers_required);
    case STREAM_INFO_BUF_ALIGNMENT: return sizet(k_buffer_alignment);
    case STREAM_INFO_QRN_NUM_TRANSMISSION_DROP: return uint64(get_transmission_drop_count());
    case STREAM_INFO_QRN_NUM_ANNOUNCED_QUEUED_AWAITDELIVERY: return get_qrn_counts(piType, pBuffer, piSize);
    default: return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

Error DataStreamImpl::get_qrn_counts(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize)
{
    if (piType == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piType == nullptr"};
    if (piSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"};
    // The given size is saved before being overwritten with the required one. A null pBuffer is
    // thus a plain size query, and a caller with too little room still learns what is needed.
    const std::size_t given = *piSize;
    *piSize = k_qrn_sizet3_size;
    *piType = INFO_DATATYPE_QRN_SIZET3;
    if (pBuffer == nullptr)
        return {};
    if (given < k_qrn_sizet3_size)
        return {GC_ERR_BUFFER_TOO_SMALL, "Buffer too small"};
    std::size_t counts[3] = {};
    {
        // Keeps queue_buffer(), revoke_buffer() and try_pop_input_buffer() from moving buffers
        // between the three readings; the filler can still deliver or return one.
        std::lock_guard lock(m_operation_mutex);
        dump_announced_buffer_status("QRN_NUM_ANNOUNCED.. query");
        counts[0] = announced_count();
        // A buffer being filled still counts as queued. With 5 announced, 2 in the input queue, 1
        // filling and 2 in the output queue, the answer is 5, 3, 2.
        counts[1] = input_count() + m_filling_count;
        counts[2] = m_output_queue->size();
    }
    std::memcpy(pBuffer, counts, sizeof(counts));
    return {};
}

Error DataStreamImpl::query_buffer_info(const Buffer& buffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                        void* pBuffer, std::size_t* piSize) const
{
    // The transport layer type is known to the stream, so it is answered here; other commands go
    // to the buffer.
    if (iInfoCmd == BUFFER_INFO_TLTYPE)
        return write_info_string(piType, pBuffer, piSize, m_tl_info.tl_type);
    return buffer.get_info(iInfoCmd, piType, pBuffer, piSize);
}

Error DataStreamImpl::get_buffer_info(BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                      void* pBuffer, std::size_t* piSize)
{
    const auto buffer = find_buffer(hBuffer);
    if (!buffer)
        return {GC_ERR_INVALID_HANDLE, "Unknown hBuffer"};
    return query_buffer_info(*buffer, iInfoCmd, piType, pBuffer, piSize);
}

// Success means only that the entries were processed. If the second of three fails, its iResult
// holds the error code, the other two are still answered, and the call itself returns no error.
Error DataStreamImpl::get_buffer_info_stacked(BUFFER_HANDLE hBuffer, DS_BUFFER_INFO_STACKED* pInfoStacked,
                                              std::size_t iNumInfos)
{
    if (pInfoStacked == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pInfoStacked == nullptr"};
    if (iNumInfos == 0)
        return {GC_ERR_INVALID_PARAMETER, "iNumInfos == 0"};
    const auto buffer = find_buffer(hBuffer);
    if (!buffer)
        return {GC_ERR_INVALID_HANDLE, "Unknown hBuffer"};
    for (std::size_t i = 0; i < iNumInfos; ++i) {
        // The entries are packed: their fields are copied out and back
        // rather than addressed.
        DS_BUFFER_INFO_STACKED& entry = pInfoStacked[i];
        INFO_DATATYPE type = entry.iType;
        // On input the room behind pBuffer, on output the size that the query reported.
        std::size_t size = entry.iSize;
        const Error answer = query_buffer_info(*buffer, entry.iInfoCmd, &type, entry.pBuffer, &size);
        entry.iType = type;
        entry.iSize = size;
        entry.iResult = answer.code;
    }
    return {};
}

Error DataStreamImpl::get_buffer_chunk_data(BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData,
                                            std::size_t* piNumChunks)
{
    if (piNumChunks == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piNumChunks == nullptr"};
    const auto buffer = find_buffer(hBuffer);
    if (!buffer)
        return {GC_ERR_INVALID_HANDLE, "Unknown hBuffer"};
    // The local shared pointer keeps the buffer alive during the parse, even if it is revoked
    // meanwhile.
    return buffer->get_chunk_data(pChunkData, piNumChunks);
}

// Locks the list mutex, so the caller must not hold it; the operation mutex may be held.
void DataStreamImpl::dump_announced_buffer_status(const char* text)
{
    auto* log = buffer_trace();
    if (log == nullptr)
        return;
    // Both counts are read before the list is locked, so they can differ slightly from the states
    // printed below.
    const std::size_t input = input_count();
    const std::size_t output = m_output_queue->size();
    std::shared_lock lock(m_buffer_list_mutex);
    log->trace("{}: Dump announced={} of these input={} pending={} output={}", text, m_announced.size(), input,
               m_filling_count.load(), output);
    for (std::size_t i = 0; i < m_announced.size(); ++i)
        log->trace("  [{:3}] ptr={} status={}", i, m_announced[i]->handle(),
                   static_cast<std::int32_t>(m_announced[i]->state()));
    log->trace("{}: Dump announced done.", text);
}

// --- node map ----------------------------------------------------------------

Util::DocumentIdentity DataStreamImpl::get_document_identity()
{
    return {m_tl_info.vendor_name, m_id, m_id};
}

Util::ValueGetter<std::uint64_t> DataStreamImpl::build_query(STREAM_INFO_CMD command)
{
    // Calls get_info() at read time and captures `this`, so the getter must not be used after the
    // stream is gone.
    return [this, command](std::uint64_t& value) {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        // Preset to 0 because it is copied to `value` even when the query fails. Eight bytes hold
        // either a size_t or a uint64 answer.
        std::uint64_t answer = 0;
        std::size_t size = sizeof(answer);
        Error result = get_info(command, &type, &answer, &size);
        value = answer;
        return result;
    };
}

Util::ValueGetter<bool> DataStreamImpl::build_bool_query(STREAM_INFO_CMD command)
{
    return [this, command](bool& value) {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        // get_info() writes these answers as bool8_t, so the receiving variable has that type and
        // is converted afterwards.
        bool8_t answer = 0;
        std::size_t size = sizeof(answer);
        Error result = get_info(command, &type, &answer, &size);
        value = answer != 0;
        return result;
    };
}

Util::StringBufferGetter DataStreamImpl::build_string_query(STREAM_INFO_CMD command)
{
    return [this, command](char* buffer, std::size_t size) {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        // The size reported by get_info() stays in this copy; the caller sees only the error code.
        std::size_t given = size;
        return get_info(command, &type, buffer, &given);
    };
}

void DataStreamImpl::build_register_map(Util::GenApiInterfaceBuilder& builder)
{
    builder.add_string_feature("StreamID", 256, build_string_query(STREAM_INFO_ID));
    // Read once while the map is built, unlike the features backed by a getter.
    builder.add_enumeration_constant("StreamType", m_tl_info.tl_type);
    builder.add_uint64_feature("StreamAnnouncedBufferCount", build_query(STREAM_INFO_NUM_ANNOUNCED));
    builder.add_enumeration_constant("StreamBufferHandlingMode", "OldestFirst");
    builder.add_uint64_feature("StreamAnnounceBufferMinimum", build_query(STREAM_INFO_BUF_ANNOUNCE_MIN));
    builder.add_uint64_feature("StreamInputBufferCount", build_query(STREAM_INFO_NUM_QUEUED));
    builder.add_uint64_feature("StreamOutputBufferCount", build_query(STREAM_INFO_NUM_AWAIT_DELIVERY));
    builder.add_uint64_feature("StreamStartedFrameCount", build_query(STREAM_INFO_NUM_STARTED));
    builder.add_uint64_feature("PayloadSize", build_query(STREAM_INFO_PAYLOAD_SIZE));
    builder.add_bool_feature("StreamIsGrabbing", build_bool_query(STREAM_INFO_IS_GRABBING));
    builder.add_uint64_feature("StreamBufferAlignment", build_query(STREAM_INFO_BUF_ALIGNMENT));

    // The counters are read live, never from a node map's cache.
    const auto add_counter = [&](std::string_view name, std::string_view register_name,
                                 Util::ValueGetter<std::uint64_t> getter) -> genicam_gen::Integer& {
        // The reference is used again after the node is added below, so the builder has to keep it
        // valid across additions.
        auto& reg = builder.add_uint64_register(register_name, std::move(getter), {});
        reg.Cachable = genicam_gen::cachable::NoCache;
        auto& node = builder.add_integer_node(name);
        node.Value = genicam_gen::make_link_elem(reg);
        return node;
    };
    add_counter("StreamDeliveredFrameCount", "StreamDeliveredFrameCount_Register", [this](std::uint64_t& value) {
        value = m_delivered_count;
        return Error{};
    });
    add_counter("StreamLostFrameCount", "StreamLostFrameCount_Register", [this](std::uint64_t& value) {
        value = m_underrun_count;
        return Error{};
    });
    // Only this counter gets its texts, visibility and category here.
    auto& packet_loss = add_counter("StreamPacketLossFrameCount", "StreamPacketLossFrameCount_Register",
                                    [this](std::uint64_t& value) {
                                        value = get_transmission_drop_count();
                                        return Error{};
                                    });
    packet_loss.ToolTip = "Count of frames dropped due to packet loss.";
    packet_loss.Description = "Count of frames dropped due to packet loss.";
    packet_loss.DisplayName = "Stream Packet Loss Frame Count";
    packet_loss.Visibility = genicam_gen::visibility::Expert;
    builder.add_feature_to_category("StreamPacketLossFrameCount", "BufferHandlingControl");
}

} // namespace GenTL::Producer
