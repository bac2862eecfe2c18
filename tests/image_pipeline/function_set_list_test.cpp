/*
 * Checks how an optional filter library beside this module is opened, screened and merged with the
 * built-in kernel sets. Each test works on a temporary folder and a pretended processor mask: the
 * registry loads from the folder, build_function_set_list turns registry and mask into an ordered
 * list, and find_kernel or first_slot_kernel picks from that list. The mask override is
 * process-wide state, so it is held by a scope object. The registry makes a single load attempt,
 * so a library has to be placed before load is called. One test starts this program again, because
 * the loader search path has to be in the environment when a process starts.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "gds_helper/process_helpers.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/pipe/cpu_features.h"
#include "image_pipeline/pipe/filter_library_registry.h"
#include "image_pipeline/pipe/function_set_list.h"
#include "support/log_capture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using img_filter::filter_function_set;

constexpr std::uint32_t k_avx2_cpu = 0x7F;   // up to AVX2 and FMA
// The mask above plus bit 0x100. The "demanding" variant is accepted with this mask and ignored
// with the other.
constexpr std::uint32_t k_avx512_cpu = 0x17F;
constexpr const char* k_search_path_child_env = "BRUMO_PIPELINE_TEST_SEARCH_PATH_CHILD";

// Pretends the processor has `mask` for the test's duration.
class cpu_override {
public:
    explicit cpu_override(std::uint32_t mask) { img_pipe::override_cpu_features(mask); }
    // Passes nullopt rather than an earlier mask, so overrides do not nest: when an inner one
    // ends, the outer mask is not put back.
    ~cpu_override() { img_pipe::override_cpu_features(std::nullopt); }
    cpu_override(const cpu_override&) = delete;
    cpu_override& operator=(const cpu_override&) = delete;
};

// A fresh directory standing for the producer library's folder.
class producer_folder {
public:
    producer_folder()
    {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and m_path is
        // taken from the changed text. If it fails, m_path stays empty.
        std::string pattern = (fs::temp_directory_path() / "brumo-pipeline-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~producer_folder()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    // A copy would share the path, and the first of the two to be destroyed would delete the
    // folder under the other.
    producer_folder(const producer_folder&) = delete;
    producer_folder& operator=(const producer_folder&) = delete;

    const fs::path& path() const { return m_path; }

    // Places the stand-in variant there under the library's real name,
    // writable by its owner only.
    void place_library(const char* variant) const
    {
        const fs::path target = m_path / img_pipe::k_filter_library_file_name;
        fs::copy_file(fs::path(BRUMO_STANDIN_FILTER_DIR) / variant / img_pipe::k_filter_library_file_name, target,
                      fs::copy_options::overwrite_existing);
        // Sets the mode outright, because copy_file takes over the source file's mode. A build
        // tree with group write permission would otherwise make the registry refuse the library,
        // as LibraryWritableByOthersIsRefusedWithAWarning expects.
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }

private:
    fs::path m_path;
};

// Reduces a list to its required-feature masks in list order, so one comparison checks both which
// sets are present and how they are ranked.
std::vector<std::uint64_t> required_features_of(const img_pipe::function_set_list& sets)
{
    std::vector<std::uint64_t> out;
    for (const auto& set : sets)
        out.push_back(set.required_features);
    return out;
}

struct library_case {
    const char* name;
    const char* variant; // null: no library in the folder
    std::uint32_t cpu;
    std::size_t getters;
    std::size_t warnings;
};

// A library that is absent, gives a null getter or lacks the entry symbol is passed over without a
// warning. One that asks for more than the processor has, or whose record is malformed, gives
// exactly one. The last two rows offer a usable library to a processor without AVX2 and expect
// neither a getter nor a warning.
const library_case k_library_cases[] = {
    {"usable_next_to_the_producer", "usable", k_avx2_cpu, 1, 0},
    {"absent", nullptr, k_avx2_cpu, 0, 0},
    {"null_getter", "null_getter", k_avx2_cpu, 0, 0},
    {"missing_entry_symbol", "no_entry", k_avx2_cpu, 0, 0},
    {"needs_avx512_on_an_avx2_cpu", "demanding", k_avx2_cpu, 0, 1},
    {"needs_avx512_on_an_avx512_cpu", "demanding", k_avx512_cpu, 1, 0},
    {"malformed_record", "malformed", k_avx2_cpu, 0, 1},
    {"never_opened_without_avx2", "usable", 0x1F, 0, 0},
    {"never_opened_without_sse41_or_avx", "usable", 0x3, 0, 0},
};

class FilterLibraryLoad : public ::testing::TestWithParam<library_case> {};

TEST_P(FilterLibraryLoad, KeepsOnlyAUsableLibraryWithOneWarningOtherwise)
{
    const library_case& c = GetParam();
    cpu_override cpu(c.cpu);
    producer_folder folder;
    if (c.variant != nullptr)
        folder.place_library(c.variant);
    // Must exist before load runs, since the warnings are counted from the lines captured here.
    test_support::log_capture log(32, spdlog::level::info);
    img_pipe::filter_library_registry registry;
    registry.load(img_pipe::get_cpu_features(), folder.path());
    // Holds for every row, also for an empty folder: the flag records the attempt, not its
    // success.
    EXPECT_TRUE(registry.loaded());
    EXPECT_EQ(registry.getters().size(), c.getters);
    std::size_t warnings = 0;
    for (const auto& line : log.named_lines())
        warnings += line.find("ignored") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, c.warnings);
    // The set list never holds an outside set that the processor cannot run.
    const auto sets = img_pipe::build_function_set_list(registry, 0);
    // The portable set always counts, SSE4.1 adds one for bit 0x4, and AVX2 adds one if both bits
    // of 0x30 are set. Mask 0x7F gives 2 + 1 = 3, 0x1F gives 2 + 0 = 2 and 0x3 gives 1, so
    // whatever the list holds beyond that came from the library.
    const std::size_t built_in = (c.cpu & 0x4 ? 2 : 1) + ((c.cpu & 0x30) == 0x30 ? 1 : 0);
    EXPECT_EQ(sets.size() - built_in, c.getters);
}

INSTANTIATE_TEST_SUITE_P(All, FilterLibraryLoad, ::testing::ValuesIn(k_library_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FilterLibraryLoading, LoadedFlagIsSetByTheFirstAttemptEvenWhenItFound)
{
    cpu_override cpu(k_avx2_cpu);
    producer_folder folder;
    img_pipe::filter_library_registry registry;
    EXPECT_FALSE(registry.loaded());
    registry.load(img_pipe::get_cpu_features(), folder.path());
    EXPECT_TRUE(registry.loaded());
    // Copying the library in afterwards has no effect in this process.
    folder.place_library("usable");
    // The folder now holds a usable library, so an empty getter list can only mean that the second
    // call did not look again.
    registry.load(img_pipe::get_cpu_features(), folder.path());
    EXPECT_TRUE(registry.getters().empty());

    // A first call turned down for lack of AVX2 also uses up the attempt. The library is already
    // in the folder by now, yet the second call with a sufficient mask finds nothing.
    img_pipe::filter_library_registry without_avx2_first;
    without_avx2_first.load(0xF, folder.path());
    without_avx2_first.load(k_avx2_cpu, folder.path());
    EXPECT_TRUE(without_avx2_first.loaded());
    EXPECT_TRUE(without_avx2_first.getters().empty());
}

TEST(FilterLibraryLoading, UnknownProducerFolderLoadsNothing)
{
    cpu_override cpu(k_avx2_cpu);
    // An empty path and a relative one both count as unknown. Either could otherwise lead to a
    // lookup that depends on the working directory or the loader's search path.
    for (const fs::path& folder : {fs::path(), fs::path("relative/folder")}) {
        img_pipe::filter_library_registry registry;
        registry.load(k_avx2_cpu, folder);
        EXPECT_TRUE(registry.loaded());
        EXPECT_TRUE(registry.getters().empty()) << folder;
    }
}

TEST(FilterLibraryLoading, LibraryWritableByOthersIsRefusedWithAWarning)
{
    cpu_override cpu(k_avx2_cpu);
    producer_folder folder;
    folder.place_library("usable");
    // The add option keeps the bits set by place_library, so the file stays readable and the extra
    // write permission is the one difference from the accepted case.
    fs::permissions(folder.path() / img_pipe::k_filter_library_file_name, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::add);
    test_support::log_capture log(32, spdlog::level::info);
    img_pipe::filter_library_registry registry;
    registry.load(k_avx2_cpu, folder.path());
    EXPECT_TRUE(registry.getters().empty());
    // Asserted before the line is indexed below, and it also pins that the refusal is reported
    // once.
    ASSERT_EQ(log.named_lines().size(), 1u);
    EXPECT_NE(log.named_lines()[0].find("may be changed by others"), std::string::npos);
}

TEST(FilterLibraryLoading, ProducerFolderIsTheFolderOfThisModule)
{
    const fs::path module = gds_helper::get_module_path();
    if (module.is_absolute())
        EXPECT_EQ(img_pipe::producer_directory(), module.parent_path());
    else
        EXPECT_TRUE(img_pipe::producer_directory().empty()) << module;
}

// Runs this test again in a new process whose loader search path holds the
// stand-in library; the body runs in that process.
void run_with_library_on_search_path(const fs::path& folder)
{
    // The filter names the running test, so the new process executes this test alone and its exit
    // status speaks for it.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The old search path is dropped so that the one added below is the sole entry of that
        // name. GTEST_ variables are dropped because settings such as sharding or a report file
        // would otherwise apply to the child as well.
        if (std::string_view(*e).starts_with("LD_LIBRARY_PATH=") || std::string_view(*e).starts_with("GTEST_"))
            continue;
        env.emplace_back(*e);
    }
    env.push_back("LD_LIBRARY_PATH=" + folder.string());
    env.push_back(std::string(k_search_path_child_env) + "=1");
    // The pointers are collected once env has its final size. Adding a string later could
    // reallocate the vector and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    // posix_spawn finds the end of the environment by this null entry.
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this has to hold before WEXITSTATUS is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FilterLibraryLoading, LibraryOnlyOnTheLoaderSearchPathIsNotLoaded)
{
    // The variable tells the two runs apart. Without it this is the parent, which prepares the
    // folder, waits for the child and returns; with it the checks below run. The folder outlives
    // the child because the helper waits before returning.
    if (std::getenv(k_search_path_child_env) == nullptr) {
        producer_folder folder;
        folder.place_library("usable");
        run_with_library_on_search_path(folder.path());
        return;
    }
    cpu_override cpu(k_avx2_cpu);
    img_pipe::filter_library_registry registry;
    registry.load(k_avx2_cpu, fs::path());
    EXPECT_TRUE(registry.getters().empty());
    // RTLD_NOLOAD reports a library that is already in the process without loading it. This has to
    // come before the dlopen below, which does bring it in.
    EXPECT_EQ(::dlopen(img_pipe::k_filter_library_file_name, RTLD_LAZY | RTLD_NOLOAD), nullptr);
    // The loader would have found it by its bare name.
    void* found = ::dlopen(img_pipe::k_filter_library_file_name, RTLD_LAZY);
    EXPECT_NE(found, nullptr) << "the library is not on the search path: the test proves nothing";
    if (found != nullptr)
        ::dlclose(found);
}

// Lists for a registry holding the usable stand-in.
class FunctionSetList : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder.place_library("usable");
        m_registry.load(k_avx2_cpu, m_folder.path());
        ASSERT_EQ(m_registry.getters().size(), 1u);
    }

    // Declared first, so the mask is in force before the other members are built and stays until
    // the registry and then the folder are gone.
    cpu_override m_cpu{k_avx2_cpu};
    producer_folder m_folder;
    img_pipe::filter_library_registry m_registry;
};

// An active value of 0 stands for the detected mask. The sets are the expected required-feature
// masks in list order.
struct list_case {
    const char* name;
    std::uint32_t cpu;
    std::uint32_t active;
    std::vector<std::uint64_t> sets;
};

// A set is listed if all its bits are in both the processor's mask and the active one. For 0x1F,
// 0x30 & 0x1F is 0x10, not 0x30, so both AVX2 sets drop out while 0x4 and 0x1 stay. Asking for
// 0xFFFFFFFF adds nothing the processor lacks.
const list_case k_list_cases[] = {
    // The outside set (0x30), then the built-in AVX2 (0x30), SSE4.1 and portable sets.
    {"detected_mask", k_avx2_cpu, 0, {0x30, 0x30, 0x4, 0x1}},
    {"portable_only", k_avx2_cpu, 0x1, {0x1}},
    {"up_to_sse42_excludes_both_avx2_sets", k_avx2_cpu, 0xF, {0x4, 0x1}},
    {"avx2_mask", k_avx2_cpu, 0x3F, {0x30, 0x30, 0x4, 0x1}},
    {"avx_without_avx2", k_avx2_cpu, 0x1F, {0x4, 0x1}},
    {"more_than_the_cpu_has", k_avx2_cpu, 0xFFFFFFFF, {0x30, 0x30, 0x4, 0x1}},
    {"cpu_without_sse41", 0x3, 0xF, {0x1}},
    {"cpu_without_sse41_detected", 0x3, 0, {0x1}},
    {"cpu_without_avx2_keeps_the_outside_set_out", 0x1F, 0, {0x4, 0x1}},
};

// Takes WithParamInterface instead of TestWithParam because FunctionSetList already derives from
// Test, and a second Test base would be ambiguous.
class FunctionSetListMasks : public FunctionSetList, public ::testing::WithParamInterface<list_case> {};

TEST_P(FunctionSetListMasks, ListsOutsideThenAvx2ThenSse41ThenPortableWithinTheMask)
{
    // The fixture has already loaded the library under the AVX2 mask. Rows with a weaker processor
    // therefore test that list building itself filters the outside set, not that loading was
    // refused.
    cpu_override cpu(GetParam().cpu);
    EXPECT_EQ(required_features_of(img_pipe::build_function_set_list(m_registry, GetParam().active)), GetParam().sets);
}

INSTANTIATE_TEST_SUITE_P(All, FunctionSetListMasks, ::testing::ValuesIn(k_list_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FunctionSetList, BuiltInSetsAreTheKernelRecords)
{
    const auto sets = img_pipe::build_function_set_list(m_registry, 0xF);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].demosaic_matrix, img_filter::sse41_function_set().demosaic_matrix);
    EXPECT_EQ(sets[1].demosaic_matrix, img_filter::c_function_set().demosaic_matrix);
    const auto with_avx2 = img_pipe::build_function_set_list(m_registry, 0);
    ASSERT_EQ(with_avx2.size(), 4u);
    EXPECT_EQ(with_avx2[1].demosaic_matrix, img_filter::avx2_function_set().demosaic_matrix)
        << "the AVX2 level comes after the outside sets and before SSE4.1";
}

TEST_F(FunctionSetList, FindKernelTakesTheFirstSetThatServesTheImage)
{
    std::uint8_t pixels[4 * 2] = {};
    img::img_descriptor mono = img::make_img_descriptor({img::fcc::Y800, 4, 2, 8}, pixels);
    const auto sets = img_pipe::build_function_set_list(m_registry, 0);

    // The member pointer names which kernel slot to ask for, so the same search serves any slot of
    // that type.
    const img_filter::inplace_kernel outside = img_pipe::find_kernel(sets, &filter_function_set::tonemapping, mono);
    ASSERT_NE(outside, nullptr);
    outside(mono, img_filter::inplace_params{});
    EXPECT_EQ(pixels[0], 0xA5) << "the outside set serves Y800 first";
    EXPECT_EQ(pixels[7], 0xA5);

    // Declined by the outside set: the built-in sets answer, in order; the
    // SSE4.1 lookup declines narrow images, which the portable set serves.
    img::img_descriptor wide = mono, narrow = mono;
    // Both copies still carry the Y800 pitch and the eight-byte buffer. They are used for lookups
    // alone and must not be passed to a kernel.
    wide.fourcc = narrow.fourcc = img::fcc::BG16;
    wide.width = 64;
    const auto sse41_wide = img_filter::sse41_function_set().tonemapping(img_pipe::lookup_type(wide));
    ASSERT_NE(sse41_wide, nullptr);
    // The outside and AVX2 sets come earlier in this list, so the match also shows that neither
    // answers with a different kernel for this type.
    EXPECT_EQ(img_pipe::find_kernel(sets, &filter_function_set::tonemapping, wide), sse41_wide);
    ASSERT_EQ(img_filter::sse41_function_set().tonemapping(img_pipe::lookup_type(narrow)), nullptr);
    const auto portable_narrow = img_filter::c_function_set().tonemapping(img_pipe::lookup_type(narrow));
    ASSERT_NE(portable_narrow, nullptr);
    EXPECT_EQ(img_pipe::find_kernel(sets, &filter_function_set::tonemapping, narrow), portable_narrow);
    const auto portable_only = img_pipe::build_function_set_list(m_registry, 0x1);
    EXPECT_EQ(img_pipe::find_kernel(portable_only, &filter_function_set::tonemapping, wide),
              img_filter::c_function_set().tonemapping(img_pipe::lookup_type(wide)));

    // No set serves it.
    img::img_descriptor jpeg = mono;
    jpeg.fourcc = img::fcc::MJPG;
    EXPECT_EQ(img_pipe::find_kernel(sets, &filter_function_set::tonemapping, jpeg), nullptr);
    EXPECT_EQ(img_pipe::find_kernel(img_pipe::function_set_list{}, &filter_function_set::tonemapping, mono), nullptr);
}

TEST_F(FunctionSetList, SlotKernelsComeFromTheFirstSetThatFillsThem)
{
    const auto sets = img_pipe::build_function_set_list(m_registry, 0);
    EXPECT_EQ(img_pipe::first_slot_kernel(sets, &filter_function_set::q518_pixelfix), img_filter::sse41_function_set().q518_pixelfix);
    EXPECT_EQ(img_pipe::first_slot_kernel(sets, &filter_function_set::smooth_2x2_y8), img_filter::sse41_function_set().smooth_2x2_y8);
}

TEST(FunctionSetLookupType, RecomputesTheBufferBytesForTheFormat)
{
    img::img_descriptor image;
    image.fourcc = img::fcc::I420;
    image.width = 6;
    image.height = 4;
    image.buffer_size = 1; // whatever the caller passed
    const img::img_type type = img_pipe::lookup_type(image);
    // I420 at 6 by 4 has 24 luma bytes and two chroma planes of 3 by 2, giving 24 + 12 = 36. BGR3
    // below needs 6 * 4 * 3 = 72.
    EXPECT_EQ(type.buffer_size, 24 + 2 * 6);
    image.fourcc = img::fcc::BGR3;
    EXPECT_EQ(img_pipe::lookup_type(image).buffer_size, 72);
}

} // namespace
