#pragma once
// Register nodes: raw bytes at a register address, read and written through
// the port's plain operations, never its register cache.
// Threads as node_base_data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include <pugixml.hpp>

#include "genicam_parser/iregister.h"
#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/register_addressing.h"

namespace GenICam::impl {

class register_type final : public implement_inode<node_base_impl_value, IRegister, NodeType_t::Register> {
public:
    register_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;

    std::optional<std::uint64_t> polling_time() const override;
    std::error_code get(void* buffer, std::size_t length, std::uint32_t flags) override;
    std::error_code set(const void* data, std::size_t length, std::uint32_t flags) override;
    expected<std::int64_t> address(std::uint32_t flags) override;
    expected<std::int64_t> length(std::uint32_t flags) override;

private:
    // The register's location when it holds at least `length` bytes.
    expected<address_and_length> location_for(std::size_t length, std::uint32_t flags) const;

    address_eval m_address;
    IPort* m_port = nullptr;
};

} // namespace GenICam::impl
