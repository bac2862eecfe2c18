#pragma once
// Enumeration nodes. Ownership and threads as INode.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/inode.h"

namespace GenICam {

class IEnumeration : public INode {
public:
    virtual std::optional<std::uint64_t> polling_time() const = 0;
    virtual std::span<INode* const> selected_nodes() const = 0;
    virtual std::span<IEnumEntry* const> entries() const = 0;
    // A null entry gives 0x80000117.
    virtual std::error_code set_selected_entry(IEnumEntry* entry, std::uint32_t flags) = 0;
    virtual expected<IEnumEntry*> get_selected_entry(std::uint32_t flags) = 0;
    virtual expected<std::int64_t> get_int_val(std::uint32_t flags) = 0;
    virtual IEnumEntry* find_entry(std::string_view name) const = 0;     // null when none
    virtual IEnumEntry* find_entry(std::int64_t value) const = 0;        // null when none
    // Compares NumericValue, or Value for an entry without one.
    virtual IEnumEntry* find_nearest_entry(double value) const = 0;

protected:
    IEnumeration() = default;
    IEnumeration(const IEnumeration&) = default;
    IEnumeration& operator=(const IEnumeration&) = default;
    ~IEnumeration() = default;
};

} // namespace GenICam
