// Conformance of both kernel sets as a whole: every slot and list entry is
// filled, the search picks the expected kernel, striped runs give the bytes
// of whole runs, and every size a lookup or list entry accepts runs inside
// its images (guard bytes intact; under AddressSanitizer the guards are
// poisoned, so a stray read is reported too).

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/img/fcc_names.h"
#include "image_pipeline/kernels/demosaic_edge.h"
#include "image_pipeline/kernels/demosaic_matrix.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/pixel_fix.h"
#include "image_pipeline/kernels/pwl_float.h"
#include "image_pipeline/kernels/tone_mapping.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace img::fcc;
using img_filter::filter_function_set;
using kernel_test::guarded_image;

// The enumerations by pair and by single format try only what stands here. The conversion lists
// and the polarization views bring their own FourCCs and do not depend on this table.
const img::fourcc_t k_all_fourccs[] = {
    Y800, Y10,  Y12,  Y16,  RAW1, RAW2, RAW3, RAW4, RAWf, MONf, Y10P, Y10p, Y12P, Y12p, Y1DP, BA81, GBRG, GRBG,
    RGGB, BA10, GB10, BG10, RG10, BA12, GB12, BG12, RG12, BA16, GB16, BG16, RG16, BAf0, GBf0, BGf0, RGf0, GBAP,
    BGAP, RGAP, GRAP, GBAp, BGAp, RGAp, GRAp, GBCP, BGCP, RGCP, GRCP, GBCp, BGCp, RGCp, GRCp, GBDP, BGDP, RGDP,
    GRDP, YUY2, UYVY, Y411, Y412, IYU2, I420, YV12, NV12, YU8p, YUGp, YUfp, BGR3, BGR4, RGB6, HSV3, HSV4, P180,
    P280, P1CP, P2CP, P1Cp, P2Cp, P116, P216, ADI1, ADI2, ADC1, ADC2, ADp1, ADp2, PPM1, PPM2, PPB1, PPB2, PWL1,
    PWL2, PWL3,
};

img::img_type conformance_type_of(img::fourcc_t f, int w, int h)
{
    return {f, w, h, img::calc_buffer_size(f, w, h)};
}

// Takes the four bytes of the code as they lie in memory, without a terminator, hence the explicit
// length.
std::string name_of(img::fourcc_t f)
{
    return std::string(reinterpret_cast<const char*>(&f), 4);
}

// The order matters: first_answer searches it front to back, and the tests below use index 0 for
// SSE4.1 and index 1 for the portable set.
const std::vector<filter_function_set>& sets()
{
    static const std::vector<filter_function_set> s{img_filter::sse41_function_set(), img_filter::c_function_set()};
    return s;
}

// Samples that a real frame could hold: pseudo-random bytes, but floats in
// [0, 1]. A cheap generator: the size sweep fills a few hundred thousand images.
void fill_plausible(guarded_image& img, std::uint32_t seed)
{
    const bool floats = img::get_fcc_info(img.desc().fourcc).is_float;
    // The added 1 keeps seed 0 from giving state 0, which this generator could never leave.
    std::uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int p = 0; p < img.plane_count(); ++p)
        for (int y = 0; y < img.lines(p); ++y) {
            std::uint8_t* line = img.line(p, y);
            int x = 0;
            for (; x + 4 <= img.line_bytes(p); x += 4) {
                const std::uint32_t r = next();
                if (floats) {
                    // r >> 8 has 24 bits and fits a float exactly, so the values run from 0 to
                    // just below 1 without rounding.
                    const float v = static_cast<float>(r >> 8) * (1.0f / 16777216.0f);
                    std::memcpy(line + x, &v, 4);
                } else {
                    std::memcpy(line + x, &r, 4);
                }
            }
            // Lines whose length is not a multiple of 4 end with up to three single bytes.
            for (; x < img.line_bytes(p); ++x)
                line[x] = static_cast<std::uint8_t>(next());
        }
}

// --- Every slot and entry filled ------------------------------------------------

TEST(KernelSetConformance, NoSlotEntryOrLookupIsNull)
{
    for (const filter_function_set& s : sets()) {
        SCOPED_TRACE(s.required_features);
        // The slots have different function types; as plain pointers they fit one array, and the
        // index names the slot in a failure.
        void* const slots[] = {
            reinterpret_cast<void*>(s.demosaic_matrix),     reinterpret_cast<void*>(s.demosaic_edge),
            reinterpret_cast<void*>(s.sharpness_denoise),   reinterpret_cast<void*>(s.tonemapping),
            reinterpret_cast<void*>(s.whitebalance),        reinterpret_cast<void*>(s.brightness_contrast),
            reinterpret_cast<void*>(s.saturation_hue),      reinterpret_cast<void*>(s.q518_pixelfix),
            reinterpret_cast<void*>(s.smooth_2x2_y8),       reinterpret_cast<void*>(s.pol_visualization),
            reinterpret_cast<void*>(s.pol_accu_adi_rgb),    reinterpret_cast<void*>(s.float_to_8bit),
        };
        for (std::size_t i = 0; i < std::size(slots); ++i)
            EXPECT_NE(slots[i], nullptr) << "slot " << i;
        for (std::uint64_t i = 0; i < s.unpack_lookup_count; ++i)
            EXPECT_NE(s.unpack_lookups[i], nullptr) << "unpack lookup " << i;
        for (std::uint64_t i = 0; i < s.pwl_lookup_count; ++i)
            EXPECT_NE(s.pwl_lookups[i], nullptr) << "PWL lookup " << i;
        for (std::uint64_t i = 0; i < s.conversion_kernel_count; ++i) {
            // Fatal, because the next line calls the getter. An unset getter would otherwise crash
            // the whole run.
            ASSERT_NE(s.conversion_kernels[i], nullptr) << "getter " << i;
            const auto list = s.conversion_kernels[i]();
            ASSERT_GT(list.count, 0u) << "getter " << i;
            for (std::uint64_t e = 0; e < list.count; ++e)
                EXPECT_NE(list.entries[e].kernel, nullptr) << "getter " << i << " entry " << e;
        }
    }
}

