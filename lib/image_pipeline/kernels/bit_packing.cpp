/*
 * Converts image lines between packed 10- or 12-bit samples and 8- or 16-bit working samples in
 * portable code, and selects between kernels for these conversions, SSE4.1 ones included.
 * Whole-image kernels walk the lines and give each to a line function that can also start part way
 * along. Unpacking passes right-aligned values through one shared walker, and the caller's shift
 * then sets the output depth. The unpack lookups check size and formats, then index a table by
 * packing kind; the other conversions are offered as constant lists of format pairs. Nothing here
 * keeps mutable state.
 */
#include "image_pipeline/kernels/bit_packing.h"

#include "image_pipeline/img/packed_bayer_info.h"
#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {
namespace {

using portable::line_of;
using portable::word_at;
using portable::put_word;

using namespace img::fcc;

// Kinds 0 and 3 are plain 16-bit words and have no packed layout; for_each_value handles them
// before it calls this. The default therefore serves kind 6.
packed_layout layout_of_kind(int kind)
{
    switch (kind) {
    case 1: return packed_layout::raw10;
    case 2: return packed_layout::mono10p;
    case 4: return packed_layout::raw12;
    case 5: return packed_layout::mono12packed;
    default: return packed_layout::mono12p;
    }
}

// Kind 0 counts as 10-bit and kind 3 as 12-bit, although both are stored in 16-bit words. The
// answer holds only for kinds 0 to 6.
bool is_10bit_kind(int kind) { return kind <= 2; }

// Calls out(x, value) for every site from `first` on, the value with its 10
// or 12 significant bits as the source holds them.
template <typename Out>
void for_each_value(int kind, const std::uint8_t* src, int first, int width, Out out)
{
    // Words are passed on unmasked, so bits above the significant ones reach out(); the narrowing
    // casts in the callers drop them. With no groups to respect, first may be any site here.
    if (kind == 0 || kind == 3) {
        for (int x = first; x < width; ++x)
            out(x, word_at(src + 2 * std::size_t(x)));
        return;
    }
    const packed_layout layout = layout_of_kind(kind);
    const int sites = sites_per_group(layout);
    // Steps by whole groups, so first must be the first site of one. Starting inside a group would
    // assign its values to the wrong sites.
    for (int x = first; x < width; x += sites) {
        // Four entries fit the largest group: 10-bit layouts hold four sites, 12-bit ones two.
        std::uint16_t group[4];
        // The last group may be cut short by the line end. With 10-bit data and width 6, the group
        // at site 4 has n = 2, and only sites 4 and 5 are passed on.
        const int n = width - x < sites ? width - x : sites;
        unpack_line(layout, src, x, x + n == width ? width : x + n, group);
        for (int i = 0; i < n; ++i)
            out(x + i, group[i]);
    }
}

// The enumerator's number is used directly as an index into the kernel tables, so the enum order
// and the table order must agree.
int kind_of(img::fourcc_t fourcc)
{
    return static_cast<int>(img::get_packed_bayer_info(fourcc).kind);
}

// These two sets only gate the destination. Which member is asked for does not alter the result:
// pick returns the same kernel for all of them.
bool is_16bit_working(img::fourcc_t f) { return f == Y16 || f == RAW2 || f == BG16 || f == GB16 || f == RG16 || f == BA16; }
bool is_8bit_working(img::fourcc_t f) { return f == Y800 || f == RAW1 || f == BA81 || f == GBRG || f == RGGB || f == GRBG; }

} // namespace

