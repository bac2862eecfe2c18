// Coverage-guided fuzz target of the software-settings blob reader: the blob
// comes from a camera file anybody may have written, so any byte sequence
// must be applied or refused without crashing, and no restored setting may
// leave its range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "gds_service/software_prop/serializer_object.h"
#include "gds_shared/shm_software_properties.h"

namespace {

namespace sps = gds_service::soft_prop_serialization;

template <class T>
void require_in_range(typename T::value_type value)
{
    // NaN needs its own test: it compares false with both bounds, so the range check below would
    // let it pass.
    if constexpr (std::is_floating_point_v<typename T::value_type>) {
        if (std::isnan(value))
            std::abort();
    }
    // Both bounds belong to the range.
    if (value < T::lo || value > T::hi)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One static block serves all inputs, so it is initialised again at the start of each, before
    // pointers into the record are handed out.
    alignas(8) static std::byte block[gds_shared::k_software_property_block_size];
    auto* record = gds_shared::init_software_properties(block);
    if (!record)
        std::abort();

    // The entries are given the addresses of the record's fields, and the checks further down read
    // the same fields to see what the blob did. A setting added here needs its range check there
    // as well.
    sps::serializer_object serializer;
    serializer.add_checked<img_lib::gamma>("Gamma", &record->gamma);
    serializer.add_checked<img_lib::contrast>("Contrast", &record->contrast);
    serializer.add_checked<img_lib::saturation>("saturation", &record->saturation);
    serializer.add_checked<img_lib::hue>("hue", &record->hue);
    serializer.add_checked<img_lib::sharpness>("sharpness", &record->sharpness);
    serializer.add_checked<img_lib::denoise>("denoise", &record->denoise);
    serializer.add_bool<false>("ToneMappingEnable", &record->tonemapping_enable);
    serializer.add_bool<true>("ToneMappingAuto", &record->tonemapping_auto);
    serializer.add_checked<img_lib::tonemapping::intensity>("ToneMappingIntensity", &record->tonemapping_intensity);
    serializer.add_checked<img_lib::tonemapping::global_brightness>("TonemappingGlobalBrightness",
                                                                    &record->tonemapping_global_brightness);
    // Counts calls of the setter below. It is looked at before the final round trip, which may
    // call the setter again.
    std::size_t range_sets = 0;
    serializer.add_range_entry(
        "TonemappingInternalState",
        [&](std::span<const std::byte> bytes) {
            // A payload handed to the setter must fit a 16-bit size, so 65535 bytes pass and 65536
            // abort.
            if (bytes.size() > 0xFFFF)
                std::abort();
            ++range_sets;
        },
        [] { return std::vector<std::byte>(16); }, [](std::string_view) {});

    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    // The raw input goes in unchanged, an empty one included.
    const bool accepted = serializer.deserialize_from_span({bytes, size});
    // A refused blob must not have reached the range setter: refusal has to be decided before that
    // entry is applied.
    if (!accepted && range_sets != 0)
        std::abort();
    // These checks run for refused blobs too, since a reader that gives up halfway must not leave
    // a bad value behind either.
    require_in_range<img_lib::gamma>(record->gamma);
    require_in_range<img_lib::contrast>(record->contrast);
    require_in_range<img_lib::saturation>(record->saturation);
    require_in_range<img_lib::hue>(record->hue);
    require_in_range<img_lib::sharpness>(record->sharpness);
    require_in_range<img_lib::denoise>(record->denoise);
    require_in_range<img_lib::tonemapping::intensity>(record->tonemapping_intensity);
    require_in_range<img_lib::tonemapping::global_brightness>(record->tonemapping_global_brightness);
    // The switches are stored as numbers, so a raw byte copied from the blob could hold something
    // other than 0 or 1.
    if (record->tonemapping_enable > 1 || record->tonemapping_auto > 1)
        std::abort();

    // What was applied serialises again into a blob the reader accepts.
    if (!serializer.deserialize_from_span(sps::serialize_to_blob(serializer)))
        std::abort();
    return 0;
}