// --- Search results -------------------------------------------------------------

// The pipeline's slot search: SSE4.1 set first, then the portable one.
template <typename Lookup, typename... Types>
void* first_answer(Lookup filter_function_set::*slot, Types... types)
{
    // A null answer passes the request on to the next set, so the portable kernel appears only
    // where the SSE4.1 lookup refuses. The slot itself must hold a lookup.
    for (const filter_function_set& s : sets())
        if (auto k = (s.*slot)(types...))
            return reinterpret_cast<void*>(k);
    return nullptr;
}

// Drops the function type so that kernels of any signature can be compared and stored. Whoever
// calls one must first cast it back to its exact type.
template <typename Kernel>
void* ptr(Kernel k)
{
    return reinterpret_cast<void*>(k);
}

TEST(KernelSetConformance, SearchPicksTheExpectedKernelForRepresentativePairs)
{
    using S = filter_function_set;
    // Tone mapping: mono, 8-bit Bayer and narrow images stay portable.
    EXPECT_EQ(first_answer(&S::tonemapping, conformance_type_of(Y800, 640, 480)), ptr(img_filter::tonemap_y8));
    EXPECT_EQ(first_answer(&S::tonemapping, conformance_type_of(Y16, 640, 480)), ptr(img_filter::tonemap_y16));
    EXPECT_EQ(first_answer(&S::tonemapping, conformance_type_of(GRBG, 640, 480)), ptr(img_filter::tonemap_bayer8));
    // Width decides here: at 15 the SSE4.1 lookup refuses and the portable kernel answers, at 16
    // the SSE4.1 one is taken.
    EXPECT_EQ(first_answer(&S::tonemapping, conformance_type_of(BG16, 15, 480)), ptr(img_filter::tonemap_bayer16));
    EXPECT_EQ(first_answer(&S::tonemapping, conformance_type_of(BG16, 16, 480)), ptr(img_filter::sse41_tonemap_bayer16));
    EXPECT_EQ(first_answer(&S::tonemapping, conformance_type_of(RGf0, 640, 2)), ptr(img_filter::sse41_tonemap_bayer_float));
    // Null means that both sets refuse: a single line is too low for float Bayer, though two lines
    // are served above.
    EXPECT_EQ(first_answer(&S::tonemapping, conformance_type_of(RGf0, 640, 1)), nullptr);
    EXPECT_EQ(first_answer(&S::tonemapping, conformance_type_of(BGR4, 640, 480)), nullptr);
    // Demosaicing.
    EXPECT_EQ(first_answer(&S::demosaic_matrix, conformance_type_of(BGR3, 640, 480), conformance_type_of(RGGB, 640, 480)),
              ptr(img_filter::sse41_demosaic_matrix_bayer8));
    // The same formats as before but only 16 x 8, which the SSE4.1 lookup leaves to the portable
    // set.
    EXPECT_EQ(first_answer(&S::demosaic_matrix, conformance_type_of(BGR3, 16, 8), conformance_type_of(RGGB, 16, 8)),
              ptr(img_filter::c_demosaic_matrix_bayer8));
    EXPECT_EQ(first_answer(&S::demosaic_edge, conformance_type_of(BGR4, 640, 480), conformance_type_of(BA81, 640, 480)),
              ptr(img_filter::sse41_demosaic_edge_bgr4));
    // Source and destination differ in size, so neither set may answer.
    EXPECT_EQ(first_answer(&S::demosaic_edge, conformance_type_of(BGR3, 640, 480), conformance_type_of(BA81, 320, 240)), nullptr);
    // Float to 8 bits and the PWL lookups, which only the portable set has.
    EXPECT_NE(first_answer(&S::float_to_8bit, conformance_type_of(RGGB, 64, 64), conformance_type_of(RGf0, 64, 64)), nullptr);
    const img::img_type pwl_dst = conformance_type_of(RGGB, 64, 64), pwl_src = conformance_type_of(PWL2, 64, 64);
    // The SSE4.1 set has no PWL lookups, so only sets()[1] may be indexed below.
    EXPECT_EQ(sets()[0].pwl_lookup_count, 0u);
    EXPECT_EQ(ptr(sets()[1].pwl_lookups[1](pwl_dst, pwl_src)), ptr(img_filter::pwl2_to_bayer8));
    // Slots holding kernels directly.
    EXPECT_EQ(ptr(sets()[0].q518_pixelfix), ptr(img_filter::sse41_q518_pixelfix));
    EXPECT_EQ(ptr(sets()[1].smooth_2x2_y8), ptr(img_filter::c_smooth_2x2_y8));
}

