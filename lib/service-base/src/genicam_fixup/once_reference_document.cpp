/*
 * Runs the loader under std::call_once; if it throws, the flag stays unset and the next caller
 * tries again.
 */
#include "genicam_fixup/once_reference_document.h"

namespace genicam_fixup {

const reference_document& once_reference_document::get(std::string_view text, loader load)
{
    std::call_once(m_once, [&] { m_document.emplace(load(text)); });
    return *m_document;
}

} // namespace genicam_fixup
