#pragma once
// One announced GenTL buffer of a data stream: its memory, the consumer's
// user pointer, its queue state and the description of the frame it holds.
// This kind works on the consumer's memory and carries no chunk data; the
// derived kinds own their memory or parse chunk data trailing the payload.
// Thread-safety: the state is exchanged atomically. The frame fields are
// written by the filler while the buffer is being filled and read by
// consumers after delivery; the stream's queues keep the two phases apart.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gentl_producer/TrackedObject.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

enum class buffer_state : std::int32_t {
    announced = 0,       // in no queue
    in_input_queue = 1,  // waiting to be filled
    being_filled = 2,    // taken by the filler
    in_output_queue = 3, // filled, waiting for the consumer
};

class Buffer : public Util::TrackedObject {
public:
    // What the filler tells about the frame it wrote.
    struct frame_fields {
        std::uint64_t frame_id = 0;
        std::uint64_t timestamp = 0; // ns
        std::size_t width = 0;
        std::size_t height = 0;
        std::uint32_t pixel_format = 0;
        std::uint32_t pixel_format_namespace = 0;
        std::size_t data_size = 0; // as delivered; may exceed the buffer's size
        std::size_t x_padding = 0;
        std::uint64_t chunk_layout_id = 0;
        std::uint8_t payload_status = 0; // 0 no data, 1 incomplete, 2 complete
        bool contains_chunk_data = false;
    };

    static constexpr std::uint8_t k_payload_none = 0;
    static constexpr std::uint8_t k_payload_incomplete = 1;
    static constexpr std::uint8_t k_payload_complete = 2;

    Buffer(void* base, std::size_t size, void* user_ptr, bool user_memory);
    ~Buffer() override = default;

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    virtual Error get_chunk_data(SINGLE_CHUNK_DATA* pChunkData, std::size_t* piNumChunks);
    // Forgets the current frame: payload status and filled size back to 0.
    virtual void reset();

    // The buffer's own BUFFER_INFO answers (the stream answers the TL type).
    Error get_info(BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) const;
    // "  buf={} status={}" to the buffer-trace logger.
    void trace_log_status() const;

    BUFFER_HANDLE handle() noexcept { return this; }
    buffer_state state() const noexcept { return m_state.load(std::memory_order_acquire); }
    void set_state(buffer_state state) noexcept { m_state.store(state, std::memory_order_release); }
    // Moves from `from` to `to` only when the buffer is in `from`; otherwise
    // `from` receives the state found.
    bool change_state(buffer_state& from, buffer_state to) noexcept
    {
        return m_state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
    }

    void* base() const noexcept { return m_base; }
    std::size_t size() const noexcept { return m_size; }
    void* user_ptr() const noexcept { return m_user_ptr; }
    bool user_memory() const noexcept { return m_user_memory; }

    // Filler side, only while the buffer is being filled. The memory span is
    // exactly the announced size, so a filler writing through it cannot
    // overrun the buffer.
    std::span<std::uint8_t> memory() const noexcept;
    // Copies at most the announced size and sets the filled size to the bytes
    // copied; answers that count.
    std::size_t write_payload(const void* data, std::size_t length) noexcept;
    // Clamped to the announced size.
    void set_size_filled(std::size_t size_filled) noexcept;
    std::size_t size_filled() const noexcept { return m_size_filled; }
    void set_frame(const frame_fields& frame) noexcept { m_frame = frame; }
    const frame_fields& frame() const noexcept { return m_frame; }

protected:
    void clear_frame_progress() noexcept;

private:
    std::atomic<buffer_state> m_state{buffer_state::announced};
    void* m_base;
    std::size_t m_size;
    void* m_user_ptr;
    std::size_t m_size_filled = 0;
    frame_fields m_frame;
    bool m_user_memory;
};

} // namespace GenTL::Producer
