/*
 * Checks the portable and SSE4.1 function-set records from three sides: their contents, their
 * first use under threads, and the machine code behind them. The table tests take a record by
 * value and call its list getters, either to gather the entries or to search them in list order
 * under the size conditions. The thread test first runs in a fresh process, where no getter has
 * been called yet, and then again in this one. The last part disassembles two library archives
 * with objdump, takes each member's instruction level from its name, and reports instructions
 * beyond that level.
 */
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "image_pipeline/kernels/demosaic_matrix.h"
#include "image_pipeline/kernels/filter_function_set.h"

namespace {

using namespace img::fcc;
using img_filter::conversion_kernel_desc;
using img_filter::filter_function_set;

// Compares raw bytes, so two records are the same only if their list pointers are identical; equal
// lists at different addresses do not count.
bool same_record(const filter_function_set& a, const filter_function_set& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Joins the lists in search order and keeps duplicates, so the size of the result is the number of
// rows, not of distinct pairs.
std::vector<conversion_kernel_desc> entries_of(const filter_function_set& set)
{
    std::vector<conversion_kernel_desc> out;
    for (std::uint64_t i = 0; i < set.conversion_kernel_count; ++i) {
        const auto list = set.conversion_kernels[i]();
        out.insert(out.end(), list.entries, list.entries + list.count);
    }
    return out;
}

TEST(FunctionSets, RecordsCarryTheirMasksSlotsAndListCounts)
{
    const filter_function_set c = img_filter::c_function_set();
    const filter_function_set sse = img_filter::sse41_function_set();
    // The masks are compared as exact values. The conformance test names its cases by the same
    // value: 0x4 means the SSE4.1 set, anything else the portable one.
    EXPECT_EQ(c.required_features, 0x1u);
    EXPECT_EQ(sse.required_features, 0x4u);
    EXPECT_EQ(c.demosaic_matrix, img_filter::c_find_demosaic_matrix_kernel);
    EXPECT_EQ(sse.demosaic_matrix, img_filter::sse41_find_demosaic_matrix_kernel);
    EXPECT_EQ(c.unpack_lookup_count, 3u);
    EXPECT_EQ(c.pwl_lookup_count, 2u);
    EXPECT_EQ(c.conversion_kernel_count, 31u);
    EXPECT_EQ(sse.unpack_lookup_count, 3u);
    EXPECT_EQ(sse.pwl_lookup_count, 0u);
    // With a count of 0 the loops over PWL lookups never touch this null pointer.
    EXPECT_EQ(sse.pwl_lookups, nullptr);
    EXPECT_EQ(sse.conversion_kernel_count, 18u);
    // A second call must give the same bytes as the first.
    EXPECT_TRUE(same_record(c, img_filter::c_function_set()));
    EXPECT_TRUE(same_record(sse, img_filter::sse41_function_set()));
}

TEST(FunctionSets, EveryListLookupIsCallable)
{
    // The answers are thrown away: a lookup may refuse this pair with null, it only has to be
    // callable with it.
    const img::img_type dst{BGR3, 16, 16, 0}, src{Y10p, 16, 16, 0};
    for (const auto& set : {img_filter::c_function_set(), img_filter::sse41_function_set()}) {
        for (std::uint64_t i = 0; i < set.unpack_lookup_count; ++i) {
            // ASSERT rather than EXPECT, since the next statement calls through this pointer.
            ASSERT_NE(set.unpack_lookups[i], nullptr);
            (void)set.unpack_lookups[i](dst, src);
        }
        for (std::uint64_t i = 0; i < set.pwl_lookup_count; ++i) {
            ASSERT_NE(set.pwl_lookups[i], nullptr);
            (void)set.pwl_lookups[i](dst, src);
        }
    }
}

// First fitting entry of a set, as the pipeline searches: list order,
// array order, size conditions, non-null kernels only (null ones skipped
// here so that rows whose kernels come later still show their conditions).
const conversion_kernel_desc* first_entry(const filter_function_set& set, img::fourcc_t dst, img::fourcc_t src, int w,
                                          int h)
{
    for (std::uint64_t i = 0; i < set.conversion_kernel_count; ++i) {
        // The getter's result is a local copy, but its entries pointer leads to the list's own
        // array. The address returned below therefore stays valid after this loop, and callers can
        // compare it to learn which row answered.
        const auto list = set.conversion_kernels[i]();
        for (std::uint64_t e = 0; e < list.count; ++e) {
            const auto& d = list.entries[e];
            // Both multiples must be at least 1, because a remainder by zero is undefined. A
            // multiple of 1 accepts any size from the minimum up.
            if (d.dst_fourcc == dst && d.src_fourcc == src && w >= d.min_width && h >= d.min_height
                && w % d.width_multiple == 0 && h % d.height_multiple == 0)
                return &d;
        }
    }
    return nullptr;
}

TEST(FunctionSets, ConversionTablesHoldTheirPairsAndConditions)
{
    const auto c = img_filter::c_function_set();
    const auto sse = img_filter::sse41_function_set();
    // These totals count rows, including a pair that is held twice, as in rows 11 and 12 below.
    EXPECT_EQ(entries_of(c).size(), 102u);
    EXPECT_EQ(entries_of(sse).size(), 63u);

    // "BGR3" <- "RGB6": 12 wide only the portable row, 16 wide the SSE4.1 one;
    // "BGR4" <- "RGB6" from 4 wide in the SSE4.1 set.
    EXPECT_EQ(first_entry(sse, BGR3, RGB6, 12, 4), nullptr);
    EXPECT_NE(first_entry(sse, BGR3, RGB6, 16, 4), nullptr);
    EXPECT_NE(first_entry(c, BGR3, RGB6, 12, 4), nullptr);
    EXPECT_NE(first_entry(sse, BGR4, RGB6, 4, 1), nullptr);
    // "YUY2" <- "YU8p" at width 5 fits nowhere.
    EXPECT_EQ(first_entry(c, YUY2, YU8p, 5, 4), nullptr);
    EXPECT_EQ(first_entry(sse, YUY2, YU8p, 5, 4), nullptr);
    // Rows 11 and 12 of the portable set hold the same pair; row 11 comes first.
    const auto row11 = c.conversion_kernels[10]();
    // Rows count from 1, so index 10 is row 11. Comparing addresses is what tells the two rows
    // apart, as their FourCCs are the same.
    EXPECT_EQ(first_entry(c, YV12, Y800, 8, 8), &row11.entries[0]);
    // Pairs only one set offers.
    EXPECT_EQ(first_entry(sse, Y10p, Y16, 16, 1), nullptr);
    EXPECT_NE(first_entry(c, Y10p, Y16, 16, 1), nullptr);
    EXPECT_NE(first_entry(sse, RGB6, YUfp, 16, 1), nullptr);
    EXPECT_EQ(first_entry(c, RGB6, YUfp, 16, 1), nullptr);
}

void call_getters_from_16_threads()
{
    // Sized before the threads start: each thread writes only its own element, so the results need
    // no lock and the vectors never reallocate.
    std::vector<filter_function_set> c(16), sse(16);
    {
        // The jthread destructors join at the end of this block, so all 16 results are complete
        // before they are compared.
        std::vector<std::jthread> threads;
        // i is captured by value because the loop goes on changing it while the threads run.
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&, i] {
                c[i] = img_filter::c_function_set();
                sse[i] = img_filter::sse41_function_set();
            });
    }
    // Comparing with element 0 proves agreement only. The counts checked afterwards prove that the
    // record agreed on is a filled one, not 16 equal empty ones.
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(same_record(c[i], c[0])) << i;
        EXPECT_TRUE(same_record(sse[i], sse[0])) << i;
    }
    EXPECT_EQ(c[0].conversion_kernel_count, 31u);
    EXPECT_EQ(sse[0].conversion_kernel_count, 18u);
}