namespace packing_detail {

// Left-aligns the samples in 16 bits: the 10-bit maximum 0x3FF becomes 0xFFC0 and the 12-bit
// maximum 0xFFF becomes 0xFFF0. The low bits stay zero.
void unpack_line_to_16(int kind, std::uint8_t* dst, const std::uint8_t* src, int first, int width) noexcept
{
    const int shift = is_10bit_kind(kind) ? 6 : 4;
    for_each_value(kind, src, first, width,
                   [&](int x, std::uint16_t v) { put_word(dst + 2 * std::size_t(x), static_cast<std::uint16_t>(v << shift)); });
}

// Keeps the eight most significant bits and truncates without rounding: 10-bit 0x2AF and 12-bit
// 0xABC both become 0xAB.
void unpack_line_to_8(int kind, std::uint8_t* dst, const std::uint8_t* src, int first, int width) noexcept
{
    const int shift = is_10bit_kind(kind) ? 2 : 4;
    for_each_value(kind, src, first, width, [&](int x, std::uint16_t v) { dst[x] = static_cast<std::uint8_t>(v >> shift); });
}

// The source byte becomes the high byte of a little-endian word, so 0xFF expands to 0xFF00, not
// 0xFFFF. reduce_line takes that same byte back, so expanding and then reducing restores the input
// exactly.
void expand_line(std::uint8_t* dst, const std::uint8_t* src, int first, int width) noexcept
{
    for (int x = first; x < width; ++x) {
        dst[2 * x] = 0;
        dst[2 * x + 1] = src[x];
    }
}

void reduce_line(std::uint8_t* dst, const std::uint8_t* src, int first, int width) noexcept
{
    for (int x = first; x < width; ++x)
        dst[x] = src[2 * x + 1];
}

// first_group counts groups, not sites. The division rounds down, so sites after the last whole
// group are not written: at width 7 a two-site layout packs three groups and leaves out site 6.
void mono16_line_to_packed(packed_layout layout, std::uint8_t* dst, const std::uint8_t* src, int first_group,
                           int width) noexcept
{
    const int sites = sites_per_group(layout);
    // Drops the low bits that the layout cannot hold: 0xABCD becomes 0xABC with 12 bits and 0x2AF
    // with 10.
    const int shift = 16 - value_bits(layout);
    for (int g = first_group; g < width / sites; ++g) {
        std::uint16_t values[4];
        for (int i = 0; i < sites; ++i)
            values[i] = static_cast<std::uint16_t>(word_at(src + 2 * std::size_t(g * sites + i)) >> shift);
        pack_group(layout, values, dst + std::size_t(g) * bytes_per_group(layout));
    }
}

} // namespace packing_detail

// Kind is a template parameter so that every kind has a function of its own with the plain kernel
// signature, which the tables below can point to. Line count and width come from dst; the lookups
// have already required src to match.
template <int Kind>
void c_unpack_to_16bit(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y)
        packing_detail::unpack_line_to_16(Kind, line_of(dst.planes[0], y), line_of(src.planes[0], y), 0, dst.width);
}

template <int Kind>
void c_unpack_to_8bit(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y)
        packing_detail::unpack_line_to_8(Kind, line_of(dst.planes[0], y), line_of(src.planes[0], y), 0, dst.width);
}

void c_expand_8_to_16(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y)
        packing_detail::expand_line(line_of(dst.planes[0], y), line_of(src.planes[0], y), 0, dst.width);
}

void c_reduce_16_to_8(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y)
        packing_detail::reduce_line(line_of(dst.planes[0], y), line_of(src.planes[0], y), 0, dst.width);
}

// Starts at group 0 and so inherits the whole-group rule of the line function: a partial group at
// the line end leaves its destination bytes untouched.
template <packed_layout Layout>
void c_mono16_to_packed(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y)
        packing_detail::mono16_line_to_packed(Layout, line_of(dst.planes[0], y), line_of(src.planes[0], y), 0, dst.width);
}

