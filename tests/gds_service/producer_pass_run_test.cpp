// The service's automatic exposure and a producer's pass over one
// software-property block, with a client's mode writes landing while the
// pass works.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gds_gentl_producer/image_transform_state.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "gentl_producer/Buffer.h"
#include "sim_camera_device.h"
#include "support/eventually.h"
#include "support/soft_prop_requests.h"

namespace {

using gds_service_test::client_view;
using gds_service_test::sim_camera_device;
namespace reg = genicam_sim::sim_register;

constexpr std::uint32_t k_mono8 = 0x01080001;
constexpr std::size_t k_width = 64;
constexpr std::size_t k_height = 32;
constexpr std::size_t k_frame_bytes = k_width * k_height;
constexpr auto k_bound = std::chrono::seconds(30);

// An 8-bit frame whose pixels lie on pages of their own. Once armed, the
// pass's first read of them faults and waits there, on whichever thread
// reads, until released: the pass is held after it read its runs and
// settings and before it posts anything.
class pass_holding_frame {
public:
    explicit pass_holding_frame(std::uint8_t value)
        : m_size(std::max<std::size_t>(k_frame_bytes, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))),
          m_pixels(::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
          buffer(m_pixels != MAP_FAILED ? m_pixels : nullptr, k_frame_bytes, nullptr, true)
    {
        if (m_pixels == MAP_FAILED)
            return;
        std::memset(m_pixels, value, k_frame_bytes);
        GenTL::Producer::Buffer::frame_fields fields;
        fields.frame_id = 10;
        fields.width = k_width;
        fields.height = k_height;
        fields.pixel_format = k_mono8;
        fields.data_size = k_frame_bytes;
        fields.payload_status = GenTL::Producer::Buffer::k_payload_complete;
        buffer.set_frame(fields);
        buffer.set_size_filled(k_frame_bytes);
    }
    ~pass_holding_frame()
    {
        release();
        disarm();
        if (m_pixels != MAP_FAILED)
            ::munmap(m_pixels, m_size);
    }
    pass_holding_frame(const pass_holding_frame&) = delete;
    pass_holding_frame& operator=(const pass_holding_frame&) = delete;

    bool arm()
    {
        struct sigaction action{};
        action.sa_sigaction = &on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (m_pixels == MAP_FAILED || ::sigaction(SIGSEGV, &action, &s_previous) != 0)
            return false;
        s_armed.store(this);
        m_installed = true;
        return ::mprotect(m_pixels, m_size, PROT_NONE) == 0;
    }
    // Restores the handler once the pass is through.
    void disarm()
    {
        if (!m_installed)
            return;
        s_armed.store(nullptr);
        ::mprotect(m_pixels, m_size, PROT_READ | PROT_WRITE);
        ::sigaction(SIGSEGV, &s_previous, nullptr);
        m_installed = false;
    }
    bool held() const { return m_held.load(); }
    void release() { m_released.store(true); }

private:
    static void on_fault(int, siginfo_t* info, void*)
    {
        auto* frame = s_armed.load();
        const auto* at = static_cast<const std::byte*>(info->si_addr);
        const auto* pixels = frame ? static_cast<const std::byte*>(frame->m_pixels) : nullptr;
        if (pixels == nullptr || at < pixels || at >= pixels + frame->m_size) {
            // Not these pages' fault: the next try fails as it would have.
            ::sigaction(SIGSEGV, &s_previous, nullptr);
            return;
        }
        frame->m_held.store(true);
        // Bounded: a test that never releases lets the pass go on its own.
        const auto until = std::chrono::steady_clock::now() + k_bound;
        while (!frame->m_released.load() && std::chrono::steady_clock::now() < until)
            ::sched_yield();
        ::mprotect(frame->m_pixels, frame->m_size, PROT_READ | PROT_WRITE);
    }

    static inline std::atomic<pass_holding_frame*> s_armed{nullptr};
    static inline struct sigaction s_previous{};
    std::size_t m_size;
    void* m_pixels;
    bool m_installed = false;
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_released{false};

public:
    GenTL::Producer::Buffer buffer;
};

// A client switches the exposure Off, sets its own 5000 µs and switches it
// back to Continuous while a producer's pass works from the camera's former
// 1000 µs. What that pass asks for belongs to the former run: the service
// leaves the client's value, which a pass that began after the writes then
// starts from.
TEST(ProducerPassRun, OffOwnValueAndContinuousInsideOnePassLeaveTheClientsValue)
{
    genicam_sim::sim_camera_options options;
    options.lens_category = "Lens";
    sim_camera_device device(options);
    client_view view(device);
    ASSERT_NE(view.document, nullptr);
    auto* exposure_auto = view.node<GenICam::IEnumeration>("ExposureAuto");
    auto* exposure_time = view.node<GenICam::IFloat>("ExposureTime");
    ASSERT_TRUE(exposure_auto && exposure_time);
    ASSERT_FALSE(exposure_auto->set_selected_entry(exposure_auto->find_entry("Continuous"), 0));
    auto& block = device.block();
    ASSERT_EQ(gds_shared::load_field(block.exposure_time), 1000.0f);

    gds_producer::image_transform_state pass(&block, [] { return gds_producer::transform_settings{}; });
    // Bright: the pass asks for less than 1000 µs, far from the client's value.
    pass_holding_frame frame(250);
    ASSERT_TRUE(frame.arm());
    std::thread producer([&] { (void)gds_producer::apply_software_transform_props(pass, frame.buffer, {}); });
    const bool held = test_support::eventually([&] { return frame.held(); }, k_bound);
    if (held) {
        EXPECT_FALSE(exposure_auto->set_selected_entry(exposure_auto->find_entry("Off"), 0));
        EXPECT_FALSE(exposure_time->set_val(5000.0, 0));
        EXPECT_FALSE(exposure_auto->set_selected_entry(exposure_auto->find_entry("Continuous"), 0));
    }
    frame.release();
    producer.join();
    frame.disarm();
    ASSERT_TRUE(held) << "the pass never read the frame";
    ASSERT_TRUE(test_support::word_waits(block.exposure_time_request)) << "the pass asked for nothing";
    EXPECT_LT(test_support::waiting_float(block.exposure_time_request), 1000.0f);

    device.run_software_props();
    EXPECT_EQ(device.camera.f32_at(reg::exposure_time), 5000.0f);
    EXPECT_EQ(gds_shared::load_field(block.exposure_time), 5000.0f);
}

} // namespace
