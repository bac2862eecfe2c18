#include "v4l2_device/adapter_enumerator.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_name.h"
#include "v4l2_device/device_name.h"
#include "v4l2_device/log_category.h"
#include "v4l2_device/udev_wait.h"
#include "v4l2_device/video_node_scan.h"

namespace v4l2drv {

namespace {

const device_entry* find_entry(const std::vector<device_entry>& entries, const std::string& id)
{
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const device_entry& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
}

// A listed reference serves on while its device is present at the node it
// was made for; a lost one, or one whose camera came back elsewhere, must go.
const device_entry* reusable_entry(const std::vector<device_entry>& listed, const v4l2_device_info& info)
{
    const device_entry* entry = find_entry(listed, make_device_name(info));
    if (entry == nullptr || entry->device->is_lost() || entry->device_node != info.device_node)
        return nullptr;
    return entry;
}

struct merge_result {
    std::vector<device_entry> entries;
    bool changed = false;
};

// Devices new to the list first, in scan order; then the listed devices
// still present, in their order, each with the reference of this scan.
merge_result merge(const std::vector<device_entry>& listed, const std::vector<device_entry>& collected)
{
    merge_result result;
    for (const auto& entry : collected) {
        if (find_entry(listed, entry.id) != nullptr)
            continue;
        result.entries.push_back(entry);
        result.changed = true;
    }
    for (const auto& entry : listed) {
        const device_entry* present = find_entry(collected, entry.id);
        if (present == nullptr) {
            result.changed = true;
            continue;
        }
        result.changed = result.changed || present->device != entry.device;
        result.entries.push_back(*present);
    }
    return result;
}

void log_enumerate_failure(udev_open_failure failure)
{
    if (failure == udev_open_failure::context)
        BRUMO_LOG(spdlog::level::err, k_category, "Failed to create udev context");
    else
        BRUMO_LOG(spdlog::level::err, k_category, "Failed to enumerate the video4linux devices");
}

} // namespace

adapter_enumerator::adapter_enumerator(impl::v4l2_device_platform platform)
    : m_factory([platform](const v4l2_device_info& info) { return make_v4l2_device_ref(info, platform); }),
      m_udev(*platform.udev),
      m_io(*platform.io)
{
}

adapter_enumerator::adapter_enumerator(device_ref_factory factory, const udev_api& udev, const sys_io& io)
    : m_factory(std::move(factory)), m_udev(udev), m_io(io)
{
}

adapter_enumerator::~adapter_enumerator()
{
    stop_thread();
}

void adapter_enumerator::start(std::chrono::milliseconds first_scan_wait)
{
    stop_thread();
    {
        std::lock_guard lock(m_first_scan_mutex);
        m_first_scan_pending = true;
    }
    m_thread = std::jthread([this](std::stop_token stop) { thread_main(std::move(stop)); });
    std::unique_lock lock(m_first_scan_mutex);
    if (m_first_scan_ended.wait_for(lock, first_scan_wait, [this] { return !m_first_scan_pending; }))
        return;
    BRUMO_LOG(spdlog::level::warn, k_category,
              "The first scan of the video devices has not ended after {} ms; serving meanwhile: a client that "
              "asks for the interfaces waits for it.",
              first_scan_wait.count());
}

void adapter_enumerator::stop()
{
    stop_thread();
    std::lock_guard lock(m_adapters_mutex);
    for (const auto& each : m_adapters)
        each->clear_devices();
}

void adapter_enumerator::stop_thread()
{
    if (!m_thread.joinable())
        return;
    m_thread.request_stop();
    m_thread.join();
    // The thread scans before it looks at a stop request, so its first scan
    // has ended; nobody must wait for one that will not come.
    end_first_scan();
}

void adapter_enumerator::end_first_scan()
{
    {
        std::lock_guard lock(m_first_scan_mutex);
        m_first_scan_pending = false;
    }
    m_first_scan_ended.notify_all();
}

std::vector<std::shared_ptr<adapter>> adapter_enumerator::get_adapters() const
{
    {
        std::unique_lock lock(m_first_scan_mutex);
        m_first_scan_ended.wait(lock, [this] { return !m_first_scan_pending; });
    }
    std::lock_guard lock(m_adapters_mutex);
    return m_adapters;
}

std::size_t adapter_enumerator::finished_scans() const
{
    std::lock_guard lock(m_adapters_mutex);
    return m_finished_scans;
}

void adapter_enumerator::thread_main(std::stop_token stop)
{
    gds_helper::unblock_sigbus();
    // Longer than 15 characters, so the platform refuses it and the thread
    // keeps its name; harmless either way.
    (void)gds_helper::set_thread_name("v4l2-adapter-dsc");
    update();
    end_first_scan();

    auto monitor = m_udev.open_monitor("video4linux");
    if (!monitor) {
        if (monitor.error() == udev_open_failure::context)
            BRUMO_LOG(spdlog::level::err, k_category, "Failed to create udev context");
        else
            BRUMO_LOG(spdlog::level::err, k_category, "Failed to create udev monitor");
        return;
    }

    // A stop request wakes the wait at once, so the service stops without
    // waiting for the next second.
    watch_until_stopped(std::move(stop), (*monitor)->fd(), [&] {
        // Which device changed and how does not matter: every event leads to
        // one full scan.
        (void)(*monitor)->receive();
        update();
        return true;
    });
}

void adapter_enumerator::update()
{
    // udev is asked before the adapters' lock is taken: a udev still busy
    // at boot or with a burst of hot-plug events keeps no client's list
    // waiting.
    const auto nodes = scan_video_nodes(m_udev);
    std::lock_guard lock(m_adapters_mutex);
    ++m_finished_scans;   // counted before its changes, which the lock publishes with it
    if (m_adapters.empty())
        m_adapters.push_back(std::make_shared<adapter>(k_default_adapter_name, k_default_adapter_display_name));
    if (!nodes) {
        // Nothing is known about the devices, so the lists stay as they are.
        log_enumerate_failure(nodes.error());
        return;
    }
    for (const auto& each : m_adapters)
        enumerate_video_devices(*each, *nodes);
}

void adapter_enumerator::enumerate_video_devices(adapter& target, const std::vector<v4l2_device_info>& nodes)
{
    // Only this thread changes the entries while it runs, so the copy stays
    // current until the new list replaces it.
    const std::vector<device_entry> listed = target.entries();
    const auto collected = collect_entries(nodes, listed);
    auto merged = merge(listed, collected);
    if (!merged.changed)
        return;
    // Gone and replaced references are released here, outside the entries mutex.
    (void)target.replace_entries(std::move(merged.entries));
    target.notify_device_list_changed();
}

std::vector<device_entry> adapter_enumerator::collect_entries(const std::vector<v4l2_device_info>& nodes,
                                                              const std::vector<device_entry>& listed)
{
    std::vector<device_entry> collected;
    std::vector<std::string> serials;
    for (const auto& info : nodes) {
        if (!is_capture_node(info.device_node, m_io))
            continue;
        // A camera's further nodes, and every camera without a serial
        // number after the first, are not listed again.
        if (std::find(serials.begin(), serials.end(), info.serial_number) != serials.end())
            continue;
        if (const device_entry* kept = reusable_entry(listed, info)) {
            collected.push_back(*kept);
            serials.push_back(info.serial_number);
            continue;
        }
        std::shared_ptr<v4l2_device_ref> device;
        try {
            auto made = m_factory(info);
            if (!made)
                continue;
            device = std::move(*made);
        } catch (const std::exception& e) {
            // The thread must survive one device it cannot build.
            BRUMO_LOG(spdlog::level::err, k_category, "Failed to create the device for '{}': {}",
                      gds_helper::log::escaped(info.device_node), gds_helper::log::escaped(e.what()));
            continue;
        }
        if (!device)
            continue;
        auto entry = make_device_entry(std::move(device), info.device_node);
        if (find_entry(collected, entry.id) != nullptr)
            continue;
        collected.push_back(std::move(entry));
        serials.push_back(info.serial_number);
    }
    return collected;
}

} // namespace v4l2drv