// --- Enumeration of what the sets serve --------------------------------------------

// One runnable thing: a name for failures, whether the pipeline may stripe
// it, which kernel serves a size, and how to run it on given images.
struct served_case {
    std::string name;
    // Set for the cases that the stripe test should compare; the one-image cases keep false.
    bool stripable = false;
    img::fourcc_t dst = 0;
    img::fourcc_t src = 0; // 0 for in-place kernels
    // The sweep then halves the destination's width and height, while kernel_at still gets the
    // source's size.
    bool half_size_dst = false;
    // The kernel that serves this size, or null.
    std::function<void*(int w, int h)> kernel_at;
    // Runs on (dst, src) descriptors; src is ignored in place.
    std::function<void(const img::img_descriptor& dst, const img::img_descriptor& src)> run;
};

// Turns on many options at once, so that kernels also run their optional steps, and with values
// that are not neutral, so that a skipped step can change the result.
img_filter::transform::transform_params busy_transform_params()
{
    img_filter::transform::transform_params p;
    p.white_balance_enable = 1;
    p.white_balance_gains[0] = 1.5f;
    p.white_balance_gains[2] = 0.75f;
    p.float_to_8bit_gain = 3.0f;
    p.polarization_mode = 2;
    p.edge_demosaic_fix = 1;
    p.color_matrix_enable = 1;
    // Each group of three adds up to 1.
    const float m[9] = {1.2f, -0.1f, -0.1f, -0.2f, 1.3f, -0.1f, 0.0f, -0.3f, 1.3f};
    std::copy(std::begin(m), std::end(m), p.color_matrix);
    p.contrast = 0.3f;
    p.brightness = 0.1f;
    p.saturation = 1.4f;
    p.hue = 0.1f;
    return p;
}

// Built once and shared by the PWL runs, so the table is not filled anew for each image size.
img_filter::pwl_lut* shared_pwl_lut()
{
    static const std::unique_ptr<img_filter::pwl_lut> lut = [] {
        auto l = std::make_unique<img_filter::pwl_lut>();
        img_filter::pwl_white_balance wb;
        wb.enable = 1;
        img_filter::pwl_lut::update(*l, 6.0f, wb);
        return l;
    }();
    return lut.get();
}

// Adds one case for each FourCC pair that the lookup serves. The lookup is the only judge, so a
// newly served pair joins the tests without a change here, provided that its formats are in
// k_all_fourccs.
void add_pair_cases(std::vector<served_case>& out, const std::string& what, bool stripable,
                    const std::function<void*(img::img_type, img::img_type)>& lookup,
                    const std::function<void(void*, const img::img_descriptor&, const img::img_descriptor&)>& call)
{
    for (img::fourcc_t d : k_all_fourccs)
        for (img::fourcc_t s : k_all_fourccs) {
            bool any = false;
            // Four probes stand for all sizes: even, odd, a multiple of 8 and very small. A pair
            // served only at other sizes would not be found. Both images get the same size, so
            // splits into half-size destinations have a test of their own.
            for (auto [w, h] : {std::pair{32, 32}, std::pair{33, 33}, std::pair{40, 40}, std::pair{2, 2}})
                any = any || lookup(conformance_type_of(d, w, h), conformance_type_of(s, w, h));
            if (!any)
                continue;
            served_case c;
            c.name = what + " " + name_of(d) + " <- " + name_of(s);
            c.stripable = stripable;
            c.dst = d;
            c.src = s;
            // Everything is captured by value, because the cases outlive this call and its
            // arguments.
            c.kernel_at = [=](int w, int h) { return lookup(conformance_type_of(d, w, h), conformance_type_of(s, w, h)); };
            c.run = [=](const img::img_descriptor& dd, const img::img_descriptor& sd) {
                // Looks the kernel up again from the types at hand, so a stripe gets the kernel
                // for its own height. When none is found, nothing runs.
                if (void* k = lookup(dd.type(), sd.type()))
                    call(k, dd, sd);
            };
            out.push_back(std::move(c));
        }
}

