/*
 * Builds a document and hands it out only once its text has parsed.
 */
#include "genicam_parser/igenicam_doc.h"

#include "genicam_parser/impl/genicam_doc.h"

namespace GenICam {

std::unique_ptr<IGenICamDoc> create_genicam_doc(const char* text, std::size_t size, std::uint32_t options)
{
    auto document = std::make_unique<impl::genicam_doc>(options);
    // On failure the unique_ptr destroys the partly built document before null is returned.
    if (!document->parse(text, size))
        return nullptr;
    return document;
}

std::unique_ptr<IGenICamDoc> create_genicam_doc(std::string_view text, std::uint32_t options)
{
    return create_genicam_doc(text.data(), text.size(), options);
}

} // namespace GenICam
