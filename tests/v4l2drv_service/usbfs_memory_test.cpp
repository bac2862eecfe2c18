// The usbfs memory limit written at start, against a temporary parameter
// file and an injected memory query; needs no running service.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/sysinfo.h>

#include "support/log_capture.h"
#include "v4l2drv_service/usbfs_memory.h"

namespace {

constexpr const char* k_usbfs_env = "BRUMO_GENTL_U3V_USBFS_MEMORY";
constexpr std::uint64_t k_gib = 1024ULL * 1024 * 1024;
constexpr std::uint64_t k_mib = 1024ULL * 1024;

// What the injected memory query reports; set by each test before the call.
struct usbfs_fake_memory {
    // Returned by the fake query; the failing cases use -1. As in the real sysinfo, totalram
    // counts units of mem_unit bytes, so 1048576 units of 4096 bytes are 4 GiB.
    int result = 0;
    unsigned long totalram = 0;
    unsigned int mem_unit = 1;
};
// The fake query is a plain function with no state of its own, so its answers have to live in a
// global. SetUp resets it for every test.
usbfs_fake_memory g_usbfs_memory;

// Clears the whole structure first, so fields other than the two set here are zero and not
// leftovers from the caller's stack.
int usbfs_fake_sysinfo(struct sysinfo* info)
{
    *info = {};
    info->totalram = g_usbfs_memory.totalram;
    info->mem_unit = g_usbfs_memory.mem_unit;
    return g_usbfs_memory.result;
}

// Gives each test a private directory with a parameter file holding 128, a machine with 16 GiB and
// an unset environment variable. Tests change just the part they are about.
class UsbfsMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string, and it holds the real directory name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "usbfs-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_platform.parameter_file = m_dir / "usbfs_memory_mb";
        m_platform.query_sysinfo = &usbfs_fake_sysinfo;
        g_usbfs_memory = {0, 16 * k_gib, 1};
        write_parameter("128\n");
        // The caller's own setting is copied before it is unset, because the pointer from getenv
        // may not stay valid once the environment changes.
        if (const char* previous = std::getenv(k_usbfs_env))
            m_previous_env = previous;
        ::unsetenv(k_usbfs_env);
    }
    void TearDown() override
    {
        // Puts the environment back as it was, including the case where the variable did not
        // exist.
        if (m_previous_env)
            ::setenv(k_usbfs_env, m_previous_env->c_str(), 1);
        else
            ::unsetenv(k_usbfs_env);
        // With an error code argument remove_all reports a failure there instead of throwing out
        // of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // text is on file before the code under test reads it.
    void write_parameter(const std::string& text) const { std::ofstream(m_platform.parameter_file) << text; }
    std::string parameter() const
    {
        std::ifstream in(m_platform.parameter_file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path m_dir;
    v4l2drv_service::usbfs_platform m_platform;
    // Empty when the variable was not set, which differs from a variable set to an empty text.
    std::optional<std::string> m_previous_env;
};

struct env_case {
    const char* name;
    const char* value;
    bool written;
    const char* file;           // the parameter file afterwards
    const char* warning;        // the one warning, or nullptr
};

// Two kinds of refusal appear. 15 and 1 are valid numbers below the minimum of 16 and get the
// message that also mentions the total-mem value. Zero, negative numbers and texts that do not
// parse get the shorter one. A refused value leaves the file at 128.
const env_case k_env_cases[] = {
    {"plain_number", "1000", true, "1000\n", nullptr},
    {"unit_suffix_ignored", "512MB", true, "512\n", nullptr},
    {"smallest_written", "16", true, "16\n", nullptr},
    {"just_below_the_minimum", "15", false, "128\n",
     "Invalid environment variable 'BRUMO_GENTL_U3V_USBFS_MEMORY=15' (or total-mem value)."},
    {"one", "1", false, "128\n",
     "Invalid environment variable 'BRUMO_GENTL_U3V_USBFS_MEMORY=1' (or total-mem value)."},
    {"zero", "0", false, "128\n", "Invalid environment variable 'BRUMO_GENTL_U3V_USBFS_MEMORY=0'."},
    {"negative", "-5", false, "128\n", "Invalid environment variable 'BRUMO_GENTL_U3V_USBFS_MEMORY=-5'."},
    {"letters", "lots", false, "128\n", "Invalid environment variable 'BRUMO_GENTL_U3V_USBFS_MEMORY=lots'."},
    {"empty", "", false, "128\n", "Invalid environment variable 'BRUMO_GENTL_U3V_USBFS_MEMORY='."},
    {"leading_plus", "+64", false, "128\n", "Invalid environment variable 'BRUMO_GENTL_U3V_USBFS_MEMORY=+64'."},
    {"beyond_32_bits", "4294967296", false, "128\n",
     "Invalid environment variable 'BRUMO_GENTL_U3V_USBFS_MEMORY=4294967296'."},
};

class UsbfsEnvTest : public UsbfsMemoryTest, public ::testing::WithParamInterface<env_case> {};

// The same checks run for every row: the return value, the file afterwards and the complete list
// of log lines, so an extra message fails too.
TEST_P(UsbfsEnvTest, EnvironmentValueIsWrittenOrRefused)
{
    ::setenv(k_usbfs_env, GetParam().value, 1);
    test_support::log_capture logs(32);

    EXPECT_EQ(v4l2drv_service::init_usbfs_memory_mb(m_platform), GetParam().written);

    EXPECT_EQ(parameter(), GetParam().file);
    std::vector<std::string> expected{"I Current value of usbfs_memory_mb is '128'."};
    // A refused value expects the warning from the table. An accepted one expects the number read
    // back from the file without its line feed, so "1000\n" gives '1000'.
    if (GetParam().warning != nullptr)
        expected.push_back(std::string("W ") + GetParam().warning);
    else
        expected.push_back(std::string("I Wrote value of '") + parameter().substr(0, parameter().size() - 1) +
                           "' (MB) to usbfs_memory_mb.");
    EXPECT_EQ(logs.lettered_lines(), expected);
}

// The row's name becomes part of the test name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, UsbfsEnvTest, ::testing::ValuesIn(k_env_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct memory_case {
    const char* name;
    usbfs_fake_memory memory;
    bool written;
    const char* file;
    std::vector<std::string> lines;     // after the current value's line
};

// 16 GiB is 16777216 KiB, a quarter of which is 4096 MB. One byte less than 64 MiB rounds down to
// 65535 KiB and then to 15, just under the minimum, so nothing is written. A failed query or a
// zero unit counts as 1 GiB, hence 1048576 KiB and 256.
const memory_case k_memory_cases[] = {
    {"sixteen_gib", {0, 16 * k_gib, 1}, true, "4096\n",
     {"T sysinfo.totalram = 16777216 KiB.", "I Wrote value of '4096' (MB) to usbfs_memory_mb."}},
    {"four_gib_in_pages", {0, 4 * k_gib / 4096, 4096}, true, "1024\n",
     {"T sysinfo.totalram = 4194304 KiB.", "I Wrote value of '1024' (MB) to usbfs_memory_mb."}},
    {"quarter_exactly_sixteen", {0, 64 * k_mib, 1}, true, "16\n",
     {"T sysinfo.totalram = 65536 KiB.", "I Wrote value of '16' (MB) to usbfs_memory_mb."}},
    {"quarter_below_sixteen", {0, 64 * k_mib - 1, 1}, false, "128\n",
     {"T sysinfo.totalram = 65535 KiB.",
      "W Invalid environment variable 'BRUMO_GENTL_U3V_USBFS_MEMORY=15' (or total-mem value)."}},
    {"failing_query", {-1, 16 * k_gib, 1}, true, "256\n",
     {"W Failed to fetch totalram from sysinfo call.", "T sysinfo.totalram = 1048576 KiB.",
      "I Wrote value of '256' (MB) to usbfs_memory_mb."}},
    {"zero_memory_unit", {0, 16 * k_gib, 0}, true, "256\n",
     {"W Failed to fetch totalram from sysinfo call.", "T sysinfo.totalram = 1048576 KiB.",
      "I Wrote value of '256' (MB) to usbfs_memory_mb."}},
};

class UsbfsMemorySizeTest : public UsbfsMemoryTest, public ::testing::WithParamInterface<memory_case> {};

TEST_P(UsbfsMemorySizeTest, WithoutTheVariableAQuarterOfTheMemoryIsWritten)
{
    // Replaces the 16 GiB set by SetUp, which has also unset the variable, so the size must come
    // from the memory query.
    g_usbfs_memory = GetParam().memory;
    test_support::log_capture logs(32);

    EXPECT_EQ(v4l2drv_service::init_usbfs_memory_mb(m_platform), GetParam().written);

    EXPECT_EQ(parameter(), GetParam().file);
    std::vector<std::string> expected{"I Current value of usbfs_memory_mb is '128'."};
    expected.insert(expected.end(), GetParam().lines.begin(), GetParam().lines.end());
    EXPECT_EQ(logs.lettered_lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UsbfsMemorySizeTest, ::testing::ValuesIn(k_memory_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbfsMemoryTest, FailedQueryNamesItsStep)
{
    g_usbfs_memory.result = -1;
    test_support::log_capture logs(32);
    (void)v4l2drv_service::init_usbfs_memory_mb(m_platform);
    // Checks the function name recorded with the message, which the lettered lines do not show.
    EXPECT_EQ(logs.function_of("Failed to fetch totalram from sysinfo call."), "get_total_memory_size");
}

// An unreadable current value only drops the "Current value" line; the new value is still written.
TEST_F(UsbfsMemoryTest, CurrentValueThatIsNoNumberIsPassedOverSilently)
{
    write_parameter("none\n");
    ::setenv(k_usbfs_env, "100", 1);
    test_support::log_capture logs(32);

    EXPECT_TRUE(v4l2drv_service::init_usbfs_memory_mb(m_platform));
    EXPECT_EQ(parameter(), "100\n");
    EXPECT_EQ(logs.lettered_lines(), (std::vector<std::string>{"I Wrote value of '100' (MB) to usbfs_memory_mb."}));
}

TEST_F(UsbfsMemoryTest, MissingParameterFileIsNotCreatedAndTheOpenFailureIsLogged)
{
    // The directory is missing as well as the file, so opening for writing cannot create it. The
    // failure is logged twice, first with the path and system error by the function that opens the
    // file, then with the value.
    m_platform.parameter_file = m_dir / "no-usbcore" / "usbfs_memory_mb";
    ::setenv(k_usbfs_env, "1000", 1);
    test_support::log_capture logs(32);

    EXPECT_FALSE(v4l2drv_service::init_usbfs_memory_mb(m_platform));

    EXPECT_FALSE(std::filesystem::exists(m_platform.parameter_file));
    EXPECT_EQ(logs.lettered_lines(),
              (std::vector<std::string>{"W Failed to open '" + m_platform.parameter_file.string() +
                                            "': No such file or directory",
                                        "W Failed to write '1000' to usbfs_memory_mb."}));
    EXPECT_EQ(logs.function_of("Failed to open '" + m_platform.parameter_file.string() +
                               "': No such file or directory"),
              "write_sysfs_usbfs_memory_integer");
}

TEST_F(UsbfsMemoryTest, RefusedWriteIsLoggedWithTextPathAndError)
{
    // Opens for writing but takes nothing, like a parameter the kernel refuses.
    m_platform.parameter_file = "/dev/full";
    ::setenv(k_usbfs_env, "1000", 1);
    test_support::log_capture logs(32);

    EXPECT_FALSE(v4l2drv_service::init_usbfs_memory_mb(m_platform));

    // On Linux /dev/full opens normally, but every write fails with "No space left on device".
    // Reading it yields zero bytes, which are no number, so no current value is logged. The first
    // warning shows the text as sent, with its line feed, the second only the number.
    EXPECT_EQ(logs.lettered_lines(),
              (std::vector<std::string>{"W Failed to write '1000\n' to '/dev/full': No space left on device",
                                        "W Failed to write '1000' to usbfs_memory_mb."}));
}

// The text is a std::string and not a character pointer, so a row can hold a zero byte in the
// middle.
struct parse_case {
    const char* name;
    std::string text;
    std::optional<std::int32_t> value;
};

// The number must begin at the first character, with a minus as the only sign allowed, and ends at
// the first character that is no digit: "7 8" gives 7, " 7" gives nothing. Values outside 32 bits
// are refused, not clamped. In the last row the literal is split so that the 3 does not join the
// escape, and the length 4 keeps the characters after the zero byte.
const parse_case k_parse_cases[] = {
    {"plain", "42", 42},
    {"line_feed_after", "42\n", 42},
    {"letters_after", "512MB", 512},
    {"negative", "-17", -17},
    {"zero", "0", 0},
    {"largest", "2147483647", std::numeric_limits<std::int32_t>::max()},
    {"just_above_largest", "2147483648", std::nullopt},
    {"smallest", "-2147483648", std::numeric_limits<std::int32_t>::min()},
    {"just_below_smallest", "-2147483649", std::nullopt},
    {"many_digits", "99999999999999999999999", std::nullopt},
    {"empty", "", std::nullopt},
    {"lone_minus", "-", std::nullopt},
    {"leading_plus", "+7", std::nullopt},
    {"leading_blank", " 7", std::nullopt},
    {"leading_line_feed", "\n7", std::nullopt},
    {"blank_after", "7 8", 7},
    {"letters_only", "abc", std::nullopt},
    {"embedded_nul_ends_the_number", std::string("12\0" "3", 4), 12},
};

// Needs neither the parameter file nor the environment, so it does not build on UsbfsMemoryTest.
class UsbfsParseTest : public ::testing::TestWithParam<parse_case> {};

TEST_P(UsbfsParseTest, ReadsASigned32BitDecimalPrefix)
{
    EXPECT_EQ(v4l2drv_service::parse_int(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Texts, UsbfsParseTest, ::testing::ValuesIn(k_parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