std::vector<served_case> all_cases()
{
    std::vector<served_case> out;
    // Static because the stored lambdas use it long after this function has returned; for the same
    // reason they need not capture it.
    static const img_filter::transform::transform_params params = busy_transform_params();
    for (const filter_function_set& s : sets()) {
        const std::string set = s.required_features == 0x4 ? "sse41" : "portable";
        auto transform_call = [](void* k, const img::img_descriptor& d, const img::img_descriptor& sd) {
            reinterpret_cast<img_filter::transform_kernel>(k)(d, sd, params);
        };
        auto conversion_call = [](void* k, const img::img_descriptor& d, const img::img_descriptor& sd) {
            reinterpret_cast<img_filter::conversion_kernel>(k)(d, sd);
        };
        add_pair_cases(out, set + " demosaic_matrix", true,
                       [l = s.demosaic_matrix](img::img_type d, img::img_type t) { return ptr(l(d, t)); }, transform_call);
        add_pair_cases(out, set + " demosaic_edge", true,
                       [l = s.demosaic_edge](img::img_type d, img::img_type t) { return ptr(l(d, t)); }, transform_call);
        // Sharpening takes inplace_params instead of the transform parameters, so it needs its own
        // call.
        add_pair_cases(out, set + " sharpness_denoise", true,
                       [l = s.sharpness_denoise](img::img_type d, img::img_type t) { return ptr(l(d, t)); },
                       [](void* k, const img::img_descriptor& d, const img::img_descriptor& sd) {
                           img_filter::inplace_params p;
                           p.sharpness = 9;
                           p.denoise = 13;
                           reinterpret_cast<img_filter::sharpness_kernel>(k)(d, sd, p);
                       });
        // The visualisation lookup looks at the source FourCC only; the mode
        // picks the view, and each view reads its own kind of source and
        // writes its own destination: hue "HSV4" and minimum "Y800" at half
        // size from raw cells, unpolarized "Y800" at full size from "ADI1".
        struct view {
            int mode;
            img::fourcc_t src;
            img::fourcc_t dst;
            bool half;
        };
        for (const view v : {view{2, P180, HSV4, true}, view{2, P280, HSV4, true}, view{3, P180, Y800, true},
                             view{3, P280, Y800, true}, view{4, ADI1, Y800, false}}) {
            const img_filter::transform_lookup l = s.pol_visualization;
            const img::fourcc_t src = v.src;
            {
                served_case c;
                c.name = set + " pol_visualization mode " + std::to_string(v.mode) + " " + name_of(src);
                c.dst = v.dst;
                c.src = src;
                c.half_size_dst = v.half;
                // Both types are given at the full size, even for the half-size views; only the
                // image that the sweep lays out is halved.
                c.kernel_at = [l, v, src](int w, int h) { return ptr(l(conformance_type_of(v.dst, w, h), conformance_type_of(src, w, h))); };
                c.run = [l, mode = v.mode](const img::img_descriptor& d, const img::img_descriptor& sd) {
                    // A copy, so that the mode of one view does not leak into the other cases that
                    // share params.
                    img_filter::transform::transform_params p = params;
                    p.polarization_mode = mode;
                    if (auto k = l(d.type(), sd.type()))
                        k(d, sd, p);
                };
                out.push_back(std::move(c));
            }
        }
        // Not marked as stripable, so the size sweep runs these and the stripe test leaves them
        // out.
        add_pair_cases(out, set + " float_to_8bit", false,
                       [l = s.float_to_8bit](img::img_type d, img::img_type t) { return ptr(l(d, t)); }, transform_call);
        for (std::uint64_t i = 0; i < s.unpack_lookup_count; ++i)
            add_pair_cases(out, set + " unpack " + std::to_string(i), true,
                           [l = s.unpack_lookups[i]](img::img_type d, img::img_type t) { return ptr(l(d, t)); },
                           conversion_call);
        for (std::uint64_t i = 0; i < s.pwl_lookup_count; ++i)
            add_pair_cases(out, set + " pwl " + std::to_string(i), true,
                           [l = s.pwl_lookups[i]](img::img_type d, img::img_type t) { return ptr(l(d, t)); },
                           [](void* k, const img::img_descriptor& d, const img::img_descriptor& sd) {
                               // The shared parameters hold no table, so each run adds it to a
                               // copy of its own.
                               img_filter::transform::transform_params p = params;
                               p.pwl_lut = shared_pwl_lut();
                               reinterpret_cast<img_filter::transform_kernel>(k)(d, sd, p);
                           });
        for (std::uint64_t g = 0; g < s.conversion_kernel_count; ++g) {
            const auto list = s.conversion_kernels[g]();
            for (std::uint64_t e = 0; e < list.count; ++e) {
                const img_filter::conversion_kernel_desc entry = list.entries[e];
                served_case c;
                // Lists are numbered from 1, so "list 11" comes from getter index 10.
                c.name = set + " list " + std::to_string(g + 1) + " " + name_of(entry.dst_fourcc) + " <- "
                       + name_of(entry.src_fourcc);
                c.stripable = true;
                c.dst = entry.dst_fourcc;
                c.src = entry.src_fourcc;
                c.kernel_at = [entry](int w, int h) {
                    // The same size conditions as in the pipeline's search. With a minimum of 16
                    // and a multiple of 2, for example, 15 and 17 give null and 18 gives the
                    // kernel.
                    const bool fits = w >= entry.min_width && h >= entry.min_height && w % entry.width_multiple == 0
                                   && h % entry.height_multiple == 0;
                    return fits ? ptr(entry.kernel) : nullptr;
                };
                c.run = [entry](const img::img_descriptor& d, const img::img_descriptor& sd) { entry.kernel(d, sd); };
                out.push_back(std::move(c));
            }
        }
        // One-image slots, run in place on the destination.
        using inplace_lookup = img_filter::inplace_lookup;
        for (auto [slot, lookup] : {std::pair{"tonemapping", s.tonemapping}, std::pair{"whitebalance", s.whitebalance},
                                    std::pair{"brightness_contrast", s.brightness_contrast},
                                    std::pair{"saturation_hue", s.saturation_hue}}) {
            for (img::fourcc_t f : k_all_fourccs) {
                const inplace_lookup l = lookup;
                // 1 x 1 and 2 x 2 are probed too, so that a lookup which serves only tiny images
                // is still enumerated.
                if (!l(conformance_type_of(f, 32, 32)) && !l(conformance_type_of(f, 33, 33)) && !l(conformance_type_of(f, 1, 1)) && !l(conformance_type_of(f, 2, 2)))
                    continue;
                served_case c;
                c.name = set + " " + slot + " " + name_of(f);
                c.dst = f;
                c.kernel_at = [l, f](int w, int h) { return ptr(l(conformance_type_of(f, w, h))); };
                c.run = [l](const img::img_descriptor& d, const img::img_descriptor&) {
                    img_filter::inplace_kernel k = l(d.type());
                    if (!k)
                        return;
                    // One state for all runs: it is half a megabyte.
                    static const auto state = std::make_unique<img_filter::tonemapping_state>();
                    static const img_filter::tonemapping_factors factors{1.0f, 0.3f, 0.4f, 0.7f, 1.3f, -0.1f};
                    // Has exactly the size asked for, so that under AddressSanitizer a kernel
                    // going past it leaves the vector and is reported.
                    std::vector<std::uint8_t> scratch(img_filter::tonemapping_scratch_size(d));
                    img_filter::inplace_params p;
                    p.white_balance_enable = 1;
                    p.white_balance_gains[0] = 1.7f;
                    p.saturation = 1.3f;
                    p.hue = -0.2f;
                    p.brightness = 0.1f;
                    p.contrast = -0.4f;
                    // These pointers need to hold only until the call below returns; the scratch
                    // memory belongs to this one run.
                    p.tonemapping_factors = &factors;
                    p.work_context = state.get();
                    p.scratch = scratch.data();
                    p.scratch_bytes = scratch.size();
                    k(d, p);
                };
                out.push_back(std::move(c));
            }
        }
        // Kernels held in slots: the pixel fix on mono images, the smoothing on "Y800".
        for (img::fourcc_t f : {Y800, Y16}) {
            served_case c;
            c.name = set + " q518_pixelfix " + name_of(f);
            c.dst = f;
            // The slot holds a kernel and no lookup, so nothing can refuse a size: the sweep runs
            // it on every image from 1 x 1 up.
            c.kernel_at = [k = s.q518_pixelfix](int, int) { return ptr(k); };
            c.run = [k = s.q518_pixelfix](const img::img_descriptor& d, const img::img_descriptor&) {
                const std::uint64_t bytes = img_filter::q518_pixelfix_state_size(d.type());
                // Words of 64 bits give the scratch memory 8-byte alignment. The size is rounded
                // up, so 17 bytes take 3 words, while scratch_bytes still reports the exact 17.
                std::vector<std::uint64_t> scratch((bytes + 7) / 8);
                img_filter::inplace_params p;
                p.scratch = scratch.data();
                p.scratch_bytes = bytes;
                k(d, p);
            };
            out.push_back(std::move(c));
        }
        served_case smooth;
        smooth.name = set + " smooth_2x2_y8";
        smooth.dst = Y800;
        smooth.kernel_at = [k = s.smooth_2x2_y8](int, int) { return ptr(k); };
        smooth.run = [k = s.smooth_2x2_y8](const img::img_descriptor& d, const img::img_descriptor&) {
            // Runs with default parameters.
            k(d, img_filter::inplace_params{});
        };
        out.push_back(std::move(smooth));
    }
    return out;
}

