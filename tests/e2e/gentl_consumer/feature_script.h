#pragma once
// What a consumer does with the remote device's features around a stream
// of the simulated scene: checks values before anything else, writes
// settings in the given order, and reads features along with every frame,
// as a user watching the automatic functions would. Each item is
// "Feature=Value"; an enumeration takes its entry's name, a number feature
// a number, a boolean 0 or 1.
#include <cstdint>
#include <string>
#include <vector>

namespace GenICam {
class IGenICamDoc;
}

namespace e2e {

struct feature_item {
    std::string feature;
    std::string value;
};

// Splits "Feature=Value"; false when either side is empty.
bool parse_feature_item(const std::string& text, feature_item& item);

class feature_script {
public:
    explicit feature_script(GenICam::IGenICamDoc& document);

    // Empty when the feature reads the value; else what differs.
    std::string expect(const feature_item& item);
    // Empty when the write succeeded; else why not.
    std::string write(const feature_item& item);
    // The feature's value as text, read past the cache; "?" when it does not read.
    std::string read(const std::string& feature);

private:
    GenICam::IGenICamDoc& m_document;
};

// One frame's levels: the mean of a mono frame, or each channel's mean and
// the luma of an RGGB Bayer frame.
struct frame_levels {
    bool bayer = false;
    double mean = 0;
    double red = 0;
    double green = 0;
    double blue = 0;
    double luma = 0;

    // The mean of a mono frame, the luma of a Bayer frame.
    double brightness() const noexcept { return bayer ? luma : mean; }
};

frame_levels measure_frame(const std::uint8_t* pixels, std::size_t width, std::size_t height, bool bayer);

// The levels as the trace prints them.
std::string frame_means(const frame_levels& levels);

} // namespace e2e
