// The product's whole frame path as a consumer meets it: the build installed
// into a temporary prefix, the service's test build streaming one simulated
// 8-bit Bayer camera of 1080p or 4K, and the installed .cti, found through
// GENICAM_GENTL64_PATH and loaded into this process, delivering the frames
// into producer-allocated buffers, with the producer's pipeline (manual white
// balance and gamma) off or on.
//
// Reported per size and pipeline setting, measured in the same run: the
// service process's CPU time per delivered frame (all its threads; the
// camera only stamps a sequence number) and this process's (the producer
// and the consumer loop) as ratios to one plain memcpy of one frame, the
// pipeline's share of this process's time (its CPU per frame with the
// pipeline on against the same stream just before with it off), and the
// delivered frame rate as a share of the camera's rate. A long window, with
// the pipeline off, gives per frame the CPU time and the wake-ups of each
// thread on the way (see path_threads), beside the ideal path measured in
// the same run (see ideal_frame_path.h). The program runs itself through
// brumo_test_isolated, since the service's socket and shared-memory paths
// are fixed.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "genicam_parser/icommand.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/iport.h"
#include "gentl_library.h"
#include "ideal_frame_path.h"
#include "gentl_port_binding.h"
#include "sim_service_process.h"
#include "smoke_window.h"
#include "thread_sleeps.h"

namespace {

using namespace std::chrono_literals;

// Installs the build, starts a service with one simulated camera and streams from it through the
// GenTL producer, then turns clock readings into counters. Both benchmarks keep the same order:
// open the consumer, switch the pipeline off, start, discard warm-up frames, then read the clocks
// on either side of a counted run of frames. Steps that can fail return an optional text, empty on
// success, which becomes the benchmark's skip message. consumer_stream holds the GenTL handles and
// the feature document and gives them up in close().
constexpr const char* k_device_id = "Bench Camera (B1)";
constexpr std::uint64_t k_bayer_rg8 = 0x01080009;
// All of them are queued before acquisition starts, and take_frame holds back one at a time while
// it checks it.
constexpr int k_buffer_count = 6;
// Taken and dropped before a timed run. Buffers filled under earlier feature settings come out
// first; at most k_buffer_count, 6, can be waiting, so 10 cover them.
constexpr std::uint64_t k_warm_up_frames = 10;
// Bounds a single wait in take_frame, so a stalled stream ends as a skip message and not as a
// hang.
constexpr std::uint64_t k_frame_timeout_ms = 5000;
constexpr auto k_service_ready_bound = 10s;

// This process's CPU time so far over all its threads, the producer's
// included, in seconds.
double own_cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The mean wall time of ten copies of `size` bytes, after one untimed copy that warms the caches.
// The clobber in the loop keeps the compiler from dropping copies whose result is not read.
double memcpy_seconds(std::uint64_t size)
{
    std::vector<std::byte> a(size, std::byte{1});
    std::vector<std::byte> b(size);
    constexpr int k_rounds = 10;
    std::memcpy(b.data(), a.data(), size);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < k_rounds; ++i) {
        std::memcpy(b.data(), a.data(), size);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / k_rounds;
}

// The build installed once per program run into a temporary prefix, and
// GENICAM_GENTL64_PATH pointing at its producer directory.
class installed_build {
public:
    // Each early return leaves m_installed false: no temporary directory, a failing install, or no
    // genicam directory under the prefix. Callers have to ask installed() before they count on the
    // environment variable.
    installed_build()
    {
        m_prefix = bench_support::make_temp_dir("brumo-bench-prefix");
        if (m_prefix.empty())
            return;
        // The log is written inside the prefix, so it goes away together with the installed files.
        const std::string command =
            fmt::format("{} --install {} --prefix {} > {} 2>&1", BRUMO_CMAKE_COMMAND, BRUMO_BUILD_DIR,
                        m_prefix.string(), (m_prefix / "install.log").string());
        if (std::system(command.c_str()) != 0)
            return;
        // Where the library directory lies depends on the platform's install layout. The first
        // candidate with a genicam directory wins, and its path replaces a value the variable
        // already had.
        for (const char* libdir : {"lib", "lib64", "lib/x86_64-linux-gnu"}) {
            const auto candidate = m_prefix / libdir / "genicam";
            if (std::filesystem::is_directory(candidate)) {
                ::setenv("GENICAM_GENTL64_PATH", candidate.c_str(), 1);
                m_installed = true;
                return;
            }
        }
    }
    // The error_code overload is used so that a failed removal does not throw out of the
    // destructor. An empty prefix means that no directory was made.
    ~installed_build()
    {
        std::error_code ec;
        if (!m_prefix.empty())
            std::filesystem::remove_all(m_prefix, ec);
    }
    // A copy's destructor would delete the prefix while the original still points at it.
    installed_build(const installed_build&) = delete;
    installed_build& operator=(const installed_build&) = delete;