// Enumerated once, on first use, and shared by the sweep and the stripe test.
const std::vector<served_case>& cases()
{
    static const std::vector<served_case> c = all_cases();
    return c;
}

// --- Sizes 1 to 40 -------------------------------------------------------------------

// A guarded image for the size sweep, which lays out half a million images:
// one arena reused for every layout, no allocation per image, and guards
// poisoned per line rather than per byte. Lines start 8-aligned (exact
// poisoning) and are followed by at least 16 guard bytes.
class sweep_image {
public:
    // Of the 128 spare bytes, base() may skip up to 63 to reach a multiple of 64.
    explicit sweep_image(std::size_t arena_bytes) : m_arena(arena_bytes + 128) {}

    void lay_out(img::fourcc_t fourcc, int width, int height, int extra_pitch)
    {
        // The previous layout may have left poison where this one writes its guards and lines.
        unpoison();
        const img::fcc_info info = img::get_fcc_info(fourcc);
        m_planes = info.plane_count < 1 ? 1 : info.plane_count;
        // Clears the planes of the previous layout: a format with fewer planes must not keep old
        // pointers in the unused ones.
        m_desc = {};
        m_desc.fourcc = fourcc;
        m_desc.width = width;
        m_desc.height = height;
        m_desc.buffer_size = img::calc_buffer_size(fourcc, width, height);
        std::size_t offset = k_frame;
        for (int p = 0; p < m_planes; ++p) {
            m_line_bytes[p] = img::plane_bytes_per_line(info, p, width);
            m_lines[p] = info.plane_count < 2 ? height : height / info.planes[p].subsampling_y;
            // At least 16 guard bytes, rounded up to 8. A 5-byte line with 3 extra bytes gives (24
            // + 7) / 8 * 8 = 24.
            const int pitch = (m_line_bytes[p] + 16 + extra_pitch + 7) / 8 * 8;
            m_desc.planes[p] = {base() + offset, pitch, 0};
            offset += std::size_t(pitch) * m_lines[p];
        }
        // Marks the end of the closing frame. Poisoning and checking stop here, so arena bytes
        // beyond it are not looked at.
        m_used = offset + k_frame;
        EXPECT_LE(m_used, m_arena.size() - 128);
        // Fills the lines as well as the gaps, so until fill is called an image consists of guard
        // bytes throughout.
        std::memset(base(), k_guard, m_used);
    }

