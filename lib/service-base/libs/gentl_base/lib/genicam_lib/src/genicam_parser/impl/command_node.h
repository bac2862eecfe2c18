#pragma once
// The node classes of a Command element. execute writes the command value
// (CommandValue, or the value of pCommandValue) into the target: a value
// held in the node (command_Value_type) or the node named by pValue
// (command_pValue_type). is_done answers whether the target has changed away
// from the command value since, which is how a self-clearing register
// reports completion.
// Threads as node_base_data.
#include <cstdint>
#include <optional>
#include <system_error>

#include <pugixml.hpp>

#include "genicam_parser/icommand.h"
#include "genicam_parser/impl/implement_inode.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/node_or_const_value.h"

namespace GenICam::impl {

template <class Base>
class implement_inode_command : public implement_inode<Base, ICommand, NodeType_t::Command> {
public:
    implement_inode_command(document_services& document, pugi::xml_node element)
        : implement_inode<Base, ICommand, NodeType_t::Command>(document, element)
    {
    }

    std::optional<std::uint64_t> polling_time() const override;
    std::error_code execute(std::uint32_t flags) override;
    expected<bool> is_done(std::uint32_t flags) override;

protected:
    // CommandValue or pCommandValue; logged when neither gives a value.
    void resolve_command_value(document_services& document, pugi::xml_node element);
    virtual expected<std::int64_t> target_value(std::uint32_t flags) = 0;
    virtual std::error_code store_target(std::int64_t value, std::uint32_t flags) = 0;

private:
    expected<std::int64_t> command_value(std::uint32_t flags) const;

    node_or_const_value<std::int64_t> m_command_value;
};

class command_Value_type final : public implement_inode_command<node_base_impl_value> {
public:
    command_Value_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;

private:
    expected<std::int64_t> target_value(std::uint32_t flags) override;
    std::error_code store_target(std::int64_t value, std::uint32_t flags) override;

    std::int64_t m_target = 0;
};

class command_pValue_type final : public implement_inode_command<node_base_impl_dependent_cache> {
public:
    command_pValue_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override { return m_pvalue; }
    void collect_extra_invalidated(eval_list& out) const override;

private:
    expected<std::int64_t> target_value(std::uint32_t flags) override;
    std::error_code store_target(std::int64_t value, std::uint32_t flags) override;

    INode* m_pvalue = nullptr;
};

} // namespace GenICam::impl
