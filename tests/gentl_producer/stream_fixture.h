#pragma once
// A data stream over a test filler, below a minimal parent chain (device,
// interface, system) that only answers the transport-layer description.
// The filler either runs as a thread that fills every queued buffer with
// its frame id (start_threaded) or delivers one frame per deliver_one call
// from the test's thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gentl_producer/DataStreamImpl.h"
#include "gentl_producer/IDevice.h"
#include "gentl_producer/IEvent.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/ISystem.h"

namespace ds_support {

using GenTL::Error;

inline const GenTL::Producer::TransportLayerInfo k_stream_tl_info{"TestTL", "Test Vendor", "Test Model",
                                                                  "1.5", "Custom", "Test TL"};

class stub_system final : public GenTL::Producer::ISystem {
public:
    Error get_info(GenTL::TL_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error get_num_interfaces(std::uint32_t*) override;
    Error get_interface_id(std::uint32_t, char*, std::size_t*) override;
    Error get_interface_info(const char*, GenTL::INTERFACE_INFO_CMD, GenTL::INFO_DATATYPE*, void*,
                             std::size_t*) override;
    Error open_interface(const char*, GenTL::IF_HANDLE*) override;
    Error update_interface_list(GenTL::bool8_t*, std::uint64_t) override;
    void close() override {}
    Error close_interface(GenTL::Producer::IInterface&) override;
    GenTL::Producer::TransportLayerInfo get_transport_layer_info() override { return k_stream_tl_info; }
};

class stub_interface final : public GenTL::Producer::IInterface {
public:
    Error get_info(GenTL::INTERFACE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error get_num_devices(std::uint32_t*) override;
    Error get_device_id(std::uint32_t, char*, std::size_t*) override;
    Error update_device_list(GenTL::bool8_t*, std::uint64_t) override;
    Error get_device_info(const char*, GenTL::DEVICE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error open_device(const char*, GenTL::DEVICE_ACCESS_FLAGS, GenTL::DEV_HANDLE*) override;
    Error get_parent_tl(GenTL::TL_HANDLE*) override;
    std::string get_id() override { return "if0"; }
    GenTL::Producer::ISystem& parent_system() override { return system; }
    void close() override {}
    Error close_device(GenTL::Producer::IDevice&) override;

    stub_system system;
};

class stub_device final : public GenTL::Producer::IDevice {
public:
    Error get_port(GenTL::PORT_HANDLE*) override;
    Error get_num_data_streams(std::uint32_t*) override;
    Error get_data_stream_id(std::uint32_t, char*, std::size_t*) override;
    Error open_data_stream(const char*, GenTL::DS_HANDLE*) override;
    Error get_info(GenTL::DEVICE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, std::size_t*) override;
    Error get_parent_if(GenTL::IF_HANDLE*) override;
    std::string get_id() override { return "dev0"; }
    GenTL::Producer::IInterface& parent_interface() override { return iface; }
    Error close_data_stream(GenTL::Producer::IDataStream&) override;

    stub_interface iface;
};

// The bytes a test frame carries: its frame id, repeated.
std::uint8_t frame_byte(std::uint64_t frame_id, std::size_t index);

class test_stream final : public GenTL::Producer::DataStreamImpl {
public:
    static constexpr std::size_t k_payload_size = 4096;
    static constexpr std::size_t k_width = 64;

    test_stream(GenTL::Producer::IDevice& device, std::string id = "Stream0");
    ~test_stream() override;

    std::size_t get_payload_size() override { return k_payload_size; }
    Error start_filling() override;
    void stop_filling(GenTL::ACQ_STOP_FLAGS iStopFlags) override;
    void sync_filling() override;
    void queue_changed_hook() override;

    // Takes one queued buffer, fills it and delivers it; false when none was taken.
    bool deliver_one(bool count_loss = true);
    // Takes one queued buffer and keeps it, as a filler in the middle of a frame.
    GenTL::Producer::Buffer* take_one();
    // Fills and delivers a buffer taken with take_one.
    void finish(GenTL::Producer::Buffer* buffer);

    // The next start_filling fails with this (success: starts).
    Error start_failure;
    // start_filling starts the filler thread.
    bool threaded = false;
    // Run by queue_changed_hook, under the stream's operation mutex.
    std::function<void()> on_queue_changed;

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> syncs{0};
    std::atomic<int> queue_changes{0};
    std::atomic<std::uint64_t> next_frame_id{1};

private:
    void fill(GenTL::Producer::Buffer& buffer);
    void run(std::stop_token stop);

    std::mutex m_fill_mutex; // held while the filler holds a buffer
    std::mutex m_wake_mutex;
    std::condition_variable m_wake;
    std::jthread m_thread;
};

// A stream below its stub parents with helpers for the calls tests repeat.
// Leaves the library's announced-buffer rule as it found it.
class stream_harness {
public:
    explicit stream_harness(bool allow_fewer_buffers = false);
    ~stream_harness();

    stream_harness(const stream_harness&) = delete;
    stream_harness& operator=(const stream_harness&) = delete;

    // Announces consumer memory of `size` bytes with the user pointer `user`.
    GenTL::BUFFER_HANDLE announce(std::size_t size = test_stream::k_payload_size, void* user = nullptr);
    std::vector<GenTL::BUFFER_HANDLE> announce_many(std::size_t count);
    GenTL::BUFFER_HANDLE alloc(std::size_t size = test_stream::k_payload_size, void* user = nullptr);
    void queue(GenTL::BUFFER_HANDLE buffer);

    std::uint64_t stream_number(GenTL::STREAM_INFO_CMD command);
    std::uint64_t buffer_number(GenTL::BUFFER_HANDLE buffer, GenTL::BUFFER_INFO_CMD command);
    bool grabbing();

    // Registers the new-buffer event and returns it.
    std::shared_ptr<GenTL::Producer::IEvent> register_new_buffer();
    // One EventGetData; the buffer on success, null otherwise.
    GenTL::BUFFER_HANDLE take(std::uint64_t timeout_ms = 0, Error* result = nullptr);
    std::uint64_t event_number(GenTL::EVENT_INFO_CMD command);

    stub_device device;
    std::shared_ptr<test_stream> stream;
    std::shared_ptr<GenTL::Producer::IEvent> event;

private:
    std::uint8_t m_saved_allow;
    std::vector<std::unique_ptr<std::uint8_t[]>> m_memory;
};

} // namespace ds_support
