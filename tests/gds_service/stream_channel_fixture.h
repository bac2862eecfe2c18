#pragma once
// Helpers of the stream-channel tests: a channel with a name of its own, and
// looks at what it left in /dev/shm.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <semaphore.h>

#include "gds_helper/uuid.h"
#include "gds_service/shm_stream_channel.h"

namespace gds_service_test {

// A device id whose channel name is unique to the test; the ":" is replaced.
inline std::string unique_device_id()
{
    return "cam:" + gds_helper::make_uuid_string();
}

// Entries of /dev/shm (segments and "sem." files) whose name contains text.
inline std::vector<std::string> dev_shm_entries_with(const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        const auto name = entry.path().filename().string();
        if (name.find(text) != std::string::npos)
            found.push_back(name);
    }
    return found;
}

// The count of a named semaphore, read through a handle of our own.
inline std::optional<int> semaphore_value(const std::string& full_name)
{
    sem_t* sem = ::sem_open(full_name.c_str(), 0);
    if (sem == SEM_FAILED)
        return std::nullopt;
    int value = -1;
    const bool ok = ::sem_getvalue(sem, &value) == 0;
    ::sem_close(sem);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// prefix followed by a UUID in its 36-character text form (lower-case hex).
inline bool is_prefix_and_uuid(const std::string& text, const std::string& prefix)
{
    if (text.size() != prefix.size() + 36 || text.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[prefix.size() + i];
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

template <class T>
T read_le(std::span<const std::byte> bytes, std::size_t offset)
{
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Takes a slot, fills its payload with one byte value and delivers it.
inline std::uint64_t deliver_frame(gds_service::shm_stream_channel& channel, std::uint64_t size, std::byte fill,
                                   std::uint64_t timestamp = 0)
{
    auto slot = channel.get_free_buffer();
    if (!slot.valid)
        return UINT64_MAX;
    std::memset(slot.payload, static_cast<int>(fill), size);
    channel.deliver_buffer(slot, size, 0x02100032, 16, 8, 1, timestamp);
    return slot.id;
}

} // namespace gds_service_test
