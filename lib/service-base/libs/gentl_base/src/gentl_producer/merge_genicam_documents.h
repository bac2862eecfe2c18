#pragma once
// Merges a second register description into a generated one: categories of
// both are joined (missing members appended), any other node of the second
// replaces the generated node of its Name only with a higher MergePriority,
// and nodes the generated document lacks are appended. Stateless.
#include <expected>
#include <string>
#include <string_view>

namespace GenTL::Producer::Util {

// The merged text, indented with tabs; the reason when either text does not
// parse or has no RegisterDescription element.
std::expected<std::string, std::string> merge_genicam_documents(std::string_view generated,
                                                                std::string_view merge);

} // namespace GenTL::Producer::Util