    bool installed() const noexcept { return m_installed; }

private:
    std::filesystem::path m_prefix;
    bool m_installed = false;
};

// The test build over one Bayer camera of the size.
std::string bayer_camera_json(std::uint32_t width, std::uint32_t height, std::uint32_t fps)
{
    // A doubled brace is a literal one to fmt; the three single pairs take width, height and fps.
    // With 1920, 1080 and 60 the size entry reads {"width": 1920, "height": 1080, "fps": [60]}.
    // Product and serial have to stay in step with k_device_id, by which open_device asks for the
    // camera.
    return fmt::format(
        R"({{"cameras": [{{"name": "bench", "product": "Bench Camera", "serial": "B1", "pattern": "stamp",
            "formats": [{{"fourcc": "RGGB", "sizes": [{{"width": {}, "height": {}, "fps": [{}]}}]}}]}}]}})",
        width, height, fps);
}

// One consumer of the installed producer: the library opened, the device
// found and its remote document bound, one stream with producer-allocated
// buffers; everything closed again as consumers do.
class consumer_stream {
public:
    using failure = std::optional<std::string>;

    // The size is only what take_frame checks the frames against; it does not configure the
    // camera.
    consumer_stream(std::uint64_t width, std::uint64_t height) : m_width(width), m_height(height) {}
    consumer_stream(const consumer_stream&) = delete;
    consumer_stream& operator=(const consumer_stream&) = delete;
    ~consumer_stream() { close(); }

    // Loads the library once, retries the device until it opens or the bound has passed, and reads
    // the document only from a device that did open. On failure the handles opened so far stay in
    // the members for close() to release.
    failure open()
    {
        const char* search_path = std::getenv("GENICAM_GENTL64_PATH");
        const auto file = e2e::gentl_library::find_producer(search_path ? search_path : "");
        if (!file)
            return "no .cti on GENICAM_GENTL64_PATH";
        std::string error;
        m_library = e2e::gentl_library::open(*file, error);
        if (!m_library)
            return error;
        // The service takes a moment to start and to list its camera.
        const auto deadline = std::chrono::steady_clock::now() + k_service_ready_bound;
        // `opened` carries the error text, so a set value means failure and the loop runs for as
        // long as it is set. The first attempt is made whatever the bound.
        failure opened = open_device();
        while (opened && std::chrono::steady_clock::now() < deadline) {
            // A failed open_device leaves the library initialised and perhaps some handles open.
            // Closing them lets the next attempt begin again at GCInitLib with null handles.
            close();
            std::this_thread::sleep_for(50ms);
            opened = open_device();
        }
        if (opened)
            return opened;
        if (auto loaded = load_remote_document())
            return loaded;
        return std::nullopt;
    }

    // Features written before the stream starts or, when streamable, while it runs.
    failure set_float(const char* feature, double value)
    {
        // A dynamic_cast of null gives null too, so an unknown name and a feature of another type
        // end in the same message. The document exists only after open() has succeeded.
        auto* node = dynamic_cast<GenICam::IFloat*>(m_document->find_node(feature));
        if (!node)
            return fmt::format("no float feature {}", feature);
        // A code that converts to true is an error; success falls through to the empty optional.
        if (const auto ec = node->set_val(value, GenICam::op_flags::none))
            return fmt::format("{} = {}: {}", feature, value, ec.message());
        return std::nullopt;
    }

    failure select(const char* feature, const char* entry)
    {
        // The entry is looked up before it is set, so that a missing one is reported by name and
        // not passed on as null.
        auto* node = dynamic_cast<GenICam::IEnumeration*>(m_document->find_node(feature));
        if (!node || !node->find_entry(entry))
            return fmt::format("no {} entry {}", feature, entry);
        if (const auto ec = node->set_selected_entry(node->find_entry(entry), GenICam::op_flags::none))
            return fmt::format("{} = {}: {}", feature, entry, ec.message());
        return std::nullopt;
    }

    // For features a producer may leave out: select and set_float treat an absent feature as a
    // failure.
    bool has_feature(const char* feature) const { return m_document->find_node(feature) != nullptr; }

    // The order matters: lock the transport parameters, announce and queue the buffers, start the
    // local stream, and only then tell the camera to send. The first frame thus finds the stream
    // running with buffers queued.
    failure start()
    {
        if (auto locked = set_integer("TLParamsLocked", 1))
            return locked;
        if (auto prepared = prepare_buffers())
            return prepared;
        if (m_api->DSStartAcquisition(m_stream, GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE) !=
            GenTL::GC_ERR_SUCCESS)
            return "DSStartAcquisition failed";
        // Set before the camera command, so that close() still stops the local stream when
        // AcquisitionStart fails.
        m_streaming = true;
        return execute("AcquisitionStart");
    }