TEST(FunctionSets, SixteenThreadsCallingTheGettersFirstAllSeeTheFilledRecord)
{
    // The child process runs the body and returns here; without the return it would start a
    // further process of its own.
    if (kernel_test::in_fresh_process()) {
        call_getters_from_16_threads();
        return;
    }
    kernel_test::run_in_fresh_process();
    call_getters_from_16_threads(); // and once more in this process
}

// --- No instruction beyond SSE2 in a portable object -----------------------

std::string run_objdump(const char* archive)
{
    std::string out;
    // The quotes keep a path with spaces in one piece; the path must not hold a single quote
    // itself. Raw instruction bytes are switched off because scan takes the text after the first
    // tab as the mnemonic.
    const std::string cmd = std::string("objdump -d --no-show-raw-insn '") + archive + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    // An empty dump makes scan count no members, which the test reports as a failure.
    if (!pipe)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    pclose(pipe);
    return out;
}

// Instructions of SSSE3, SSE4.1 and later; a portable object must run on any
// x86-64 processor.
const std::set<std::string> k_beyond_sse2 = {
    "pshufb", "phaddw", "phaddd", "phaddsw", "phsubw", "phsubd", "phsubsw", "pmaddubsw", "pmulhrsw", "psignb",
    "psignw", "psignd", "pabsb", "pabsw", "pabsd", "palignr", "pblendvb", "blendvps", "blendvpd", "blendps",
    "blendpd", "pblendw", "dpps", "dppd", "extractps", "insertps", "pextrb", "pextrd", "pextrq", "pinsrb",
    "pinsrd", "pinsrq", "pmaxsb", "pmaxsd", "pmaxuw", "pmaxud", "pminsb", "pminsd", "pminuw", "pminud",
    "pmuldq", "pmulld", "ptest", "pcmpeqq", "packusdw", "phminposuw", "mpsadbw", "roundps", "roundpd",
    "roundss", "roundsd", "movntdqa", "pcmpgtq", "crc32", "popcnt",
};

