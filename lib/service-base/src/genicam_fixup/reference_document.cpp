/*
 * Parses reference texts into documents that own their XML tree, and keeps one lazily filled slot
 * per embedded row. A lookup by row picks the slot, which parses the row's text on first use and
 * hands out the same document from then on.
 */
#include "genicam_fixup/reference_document.h"

#include <array>

#include "genicam_fixup/once_reference_document.h"

namespace genicam_fixup {

namespace {

// Constant-initialised: nothing runs at load time, each row parses on first use.
constinit std::array<once_reference_document, reference_row_count> g_embedded_documents{};

} // namespace

// The root handle points into the heap-allocated document, so it stays valid when the object is
// moved. A null document gives an empty root.
reference_document::reference_document(std::unique_ptr<pugi::xml_document> document)
    : m_document(std::move(document))
    , m_root(m_document ? m_document->child("RegisterDescription") : pugi::xml_node{})
{
}

reference_document load_reference_document(const char* text, std::size_t size)
{
    // Null or empty text skips the parse, leaving an empty document whose root() is an empty
    // handle.
    auto document = std::make_unique<pugi::xml_document>();
    if (text != nullptr && size != 0)
        document->load_buffer(text, size, pugi::parse_default, pugi::encoding_auto);
    return reference_document(std::move(document));
}

reference_document load_reference_document(std::string_view text)
{
    return load_reference_document(text.data(), text.size());
}

const reference_document& embedded_reference_document(reference_row row)
{
    // The row is used directly as an index with no range check, so it must be below
    // reference_row_count.
    return g_embedded_documents[static_cast<std::size_t>(row)].get(reference_text(row));
}

const reference_document& sfnc_reference_document()
{
    return embedded_reference_document(reference_row::device_sfnc);
}

} // namespace genicam_fixup