    // Waits for the next frame, checks what its buffer says and queues it again.
    failure take_frame()
    {
        // A delivered event hands one filled buffer to this thread, and the stream cannot fill it
        // again until DSQueueBuffer gives it back. On an error return before that the buffer stays
        // out, and close() revokes it with the others.
        GenTL::EVENT_NEW_BUFFER_DATA data{};
        std::size_t size = sizeof data;
        if (const auto r = m_api->EventGetData(m_new_buffer, &data, &size, k_frame_timeout_ms);
            r != GenTL::GC_ERR_SUCCESS)
            return fmt::format("no frame within {} ms: {}", k_frame_timeout_ms, r);
        const auto filled = e2e::info<std::size_t>(m_api->DSGetBufferInfo, m_stream, data.BufferHandle,
                                              GenTL::BUFFER_INFO_SIZE_FILLED);
        const auto format = e2e::info<std::uint64_t>(m_api->DSGetBufferInfo, m_stream, data.BufferHandle,
                                                GenTL::BUFFER_INFO_PIXELFORMAT);
        const auto frame_id = e2e::info<std::uint64_t>(m_api->DSGetBufferInfo, m_stream, data.BufferHandle,
                                                  GenTL::BUFFER_INFO_FRAMEID);
        if (!filled || !format || !frame_id)
            return "buffer information missing";
        // One byte per pixel, so 1920 x 1080 must report 2073600 bytes; a partly filled frame
        // fails here.
        if (*filled != m_width * m_height || *format != k_bayer_rg8)
            return fmt::format("a frame of {} bytes in format {:#x}", *filled, *format);
        // Ids have to rise but may leave gaps: 7 after 5 passes, 5 after 5 does not. A skipped
        // frame is thus no error here; it shows in the delivered rate. The test on m_frames lets
        // the first frame carry any id, 0 included.
        if (m_frames > 0 && *frame_id <= m_last_id)
            return fmt::format("frame id {} after {}", *frame_id, m_last_id);
        m_last_id = *frame_id;
        ++m_frames;
        if (m_api->DSQueueBuffer(m_stream, data.BufferHandle) != GenTL::GC_ERR_SUCCESS)
            return "DSQueueBuffer failed";
        return std::nullopt;
    }

    // Undoes whatever has been opened, innermost first. It may be called at any stage and more
    // than once, since each step looks at its own handle or flag and the end clears them. Results
    // are ignored, so one failing step does not keep the later ones from running.
    void close()
    {
        if (m_streaming) {
            // The camera is told to stop before the local stream, the reverse of start().
            execute("AcquisitionStop");
            m_api->DSStopAcquisition(m_stream, GenTL::ACQ_STOP_FLAGS_DEFAULT);
            m_streaming = false;
        }
        if (m_stream) {
            // GenTL does not revoke a buffer that is still queued, so the queues are emptied
            // first. The producer allocated the memory, so the pointers handed back are not freed
            // here.
            m_api->DSFlushQueue(m_stream, GenTL::ACQ_QUEUE_ALL_DISCARD);
            for (void* buffer : m_buffers) {
                void* memory = nullptr;
                void* user = nullptr;
                m_api->DSRevokeBuffer(m_stream, buffer, &memory, &user);
            }
            m_buffers.clear();
            if (m_document)
                set_integer("TLParamsLocked", 0);
        }
        // The document reaches the device through the binding, and the binding through the port.
        // They are dropped in that order, while the device behind the port is still open.
        m_document.reset();
        m_binding.reset();
        if (m_stream)
            m_api->DSClose(m_stream);
        if (m_device)
            m_api->DevClose(m_device);
        if (m_interface)
            m_api->IFClose(m_interface);
        if (m_tl)
            m_api->TLClose(m_tl);
        if (m_initialised)
            m_api->GCCloseLib();
        // The null handles make a second close() do nothing, and the search loop in open_device
        // relies on m_device being null when it starts.
        m_stream = m_device = m_interface = m_tl = m_port = m_new_buffer = nullptr;
        m_initialised = false;
    }

private:
    // Goes from library initialisation down to an exclusively opened device and records each
    // handle as soon as it has it. It cleans up nothing before an error return, so the caller must
    // close() before trying again.
    failure open_device()
    {
        m_api = &m_library->api();
        if (m_api->GCInitLib() != GenTL::GC_ERR_SUCCESS)
            return "GCInitLib failed";
        m_initialised = true;
        if (m_api->TLOpen(&m_tl) != GenTL::GC_ERR_SUCCESS)
            return "TLOpen failed";
        if (m_api->TLUpdateInterfaceList(m_tl, nullptr, 1000) != GenTL::GC_ERR_SUCCESS)
            return "TLUpdateInterfaceList failed";
        std::uint32_t interfaces = 0;
        m_api->TLGetNumInterfaces(m_tl, &interfaces);
        // The first interface that opens the device ends the search. An interface that does not
        // open is passed over, and with a count of 0 the loop is skipped and the message below
        // reports it.
        for (std::uint32_t i = 0; i < interfaces && !m_device; ++i) {
            std::array<char, 512> id{};
            // In and out: the capacity going in, the length coming back, hence set anew for each
            // interface.
            std::size_t size = id.size();
            if (m_api->TLGetInterfaceID(m_tl, i, id.data(), &size) != GenTL::GC_ERR_SUCCESS ||
                m_api->TLOpenInterface(m_tl, id.data(), &m_interface) != GenTL::GC_ERR_SUCCESS)
                continue;
            m_api->IFUpdateDeviceList(m_interface, nullptr, 1000);
            if (m_api->IFOpenDevice(m_interface, k_device_id, GenTL::DEVICE_ACCESS_EXCLUSIVE, &m_device) !=
                GenTL::GC_ERR_SUCCESS) {
                // Both handles are cleared at once: a null m_device keeps the search going, and a
                // null m_interface keeps close() from closing this interface a second time.
                m_device = nullptr;
                m_api->IFClose(m_interface);
                m_interface = nullptr;
            }
        }
        if (!m_device)
            return fmt::format("no device '{}' on {} interfaces", k_device_id, interfaces);
        return std::nullopt;
    }

