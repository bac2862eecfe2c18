#include "support/v4l2_sim/sim_udev.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "gds_helper/unique_fd.h"

namespace v4l2_sim {

namespace {

struct queue {
    std::string subsystem;
    gds_helper::unique_fd fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::mutex mutex;                                   // guards events
    std::deque<std::optional<v4l2drv::udev_event>> events;

    void push(std::optional<v4l2drv::udev_event> event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        const std::uint64_t one = 1;
        (void)::write(fd.get(), &one, sizeof one);
    }

    std::optional<v4l2drv::udev_event> pop()
    {
        std::lock_guard lock(mutex);
        if (events.empty())
            return std::nullopt;
        auto event = std::move(events.front());
        events.pop_front();
        if (events.empty()) {
            std::uint64_t count = 0;
            (void)::read(fd.get(), &count, sizeof count);
        }
        return event;
    }
};

class sim_monitor final : public v4l2drv::udev_monitor {
public:
    explicit sim_monitor(std::shared_ptr<queue> q) : m_queue(std::move(q)) {}
    int fd() const noexcept override { return m_queue->fd.get(); }
    std::optional<v4l2drv::udev_event> receive() override { return m_queue->pop(); }

private:
    std::shared_ptr<queue> m_queue;
};

} // namespace

struct sim_udev::state {
    mutable std::mutex mutex;       // guards everything below
    std::vector<std::weak_ptr<queue>> queues;
    std::optional<v4l2drv::udev_open_failure> failure;
    std::size_t opened = 0;

    std::vector<std::shared_ptr<queue>> live_locked()
    {
        std::erase_if(queues, [](const auto& q) { return q.expired(); });
        std::vector<std::shared_ptr<queue>> out;
        for (const auto& q : queues)
            if (auto locked = q.lock())
                out.push_back(std::move(locked));
        return out;
    }
};

sim_udev::sim_udev() : m_state(std::make_shared<state>()) {}

sim_udev::~sim_udev() = default;

std::expected<std::unique_ptr<v4l2drv::udev_monitor>, v4l2drv::udev_open_failure>
sim_udev::open_monitor(std::string_view subsystem) const
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->failure)
        return std::unexpected(*m_state->failure);
    auto q = std::make_shared<queue>();
    q->subsystem = std::string(subsystem);
    m_state->queues.push_back(q);
    ++m_state->opened;
    return std::make_unique<sim_monitor>(std::move(q));
}

void sim_udev::emit(std::string action, std::string devnode, std::string subsystem)
{
    std::vector<std::shared_ptr<queue>> targets;
    {
        std::lock_guard lock(m_state->mutex);
        targets = m_state->live_locked();
    }
    for (const auto& q : targets)
        if (q->subsystem == subsystem)
            q->push(v4l2drv::udev_event{action, devnode});
}

void sim_udev::emit_empty_receive()
{
    std::vector<std::shared_ptr<queue>> targets;
    {
        std::lock_guard lock(m_state->mutex);
        targets = m_state->live_locked();
    }
    for (const auto& q : targets)
        q->push(std::nullopt);
}

void sim_udev::fail_open(std::optional<v4l2drv::udev_open_failure> failure)
{
    std::lock_guard lock(m_state->mutex);
    m_state->failure = failure;
}

std::size_t sim_udev::open_monitors() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->live_locked().size();
}

std::size_t sim_udev::monitors_opened() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->opened;
}

} // namespace v4l2_sim
