#pragma once
// The filled buffers of a data stream waiting for the consumer, oldest
// first. Its mutex is also the one the stream's new-buffer event waits on,
// so a delivery and a waiting consumer meet under one lock; the event keeps
// the queue alive for as long as a consumer may still wait on it.
// Thread-safe: the *_locked operations expect the caller to hold mutex().
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "gentl_producer/Buffer.h"
#include "gentl_producer/gentl_error.h"

namespace GenTL::Producer {

class buffer_output_queue {
public:
    std::mutex& mutex() noexcept { return m_mutex; }

    // The buffer becomes `in_output_queue`.
    void push_locked(Buffer* buffer);
    // The oldest buffer, still queued; null when empty.
    Buffer* front_locked() const noexcept { return m_buffers.empty() ? nullptr : m_buffers.front(); }
    // Takes the oldest buffer out, which becomes `announced`; null when empty.
    Buffer* pop_front_locked();
    std::size_t size_locked() const noexcept { return m_buffers.size(); }

    // Why no buffer will come any more: set once the source of the frames is
    // gone for good, never cleared. Buffers still queued stay deliverable.
    void set_source_error_locked(Error error) { m_source_error = std::move(error); }
    const std::optional<Error>& source_error_locked() const noexcept { return m_source_error; }

    // Every buffer in it becomes `announced`.
    void clear();
    std::size_t size();

private:
    std::mutex m_mutex;
    std::vector<Buffer*> m_buffers; // delivery order; guarded by m_mutex
    std::optional<Error> m_source_error; // guarded by m_mutex
};

} // namespace GenTL::Producer
