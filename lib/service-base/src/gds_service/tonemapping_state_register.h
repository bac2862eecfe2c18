#pragma once
// The hidden 16-byte register over the tone-mapping state in the software-
// property block. Any offset inside the state may be read or written; an
// access reaching past its end is cut short and reports the bytes really
// moved, so a reader never takes untouched buffer bytes for state.
#include <cstddef>
#include <cstdint>
#include <span>

#include "gds_shared/shm_software_properties.h"
#include "genicam_generator/document_port_registry_entry.h"

namespace gds_service {

class tonemapping_state_register final : public genicam_gen::document_port_registry_entry {
public:
    static constexpr std::uint64_t k_length = 16;

    // The record must outlive the entry.
    explicit tonemapping_state_register(gds_shared::shm_software_properties& record) : m_record(&record) {}

    // 0x80000012 for an offset past the state, 0x80000010 for no room.
    genicam_gen::access_result read(std::uint64_t offset, std::span<std::byte> data) override;
    // 0x80000012 for an offset past the state; no bytes write nothing.
    genicam_gen::access_result write(std::uint64_t offset, std::span<const std::byte> data) override;

private:
    gds_shared::shm_software_properties* m_record;
};

} // namespace gds_service