bool beyond_sse2(const std::string& mnemonic)
{
    // The set holds whole mnemonics. The families with many endings are matched by prefix below.
    if (k_beyond_sse2.count(mnemonic))
        return true;
    // pmovzx*/pmovsx* and every VEX-encoded instruction
    return mnemonic.rfind("pmovzx", 0) == 0 || mnemonic.rfind("pmovsx", 0) == 0
        || (mnemonic.size() > 2 && mnemonic[0] == 'v' && mnemonic != "verr" && mnemonic != "verw");
}

// VEX- and EVEX-encoded instructions (AVX and later) all carry a v prefix.
bool avx_encoded(const std::string& mnemonic)
{
    // The same condition is part of beyond_sse2, so scan can ask that first and lose no AVX
    // instruction. verr and verw are old system instructions that merely start with v.
    return mnemonic.size() > 2 && mnemonic[0] == 'v' && mnemonic != "verr" && mnemonic != "verw";
}

// Fused multiply-adds round once where the kernels' results are specified
// with two roundings; AVX-512 is beyond what the AVX2 level may ask for.
bool fused_or_avx512(const std::string& mnemonic, const std::string& line)
{
    // rfind with position 0 can match only at the start, so "vfmadd" covers vfmadd132ps and
    // vfmadd213sd alike. Registers are operands, so they are sought in the whole line.
    return mnemonic.rfind("vfmadd", 0) == 0 || mnemonic.rfind("vfmsub", 0) == 0 || mnemonic.rfind("vfnmadd", 0) == 0
        || mnemonic.rfind("vfnmsub", 0) == 0 || line.find("%zmm") != std::string::npos
        || line.find("%k") != std::string::npos;
}

// Offenders are stored as member name and disassembly line, ready to print; the members sets hold
// names only.
struct object_scan {
    std::set<std::string> portable_offenders;
    std::set<std::string> sse41_offenders; // AVX encodings in SSE4.1 objects
    std::set<std::string> avx2_offenders;  // FMA or AVX-512 in AVX2 objects
    std::set<std::string> sse41_members;
    std::set<std::string> sse41_members_with_sse41;
    std::set<std::string> avx2_members_with_avx;
    int members = 0;
};

