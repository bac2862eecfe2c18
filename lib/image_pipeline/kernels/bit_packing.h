#pragma once
// Mono and Bayer images between their packed 10- and 12-bit forms and the
// pipeline's 8- and 16-bit working forms. None of these depends on a Bayer
// pattern: each kernel serves mono and Bayer lines alike.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/packed_layout.h"

namespace img_filter {

// Unpack lookups (first and second of each set's unpack list): same size,
// a destination of the lookup's six working forms, and a source of packing
// kinds 0 to 6 select the kernel of that kind. The 16-bit lookups also
// unpack the 12-bit packed polarisation sources ("P1CP", "P1Cp", "P2CP",
// "P2Cp") into the 16-bit polarisation form of their sensor ("P116",
// "P216"). The SSE4.1 lookups also need a width of at least 8.
conversion_kernel c_unpack_to_16bit_lookup(const img::img_type& dst, const img::img_type& src);
conversion_kernel c_unpack_to_8bit_lookup(const img::img_type& dst, const img::img_type& src);
conversion_kernel sse41_unpack_to_16bit_lookup(const img::img_type& dst, const img::img_type& src);
conversion_kernel sse41_unpack_to_8bit_lookup(const img::img_type& dst, const img::img_type& src);

// Kernels by packing kind (0 to 6).
template <int Kind>
void c_unpack_to_16bit(img::img_descriptor dst, img::img_descriptor src);
template <int Kind>
void c_unpack_to_8bit(img::img_descriptor dst, img::img_descriptor src);
template <int Kind>
void sse41_unpack_to_16bit(img::img_descriptor dst, img::img_descriptor src);
template <int Kind>
void sse41_unpack_to_8bit(img::img_descriptor dst, img::img_descriptor src);

void c_expand_8_to_16(img::img_descriptor dst, img::img_descriptor src);
void c_reduce_16_to_8(img::img_descriptor dst, img::img_descriptor src);
void sse41_expand_8_to_16(img::img_descriptor dst, img::img_descriptor src);
void sse41_reduce_16_to_8(img::img_descriptor dst, img::img_descriptor src);

// "Y16 " into a packed mono format, whole groups only.
template <packed_layout Layout>
void c_mono16_to_packed(img::img_descriptor dst, img::img_descriptor src);
// 12-bit layouts only.
template <packed_layout Layout>
void sse41_mono16_to_packed(img::img_descriptor dst, img::img_descriptor src);

namespace packing_detail {
// Portable line pieces, also finishing the SSE4.1 kernels' lines. `first`
// starts a group of the source layout (for the word kinds, any site).
void unpack_line_to_16(int kind, std::uint8_t* dst, const std::uint8_t* src, int first, int width) noexcept;
void unpack_line_to_8(int kind, std::uint8_t* dst, const std::uint8_t* src, int first, int width) noexcept;
void expand_line(std::uint8_t* dst, const std::uint8_t* src, int first, int width) noexcept;
void reduce_line(std::uint8_t* dst, const std::uint8_t* src, int first, int width) noexcept;
void mono16_line_to_packed(packed_layout layout, std::uint8_t* dst, const std::uint8_t* src, int first_group,
                           int width) noexcept;
} // namespace packing_detail

conversion_kernel_list c_y16_to_mono12_packed_kernels();
conversion_kernel_list c_y16_to_mono10_packed_kernels();
conversion_kernel_list c_expand_8_to_16_kernels();
conversion_kernel_list c_reduce_16_to_8_kernels();
conversion_kernel_list sse41_y16_to_mono12_packed_kernels();
conversion_kernel_list sse41_expand_8_to_16_kernels();
conversion_kernel_list sse41_reduce_16_to_8_kernels();

} // namespace img_filter
