#include "gentl_producer/last_error.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "gentl_producer/default_error_message.h"
#include "gentl_producer/info_writers.h"

namespace GenTL {
namespace {

struct last_error_record {
    char text[k_last_error_text_max + 1];
    GC_ERROR code;
};

thread_local last_error_record t_last_error{};

// A cut inside a multi-byte character would leave the consumer an invalid
// UTF-8 tail; step back to the character's lead byte (at most three
// continuation bytes, so malformed text is still cut near the limit).
std::size_t utf8_cut(std::string_view text, std::size_t limit) noexcept
{
    if (text.size() <= limit)
        return text.size();
    std::size_t cut = limit;
    for (int step = 0; step < 3 && cut > 0; ++step) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80)
            break;
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        return limit;
    return cut;
}

void store_text(std::string_view text) noexcept
{
    const std::size_t length = utf8_cut(text, k_last_error_text_max);
    std::memcpy(t_last_error.text, text.data(), length);
    t_last_error.text[length] = '\0';
}

// The default text without allocating: the store must work when memory ran out.
void store_default_text(GC_ERROR code) noexcept
{
    if (auto text = Producer::standard_error_text(code)) {
        store_text(*text);
        return;
    }
    const auto result = fmt::format_to_n(t_last_error.text, k_last_error_text_max, "Unknown Error ID: {}", code);
    t_last_error.text[std::min(result.size, k_last_error_text_max)] = '\0';
}

} // namespace

GC_ERROR set_last_error(const Error& error) noexcept
{
    if (error.code == GC_ERR_SUCCESS)
        return GC_ERR_SUCCESS;
    t_last_error.code = error.code;
    if (error.message.empty())
        store_default_text(error.code);
    else
        store_text(error.message);
    return error.code;
}

Error get_last_error(GC_ERROR* piErrorCode, char* sErrText, std::size_t* piSize)
{
    if (piErrorCode == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piErrorCode == nullptr"};
    *piErrorCode = t_last_error.code;
    if (t_last_error.code == GC_ERR_SUCCESS)
        return Producer::write_info_string_data(sErrText, piSize, "No Error");
    if (t_last_error.text[0] == '\0')
        return Producer::write_info_string_data(sErrText, piSize, Producer::default_error_message(t_last_error.code));
    return Producer::write_info_string_data(sErrText, piSize, t_last_error.text);
}

} // namespace GenTL
