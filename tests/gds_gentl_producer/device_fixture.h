/*
 * Starts a fake service inside the test process and walks the producer's real path to it: create
 * the system, update and open the interface, update the device list, then open the device on
 * request. The scripts are shared state: a test fills them, and the service and the fake device
 * answer from them, so an answer must be set before the call that asks for it. SetUp stops short
 * of opening the device, so tests can alter the scripts first. The port, stream and event helpers
 * need a successful open_device(), as they work on the opened device or its modules.
 */
#pragma once
// A producer device opened through system and interface from the fake
// service, whose device object answers from a device script.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gds_helper/property_store_map.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/IEvent.h"
#include "support/patient_system.h"
#include "v4l2drv_gentl_producer/device_instance.h"
#include "v4l2drv_gentl_producer/interface_instance.h"
#include "v4l2drv_gentl_producer/system_instance.h"

#include "fake_device.h"
#include "fake_service.h"

namespace {

using GenTL::Producer::HandleMap;

// As a consumer's thread that takes its signals with sigwait or a signalfd.
inline void block_every_signal_of_this_thread()
{
    // Only the calling thread's mask changes, but threads it starts later inherit it. On Linux a
    // blocked SIGBUS that a faulting access raises kills the process instead of reaching its
    // handler.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

// Another process's ftruncate of a shared object to nothing, through a
// descriptor of our own: the next access past the end faults.
inline bool shrink_to_nothing(const std::string& shm_name)
{
    // Without O_CREAT a wrong name gives false instead of a new empty object. Write access is
    // needed for ftruncate.
    const int fd = ::shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    const bool shrunk = fd >= 0 && ::ftruncate(fd, 0) == 0;
    // Closing the descriptor leaves existing mappings in place; they now lie past the end of the
    // object.
    if (fd >= 0)
        ::close(fd);
    return shrunk;
}

class ServiceDeviceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_producer_converters();
        script.interfaces = {interface_record()};
        set_devices(script, {device_record("cam", "Model")});
        // Runs when a client opens a device, not here. It captures the fixture, so the fixture
        // must outlive the service's use of the script.
        script.open_device_answer = [this]() -> std::expected<std::shared_ptr<device_service>, std::error_code> {
            std::shared_ptr<ipc_rpc::rpc_connection_client> connection;
            {
                // The inner block releases the script's mutex before the device's is taken, so the
                // two are never held together here and need no lock order.
                std::lock_guard lock(script.mutex);
                connection = script.connection.lock();
            }
            if (!connection)
                return std::unexpected(std::make_error_code(std::errc::not_connected));
            std::lock_guard lock(device.mutex);
            // Each open allocates new notification ids on the current connection; a failed
            // allocation leaves 0.
            device.info.device_lost_notification_id = connection->allocate_notification_id().value_or(0);
            device.info.event_messages_notification_id = connection->allocate_notification_id().value_or(0);
            return std::make_shared<fake_device>(device, channel);
        };
        // started() returns an error code, so false means success.
        ASSERT_FALSE(service.started()) << service.started().message();
        auto created = test_support::create_system_within(tl, settings, service.id());
        ASSERT_TRUE(created.has_value()) << created.error().message;
        system = std::dynamic_pointer_cast<v4l2drv::gentl::system_instance>(*created);
        ASSERT_TRUE(system);
        // Each list is updated before anything in it is opened by id: first the interfaces for
        // "if0", then the devices for "cam".
        ASSERT_EQ(system->update_interface_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
        GenTL::IF_HANDLE handle = nullptr;
        ASSERT_EQ(system->open_interface("if0", &handle).code, GenTL::GC_ERR_SUCCESS);
        // The handle map gives the general interface; the cast yields null, and the next check
        // fails, if the object is of another class.
        interface = std::dynamic_pointer_cast<v4l2drv::gentl::interface_instance>(
            HandleMap::instance().lookup_as<GenTL::Producer::IInterface>(handle));
        ASSERT_TRUE(interface);
        ASSERT_EQ(interface->update_device_list(nullptr, 0).code, GenTL::GC_ERR_SUCCESS);
    }

    void TearDown() override
    {
        dev.reset();
        // GoogleTest calls TearDown even after a failed assertion in SetUp, when there may be no
        // system yet. The device is released first, and the system is closed before the last
        // references to interface and system go. A second call finds null pointers and does
        // nothing.
        if (system)
            system->close();
        interface.reset();
        system.reset();
    }

    static interface_info interface_record()
    {
        interface_info info;
        info.id = "if0";
        info.display_name = "Adapter 0";
        info.tl_type = "UVC";
        return info;
    }

    static device_info device_record(std::string id, std::string model)
    {
        device_info info;
        info.id = std::move(id);
        info.model_name = std::move(model);
        info.vendor_name = "Vendor";
        info.tl_type = "UVC";
        info.status = 2;
        info.access_mode = 0;
        return info;
    }

    // Opens "cam" with control access; the result of the open.
    GenTL::GC_ERROR open_device()
    {
        // If the open fails, dev and dev_handle keep their former values. GC_ERR_ERROR can also
        // mean that the open succeeded but the handle did not lead to a device_instance.
        GenTL::DEV_HANDLE handle = nullptr;
        const auto result = interface->open_device("cam", GenTL::DEVICE_ACCESS_CONTROL, &handle);
        if (!result.ok())
            return result.code;
        dev = std::dynamic_pointer_cast<v4l2drv::gentl::device_instance>(
            HandleMap::instance().lookup_as<GenTL::Producer::IDevice>(handle));
        dev_handle = handle;
        return dev ? GenTL::GC_ERR_SUCCESS : GenTL::GC_ERR_ERROR;
    }

    // The end of a death test's child, which never returns to the fixture:
    // the fixture's end comes first, and the service goes with its folder.
    [[noreturn]] void end_child(int code)
    {
        TearDown();
        // The service stops before its folder is removed, so the socket is no longer in use by
        // then.
        service.stop();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(service.id().socket_path).parent_path(), ignored);
        // _Exit runs no destructors and no atexit handlers, which is why the clean-up above is
        // done by hand.
        std::_Exit(code);
    }

