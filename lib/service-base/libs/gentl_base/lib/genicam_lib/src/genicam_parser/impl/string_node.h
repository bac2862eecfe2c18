#pragma once
// String elements (string_type: a text held in the node, or the text of the
// String node named by pValue) and StringReg elements (string_reg_type: a
// text in a register of the device, read and written through the port with a
// cache of the last text in the node). Texts are byte strings: nothing is
// converted or validated.
// A StringReg longer than max_string_register_length is refused on access:
// its Length comes from the document, and each access allocates it.
// Threads as node_base_data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <pugixml.hpp>

#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/register_addressing.h"
#include "genicam_parser/iport.h"
#include "genicam_parser/istring.h"

namespace GenICam::impl {

inline constexpr std::uint64_t max_string_register_length = std::uint64_t{1} << 16;

template <class Base>
class implement_inode_IString : public implement_inode<Base, IString, NodeType_t::String> {
public:
    using implement_inode<Base, IString, NodeType_t::String>::implement_inode;
};

class string_type final : public implement_inode_IString<node_base_impl_value> {
public:
    string_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override { return m_pvalue; }
    void collect_extra_invalidated(eval_list& out) const override;
    expected<std::string> get_val(std::uint32_t flags) override;
    std::error_code set_val(std::string_view value, std::uint32_t flags) override;
    expected<std::int64_t> max_length(std::uint32_t flags) override;

private:
    IString* m_pvalue = nullptr;
    std::string m_value;
};

// The port access of a StringReg with the last text read or written.
class string_register_link {
public:
    explicit string_register_link(CachingMode_t mode) noexcept : m_mode(mode) {}

    void bind(IPort* port) noexcept { m_port = port; }
    expected<std::string> string_read(std::int64_t address, std::size_t length, std::uint32_t flags);
    std::error_code string_write(std::int64_t address, std::string_view bytes, std::uint32_t flags);
    void invalidate() noexcept { m_cache_valid = false; }

private:
    expected<std::string> read_direct(std::int64_t address, std::size_t length, std::uint32_t flags);

    IPort* m_port = nullptr;
    std::int64_t m_cached_address = 0;
    std::string m_cached_text;
    bool m_cache_valid = false;
    CachingMode_t m_mode;
};

class string_reg_type final : public implement_inode_IString<node_base_impl_value> {
public:
    string_reg_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    void invalidate_cache() override { m_link.invalidate(); }
    expected<std::string> get_val(std::uint32_t flags) override;
    std::error_code set_val(std::string_view value, std::uint32_t flags) override;
    expected<std::int64_t> max_length(std::uint32_t flags) override;

private:
    expected<address_and_length> checked_location(std::uint32_t flags) const;

    address_eval m_address;
    string_register_link m_link;
};

} // namespace GenICam::impl
