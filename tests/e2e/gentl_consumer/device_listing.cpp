/*
 * Walks the GenTL module tree from library to transport layer to interface and prints one line to
 * stdout for each device found. Each level's list is updated before it is counted and read by
 * index. A failing call ends the walk with its error on stderr and a result of 1, though device
 * lines already printed stay. The handles object lives as long as the walk, so an early return
 * also closes what was open.
 */
#include "device_listing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "transport_layer_open.h"

namespace e2e {
namespace {

using text_buffer = std::array<char, 512>;

// Cuts at the first terminator, the reported size or the buffer's end, whichever comes first. A
// size that counts the terminator is therefore fine: "cam0" reported as 5 yields four characters.
std::string listed_text(const text_buffer& buffer, std::size_t size)
{
    return std::string(buffer.data(), ::strnlen(buffer.data(), std::min(size, buffer.size())));
}

// Callers return this result directly, so the last error is fetched before the handles' destructor
// makes closing calls that might replace it.
int failed(const gentl_functions& api, const char* call, GenTL::GC_ERROR code)
{
    text_buffer text{};
    std::size_t size = text.size();
    GenTL::GC_ERROR last = 0;
    if (api.GCGetLastError(&last, text.data(), &size) != GenTL::GC_ERR_SUCCESS)
        text[0] = '\0';
    std::fprintf(stderr, "consumer: %s: %d (%s)\n", call, code, text.data());
    return 1;
}

// Ends what was opened, innermost first, however the listing ended.
class listing_handles {
public:
    explicit listing_handles(const gentl_functions& api) : m_api(api) {}
    listing_handles(const listing_handles&) = delete;
    listing_handles& operator=(const listing_handles&) = delete;
    ~listing_handles()
    {
        close_interface();
        if (system)
            m_api.TLClose(system);
        if (initialised)
            m_api.GCCloseLib();
    }
    void close_interface()
    {
        if (interface)
            m_api.IFClose(interface);
        // Cleared so that the destructor, which calls this again after the loop has, does not
        // close the same handle twice.
        interface = nullptr;
    }

    bool initialised = false;
    void* system = nullptr;
    void* interface = nullptr;

private:
    const gentl_functions& m_api;
};

// A failed query yields "?" instead of ending the listing, since the model and serial are only
// shown, not used to go on.
std::string device_text(const gentl_functions& api, void* interface, const std::string& id,
                        GenTL::DEVICE_INFO_CMD what)
{
    text_buffer text{};
    std::size_t size = text.size();
    GenTL::INFO_DATATYPE type = 0;
    if (api.IFGetDeviceInfo(interface, id.c_str(), what, &type, text.data(), &size) != GenTL::GC_ERR_SUCCESS)
        return "?";
    return listed_text(text, size);
}

} // namespace

int list_devices(const gentl_functions& api)
{
    listing_handles handles(api);
    if (const auto r = api.GCInitLib(); r != GenTL::GC_ERR_SUCCESS)
        return failed(api, "GCInitLib", r);
    // Set only after success, so a failed GCInitLib is not paired with GCCloseLib.
    handles.initialised = true;
    if (const auto r = open_transport_layer(api, &handles.system); r != GenTL::GC_ERR_SUCCESS)
        return failed(api, "TLOpen", r);
    if (const auto r = api.TLUpdateInterfaceList(handles.system, nullptr, 1000); r != GenTL::GC_ERR_SUCCESS)
        return failed(api, "TLUpdateInterfaceList", r);
    std::uint32_t interfaces = 0;
    if (const auto r = api.TLGetNumInterfaces(handles.system, &interfaces); r != GenTL::GC_ERR_SUCCESS)
        return failed(api, "TLGetNumInterfaces", r);
    std::uint32_t listed = 0;
    for (std::uint32_t i = 0; i < interfaces; ++i) {
        text_buffer text{};
        std::size_t size = text.size();
        if (const auto r = api.TLGetInterfaceID(handles.system, i, text.data(), &size); r != GenTL::GC_ERR_SUCCESS)
            return failed(api, "TLGetInterfaceID", r);
        // Copied out because the device loop below reuses the same text buffer for device IDs.
        const auto interface_id = listed_text(text, size);
        if (const auto r = api.TLOpenInterface(handles.system, interface_id.c_str(), &handles.interface);
            r != GenTL::GC_ERR_SUCCESS)
            return failed(api, "TLOpenInterface", r);
        if (const auto r = api.IFUpdateDeviceList(handles.interface, nullptr, 1000); r != GenTL::GC_ERR_SUCCESS)
            return failed(api, "IFUpdateDeviceList", r);
        std::uint32_t devices = 0;
        if (const auto r = api.IFGetNumDevices(handles.interface, &devices); r != GenTL::GC_ERR_SUCCESS)
            return failed(api, "IFGetNumDevices", r);
        for (std::uint32_t d = 0; d < devices; ++d) {
            // The previous call overwrote size with the length it wrote, so the full 512 must be
            // offered again or a longer ID might not fit.
            size = text.size();
            if (const auto r = api.IFGetDeviceID(handles.interface, d, text.data(), &size); r != GenTL::GC_ERR_SUCCESS)
                return failed(api, "IFGetDeviceID", r);
            const auto id = listed_text(text, size);
            std::printf("%s\n", fmt::format("{}: \"{}\", model \"{}\", serial \"{}\"", interface_id, id,
                                            device_text(api, handles.interface, id, GenTL::DEVICE_INFO_MODEL),
                                            device_text(api, handles.interface, id, GenTL::DEVICE_INFO_SERIAL_NUMBER))
                                    .c_str());
            ++listed;
        }
        // Must come before the next pass, which overwrites the handle and would leave this
        // interface open.
        handles.close_interface();
    }
    if (listed == 0)
        std::printf("no device\n");
    std::fflush(stdout);
    return 0;
}

} // namespace e2e
