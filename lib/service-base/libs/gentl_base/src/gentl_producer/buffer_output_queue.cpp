#include "gentl_producer/buffer_output_queue.h"

namespace GenTL::Producer {

void buffer_output_queue::push_locked(Buffer* buffer)
{
    buffer->set_state(buffer_state::in_output_queue);
    buffer->trace_log_status();
    m_buffers.push_back(buffer);
}

Buffer* buffer_output_queue::pop_front_locked()
{
    if (m_buffers.empty())
        return nullptr;
    Buffer* buffer = m_buffers.front();
    m_buffers.erase(m_buffers.begin());
    buffer->set_state(buffer_state::announced);
    buffer->trace_log_status();
    return buffer;
}

void buffer_output_queue::clear()
{
    std::lock_guard lock(m_mutex);
    for (Buffer* buffer : m_buffers) {
        buffer->set_state(buffer_state::announced);
        buffer->trace_log_status();
    }
    m_buffers.clear();
}

std::size_t buffer_output_queue::size()
{
    std::lock_guard lock(m_mutex);
    return m_buffers.size();
}

} // namespace GenTL::Producer
