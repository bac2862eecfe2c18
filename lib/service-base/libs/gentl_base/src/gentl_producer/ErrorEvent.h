#pragma once
// The EVENT_ERROR event of a device: each event is a 260-byte record of a
// GenTL code (native byte order) and its text, at most 255 characters and
// zero-terminated. At most 1000 records wait; further errors are dropped.
// Thread-safe: the device raises errors while consumers wait.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "gentl_producer/EventImplBase2.h"

namespace GenTL::Producer {

class ErrorEvent final : public EventImplBase2 {
public:
    struct ErrorData {
        GC_ERROR code;
        char text[256];
    };
    static_assert(sizeof(ErrorData) == 260);

    static constexpr std::size_t k_record_size = sizeof(ErrorData);
    static constexpr std::size_t k_info_data_size = 256;
    static constexpr std::size_t k_max_queued = 1000;

    ErrorEvent();

    void push_error(GC_ERROR code, std::string_view text);

private:
    std::size_t queued_count() override;
    void discard_all() override;
    Error deliver(void* pBuffer, std::size_t* piSize) override;
    Error answer_data_info(const void* pInBuffer, std::size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                           INFO_DATATYPE* piType, void* pOutBuffer, std::size_t* piOutSize) override;

    std::mutex m_mutex;              // the queue lock: guards m_records and the base's state
    std::deque<ErrorData> m_records; // oldest first
};

} // namespace GenTL::Producer
