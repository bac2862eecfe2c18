#pragma once
// A reference document parsed by the first caller and shared afterwards.
// Constant-initialisable, so a holder of static storage does no work before
// its first use; concurrent first callers wait for the single parse.
#include <mutex>
#include <optional>
#include <string_view>

#include "genicam_fixup/reference_document.h"

namespace genicam_fixup {

class once_reference_document {
public:
    using loader = reference_document (*)(std::string_view text);

    constexpr once_reference_document() noexcept = default;
    once_reference_document(const once_reference_document&) = delete;
    once_reference_document& operator=(const once_reference_document&) = delete;

    // Parses `text` with `load` on the first call only; later calls return
    // the same document whatever they pass.
    const reference_document& get(std::string_view text, loader load = &load_reference_document);

private:
    std::once_flag m_once;
    std::optional<reference_document> m_document;
};

} // namespace genicam_fixup
