/*
 * Keeps an in-memory tree of devices that tests edit, lets callers enumerate it, and feeds add and
 * remove events to open monitors. Each monitor owns a queue whose eventfd signals pending events,
 * while the shared state holds that queue weakly and stops reaching it once the monitor is gone.
 * Emitting collects the live queues under the state's mutex and pushes after releasing it.
 * Enumerating works on a snapshot of the tree, also with the mutex released during the visits.
 * Plugging and unplugging change the tree first and emit afterwards, so a listener that enumerates
 * on an event sees the new tree.
 */
#include "support/v4l2_sim/sim_udev.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "gds_helper/unique_fd.h"

namespace v4l2_sim {

// Outside the anonymous namespace: sim_udev::state holds it, and a member of
// a class with linkage must not be of a type without.
struct sim_udev_queue {
    std::string subsystem;
    // Readable while events are queued: push adds to the counter, and the pop that empties the
    // queue resets it.
    gds_helper::unique_fd fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::mutex mutex;                                   // guards events
    // An empty optional is a wakeup that carries no event; pop returns the same value for it as
    // for an empty queue.
    std::deque<std::optional<v4l2drv::udev_event>> events;

    void push(std::optional<v4l2drv::udev_event> event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        // Written under the lock, because a pop could otherwise take the event and drain the
        // counter first, and the late write would leave the descriptor readable with nothing
        // queued.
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
        // One read returns the whole counter and zeroes it, so it must wait for the last event.
        // After three pushes the counter is 3; two pops leave it readable, the third resets it.
        if (events.empty()) {
            std::uint64_t count = 0;
            (void)::read(fd.get(), &count, sizeof count);
        }
        return event;
    }
};

namespace {

class sim_monitor final : public v4l2drv::udev_monitor {
public:
    explicit sim_monitor(std::shared_ptr<sim_udev_queue> q) : m_queue(std::move(q)) {}
    int fd() const noexcept override { return m_queue->fd.get(); }
    std::optional<v4l2drv::udev_event> receive() override { return m_queue->pop(); }

private:
    // The lasting owner of the queue: destroying the monitor expires the state's weak reference,
    // apart from an emit still holding it briefly.
    std::shared_ptr<sim_udev_queue> m_queue;
};

} // namespace

struct sim_udev::state {
    mutable std::mutex mutex;       // guards everything below
    std::vector<std::weak_ptr<sim_udev_queue>> queues;
    std::optional<v4l2drv::udev_open_failure> failure;
    std::size_t opened = 0;
    std::vector<sim_udev_device> devices;       // in order of first addition
    std::optional<v4l2drv::udev_open_failure> enumerate_failure;
    // Counted at the start of an enumeration, so failed ones are included; the finished count
    // rises only after the last visit.
    std::size_t enumerations = 0;
    std::size_t finished_enumerations = 0;
    std::size_t delayed_enumerations = 0;
    std::chrono::milliseconds enumeration_delay{0};

    // The caller must hold the mutex. A monitor can be destroyed without taking it, so a queue may
    // expire between the pruning and the loop, which is why lock() is checked again.
    std::vector<std::shared_ptr<sim_udev_queue>> live_locked()
    {
        std::erase_if(queues, [](const auto& q) { return q.expired(); });
        std::vector<std::shared_ptr<sim_udev_queue>> out;
        for (const auto& q : queues)
            if (auto locked = q.lock())
                out.push_back(std::move(locked));
        return out;
    }
};

namespace {

using device_list = std::vector<sim_udev_device>;

// The pointer refers into the list and holds only until the list changes.
const sim_udev_device* find_device(const device_list& devices, const std::string& syspath)
{
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [&](const sim_udev_device& d) { return d.syspath == syspath; });
    return it == devices.end() ? nullptr : &*it;
}

// A device counts as lying below itself. With "/a/b" whose parent is "/a", a search for "/a"
// compares "/a/b", then "/a", and succeeds. Only listed devices are compared, so a parent path
// missing from the list ends the walk with false.
bool lies_below(const device_list& devices, const sim_udev_device& device, const std::string& syspath)
{
    // Bounded by the tree's size, so a parent cycle a test built by mistake ends.
    const sim_udev_device* current = &device;
    for (std::size_t steps = 0; current != nullptr && steps <= devices.size(); ++steps) {
        if (current->syspath == syspath)
            return true;
        current = current->parent.empty() ? nullptr : find_device(devices, current->parent);
    }
    return false;
}

// Refers to the list and device without copying them, so a view given to a visitor must not be
// kept beyond the visit.
class sim_device_view final : public v4l2drv::udev_device_view {
public:
    sim_device_view(const device_list& devices, const sim_udev_device& device) : m_devices(devices), m_device(device)
    {
    }

    std::string devnode() const override { return m_device.devnode; }

    std::optional<std::string> sysattr(std::string_view name) const override
    {
        const auto it = m_device.sysattrs.find(std::string(name));
        if (it == m_device.sysattrs.end())
            return std::nullopt;
        return it->second;
    }

    // Returns the nearest match, starting at the parent, so the device itself is not considered.
    // Subsystem and devtype must both be equal.
    const v4l2drv::udev_device_view* ancestor(std::string_view subsystem, std::string_view devtype) const override
    {
        const sim_udev_device* current = find_parent(m_device);
        for (std::size_t steps = 0; current != nullptr && steps <= m_devices.size(); ++steps) {
            if (current->subsystem == subsystem && current->devtype == devtype) {
                // This view owns the ancestor's view, so the returned pointer lives as long as
                // this view does. Holding it by unique_ptr keeps earlier results in place when the
                // vector grows.
                m_ancestors.push_back(std::make_unique<sim_device_view>(m_devices, *current));
                return m_ancestors.back().get();
            }
            current = find_parent(*current);
        }
        return nullptr;
    }

private:
    const sim_udev_device* find_parent(const sim_udev_device& device) const
    {
        return device.parent.empty() ? nullptr : find_device(m_devices, device.parent);
    }