    // The harness itself runs uninstrumented: it touches only the arena,
    // unpoisoned while it does. Test code is built without optimisation, so
    // lines are copied from a pseudo-random pattern made once rather than
    // generated byte by byte: the sweep fills half a million images.
    [[gnu::no_sanitize_address]] void fill(std::uint32_t seed)
    {
        const std::vector<std::uint8_t>& pattern = samples(img::get_fcc_info(m_desc.fourcc).is_float);
        std::size_t offset = seed * std::size_t(2654435761u);
        for (int p = 0; p < m_planes; ++p)
            for (int y = 0; y < m_lines[p]; ++y) {
                std::uint8_t* line = m_desc.planes[p].data + std::ptrdiff_t(y) * m_desc.planes[p].pitch;
                const std::size_t bytes = std::size_t(m_line_bytes[p]);
                // Each line starts 97 samples further on, so neighbouring lines differ. The
                // remainder keeps the copy inside the pattern: a 40-byte line starts at 131028 at
                // most and ends at 131068 of 131072. Rounding down to 4 keeps floats whole.
                offset = (offset + 4 * 97) % (pattern.size() - bytes) / 4 * 4;
                std::memcpy(line, pattern.data() + offset, bytes);
            }
    }

    // Poisons everything but the lines.
    void arm()
    {
#if defined(__SANITIZE_ADDRESS__)
        // Poisons everything first and then frees the lines. A line may end inside an 8-byte
        // group, because AddressSanitizer can mark just the first bytes of a group as usable.
        ASAN_POISON_MEMORY_REGION(base(), m_used);
        for (int p = 0; p < m_planes; ++p)
            for (int y = 0; y < m_lines[p]; ++y)
                ASAN_UNPOISON_MEMORY_REGION(m_desc.planes[p].data + std::ptrdiff_t(y) * m_desc.planes[p].pitch,
                                            m_line_bytes[p]);
#endif
    }