namespace {

using kind_kernels = conversion_kernel[7];

// The position in each of these four tables is the packing kind, so entry n must be the kernel for
// kind n. A swapped pair would still compile but decode with the wrong layout.
constexpr kind_kernels k_c_to_16 = {c_unpack_to_16bit<0>, c_unpack_to_16bit<1>, c_unpack_to_16bit<2>, c_unpack_to_16bit<3>,
                                    c_unpack_to_16bit<4>, c_unpack_to_16bit<5>, c_unpack_to_16bit<6>};
constexpr kind_kernels k_c_to_8 = {c_unpack_to_8bit<0>, c_unpack_to_8bit<1>, c_unpack_to_8bit<2>, c_unpack_to_8bit<3>,
                                   c_unpack_to_8bit<4>, c_unpack_to_8bit<5>, c_unpack_to_8bit<6>};
// Only addresses of the SSE4.1 kernels are taken here. Their bodies are compiled in their own
// file, so this one needs no SSE4.1 compiler flag.
constexpr kind_kernels k_sse41_to_16 = {sse41_unpack_to_16bit<0>, sse41_unpack_to_16bit<1>, sse41_unpack_to_16bit<2>,
                                        sse41_unpack_to_16bit<3>, sse41_unpack_to_16bit<4>, sse41_unpack_to_16bit<5>,
                                        sse41_unpack_to_16bit<6>};
constexpr kind_kernels k_sse41_to_8 = {sse41_unpack_to_8bit<0>, sse41_unpack_to_8bit<1>, sse41_unpack_to_8bit<2>,
                                       sse41_unpack_to_8bit<3>, sse41_unpack_to_8bit<4>, sse41_unpack_to_8bit<5>,
                                       sse41_unpack_to_8bit<6>};

// A null result means that no kernel in this table fits. The size must match exactly, as the
// kernels neither crop nor scale.
conversion_kernel pick(const img::img_type& dst, const img::img_type& src, bool (*dst_ok)(img::fourcc_t),
                       const kind_kernels& kernels, int min_width)
{
    if (dst.width != src.width || dst.height != src.height || !dst_ok(dst.fourcc))
        return nullptr;
    const int kind = kind_of(src.fourcc);
    // The range test has to come before the table access: kinds above 6 have no entry.
    if (kind > 6 || src.width < min_width)
        return nullptr;
    return kernels[kind];
}

// The 12-bit packed polarisation frames hold their 2 x 2 cells line by line
// in the layouts of "Y12P" (CP) and "Y12p" (Cp), so the mono kernels of those
// kinds unpack them; each goes only to the 16-bit form of its own sensor.
int polarization_kind(const img::img_type& dst, const img::img_type& src)
{
    // Source and destination are tested as pairs, so a mono source with the colour destination,
    // such as P1CP to P216, matches neither.
    const bool mono = dst.fourcc == P116 && (src.fourcc == P1CP || src.fourcc == P1Cp);
    const bool colour = dst.fourcc == P216 && (src.fourcc == P2CP || src.fourcc == P2Cp);
    // 7 is one past the last kind and means "not such a pair". It must never be used as an index;
    // pick_16bit tests for it first.
    if (!mono && !colour)
        return 7;
    // Only the four accepted sources get this far, so whatever is not a CP form is a Cp form.
    return src.fourcc == P1CP || src.fourcc == P2CP ? 5 : 6;
}

conversion_kernel pick_16bit(const img::img_type& dst, const img::img_type& src, const kind_kernels& kernels,
                             int min_width)
{
    const int kind = polarization_kind(dst, src);
    // Mismatched polarisation pairs also land here and are refused, because neither P116 nor P216
    // is in the 16-bit working set.
    if (kind == 7)
        return pick(dst, src, is_16bit_working, kernels, min_width);
    // This path bypasses pick, so the size and width tests are repeated.
    if (dst.width != src.width || dst.height != src.height || src.width < min_width)
        return nullptr;
    return kernels[kind];
}

} // namespace

conversion_kernel c_unpack_to_16bit_lookup(const img::img_type& dst, const img::img_type& src)
{
    // A minimum width of 0 lets the portable kernels take any width.
    return pick_16bit(dst, src, k_c_to_16, 0);
}

conversion_kernel c_unpack_to_8bit_lookup(const img::img_type& dst, const img::img_type& src)
{
    // Goes straight to pick, so there is no special case for polarisation pairs as in the 16-bit
    // lookups.
    return pick(dst, src, is_8bit_working, k_c_to_8, 0);
}

conversion_kernel sse41_unpack_to_16bit_lookup(const img::img_type& dst, const img::img_type& src)
{
    // The vector kernels work in blocks of eight sites, so narrower images get null here and need
    // another kernel.
    return pick_16bit(dst, src, k_sse41_to_16, 8);
}

conversion_kernel sse41_unpack_to_8bit_lookup(const img::img_type& dst, const img::img_type& src)
{
    return pick(dst, src, is_8bit_working, k_sse41_to_8, 8);
}

conversion_kernel_list c_y16_to_mono12_packed_kernels()
{
    // Y12p and Y12P differ only in letter case but use different byte orders, so the pairing of
    // format and layout matters. Static storage keeps the array valid after the return.
    static constexpr conversion_kernel_desc entries[] = {
        {Y12p, Y16, c_mono16_to_packed<packed_layout::mono12p>, 2, 1, 2, 1},
        {Y1DP, Y16, c_mono16_to_packed<packed_layout::raw12>, 2, 1, 2, 1},
        {Y12P, Y16, c_mono16_to_packed<packed_layout::mono12packed>, 2, 1, 2, 1},
    };
    return list_of(entries);
}

