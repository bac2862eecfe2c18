#pragma once
// The queued event of module and remote-device events: each event is one
// 648-byte record {id, two optional values, data length, up to 600 data
// bytes}, little-endian, delivered as it is. At most 1000 records wait;
// further pushes are dropped.
// Thread-safe: producers push while consumers wait.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "gentl_producer/EventImplBase2.h"

namespace GenTL::Producer {

class GenApiEvent final : public EventImplBase2 {
public:
    static constexpr std::size_t k_record_size = 648;
    static constexpr std::size_t k_max_data_length = 600;
    static constexpr std::size_t k_max_queued = 1000;
    // Offsets of the record's fields.
    static constexpr std::size_t k_id_offset = 0;
    static constexpr std::size_t k_value1_offset = 8;
    static constexpr std::size_t k_value1_present_offset = 16;
    static constexpr std::size_t k_value2_offset = 24;
    static constexpr std::size_t k_value2_present_offset = 32;
    static constexpr std::size_t k_data_length_offset = 40;
    static constexpr std::size_t k_data_offset = 48;

    explicit GenApiEvent(EVENT_TYPE event_type);

    // Data longer than 600 bytes is cut; a null pointer counts as no data.
    void push_event(std::uint64_t event_id, const void* data, std::size_t length,
                    std::optional<std::uint64_t> value1 = std::nullopt,
                    std::optional<std::uint64_t> value2 = std::nullopt);

private:
    using record = std::array<std::uint8_t, k_record_size>;

    std::size_t queued_count() override;
    void discard_all() override;
    Error deliver(void* pBuffer, std::size_t* piSize) override;
    Error answer_data_info(const void* pInBuffer, std::size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                           INFO_DATATYPE* piType, void* pOutBuffer, std::size_t* piOutSize) override;

    std::mutex m_mutex;           // the queue lock: guards m_records and the base's state
    std::deque<record> m_records; // oldest first
};

} // namespace GenTL::Producer