    // Leaves the arena unpoisoned, so arm must be called again before another run is to be
    // watched.
    [[gnu::no_sanitize_address]] ::testing::AssertionResult guards_intact()
    {
        unpoison();
        // Moves from the end of one line to the start of the next, so each gap is compared as one
        // piece, the frames at both ends included.
        std::uint8_t* cursor = base();
        std::size_t broken = 0;
        auto check_to = [&](const std::uint8_t* end) {
            broken += count_broken(cursor, end);
        };
        for (int p = 0; p < m_planes; ++p)
            for (int y = 0; y < m_lines[p]; ++y) {
                std::uint8_t* line = m_desc.planes[p].data + std::ptrdiff_t(y) * m_desc.planes[p].pitch;
                check_to(line);
                cursor = line + m_line_bytes[p];
            }
        check_to(base() + m_used);
        if (broken == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << broken << " guard bytes overwritten";
    }

    const img::img_descriptor& desc() const { return m_desc; }

private:
    // A multiple of 8, so the first line behind it keeps the alignment that exact poisoning needs.
    static constexpr std::size_t k_frame = 64;
    static constexpr std::uint8_t k_guard = 0xA5;

    // Pseudo-random bytes, or floats in [0, 1], twice the arena's size.
    static const std::vector<std::uint8_t>& samples(bool floats)
    {
        static const auto make = [](bool as_floats) {
            std::vector<std::uint8_t> out(std::size_t(1) << 17);
            std::mt19937 random(as_floats ? 7u : 3u);
            for (std::size_t i = 0; i < out.size(); i += 4) {
                std::uint32_t v = static_cast<std::uint32_t>(random());
                // Scales the upper 24 bits as fill_plausible does and stores the float's bit
                // pattern, so one loop serves both kinds.
                if (as_floats)
                    v = std::bit_cast<std::uint32_t>(static_cast<float>(v >> 8) * (1.0f / 16777216.0f));
                std::memcpy(out.data() + i, &v, 4);
            }
            return out;
        };
        // The first call builds both patterns, whichever one it asks for; later calls only choose.
        static const std::vector<std::uint8_t> bytes = make(false), float_samples = make(true);
        return floats ? float_samples : bytes;
    }

    // Bytes in [begin, end) that differ from the guard value, compared in
    // blocks with memcmp (the per-byte count runs only once a block differs).
    [[gnu::no_sanitize_address]] static std::size_t count_broken(const std::uint8_t* begin, const std::uint8_t* end)
    {
        static const std::vector<std::uint8_t> guard_block(4096, k_guard);
        std::size_t broken = 0;
        while (begin < end) {
            const std::size_t n = std::min<std::size_t>(std::size_t(end - begin), guard_block.size());
            // Counts the bytes that still hold the guard value and takes them from the block's
            // length: 98 intact bytes out of 100 mean 2 broken.
            if (std::memcmp(begin, guard_block.data(), n) != 0)
                broken += n - std::size_t(std::count(begin, begin + n, k_guard));
            begin += n;
        }
        return broken;
    }

    std::uint8_t* base()
    {
        // The outer remainder turns 64 into 0 when the arena is already aligned. The arena is
        // never resized, so this address and the plane pointers built on it stay valid.
        auto a = reinterpret_cast<std::uintptr_t>(m_arena.data());
        return m_arena.data() + (64 - a % 64) % 64;
    }

    void unpoison()
    {
#if defined(__SANITIZE_ADDRESS__)
        // Covers the whole arena and not just m_used, since an earlier, larger layout may have
        // poisoned more.
        ASAN_UNPOISON_MEMORY_REGION(m_arena.data(), m_arena.size());
#endif
    }

    std::vector<std::uint8_t> m_arena;
    img::img_descriptor m_desc{};
    int m_planes = 0;
    int m_lines[4] = {};
    int m_line_bytes[4] = {};
    std::size_t m_used = 0;
};

// Flipping all bits always changes the byte, and a second call restores it. It is not instrumented
// because its target may be poisoned.
[[gnu::no_sanitize_address]] void flip_sweep_byte(std::uint8_t* byte)
{
    *byte ^= 0xff;
}

// The sweep's guard comparison finds a changed byte before, between and
// after the lines, which sanitizer poisoning misses for vector stores.
TEST(KernelSetConformance, SweepGuardsFindEveryChangedByte)
{
    sweep_image image(1 << 12);
    image.lay_out(Y800, 5, 2, 3);
    image.fill(1);
    image.arm();
    ASSERT_TRUE(image.guards_intact());
    const img::img_descriptor& d = image.desc();
    const std::ptrdiff_t pitch = d.planes[0].pitch;
    for (const std::ptrdiff_t at : {std::ptrdiff_t(-64), std::ptrdiff_t(-1), std::ptrdiff_t(5), pitch + 5, 2 * pitch + 20}) {
        flip_sweep_byte(d.planes[0].data + at);
        EXPECT_FALSE(image.guards_intact()) << at;
        flip_sweep_byte(d.planes[0].data + at);
        // Checked again after the byte is restored, so that the next position starts from intact
        // guards.
        EXPECT_TRUE(image.guards_intact()) << at;
    }
}

TEST(KernelSetConformance, EveryAcceptedSizeUpTo40RunsInsideItsImages)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "single-threaded bounds sweep: nothing for ThreadSanitizer to see";
#endif
    // If the enumeration broke and found little, the sweep would pass without testing much; the
    // lower bound prevents that.
    ASSERT_GT(cases().size(), 200u);
    // A kernel runs once per size for each source format and destination
    // layout: the sets hand out some kernels twice, and many destination
    // FourCCs (Bayer patterns, say) share one layout.
    std::set<std::tuple<void*, img::fourcc_t, int, int, bool, int, int>> done;
    // Large enough for 40 x 40 "RGB6" or "ADC2" with guards.
    sweep_image dst(1 << 16), src(1 << 16);
    int runs = 0;
    for (const served_case& c : cases()) {
        SCOPED_TRACE(c.name);
        const img::fcc_info dst_info = img::get_fcc_info(c.dst);
        for (int h = 1; h <= 40; ++h)
            for (int w = 1; w <= 40; ++w) {
                // Null means that this size is not accepted, and the size is then not recorded in
                // done either.
                void* kernel = c.kernel_at(w, h);
                if (!kernel
                    || !done.emplace(kernel, c.src, dst_info.bits_per_pixel, dst_info.plane_count, c.half_size_dst, w, h)
                            .second)
                    continue;
                // Halves round down: a source 5 wide gets a destination 2 wide, and a source 1
                // wide gets none and is skipped.
                const int dw = c.half_size_dst ? w / 2 : w, dh = c.half_size_dst ? h / 2 : h;
                if (dw < 1 || dh < 1)
                    continue;
                dst.lay_out(c.dst, dw, dh, 0);
                // The destination needs real samples too, because in-place kernels read it.
                dst.fill(static_cast<std::uint32_t>(w * 41 + h));
                dst.arm();
                if (c.src == 0) {
                    // The second descriptor only fills the parameter; in-place cases ignore it.
                    c.run(dst.desc(), dst.desc());
                } else {
                    // When w + h is odd the source pitch grows by 8, so a kernel that used one
                    // image's pitch for the other would leave its lines.
                    src.lay_out(c.src, w, h, 8 * ((w + h) % 2));
                    src.fill(static_cast<std::uint32_t>(w * 43 + h));
                    src.arm();
                    c.run(dst.desc(), src.desc());
                    // Fatal, so the sweep stops at the first size that breaks a guard, and the
                    // message gives that size together with the case name.
                    ASSERT_TRUE(src.guards_intact()) << w << "x" << h << " source";
                }
                ASSERT_TRUE(dst.guards_intact()) << w << "x" << h;
                ++runs;
            }
    }
    // A second lower bound, this time on kernels really run, in case lookups start to refuse sizes
    // or the filter above drops too many.
    EXPECT_GT(runs, 200000);
    std::printf("%d kernel runs\n", runs);
}

