#pragma once
// The node classes of a Float element, by where the value lives:
// - float_constant_value_type: a Value fixed by ImposedAccessMode RO;
// - float_floating_value_type: a Value held in the node and writable;
// - float_pValue_type: the value of the node named by pValue (pValueCopy
//   children of a Float have no effect).
// A pValue that names no node is never followed: reads, writes and the
// bounds that would come from it answer 0x80000004.
// Threads as node_base_data.
#include <cstdint>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "genicam_parser/impl/implement_inode_float.h"
#include "genicam_parser/impl/node_bases.h"
#include "genicam_parser/impl/pvalue_link.h"

namespace GenICam::impl {

class float_constant_value_type final : public implement_inode_Float_type<node_base_impl_dependent_cache> {
public:
    float_constant_value_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    std::error_code set_val(double value, std::uint32_t flags) override;
    expected<double> get_val(std::uint32_t flags) override;

private:
    double m_value = 0.0;
};

class float_floating_value_type final : public implement_inode_Float_type<node_base_impl_value> {
public:
    float_floating_value_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    std::error_code set_val(double value, std::uint32_t flags) override;
    expected<double> get_val(std::uint32_t flags) override;

private:
    double m_value = 0.0;
};

class float_pValue_type final : public implement_inode_Float_type<node_base_impl_dependent_cache> {
public:
    float_pValue_type(document_services& document, pugi::xml_node element);

    void do_resolve_references(document_services& document, pugi::xml_node element) override;
    INode* access_source() const override { return m_pvalue.node(); }
    void collect_extra_invalidated(eval_list& out) const override;
    std::error_code set_val(double value, std::uint32_t flags) override;
    expected<double> get_val(std::uint32_t flags) override;
    expected<double> min(std::uint32_t flags) override;
    expected<double> max(std::uint32_t flags) override;
    expected<double> inc(std::uint32_t flags) override;
    bool has_valid_value_set() const override;
    expected<std::vector<double>> valid_value_set(std::uint32_t flags) override;

private:
    pvalue_link m_pvalue;
};

} // namespace GenICam::impl