    std::shared_ptr<GenTL::Producer::PortImpl> remote_port()
    {
        // dev is used unchecked, so open_device() must have succeeded before; null means the port
        // could not be had.
        GenTL::PORT_HANDLE handle = nullptr;
        if (!dev->get_port(&handle).ok())
            return nullptr;
        return std::dynamic_pointer_cast<GenTL::Producer::PortImpl>(
            HandleMap::instance().lookup_as<GenTL::Producer::IPort>(handle));
    }

    std::shared_ptr<gds_producer::producer_shm_data_stream> open_stream()
    {
        GenTL::DS_HANDLE handle = nullptr;
        if (!dev->open_data_stream(dev->stream_id().c_str(), &handle).ok())
            return nullptr;
        return std::dynamic_pointer_cast<gds_producer::producer_shm_data_stream>(
            HandleMap::instance().lookup_as<GenTL::Producer::IDataStream>(handle));
    }

    // Works for any module with a matching register_event; null means that the registration was
    // refused.
    template <class Module>
    std::shared_ptr<GenTL::Producer::IEvent> module_event(Module& module, GenTL::EVENT_TYPE type)
    {
        GenTL::EVENT_HANDLE handle = nullptr;
        if (!module.register_event(type, &handle).ok())
            return nullptr;
        return HandleMap::instance().lookup_as<GenTL::Producer::IEvent>(handle);
    }

    const GenTL::Producer::TransportLayerInfo tl = test_tl_info();
    gds_helper::property_store_map settings;
    service_script script;
    device_script device;
    channel_script channel;
    // Declared after the scripts because it is built on one of them. Members are destroyed in
    // reverse order, so the producer objects go first, then the service, then the scripts it
    // answers from.
    fake_service service{script};
    std::shared_ptr<v4l2drv::gentl::system_instance> system;
    std::shared_ptr<v4l2drv::gentl::interface_instance> interface;
    std::shared_ptr<v4l2drv::gentl::device_instance> dev;
    GenTL::DEV_HANDLE dev_handle = nullptr;
};

} // namespace