    const device_list& m_devices;
    const sim_udev_device& m_device;
    mutable std::vector<std::unique_ptr<sim_device_view>> m_ancestors;
};

} // namespace

sim_udev::sim_udev() : m_state(std::make_shared<state>()) {}

sim_udev::~sim_udev() = default;

std::expected<std::unique_ptr<v4l2drv::udev_monitor>, v4l2drv::udev_open_failure>
sim_udev::open_monitor(std::string_view subsystem) const
{
    std::lock_guard lock(m_state->mutex);
    // A set failure applies to every open until it is cleared with an empty optional, and such
    // opens are not counted.
    if (m_state->failure)
        return std::unexpected(*m_state->failure);
    auto q = std::make_shared<sim_udev_queue>();
    q->subsystem = std::string(subsystem);
    m_state->queues.push_back(q);
    ++m_state->opened;
    return std::make_unique<sim_monitor>(std::move(q));
}

// Reaches monitors already open on exactly this subsystem; one opened later misses the event.
void sim_udev::emit(std::string action, std::string devnode, std::string subsystem)
{
    std::vector<std::shared_ptr<sim_udev_queue>> targets;
    {
        std::lock_guard lock(m_state->mutex);
        targets = m_state->live_locked();
    }
    for (const auto& q : targets)
        if (q->subsystem == subsystem)
            q->push(v4l2drv::udev_event{action, devnode});
}

// Wakes monitors of every subsystem: the descriptor turns readable, yet receive yields nothing.
void sim_udev::emit_empty_receive()
{
    std::vector<std::shared_ptr<sim_udev_queue>> targets;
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

std::expected<void, v4l2drv::udev_open_failure> sim_udev::enumerate(std::string_view subsystem,
                                                                     const v4l2drv::udev_visitor& visit) const
{
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->enumerations;
        // Each call uses up one delay as it starts: with a count of 2, the first two calls sleep
        // and the third does not.
        if (m_state->delayed_enumerations > 0) {
            --m_state->delayed_enumerations;
            delay = m_state->enumeration_delay;
        }
    }
    // Outside the lock: the tree stays open to changes meanwhile.
    std::this_thread::sleep_for(delay);
    device_list devices;
    {
        std::lock_guard lock(m_state->mutex);
        // Checked after the sleep, so a failure set during the delay still takes effect.
        if (m_state->enumerate_failure)
            return std::unexpected(*m_state->enumerate_failure);
        devices = m_state->devices;
    }
    // Visited from a copy, so the visitor may change the tree meanwhile.
    for (const auto& device : devices)
        if (device.subsystem == subsystem)
            visit(sim_device_view(devices, device));
    // Locked only now, since a visitor that changes the tree takes the same mutex.
    std::lock_guard lock(m_state->mutex);
    ++m_state->finished_enumerations;
    return {};
}

void sim_udev::add_device(sim_udev_device device)
{
    std::lock_guard lock(m_state->mutex);
    auto& devices = m_state->devices;
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [&](const sim_udev_device& d) { return d.syspath == device.syspath; });
    // A known syspath is replaced in place and keeps its position in the enumeration order.
    if (it != devices.end())
        *it = std::move(device);
    else
        devices.push_back(std::move(device));
}

void sim_udev::remove_device(const std::string& syspath)
{
    std::lock_guard lock(m_state->mutex);
    // The parent walk needs an intact list, while erase_if moves elements as it goes.
    const device_list before = m_state->devices;
    std::erase_if(m_state->devices, [&](const sim_udev_device& d) { return lies_below(before, d, syspath); });
}

void sim_udev::plug(sim_udev_device device)
{
    // Copied before the device is moved into the tree. A device without a devnode is added
    // silently.
    const std::string devnode = device.devnode;
    const std::string subsystem = device.subsystem;
    add_device(std::move(device));
    if (!devnode.empty())
        emit("add", devnode, subsystem);
}

void sim_udev::unplug(const std::string& syspath)
{
    // Collected before removal, as the events need each device's devnode and subsystem. The lock
    // ends with the block because remove_device and emit take it themselves.
    device_list gone;
    {
        std::lock_guard lock(m_state->mutex);
        const device_list before = m_state->devices;
        for (const auto& d : before)
            if (lies_below(before, d, syspath))
                gone.push_back(d);
    }
    remove_device(syspath);
    for (const auto& d : gone)
        if (!d.devnode.empty())
            emit("remove", d.devnode, d.subsystem);
}

void sim_udev::fail_enumerate(std::optional<v4l2drv::udev_open_failure> failure)
{
    std::lock_guard lock(m_state->mutex);
    m_state->enumerate_failure = failure;
}

// Replaces whatever remained of an earlier delay.
void sim_udev::delay_enumerations(std::size_t count, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_state->mutex);
    m_state->delayed_enumerations = count;
    m_state->enumeration_delay = delay;
}

std::size_t sim_udev::enumerations() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->enumerations;
}

std::size_t sim_udev::finished_enumerations() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->finished_enumerations;
}

std::size_t sim_udev::open_monitors() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->live_locked().size();
}

// Does not fall when a monitor closes: after two opens and one close this gives 2, open_monitors
// 1.
std::size_t sim_udev::monitors_opened() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->opened;
}

} // namespace v4l2_sim
