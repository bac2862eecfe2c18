#pragma once
// Shared by the resource owners: their primitives throw std::system_error,
// their public factories hand the same failures back as std::expected.
#include <expected>
#include <system_error>

namespace gds_helper::impl {

[[noreturn]] inline void throw_errno(int err, const char* what)
{
    throw std::system_error(err, std::system_category(), what);
}

// Runs make(); a std::system_error becomes its code, anything else std::errc::not_enough_memory.
template <class T, class F>
std::expected<T, std::error_code> catch_as_expected(F&& make) noexcept
{
    try {
        return make();
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    } catch (...) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

} // namespace gds_helper::impl