conversion_kernel_list c_y16_to_mono10_packed_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {Y10p, Y16, c_mono16_to_packed<packed_layout::mono10p>, 4, 1, 4, 1},
        {Y10P, Y16, c_mono16_to_packed<packed_layout::raw10>, 4, 1, 4, 1},
    };
    return list_of(entries);
}

conversion_kernel_list sse41_y16_to_mono12_packed_kernels()
{
    // Holds the same three format pairs as the portable 12-bit list. There is no 10-bit
    // counterpart, as the vector packing handles only two-site, three-byte groups.
    static constexpr conversion_kernel_desc entries[] = {
        {Y12p, Y16, sse41_mono16_to_packed<packed_layout::mono12p>, 16, 1, 2, 1},
        {Y1DP, Y16, sse41_mono16_to_packed<packed_layout::raw12>, 16, 1, 2, 1},
        {Y12P, Y16, sse41_mono16_to_packed<packed_layout::mono12packed>, 16, 1, 2, 1},
    };
    return list_of(entries);
}

// Defines two list functions named after the kernels passed in, so c_expand_8_to_16 yields
// c_expand_8_to_16_kernels. The reduce entries are the expand entries with source and destination
// exchanged; a format added to one list belongs in the other too. Each pair keeps its colour
// pattern, since the kernels move bytes without looking at it.
#define BRUMO_EXPAND_REDUCE_ENTRIES(expand, reduce)                                                           \
    conversion_kernel_list expand##_kernels()                                                                 \
    {                                                                                                        \
        static constexpr conversion_kernel_desc entries[] = {                                                \
            {BG16, BA81, expand, 1, 1, 1, 1}, {GB16, GBRG, expand, 1, 1, 1, 1}, {RG16, RGGB, expand, 1, 1, 1, 1}, \
            {BA16, GRBG, expand, 1, 1, 1, 1}, {Y16, Y800, expand, 1, 1, 1, 1}, {RAW2, RAW1, expand, 1, 1, 1, 1},  \
        };                                                                                                   \
        return list_of(entries);                                                                             \
    }                                                                                                        \
    conversion_kernel_list reduce##_kernels()                                                                 \
    {                                                                                                        \
        static constexpr conversion_kernel_desc entries[] = {                                                \
            {BA81, BG16, reduce, 1, 1, 1, 1}, {GBRG, GB16, reduce, 1, 1, 1, 1}, {RGGB, RG16, reduce, 1, 1, 1, 1}, \
            {GRBG, BA16, reduce, 1, 1, 1, 1}, {Y800, Y16, reduce, 1, 1, 1, 1}, {RAW1, RAW2, reduce, 1, 1, 1, 1},  \
        };                                                                                                   \
        return list_of(entries);                                                                             \
    }

// The two uses give the portable and SSE4.1 sets the same format pairs.
BRUMO_EXPAND_REDUCE_ENTRIES(c_expand_8_to_16, c_reduce_16_to_8)
BRUMO_EXPAND_REDUCE_ENTRIES(sse41_expand_8_to_16, sse41_reduce_16_to_8)
#undef BRUMO_EXPAND_REDUCE_ENTRIES

} // namespace img_filter

namespace img_filter {

// The header only declares these templates, so code in other source files links against the
// instantiations listed here. A new kind needs a line here as well as a table entry.
template void c_unpack_to_16bit<0>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_16bit<1>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_16bit<2>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_16bit<3>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_16bit<4>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_16bit<5>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_16bit<6>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_8bit<0>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_8bit<1>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_8bit<2>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_8bit<3>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_8bit<4>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_8bit<5>(img::img_descriptor, img::img_descriptor);
template void c_unpack_to_8bit<6>(img::img_descriptor, img::img_descriptor);
// All five packed layouts are instantiated, the 10-bit ones included.
template void c_mono16_to_packed<packed_layout::mono10p>(img::img_descriptor, img::img_descriptor);
template void c_mono16_to_packed<packed_layout::raw10>(img::img_descriptor, img::img_descriptor);
template void c_mono16_to_packed<packed_layout::mono12p>(img::img_descriptor, img::img_descriptor);
template void c_mono16_to_packed<packed_layout::mono12packed>(img::img_descriptor, img::img_descriptor);
template void c_mono16_to_packed<packed_layout::raw12>(img::img_descriptor, img::img_descriptor);

} // namespace img_filter