// Reads the dump line by line and remembers the member named by the last heading, since an
// instruction line does not say which object it belongs to.
object_scan scan(const std::string& dump)
{
    object_scan result;
    static const std::string format_marker = ":     file format";
    std::string current;
    std::size_t pos = 0;
    while (pos < dump.size()) {
        const std::size_t end = dump.find('\n', pos);
        // A last line without a newline is taken to the end of the dump, and pos then becomes the
        // dump's size, which ends the loop.
        const std::string line = dump.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? dump.size() : end + 1;
        if (const auto marker = line.find(format_marker); marker != std::string::npos) {
            // "a.cpp.o:     file format elf64-x86-64" gives "a.cpp.o".
            current = line.substr(0, marker);
            ++result.members;
            if (current.find("_sse41") != std::string::npos)
                result.sse41_members.insert(current);
            continue;
        }
        // "   1f0:\tmnemonic operands"
        const std::size_t tab = line.find('\t');
        // An instruction line has its colon before the first tab. A line with no colon is skipped
        // here too, because npos is greater than any tab position.
        if (tab == std::string::npos || line.find(':') > tab)
            continue;
        const std::size_t start = line.find_first_not_of(' ', tab + 1);
        if (start == std::string::npos)
            continue;
        // For an instruction without operands, such as "ret", the search gives npos; the length is
        // then huge and substr cuts it at the end of the line.
        const std::string mnemonic = line.substr(start, line.find_first_of(" \t", start) - start);
        if (!beyond_sse2(mnemonic))
            continue;
        // AVX2 members are handled first and leave the loop here, so that their v-prefixed
        // instructions are not judged by the rules for the other objects.
        if (current.find("_avx2") != std::string::npos) {
            if (fused_or_avx512(mnemonic, line))
                result.avx2_offenders.insert(current + ": " + line);
            else if (avx_encoded(mnemonic))
                result.avx2_members_with_avx.insert(current);
            continue;
        }
        // The member's name decides: pshufb is an offence in a portable object but expected in an
        // SSE4.1 one, while vpshufb is an offence in both.
        if (current.find("_sse41") == std::string::npos)
            result.portable_offenders.insert(current + ": " + line);
        else if (avx_encoded(mnemonic))
            result.sse41_offenders.insert(current + ": " + line);
        else
            result.sse41_members_with_sse41.insert(current);
    }
    return result;
}

TEST(KernelObjects, OnlySimdSourcesGoBeyondSse2AndOnlyAvx2OnesUseAvxButNeverFma)
{
    for (const char* archive : {BRUMO_IMAGE_KERNELS_ARCHIVE, BRUMO_IMAGE_CORE_ARCHIVE}) {
        SCOPED_TRACE(archive);
        const object_scan result = scan(run_objdump(archive));
        // Without this check an empty dump would pass, as it holds no offenders either.
        ASSERT_GT(result.members, 0) << "objdump gave no objects";
        for (const auto& offender : result.portable_offenders)
            ADD_FAILURE() << offender;
        for (const auto& offender : result.sse41_offenders)
            ADD_FAILURE() << offender;
        for (const auto& offender : result.avx2_offenders)
            ADD_FAILURE() << offender;
    }
    // The scan sees every SSE4.1 object, and SSE4.1 code where it belongs (an
    // SSE4.1 source may get by with SSE2, as the float conversion does).
    const object_scan kernels = scan(run_objdump(BRUMO_IMAGE_KERNELS_ARCHIVE));
    EXPECT_GE(kernels.sse41_members.size(), 13u);
    // These named objects prove that the scan recognises the instructions at all; if it matched
    // nothing, the empty offender lists above would mean nothing. The strings must equal the
    // member names in the archive.
    EXPECT_TRUE(kernels.sse41_members_with_sse41.count("demosaic_matrix_sse41.cpp.o"));
    EXPECT_TRUE(kernels.sse41_members_with_sse41.count("tone_mapping_sse41.cpp.o"));
    EXPECT_TRUE(kernels.sse41_members_with_sse41.count("demosaic_edge_sse41.cpp.o"));
    EXPECT_TRUE(kernels.avx2_members_with_avx.count("demosaic_matrix_avx2.cpp.o"));
    EXPECT_TRUE(kernels.avx2_members_with_avx.count("yuv_kernels_avx2.cpp.o"));
}

} // namespace