// Polarization splits write half-size destinations; their accepted source
// sizes run too.
TEST(KernelSetConformance, HalfSizeSplitsUpTo40RunInsideTheirImages)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "single-threaded bounds sweep: nothing for ThreadSanitizer to see";
#endif
    sweep_image dst(1 << 16), src(1 << 16);
    for (const filter_function_set& s : sets())
        for (std::uint64_t i = 0; i < s.unpack_lookup_count; ++i)
            for (img::fourcc_t d : k_all_fourccs)
                for (img::fourcc_t src_f : k_all_fourccs) {
                    // Probes with a destination half as large as the source, which is the one
                    // shape that add_pair_cases never offers.
                    if (!s.unpack_lookups[i](conformance_type_of(d, 16, 16), conformance_type_of(src_f, 32, 32)))
                        continue;
                    SCOPED_TRACE(name_of(d) + " <- " + name_of(src_f));
                    for (int h = 1; h <= 40; ++h)
                        for (int w = 1; w <= 40; ++w) {
                            // An odd source size rounds down here, 33 to 16 for instance. The
                            // lookup decides whether such a pair is accepted.
                            const img::img_type dt = conformance_type_of(d, w / 2, h / 2), st = conformance_type_of(src_f, w, h);
                            const img_filter::conversion_kernel k = s.unpack_lookups[i](dt, st);
                            if (!k)
                                continue;
                            dst.lay_out(d, w / 2, h / 2, 0);
                            // The destination is not filled beforehand: only its guards are
                            // checked here, not the samples written.
                            dst.arm();
                            src.lay_out(src_f, w, h, 8 * (h % 2));
                            src.fill(static_cast<std::uint32_t>(w + 100 * h));
                            src.arm();
                            k(dst.desc(), src.desc());
                            ASSERT_TRUE(dst.guards_intact()) << w << "x" << h;
                            ASSERT_TRUE(src.guards_intact()) << w << "x" << h;
                        }
                }
}

// --- Stripes -------------------------------------------------------------------------

// The pipeline's stripe of lines [first, first + lines) of an image.
img::img_descriptor conformance_stripe_of(const img::img_descriptor& whole, int first, int lines, bool last)
{
    // A copy whose plane pointers still lead into the whole image, so the lines above and below a
    // stripe really are there to be read.
    img::img_descriptor d = whole;
    d.height = lines;
    d.buffer_size = img::calc_buffer_size(whole.fourcc, whole.width, lines);
    const img::fcc_info info = img::get_fcc_info(whole.fourcc);
    for (int p = 0; p < 4; ++p) {
        if (!d.planes[p].data)
            continue;
        // A single plane, or a subsampling given as 0, counts as full height, which also avoids a
        // division by zero.
        const int sub = info.plane_count > 1 ? std::max(1, info.planes[p].subsampling_y) : 1;
        d.planes[p].data += std::ptrdiff_t(first / sub) * d.planes[p].pitch;
    }
    d.flags = whole.flags;
    // Of three stripes, the first is marked as having lines below, the middle one both, and the
    // last one lines above.
    if (first > 0)
        d.flags |= img::img_flag_lines_above;
    if (!last)
        d.flags |= img::img_flag_lines_below;
    return d;
}

TEST(KernelSetConformance, StripedKernelsGiveTheBytesOfWholeRuns)
{
    // 200 lines in stripes of 64, 64 and 72; 136 lines in 68 and 68.
    struct layout {
        int w, h;
        std::vector<int> stripes;
    };
    // The stripes must add up to the height, or lines at the end would remain unwritten and the
    // comparison would fail.
    const layout layouts[] = {{48, 200, {64, 64, 72}}, {64, 136, {68, 68}}};
    int compared = 0;
    // Once per kernel, source format and destination layout, as in the sweep.
    std::set<std::tuple<void*, img::fourcc_t, int, int, int>> done;
    for (const served_case& c : cases()) {
        if (!c.stripable || c.src == 0)
            continue;
        SCOPED_TRACE(c.name);
        const img::fcc_info dst_info = img::get_fcc_info(c.dst);
        for (const layout& l : layouts) {
            void* kernel = c.kernel_at(l.w, l.h);
            // The height alone tells the two layouts apart in this key, so a new layout with a
            // height already used would be skipped.
            if (!kernel || !done.emplace(kernel, c.src, dst_info.bits_per_pixel, dst_info.plane_count, l.h).second)
                continue;
            guarded_image src(c.src, l.w, l.h);
            fill_plausible(src, 7);
            guarded_image whole(c.dst, l.w, l.h), striped(c.dst, l.w, l.h);
            // Both destinations start with the same bytes, so whatever a kernel leaves alone
            // compares equal and only real differences count.
            whole.fill(0x3c);
            striped.fill(0x3c);
            c.run(whole.desc(), src.desc());
            int first = 0;
            for (std::size_t i = 0; i < l.stripes.size(); ++i) {
                const bool last = i + 1 == l.stripes.size();
                // Source and destination are cut at the same lines; the case then looks up or
                // reuses its kernel for the stripe's own size.
                c.run(conformance_stripe_of(striped.desc(), first, l.stripes[i], last),
                      conformance_stripe_of(src.desc(), first, l.stripes[i], last));
                first += l.stripes[i];
            }
            ASSERT_EQ(whole.pixels(), striped.pixels()) << l.w << "x" << l.h;
            // Two untouched images would be equal as well, so at least one byte must have changed
            // from the fill value.
            ASSERT_NE(whole.pixels(), std::vector<std::uint8_t>(whole.pixels().size(), 0x3c)) << "kernel wrote nothing";
            EXPECT_TRUE(striped.guards_intact());
            ++compared;
        }
    }
    // Keeps the test from passing with hardly any comparison made, for instance if the cases lost
    // their stripable mark.
    EXPECT_GT(compared, 150);
    std::printf("%d striped comparisons\n", compared);
}

} // namespace
