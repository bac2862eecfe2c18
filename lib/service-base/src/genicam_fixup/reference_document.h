#pragma once
// One parsed reference register description. Lookups start from its root,
// the RegisterDescription element; nothing changes the document after the
// parse, so any number of threads may read it at once.
#include <memory>
#include <string_view>

#include <pugixml.hpp>

#include "genicam_fixup/sfnc_reference_texts.h"

namespace genicam_fixup {

class reference_document {
public:
    explicit reference_document(std::unique_ptr<pugi::xml_document> document);
    reference_document(reference_document&&) noexcept = default;
    reference_document& operator=(reference_document&&) noexcept = default;
    reference_document(const reference_document&) = delete;
    reference_document& operator=(const reference_document&) = delete;
    ~reference_document() = default;

    // The RegisterDescription element; an empty handle when there is none.
    pugi::xml_node root() const noexcept { return m_root; }

private:
    std::unique_ptr<pugi::xml_document> m_document;
    pugi::xml_node m_root;
};

// Parses with pugixml's default options and automatic encoding. A text that
// does not parse is not reported: the document holds what the parser built
// before the error, possibly nothing.
reference_document load_reference_document(const char* text, std::size_t size);
reference_document load_reference_document(std::string_view text);

// The process-wide parsed document of an embedded row, parsed on first use
// (concurrent first callers wait for the one parse) and kept until exit.
const reference_document& embedded_reference_document(reference_row row);
// The camera features' reference (row device_sfnc).
const reference_document& sfnc_reference_document();

} // namespace genicam_fixup
