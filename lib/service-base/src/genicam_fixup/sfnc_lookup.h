#pragma once
// Typed lookups in a reference document. No index is built: each lookup
// walks the document, which the callers do while building documents, never
// per frame or per register access.
#include <optional>
#include <string_view>
#include <utility>

#include "genicam_fixup/reference_document.h"
#include "genicam_generator/node_records.h"
#include "genicam_generator/xml_reader.h"

namespace genicam_fixup {

// The first element of K's element name with exactly that Name (Groups
// descended), read as a K; empty when the reference declares the Name only
// as another kind, or not at all. The record is the caller's own copy.
template <genicam_gen::node_kind K>
std::optional<K> find_sfnc_template(const reference_document& reference, std::string_view name)
{
    auto found = genicam_gen::find_xml_node_as<K>(reference.root(), name);
    if (!found)
        return std::nullopt;
    return std::move(found->first);
}

// The same in the embedded SFNC reference.
template <genicam_gen::node_kind K>
std::optional<K> find_sfnc_template(std::string_view name)
{
    return find_sfnc_template<K>(sfnc_reference_document(), name);
}

// The Name of the first Category that lists the feature among its pFeature
// children; an empty view when none does. The view points into the
// reference and lives as long as it.
std::string_view find_reference_node(const reference_document& reference, std::string_view feature);

} // namespace genicam_fixup