    // "local:<file>;<address hex>;<length hex>[?query]", read with one GCReadPort.
    failure load_remote_document()
    {
        if (m_api->DevGetPort(m_device, &m_port) != GenTL::GC_ERR_SUCCESS)
            return "DevGetPort failed";
        std::array<char, 512> url{};
        std::size_t size = url.size();
        GenTL::INFO_DATATYPE type = 0;
        if (m_api->GCGetPortURLInfo(m_port, 0, GenTL::URL_INFO_URL, &type, url.data(), &size) !=
            GenTL::GC_ERR_SUCCESS)
            return "GCGetPortURLInfo failed";
        // The length is bounded by both the reported size and the array, so the text need not be
        // terminated.
        std::string text(url.data(), ::strnlen(url.data(), std::min(size, url.size())));
        // Without a '?' find gives npos, and substr then keeps the whole text.
        text = text.substr(0, text.find('?'));
        // Split from the right, so a semicolon in the file name does no harm.
        // "local:a.xml;1000;2F0" gives address 0x1000, which is 4096, and length 0x2F0, which is
        // 752.
        const auto size_at = text.rfind(';');
        // The second search starts one before the last separator. Position 0 is ruled out first
        // because 0 - 1 would wrap round and search the whole text again.
        const auto address_at =
            size_at == std::string::npos || size_at == 0 ? std::string::npos : text.rfind(';', size_at - 1);
        if (!text.starts_with("local:") || address_at == std::string::npos)
            return "unexpected document URL '" + text + "'";
        const auto address =
            std::strtoull(text.substr(address_at + 1, size_at - address_at - 1).c_str(), nullptr, 16);
        const auto length = std::strtoull(text.substr(size_at + 1).c_str(), nullptr, 16);
        // strtoull answers 0 for text without hex digits, so an unreadable length is turned down
        // here as well. The upper bound, 64 MiB or 67108864 bytes, is tested before the string of
        // that length is allocated.
        if (length == 0 || length > (64u << 20))
            return fmt::format("document length {} out of range", length);
        std::string document(length, '\0');
        // Holds the capacity going in and the bytes read coming out; a short read counts as a
        // failure, since the document would be cut off.
        std::size_t read = document.size();
        if (m_api->GCReadPort(m_port, address, document.data(), &read) != GenTL::GC_ERR_SUCCESS ||
            read != length)
            return "the document does not read";
        m_document = GenICam::create_genicam_doc(document, 0);
        if (!m_document)
            return "the remote document does not load";
        GenICam::IPort* remote = nullptr;
        // The walk is not stopped early, so the test for null keeps the first port node found and
        // ignores later ones.
        m_document->for_each_node([&](GenICam::INode* node) {
            if (!remote && node->node_type() == GenICam::NodeType_t::Port)
                remote = dynamic_cast<GenICam::IPort*>(node);
        });
        if (!remote)
            return "the remote document has no port";
        // Bound by raw pointer: the member keeps the binding alive for as long as the document may
        // use the port, until close() drops both.
        m_binding = std::make_unique<e2e::gentl_port_binding>(*m_api, m_port);
        if (remote->bind(m_binding.get(), 0))
            return "binding the remote port failed";
        return std::nullopt;
    }

