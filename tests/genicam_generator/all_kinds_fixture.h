#pragma once
// A document that holds every node kind with every optional child, all of
// its links resolving, so that it passes the schema's key checks.
#include <string>
#include <vector>

#include "genicam_generator/document_info.h"
#include "genicam_generator/node_records.h"

namespace genicam_gen_test {

std::vector<genicam_gen::node_variant> all_kinds_nodes();
genicam_gen::document_info fixture_info();
// Declaration, header and one element per node, printed with tabs.
std::string write_document(const genicam_gen::document_info& info, const std::vector<genicam_gen::node_variant>& nodes);

} // namespace genicam_gen_test
