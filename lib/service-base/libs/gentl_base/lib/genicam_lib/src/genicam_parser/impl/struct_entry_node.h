#pragma once
// StructEntry nodes: one integer bit field of the register a StructReg
// describes. The register's address, length, port, byte order, caching and
// access mode come from the StructReg; the entry adds its bits, sign,
// caching and access mode. Every write is a read-modify-write of the whole
// register under the port's field lock, so the other entries' bits keep the
// values just read; a value that does not fit the field is refused with
// 0x80000110 unless range checks are skipped.
// Threads as node_base_data.
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/bit_field.h"
#include "genicam_parser/impl/integer_register_base.h"
#include "genicam_parser/impl/register_addressing.h"

namespace GenICam::impl {

class struct_entry_type final : public integer_register_base {
public:
    struct_entry_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    std::error_code set_val(std::int64_t value, std::uint32_t flags) override;
    expected<std::int64_t> get_val(std::uint32_t flags) override;
    expected<std::int64_t> min(std::uint32_t flags) override;
    expected<std::int64_t> max(std::uint32_t flags) override;
    void invalidate_cache() override;

private:
    struct location {
        std::int64_t address;
        std::uint64_t length;
        bit_field field;
    };
    // The register's address and length and the field inside it.
    expected<location> locate(std::uint32_t flags) const;
    unsigned width() const noexcept;

    address_eval m_address;
    bit_range m_bits;
};

} // namespace GenICam::impl
