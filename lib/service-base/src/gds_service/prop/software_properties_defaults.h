#pragma once
// The default image of the software-property record at the start of a
// device's software-property block. The service writes it once when the
// device reference takes the block over; the producer reads the block by
// name, so every field is written at its own width.
#include <cstddef>
#include <span>

namespace gds_shared {

// Bytes of the record at the start of the 4096-byte block.
inline constexpr std::size_t k_software_properties_size = 616;
inline constexpr std::size_t k_software_property_block_size = 4096;

// Clears the first k_software_properties_size bytes of block and writes the
// record's defaults; the rest of the block is left alone. Returns false,
// touching nothing, when block is smaller than the record or not 8-byte
// aligned.
bool write_default_software_properties(std::span<std::byte> block) noexcept;

} // namespace gds_shared
