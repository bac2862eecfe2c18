#pragma once
// The generic GenTL data-stream module: the announced buffers of one stream,
// the input pool the filler takes buffers from (a stack: the buffer queued
// last is filled first), the output queue of filled buffers, the stream and
// buffer information, the new-buffer event and the stream's port with its
// generated document. Filling is the derived class's: it implements the
// hooks below and calls the filler operations from its own thread. A start
// with a finite number of buffers to acquire ends by itself once that many
// were delivered: the filler gets no further buffer and the stream answers
// that it no longer grabs, but it counts as started until the consumer
// stops it, which also ends the derived stream's filling.
// Thread-safe. Locks, outermost first: the operation mutex together with the
// buffer-list lock (the stream lock, taken by a deadlock-free multi-lock),
// then at most one of the input mutex and the output-queue mutex. The filler
// only ever try-locks the operation mutex, so it never waits for a consumer:
// while an operation holds it, a frame counts as lost.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gentl_producer/Buffer.h"
#include "gentl_producer/EventSourceImpl.h"
#include "gentl_producer/IDataStream.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/TrackedObject.h"
#include "gentl_producer/TransportLayerInfo.h"
#include "gentl_producer/VirtualPortImpl.h"
#include "gentl_producer/buffer_output_queue.h"

namespace GenTL::Producer {

class DataStreamImpl : public IDataStream,
                       public VirtualPortImpl,
                       public EventSourceImpl,
                       public Util::TrackedObject {
public:
    class NewBufferEvent;

    static constexpr std::size_t k_default_min_announced_buffers = 5;
    static constexpr std::size_t k_buffer_alignment = 16;
    // Three size_t values: announced, queued or being filled, awaiting delivery.
    static constexpr std::size_t k_qrn_sizet3_size = 3 * sizeof(std::size_t);

    // `device` is the parent, which outlives the stream's use by consumers:
    // it shuts the stream down when it closes it. Its interface and system
    // give the transport-layer description, read once here.
    DataStreamImpl(IDevice& device, std::string id);
    ~DataStreamImpl() override;

    DataStreamImpl(const DataStreamImpl&) = delete;
    DataStreamImpl& operator=(const DataStreamImpl&) = delete;

    Error announce_buffer(void* pBuffer, std::size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer) override;
    Error alloc_and_announce_buffer(std::size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer) override;
    Error flush_queue(ACQ_QUEUE_TYPE iOperation) override;
    Error start_acquisition(ACQ_START_FLAGS iStartFlags, std::uint64_t iNumToAcquire) override;
    Error stop_acquisition(ACQ_STOP_FLAGS iStopFlags) override;
    Error get_info(STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) override;
    Error get_buffer_id(std::uint32_t iIndex, BUFFER_HANDLE* phBuffer) override;
    Error revoke_buffer(BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate) override;
    Error queue_buffer(BUFFER_HANDLE hBuffer) override;
    Error get_buffer_info(BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                          std::size_t* piSize) override;
    Error get_buffer_chunk_data(BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData,
                                std::size_t* piNumChunks) override;
    Error get_parent_dev(DEV_HANDLE* phDevice) override;
    Error get_buffer_info_stacked(BUFFER_HANDLE hBuffer, DS_BUFFER_INFO_STACKED* pInfoStacked,
                                  std::size_t iNumInfos) override;
    std::string get_id() override;
    // Ends the stream as DSClose does: stops a running acquisition, waits
    // until the filler holds no buffer, empties both queues, releases every
    // buffer and the new-buffer event (its waits end with GC_ERR_ABORT). The
    // object stays usable for a later open.
    void shutdown() override;
    IDevice& parent_device() override;

    Util::DocumentIdentity get_document_identity() override;
    // The stream's nodes; a derived stream calls this first, then adds its own.
    void build_register_map(Util::GenApiInterfaceBuilder& builder) override;

    // Hooks of the derived stream.
    virtual std::size_t get_payload_size() = 0;
    virtual std::uint64_t get_transmission_drop_count();
    // Called under the stream lock after the counters are reset; an error
    // aborts the start and is answered as it is.
    virtual Error start_filling() = 0;
    // Called under the operation mutex; when it returns the filler has ended
    // and holds no buffer.
    virtual void stop_filling(ACQ_STOP_FLAGS iStopFlags) = 0;
    // Called under the stream lock; returns when the filler holds no buffer.
    virtual void sync_filling() = 0;
    virtual std::expected<std::shared_ptr<Buffer>, Error> create_buffer(void* pBuffer, std::size_t iSize,
                                                                        void* pPrivate);
    // After a queue change (queue, flush modes 2 and 3), under the operation mutex.
    virtual void queue_changed_hook();

    // Filler operations. The buffer taken belongs to the filler until it
    // hands it over; null when none is queued or an operation holds the
    // stream (counted as an underrun when count_loss is set), and when the
    // acquisition needs no further buffer (never counted).
    Buffer* try_pop_input_buffer(bool count_loss);
    // Delivers a buffer taken with try_pop_input_buffer whose frame fields
    // the filler wrote; anything else is refused with a warning.
    void queue_buffer_from_filling_to_output(Buffer* buffer);
    // Gives a buffer taken with try_pop_input_buffer back to the input pool
    // unfilled, for a frame the filler could not use.
    void return_buffer_to_input(Buffer* buffer);
    // The source of the frames is gone for good (device lost, service gone):
    // every wait for a buffer, now or later, ends with `why` once the output
    // queue is empty, and every later start is refused with it.
    void source_lost(const Error& why);
    // Frames the source lost outside this stream, counted as underruns
    // until the acquisition is complete.
    void add_underruns(std::uint64_t count) noexcept;
    // True while an acquisition runs: the derived class's destructor stops it.
    bool has_pending_state() const noexcept;

    const TransportLayerInfo& transport_layer_info() const noexcept { return m_tl_info; }

protected:
    // The derived stream's own minimum; consumers read it as BUF_ANNOUNCE_MIN.
    void set_min_announced_buffers_required(std::size_t count) noexcept;

private:
    using stream_lock = std::scoped_lock<std::mutex, std::shared_mutex>;

    // Register getters that answer through get_info.
    Util::ValueGetter<std::uint64_t> build_query(STREAM_INFO_CMD command);
    Util::ValueGetter<bool> build_bool_query(STREAM_INFO_CMD command);
    Util::StringBufferGetter build_string_query(STREAM_INFO_CMD command);

    std::shared_ptr<Buffer> find_buffer(BUFFER_HANDLE hBuffer) const;
    std::size_t announced_count() const;
    std::size_t input_count();
    Error announce(void* pBuffer, std::size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer,
                   const char* trace_text);
    Error query_buffer_info(const Buffer& buffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                            std::size_t* piSize) const;
    Error get_qrn_counts(INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize);
    Buffer* pop_input_buffer(bool count_loss);
    // True when the filler holds or delivered every buffer the running
    // acquisition asked for.
    bool count_taken() const noexcept;
    void queue_to_input(Buffer& buffer);
    void clear_input_queue();
    void push_to_output(Buffer& buffer, const std::shared_ptr<NewBufferEvent>& event);
    void flush_input_to_output();
    void requeue_all();
    void queue_unqueued();
    void discard_all();
    // Empties both queues and drops every buffer; the caller holds the stream lock.
    void release_buffers_locked();
    void dump_announced_buffer_status(const char* text);

    IDevice& m_device;
    std::string m_id;
    TransportLayerInfo m_tl_info;

    std::mutex m_operation_mutex;
    mutable std::shared_mutex m_buffer_list_mutex;
    std::vector<std::shared_ptr<Buffer>> m_announced; // announcement order; the owning references
    std::mutex m_input_mutex;
    std::vector<Buffer*> m_input_queue; // a stack; guarded by m_input_mutex

    std::atomic<bool> m_acquisition_running{false};
    std::atomic<std::uint64_t> m_delivered_count{0};
    std::atomic<std::uint64_t> m_underrun_count{0};
    std::atomic<std::uint64_t> m_num_to_acquire{0}; // 0 while stopped and once complete
    std::atomic<std::uint64_t> m_filling_count{0};
    // Buffers the filler took in this acquisition and did not give back,
    // and how many it may take: iNumToAcquire from a start to the stop.
    std::atomic<std::uint64_t> m_taken_count{0};
    std::atomic<std::uint64_t> m_take_limit{GENTL_INFINITE};
    std::atomic<std::uint64_t> m_started_count{0}; // never reset
    std::atomic<std::size_t> m_min_announced_buffers_required{k_default_min_announced_buffers};

    // Shared with the new-buffer event, which a waiting consumer may hold
    // past the stream's end.
    std::shared_ptr<buffer_output_queue> m_output_queue;
    EventSourceImpl::event_ptr<NewBufferEvent> m_new_buffer_event;
};

} // namespace GenTL::Producer