    // Opens the device's first data stream, then announces and queues the buffers and registers
    // the new-buffer event. It needs the document for the payload size and must finish before
    // acquisition starts, or early frames would have neither a buffer nor an event.
    failure prepare_buffers()
    {
        std::array<char, 512> id{};
        std::size_t size = id.size();
        if (m_api->DevGetDataStreamID(m_device, 0, id.data(), &size) != GenTL::GC_ERR_SUCCESS ||
            m_api->DevOpenDataStream(m_device, id.data(), &m_stream) != GenTL::GC_ERR_SUCCESS)
            return "the data stream does not open";
        // Read past the node cache, to get the device's present value. A missing node gives a
        // default-constructed result, which the check below turns down whether it is empty or
        // holds 0.
        auto* payload_node = dynamic_cast<GenICam::IInteger*>(m_document->find_node("PayloadSize"));
        const auto payload = payload_node ? payload_node->get_val(GenICam::op_flags::bypass_cache)
                                          : GenICam::expected<std::int64_t>{};
        if (!payload || *payload <= 0)
            return "no PayloadSize";
        for (int i = 0; i < k_buffer_count; ++i) {
            void* buffer = nullptr;
            if (m_api->DSAllocAndAnnounceBuffer(m_stream, static_cast<std::size_t>(*payload), nullptr,
                                                &buffer) != GenTL::GC_ERR_SUCCESS)
                return "DSAllocAndAnnounceBuffer failed";
            // Noted before it is queued, so that close() revokes it even when queueing fails.
            m_buffers.push_back(buffer);
            if (m_api->DSQueueBuffer(m_stream, buffer) != GenTL::GC_ERR_SUCCESS)
                return "DSQueueBuffer failed";
        }
        if (m_api->GCRegisterEvent(m_stream, GenTL::EVENT_NEW_BUFFER, &m_new_buffer) != GenTL::GC_ERR_SUCCESS)
            return "the new-buffer event does not register";
        return std::nullopt;
    }

    failure set_integer(const char* feature, std::int64_t value)
    {
        auto* node = dynamic_cast<GenICam::IInteger*>(m_document->find_node(feature));
        if (!node)
            return fmt::format("no integer feature {}", feature);
        if (const auto ec = node->set_val(value, GenICam::op_flags::none))
            return fmt::format("{} = {}: {}", feature, value, ec.message());
        return std::nullopt;
    }

    // Reports whether the command was accepted; it does not wait for the command to complete.
    failure execute(const char* command)
    {
        auto* node = dynamic_cast<GenICam::ICommand*>(m_document->find_node(command));
        if (!node)
            return fmt::format("no command {}", command);
        if (const auto ec = node->execute(GenICam::op_flags::none))
            return fmt::format("{}: {}", command, ec.message());
        return std::nullopt;
    }

    std::uint64_t m_width;
    std::uint64_t m_height;
    // Declared ahead of the binding and the document, so it is destroyed after them and the
    // library's functions outlive their users.
    std::unique_ptr<e2e::gentl_library> m_library;
    // Belongs to m_library and is set by open_device. close() calls through it only when a handle
    // or flag is set, which implies that open_device has run.
    const e2e::gentl_functions* m_api = nullptr;
    void* m_tl = nullptr;
    void* m_interface = nullptr;
    void* m_device = nullptr;
    void* m_port = nullptr;
    void* m_stream = nullptr;
    void* m_new_buffer = nullptr;
    std::vector<void*> m_buffers;
    std::unique_ptr<e2e::gentl_port_binding> m_binding;
    std::unique_ptr<GenICam::IGenICamDoc> m_document;
    // Counts over the whole life of the object, so that the id check also spans the step from
    // warm-up to timed frames and from one phase to the next.
    std::uint64_t m_frames = 0;
    std::uint64_t m_last_id = 0;
    bool m_initialised = false;
    bool m_streaming = false;
};

// Nothing for the pipeline to do: no automatic function, unit gains and
// unit gamma. The producer then hands frames on untouched.
consumer_stream::failure pipeline_off(consumer_stream& stream)
{
    // Automatic balance goes off first; left on, it would be free to change the gains written
    // below.
    if (auto failed = stream.select("BalanceWhiteAuto", "Off"))
        return failed;
    if (stream.has_feature("ExposureAuto"))
        if (auto failed = stream.select("ExposureAuto", "Off"))
            return failed;
    // BalanceRatio is one feature seen through a selector: each write lands on the channel
    // selected last, so the selector has to be written before each value.
    for (const char* channel : {"Red", "Green", "Blue"}) {
        if (auto failed = stream.select("BalanceRatioSelector", channel))
            return failed;
        if (auto failed = stream.set_float("BalanceRatio", 1.0))
            return failed;
    }
    return stream.set_float("Gamma", 1.0);
}

// A warm light corrected by hand, and a brightening gamma.
consumer_stream::failure pipeline_on(consumer_stream& stream)
{
    // Only gains and gamma are written, so pipeline_off has to have switched the automatic
    // functions off before. This runs on a live stream, which needs these features to be writable
    // while streaming.
    constexpr std::pair<const char*, double> k_ratios[] = {{"Red", 1.8}, {"Green", 1.0}, {"Blue", 2.4}};
    for (const auto& [channel, ratio] : k_ratios) {
        if (auto failed = stream.select("BalanceRatioSelector", channel))
            return failed;
        if (auto failed = stream.set_float("BalanceRatio", ratio))
            return failed;
    }
    return stream.set_float("Gamma", 0.6);
}

