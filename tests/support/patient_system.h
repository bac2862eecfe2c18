#pragma once
// Making a producer system against a test service where the test is about
// what follows, not about the connect's speed: on a loaded machine (a
// sanitizer build, other tests on every core) the service may answer later
// than the client's own connect bound. A connect that timed out is tried
// again with a new system until the bound has passed; any other failure, and
// a time-out past the bound, is returned as it came. Giving up after
// time-outs is printed, with how often and how long it tried.
#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "gds_helper/property_store_ro.h"
#include "gentl_producer/TransportLayerInfo.h"
#include "gentl_producer/gentl_error.h"
#include "ipc_rpc/service_id.h"
#include "support/eventually.h"
#include "v4l2drv_gentl_producer/system_instance.h"

namespace test_support {

using system_result = std::expected<std::shared_ptr<GenTL::Producer::ISystem>, GenTL::Error>;

// The producer reports a connect that timed out as access denied, naming the
// cause in brackets, as it names every other cause of a failed connect.
inline bool is_connect_time_out(const GenTL::Error& error)
{
    static const std::string cause = "(" + std::make_error_code(std::errc::timed_out).message() + ")";
    return error.code == GenTL::GC_ERR_ACCESS_DENIED && error.message.find(cause) != std::string::npos;
}

inline system_result create_system_within(const GenTL::Producer::TransportLayerInfo& info,
                                          const gds_helper::property_store_ro& settings,
                                          const ipc_rpc::service_id& id,
                                          std::chrono::milliseconds bound = k_process_wait)
{
    const auto start = std::chrono::steady_clock::now();
    for (int attempts = 1;; ++attempts) {
        auto system = v4l2drv::gentl::system_instance::create(info, settings, id);
        if (system || !is_connect_time_out(system.error()))
            return system;
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent < bound)
            continue;
        std::fprintf(stderr, "making a system against %s gave up after %d attempts in %lld ms: %s\n",
                     id.socket_path.c_str(), attempts,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()),
                     system.error().message.c_str());
        return system;
    }
}

} // namespace test_support
