/*
 * Turns a condition text into either a feature and its value or a brightness range, and tests
 * frames against it. parse splits at the first '=' and refuses an empty key, so met can take an
 * empty m_feature to mean the range.
 */
#include "until_condition.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace e2e {
namespace {

constexpr const char* k_brightness_key = "mean";
constexpr const char* k_range_separator = "..";

std::optional<double> number_of(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // "12x" stops short of the end and 1e999 sets errno; strtod accepts "inf" and "nan", which
    // isfinite refuses.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

std::optional<until_condition> until_condition::parse(const std::string& text)
{
    const auto at = text.find('=');
    if (at == std::string::npos || at == 0 || at + 1 == text.size())
        return std::nullopt;
    until_condition condition;
    const std::string key = text.substr(0, at);
    const std::string value = text.substr(at + 1);
    if (key != k_brightness_key) {
        condition.m_feature = key;
        condition.m_value = value;
        return condition;
    }
    const auto separator = value.find(k_range_separator);
    if (separator == std::string::npos)
        return std::nullopt;
    const auto low = number_of(value.substr(0, separator));
    // The 2 is the length of k_range_separator: in "10..20" it stands at 2 and HIGH starts at 4.
    const auto high = number_of(value.substr(separator + 2));
    if (!low || !high || *low > *high)
        return std::nullopt;
    condition.m_low = *low;
    condition.m_high = *high;
    return condition;
}

bool until_condition::met(const std::map<std::string, std::string>& features, double brightness) const
{
    if (m_feature.empty())
        return brightness >= m_low && brightness <= m_high;
    const auto it = features.find(m_feature);
    // Texts are compared, not numbers, so "1" does not match "1.0"; an untraced feature never
    // matches.
    return it != features.end() && it->second == m_value;
}

} // namespace e2e