// Totals over one timed run, in seconds and not per frame: wall time, the service's CPU and this
// process's CPU.
struct phase_figures {
    double seconds = 0;
    double service_cpu = 0;
    double own_cpu = 0;
};

// Warms up, then times `frames` frames.
consumer_stream::failure measure(consumer_stream& stream, pid_t service, std::uint64_t frames,
                                 phase_figures& out)
{
    for (std::uint64_t i = 0; i < k_warm_up_frames; ++i)
        if (auto failed = stream.take_frame())
            return failed;
    // The readings are nested: service, own and wall at the start, then wall, own and service at
    // the end. The CPU figures thus cover the whole wall interval and a sliver more.
    const double service_begin = bench_support::process_cpu_seconds(service);
    const double own_begin = own_cpu_seconds();
    const auto begin = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < frames; ++i)
        if (auto failed = stream.take_frame())
            return failed;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    out.own_cpu = own_cpu_seconds() - own_begin;
    out.service_cpu = bench_support::process_cpu_seconds(service) - service_begin;
    return std::nullopt;
}

// Measures the stream with the pipeline off and, when asked, once more with it on, without a
// restart in between. Each early return runs the destructors, so a skipped benchmark still closes
// its stream and ends its service object.
void service_to_consumer(benchmark::State& state)
{
    // Static, so that the size and pipeline variants of this benchmark share one install, removed
    // when the program exits.
    static installed_build build;
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const auto fps = static_cast<std::uint32_t>(state.range(2));
    const bool pipeline = state.range(3) != 0;
    const auto timed_frames = static_cast<std::uint64_t>(state.range(4));
    if (!build.installed()) {
        state.SkipWithError("the build did not install into a temporary prefix");
        return;
    }
    // Before anything else runs: the producer's pipeline threads would
    // share the memory bus with it.
    const double copy = memcpy_seconds(std::uint64_t{width} * height);
    bench_support::sim_service_process service(bayer_camera_json(width, height, fps));
    if (service.pid() <= 0) {
        state.SkipWithError("the service's test build did not start");
        return;
    }
    // Declared after the service and so destroyed before it: the consumer closes its device while
    // the service is still there.
    consumer_stream stream(width, height);
    const auto skip = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
    if (auto failed = stream.open())
        return skip(*failed);
    if (auto failed = pipeline_off(stream))
        return skip(*failed);
    if (auto failed = stream.start())
        return skip(*failed);
    for (auto _ : state) {
        phase_figures off;
        if (auto failed = measure(stream, service.pid(), timed_frames, off))
            return skip(*failed);
        // With the pipeline off this first run is the result. With it on, the second run
        // overwrites `figures`, and `off` remains as the baseline for the pipeline's share.
        phase_figures figures = off;
        if (pipeline) {
            if (auto failed = pipeline_on(stream))
                return skip(*failed);
            if (auto failed = measure(stream, service.pid(), timed_frames, figures))
                return skip(*failed);
        }
        state.SetIterationTime(figures.seconds);
        const double frames = static_cast<double>(timed_frames);
        state.counters["memcpy_us"] = copy * 1e6;
        state.counters["service_cpu_us_per_frame"] = figures.service_cpu / frames * 1e6;
        // With made-up numbers: 0.004 s of service CPU over 20 frames is 0.0002 s per frame, and
        // beside a copy of 0.0002 s the ratio is 1.
        state.counters["service_cpu_to_memcpy"] = figures.service_cpu / frames / copy;
        state.counters["consumer_cpu_us_per_frame"] = figures.own_cpu / frames * 1e6;
        state.counters["consumer_cpu_to_memcpy"] = figures.own_cpu / frames / copy;
        // Both runs have the same number of frames, so their totals can be subtracted directly:
        // 0.030 s on and 0.012 s off give (0.030 - 0.012) / 0.030 = 0.6. Noise can push a small
        // share below zero.
        if (pipeline)
            state.counters["pipeline_share_of_producer"] = (figures.own_cpu - off.own_cpu) / figures.own_cpu;
        // For example, 20 frames in 0.4 s are 50 per second, which is 0.83 of a camera running at
        // 60.
        state.counters["rate_share_of_camera"] = frames / figures.seconds / fps;
    }
    // Closes while the service still runs; the destructor's own close() then finds nothing left to
    // do.
    stream.close();
}

