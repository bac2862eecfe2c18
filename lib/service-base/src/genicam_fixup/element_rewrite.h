#pragma once
// Writes a changed node back into the element it was read from, keeping
// what the reader could not hold: children it does not read (a Port's
// SwapEndianess, an address given by an embedded formula, anything a newer
// schema adds) go back next to the child they followed, the Extension
// element is kept as it was, and attributes the writer does not write stay.
#include <pugixml.hpp>

#include "genicam_generator/node_records.h"

namespace genicam_fixup {

// `original` is the node as read from the element, `changed` the node to write.
void rewrite_element(pugi::xml_node element, const genicam_gen::node_variant& original,
                     const genicam_gen::node_variant& changed);

} // namespace genicam_fixup
