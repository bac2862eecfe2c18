/*
 * Splits "Feature=Value" texts, reads, checks and writes the named nodes of a GenICam document,
 * and reduces a frame of one-byte pixels to its mean levels. A check goes through the same read
 * that yields the printed text, so it compares what a trace would show; a write finds the node
 * itself and picks the setter by the node's interface. Checks and writes report as text, where an
 * empty string means success.
 */
#include "feature_script.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "genicam_parser/iboolean.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"

namespace e2e {
namespace {

// Accepts only text that is a number from end to end: "12.5" passes, "12px" fails because parsing
// stops before the end. An enumeration entry's name therefore counts as not numeric.
bool to_number(const std::string& text, double& value)
{
    // Without this, empty text would pass as 0: strtod consumes nothing, which here is also the
    // end of the text.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older error would
    // otherwise be taken for its own.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size();
}

} // namespace

bool parse_feature_item(const std::string& text, feature_item& item)
{
    const auto at = text.find('=');
    // Only the first '=' splits, so "A=b=c" gives the value "b=c", while "=5" and "Gain=" are
    // refused and leave item untouched.
    if (at == std::string::npos || at == 0 || at + 1 == text.size())
        return false;
    item = {text.substr(0, at), text.substr(at + 1)};
    return true;
}

feature_script::feature_script(GenICam::IGenICamDoc& document) : m_document(document) {}

std::string feature_script::read(const std::string& feature)
{
    // An unknown feature needs no test of its own: dynamic_cast of a null pointer is null, so it
    // falls through to the final "?".
    auto* node = m_document.find_node(feature);
    const auto flags = GenICam::op_flags::bypass_cache;
    if (auto* choice = dynamic_cast<GenICam::IEnumeration*>(node)) {
        const auto entry = choice->get_selected_entry(flags);
        return entry && *entry ? std::string((*entry)->name()) : "?";
    }
    if (auto* real = dynamic_cast<GenICam::IFloat*>(node)) {
        const auto value = real->get_val(flags);
        // Six significant digits: 0.12345678 becomes "0.123457", and expect compares against this
        // rounded text.
        return value ? fmt::format("{:.6g}", *value) : "?";
    }
    if (auto* whole = dynamic_cast<GenICam::IInteger*>(node)) {
        const auto value = whole->get_val(flags);
        return value ? std::to_string(*value) : "?";
    }
    if (auto* flag = dynamic_cast<GenICam::IBoolean*>(node)) {
        const auto value = flag->get_val(flags);
        return value ? std::to_string(int(*value)) : "?";
    }
    return "?";
}

std::string feature_script::expect(const feature_item& item)
{
    const auto now = read(item.feature);
    double wanted = 0;
    double read_value = 0;
    // Numbers are compared by value first, so "10.0" matches a feature that reads "10"; entry
    // names and other texts need the exact match below.
    if (to_number(item.value, wanted) && to_number(now, read_value) && wanted == read_value)
        return {};
    if (now == item.value)
        return {};
    return fmt::format("{} reads {}, expected {}", item.feature, now, item.value);
}

std::string feature_script::write(const feature_item& item)
{
    auto* node = m_document.find_node(item.feature);
    if (!node)
        return fmt::format("no feature {}", item.feature);
    // Stands when no branch below runs, as when a number feature is given text that is not a
    // number, so an unhandled item is reported as a failure.
    std::error_code ec = std::make_error_code(std::errc::invalid_argument);
    double number = 0;
    const bool numeric = to_number(item.value, number);
    if (auto* choice = dynamic_cast<GenICam::IEnumeration*>(node)) {
        auto* entry = choice->find_entry(std::string_view(item.value));
        if (!entry)
            return fmt::format("no {} entry {}", item.feature, item.value);
        ec = choice->set_selected_entry(entry, GenICam::op_flags::none);
    } else if (auto* real = dynamic_cast<GenICam::IFloat*>(node); real && numeric) {
        ec = real->set_val(number, GenICam::op_flags::none);
    } else if (auto* whole = dynamic_cast<GenICam::IInteger*>(node); whole && numeric) {
        ec = whole->set_val(static_cast<std::int64_t>(number), GenICam::op_flags::none);
    } else if (auto* flag = dynamic_cast<GenICam::IBoolean*>(node); flag && numeric) {
        ec = flag->set_val(number != 0.0, GenICam::op_flags::none);
    }
    return ec ? fmt::format("{} = {}: {}", item.feature, item.value, ec.message()) : std::string();
}

// Expects one byte per pixel, rows without padding, and a width and height above 0, as both means
// divide by the pixel count.
frame_levels measure_frame(const std::uint8_t* pixels, std::size_t width, std::size_t height, bool bayer)
{
    frame_levels levels;
    levels.bayer = bayer;
    if (!bayer) {
        double sum = 0;
        for (std::size_t i = 0; i < width * height; ++i)
            sum += pixels[i];
        levels.mean = sum / double(width * height);
        return levels;
    }
    double sums[3] = {};
    // The parities add up to the channel of an RGGB tile: (0,0) gives 0 for red, (0,1) and (1,0)
    // give 1 for green, (1,1) gives 2 for blue.
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            sums[(y & 1) + (x & 1)] += pixels[y * width + x];
    // Red and blue each own a quarter of the pixels and green half, given an even width and
    // height: a 4x2 frame has 2 red, 4 green and 2 blue sites.
    const double sites = double(width * height) / 4;
    levels.red = sums[0] / sites;
    levels.green = sums[1] / (2 * sites);
    levels.blue = sums[2] / sites;
    // The weights of the automatic functions' own brightness measure.
    levels.luma = (76 * levels.red + 150 * levels.green + 29 * levels.blue) / 255;
    return levels;
}

std::string frame_means(const frame_levels& levels)
{
    if (!levels.bayer)
        return fmt::format("mean {:.2f}", levels.mean);
    return fmt::format("red {:.2f} green {:.2f} blue {:.2f} luma {:.2f}", levels.red, levels.green, levels.blue,
                       levels.luma);
}

} // namespace e2e