// The threads a frame passes, by the names the service and the producer
// give them; every other thread of either process is counted as "other".
// The simulated camera's own thread stands for the camera and is left out.
struct path_thread {
    const char* counter;   // counter prefix
    const char* name;      // thread name; null: the consumer's own thread
    bool service;          // a thread of the service process
};
// A name has to equal the thread's real one, and the flag has to name the right process. Otherwise
// the counter reads 0 and the thread's time is counted under "other".
constexpr path_thread k_path_threads[] = {
    {"capture", "v4l2-capture", true},
    {"service_recv", "srv-ipc-recv", true},
    {"stream", "gtl-ds-stream", false},
    {"client_recv", "clt-ipc-recv", false},
    {"consumer", nullptr, false},
};
constexpr const char* k_camera_thread = "sim-cam-frames";

// Takes a snapshot of both processes' threads when constructed and reports the difference to a
// second one. Construct it after the warm-up, and pass report() the number of frames taken since
// then. Totals are kept by thread name, so threads that share a name are one entry.
class path_threads {
public:
    explicit path_threads(pid_t service)
        : m_service(service), m_service_before(bench_support::threads_by_name(service)),
          m_own_before(bench_support::threads_by_name(::getpid())), m_consumer_before(bench_support::this_thread_totals())
    {
    }

    // Per frame since construction; `ideal_cpu_us` is the ideal path's CPU per frame.
    void report(benchmark::State& state, double frames, double ideal_cpu_us) const
    {
        const auto service_after = bench_support::threads_by_name(m_service);
        const auto own_after = bench_support::threads_by_name(::getpid());
        const auto consumer_after = bench_support::this_thread_totals();
        const auto consumer = difference(consumer_after, m_consumer_before);
        const auto service = by_name(m_service_before, service_after);
        auto own = by_name(m_own_before, own_after);
        // The consumer's thread is the process's main thread, named after the program.
        bench_support::thread_totals service_other;
        // Everything in the service but the camera's thread, named or not; service_other is the
        // part of it that k_path_threads does not list.
        bench_support::thread_totals service_path;
        for (const auto& [name, totals] : service) {
            if (name == k_camera_thread)
                continue;
            add(service_path, totals);
            if (!is_path_thread(name, true))
                add(service_other, totals);
        }
        bench_support::thread_totals own_other;
        // The whole of this process, the consumer's own thread included, so the consumer is not
        // added again for the path totals.
        bench_support::thread_totals own_path;
        for (const auto& [name, totals] : own) {
            add(own_path, totals);
            if (!is_path_thread(name, false))
                add(own_other, totals);
        }
        // The main thread is among the others by name: take it out.
        own_other.cpu_ns -= std::min(own_other.cpu_ns, consumer.cpu_ns);
        own_other.sleeps -= consumer.sleeps;
        own_other.preempted -= consumer.preempted;
        // The entry without a name takes the consumer's own reading. A listed thread that was not
        // seen still gets its counters, as zeros, so the set of columns stays the same.
        for (const auto& thread : k_path_threads) {
            const auto totals = thread.name == nullptr ? consumer : find(thread.service ? service : own, thread.name);
            put(state, thread.counter, totals, frames);
        }
        put(state, "service_other", service_other, frames);
        put(state, "consumer_other", own_other, frames);
        // Nanoseconds to microseconds per frame: 60000000 ns over 300 frames are 60000 us in all
        // and 200 us each.
        const double path_cpu_us = static_cast<double>(service_path.cpu_ns + own_path.cpu_ns) / 1e3 / frames;
        state.counters["path_cpu_us"] = path_cpu_us;
        state.counters["path_wakeups"] = static_cast<double>(service_path.switches() + own_path.switches()) / frames;
        // At 1 the real path costs just the CPU of the ideal one, at 2 twice as much.
        state.counters["path_to_ideal"] = path_cpu_us / ideal_cpu_us;
    }

private:
    using table = std::map<std::string, bench_support::thread_totals>;

    // The CPU time is held at zero or above: 5 before and 3 after give 3 - min(3, 5) = 0. The two
    // counts are plain differences.
    static bench_support::thread_totals difference(const bench_support::thread_totals& after,
                                                   const bench_support::thread_totals& before)
    {
        return {after.sleeps - before.sleeps, after.preempted - before.preempted,
                after.cpu_ns - std::min(after.cpu_ns, before.cpu_ns)};
    }
    // Walks the later snapshot: a name that is new since the first one counts in full, and one
    // that has gone is left out of the result.
    static table by_name(const table& before, const table& after)
    {
        table out;
        for (const auto& [name, totals] : after) {
            const auto it = before.find(name);
            out[name] = it == before.end() ? totals : difference(totals, it->second);
        }
        return out;
    }
    static void add(bench_support::thread_totals& sum, const bench_support::thread_totals& more)
    {
        sum.sleeps += more.sleeps;
        sum.preempted += more.preempted;
        sum.cpu_ns += more.cpu_ns;
    }
    // Returned by value, so that an absent name can answer with zero totals.
    static bench_support::thread_totals find(const table& threads, const char* name)
    {
        const auto it = threads.find(name);
        return it == threads.end() ? bench_support::thread_totals{} : it->second;
    }
    static bool is_path_thread(const std::string& name, bool service)
    {
        for (const auto& thread : k_path_threads) {
            // The null test comes first because comparing a string with a null pointer is
            // undefined. It also means that the consumer's thread does not match by name.
            if (thread.name != nullptr && thread.service == service && name == thread.name)
                return true;
        }
        return false;
    }
    // Writes two counters per prefix, for example stream_cpu_us and stream_wakeups, both divided
    // by the frame count.
    static void put(benchmark::State& state, const std::string& prefix, const bench_support::thread_totals& totals,
                    double frames)
    {
        state.counters[prefix + "_cpu_us"] = static_cast<double>(totals.cpu_ns) / 1e3 / frames;
        state.counters[prefix + "_wakeups"] = static_cast<double>(totals.switches()) / frames;
    }

