/*
 * Serves reads and writes of a finished document by finding the range that covers the address and
 * passing the access to that range's entry. The two code-returning functions wrap the plain read
 * and write and keep their distinction between an address nobody serves and an access that failed.
 */
#include "genicam_generator/generated_document.h"

namespace genicam_gen {

namespace {

std::error_code success() noexcept
{
    return std::error_code(0, std::system_category());
}

} // namespace

generated_document::generated_document(std::unique_ptr<const std::string> text, std::uint64_t xml_address,
                                       std::vector<registry_range> ranges)
    : m_text(std::move(text)), m_xml_address(xml_address), m_ranges(std::move(ranges))
{
}

const registry_range* generated_document::find_range(std::uint64_t address) const noexcept
{
    return find_covering_range(m_ranges, address);
}

std::optional<access_result> generated_document::read(std::uint64_t address, std::span<std::byte> data) const
{
    const auto* range = find_range(address);
    if (!range)
        return std::nullopt;
    // Entries work with offsets from their own start: for a range at 0x1000, address 0x1004
    // becomes 4. Only the first address is looked up; the span is passed on whole, even if it runs
    // past the range.
    return range->entry->read(address - range->address, data);
}

std::optional<access_result> generated_document::write(std::uint64_t address, std::span<const std::byte> data) const
{
    const auto* range = find_range(address);
    if (!range)
        return std::nullopt;
    return range->entry->write(address - range->address, data);
}

std::optional<std::error_code> generated_document::read(std::uint64_t address, std::span<std::byte> data,
                                                        std::size_t& count) const
{
    auto result = read(address, data);
    if (!result)
        return std::nullopt;
    // The outer optional tells whether a range was found, the inner result whether the access
    // worked. On either failure count keeps its old value.
    if (!*result)
        return result->error();
    count = **result;
    return success();
}

std::optional<std::error_code> generated_document::write_code(std::uint64_t address,
                                                              std::span<const std::byte> data) const
{
    auto result = write(address, data);
    if (!result)
        return std::nullopt;
    if (!*result)
        return result->error();
    return success();
}

} // namespace genicam_gen