    pid_t m_service;
    table m_service_before;
    table m_own_before;
    bench_support::thread_totals m_consumer_before;
};

// A long window of the stream with the pipeline off: per frame, each thread
// on the way and the whole path (the service without the camera's thread,
// and this process), beside the ideal path of the same frames measured just
// before the stream starts.
void service_to_consumer_long(benchmark::State& state)
{
    static installed_build build;
    // Given to the ideal path as well as used for the stream, so that both are warmed up by the
    // same number of frames.
    const auto long_warm_up = static_cast<std::uint64_t>(bench_support::window(60, 5));
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const auto fps = static_cast<std::uint32_t>(state.range(2));
    const auto timed_frames = static_cast<std::uint64_t>(state.range(3));
    if (!build.installed()) {
        state.SkipWithError("the build did not install into a temporary prefix");
        return;
    }
    const std::uint64_t frame_bytes = std::uint64_t{width} * height;
    // A whole number of nanoseconds, rounded down: 60 fps gives 16666666 and 30 fps gives
    // 33333333. The rate must not be 0.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    bench_support::sim_service_process service(bayer_camera_json(width, height, fps));
    if (service.pid() <= 0) {
        state.SkipWithError("the service's test build did not start");
        return;
    }
    consumer_stream stream(width, height);
    const auto skip = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
    if (auto failed = stream.open())
        return skip(*failed);
    if (auto failed = pipeline_off(stream))
        return skip(*failed);
    for (auto _ : state) {
        // Runs while the device is open but not yet streaming, so the stream's frames do not
        // compete with it for the CPU.
        const auto ideal = bench_support::ideal_frame_path(frame_bytes, period, long_warm_up, timed_frames);
        if (!ideal.ok)
            return skip("the ideal path did not run");
        // start() opens a data stream and announces new buffers each time, and close() comes only
        // after the loop, so this body is good for a single iteration, as registered below.
        if (auto failed = stream.start())
            return skip(*failed);
        for (std::uint64_t i = 0; i < long_warm_up; ++i)
            if (auto failed = stream.take_frame())
                return skip(*failed);
        // Constructed after the warm-up, so the start of the stream is not in the per-frame
        // figures.
        const path_threads threads(service.pid());
        const auto begin = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < timed_frames; ++i)
            if (auto failed = stream.take_frame())
                return skip(*failed);
        // Read before the report, so that gathering the thread tables does not lower the delivered
        // rate.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double frames = static_cast<double>(timed_frames);
        threads.report(state, frames, ideal.cpu_us_per_frame);
        state.counters["ideal_cpu_us"] = ideal.cpu_us_per_frame;
        state.counters["ideal_wakeups"] = ideal.wakeups_per_frame;
        state.counters["rate_share_of_camera"] = frames / seconds / fps;
        state.SetIterationTime(seconds);
    }
    stream.close();
}

} // namespace

// The arguments are read by position, so their order has to match the range() calls. The body
// times its own window and sets that as the iteration time, which leaves install, service start
// and warm-up out. At 300 frames a window lasts about 5 s at 60 fps and 10 s at 30.
BENCHMARK(service_to_consumer_long)
    ->ArgNames({"width", "height", "fps", "frames"})
    ->Args({1920, 1080, 60, bench_support::window(300, 10)})
    ->Args({3840, 2160, 30, bench_support::window(300, 10)})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Each size is run with the pipeline off and on. A window of 20 frames takes about a third of a
// second at 60 fps and two thirds at 30, and the runs with the pipeline on time two such windows.
BENCHMARK(service_to_consumer)
    ->ArgNames({"width", "height", "fps", "pipeline", "frames"})
    ->Args({1920, 1080, 60, 0, 20})
    ->Args({1920, 1080, 60, 1, 20})
    ->Args({3840, 2160, 30, 0, 20})
    ->Args({3840, 2160, 30, 1, 20})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return bench_support::run_isolated_benchmarks(argc, argv);
}
