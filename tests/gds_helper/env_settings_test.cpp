/*
 * Checks how environment variables and JSON files fill a property_store_map. The fixture isolates
 * the three variables and supplies a scratch directory; a test then sets variables with set_env or
 * writes files, calls the gds_helper function and reads the result back. What is loaded later
 * overwrites what came before: the prop-init file wins over the debug level, and among setup files
 * that share a key the last name wins.
 */
#include "gds_helper/env_settings.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "gds_helper/process_helpers.h"
#include "gds_helper/property_store_map.h"
#include "gds_shared/service_instance_description.h"

namespace {

namespace fs = std::filesystem;
using gds_helper::property_store_map;
using gds_shared::k_v4l2_description;

constexpr const char* k_debug = "BRUMO_GENTL_V4L2_DEBUG";
constexpr const char* k_debug_file = "BRUMO_GENTL_V4L2_DEBUG_FILE";
constexpr const char* k_prop_init = "BRUMO_GENTL_V4L2_PROP_INIT";
constexpr std::string_view k_remedy = "Give the path on the command line.";

// Nothing unsets the variable, while an empty string sets it to empty; the tests rely on that
// difference.
void set_env(const char* name, std::optional<const char*> text)
{
    if (text)
        ::setenv(name, *text, 1);
    else
        ::unsetenv(name);
}

// Each test starts with the three variables unset and a fresh directory, and
// leaves the environment as it found it.
class EnvSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {k_debug, k_debug_file, k_prop_init}) {
            // Saved in the order of this list; TearDown pairs values with names by index, so both
            // lists must stay in step.
            m_saved.push_back(gds_helper::get_env(name));
            ::unsetenv(name);
        }
        // mkdtemp overwrites the six X characters in place, so it needs a writable string; m_dir
        // is set only once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "brumo-env-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        const char* names[] = {k_debug, k_debug_file, k_prop_init};
        for (std::size_t i = 0; i < m_saved.size(); ++i)
            set_env(names[i], m_saved[i] ? std::optional<const char*>(m_saved[i]->c_str()) : std::nullopt);
        fs::remove_all(m_dir);
    }
    fs::path write_file(const fs::path& path, const std::string& text) const
    {
        // The temporary stream is flushed and closed at the end of this statement, so a loader
        // called next sees the whole text.
        std::ofstream(path) << text;
        return path;
    }

    std::vector<std::optional<std::string>> m_saved;
    fs::path m_dir;
};

struct debug_case {
    const char* name;
    std::optional<const char*> text;
    std::optional<std::int64_t> log_level;     // nothing: no "log_level" written
};

// Text after a leading number is ignored, so "2abc" gives 2, while "x" and "" write nothing.
// 4294967299 is 2^32 + 3: cut to 32 bits it would be 3, a valid level, so that row requires the
// range check to see the full value.
const debug_case k_debug_cases[] = {
    {"unset", std::nullopt, std::nullopt},
    {"three", "3", 3},
    {"lowest", "0", 0},
    {"off", "6", 6},
    {"table_default_refused", "7", std::nullopt},
    {"negative", "-1", std::nullopt},
    {"not_a_number", "x", std::nullopt},
    {"empty", "", std::nullopt},
    {"trailing_text", "2abc", 2},
    {"wraps_to_three_in_32_bits", "4294967299", std::nullopt},
};

// Failing rows print their name, not their bytes.
void PrintTo(const debug_case& row, std::ostream* os)
{
    *os << row.name;
}

class DebugLevelTest : public EnvSettingsTest, public ::testing::WithParamInterface<debug_case> {};

TEST_P(DebugLevelTest, WritesOnlyLevelsZeroToSix)
{
    set_env(k_debug, GetParam().text);
    property_store_map map;
    gds_helper::apply_debug_env(map, "V4L2");
    // -999 lies outside 0 to 6, so a missing key cannot pass for a level.
    if (GetParam().log_level)
        EXPECT_EQ(map.read_int64("log_level").value_or(-999), *GetParam().log_level);
    else
        EXPECT_FALSE(map.has_key("log_level"));
    EXPECT_FALSE(map.has_key("cti_log_file"));
}

INSTANTIATE_TEST_SUITE_P(All, DebugLevelTest, ::testing::ValuesIn(k_debug_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnvSettingsTest, DebugFileSetsBothLogFilesEvenWhenEmpty)
{
    for (const std::optional<const char*> text : {std::optional<const char*>(), std::optional<const char*>(""),
                                                  std::optional<const char*>("/tmp/brumo.log")}) {
        SCOPED_TRACE(text.value_or("(unset)"));
        set_env(k_debug_file, text);
        property_store_map map;
        gds_helper::apply_debug_env(map, "V4L2");
        // The text "(absent)" differs from an empty string, so an empty variable must store an
        // empty value, not leave the key out.
        for (const char* key : {"cti_log_file", "service_log_file"}) {
            if (text)
                EXPECT_EQ(map.read_string(key).value_or("(absent)"), *text) << key;
            else
                EXPECT_FALSE(map.has_key(key)) << key;
        }
    }
}

TEST_F(EnvSettingsTest, PropInitFileIsLoadedAfterTheDebugVariable)
{
    const auto file = write_file(m_dir / "init.json", R"({"log_level": 1, "extra": "x"})");
    set_env(k_debug, "5");
    set_env(k_prop_init, file.c_str());
    EXPECT_EQ(gds_helper::get_prop_init_path("V4L2"), file);

    property_store_map map;
    // The variable writes 5 first and the file's 1 replaces it; in the other order 5 would remain.
    gds_helper::load_env_settings(map, k_v4l2_description, k_remedy);
    EXPECT_EQ(map.read_int64("log_level").value_or(-999), 1);
    EXPECT_EQ(map.read_string("extra").value_or(""), "x");
}

TEST_F(EnvSettingsTest, EmptyOrMissingPropInitLoadsNothing)
{
    set_env(k_debug, "4");
    for (const std::string& text : {std::string(), (m_dir / "missing.json").string()}) {
        SCOPED_TRACE(text);
        set_env(k_prop_init, text.c_str());
        EXPECT_EQ(gds_helper::get_prop_init_path("V4L2"), fs::path(text));
        property_store_map map;
        gds_helper::load_env_settings(map, k_v4l2_description, k_remedy);
        // Level 4 must survive: a prop-init file that cannot be loaded does not undo the debug
        // variable's part.
        EXPECT_EQ(map.read_int64("log_level").value_or(-999), 4);
        EXPECT_FALSE(map.has_key("extra"));
    }
    ::unsetenv(k_prop_init);
    EXPECT_EQ(gds_helper::get_prop_init_path("V4L2"), fs::path());
}

TEST_F(EnvSettingsTest, CacheDirectoryIsUnderVarCache)
{
    EXPECT_EQ(gds_helper::get_cache_dir(k_v4l2_description.service_name), fs::path("/var/cache/brumo-gentl-v4l2"));
}

TEST_F(EnvSettingsTest, SetupFilesLoadInNameOrder)
{
    const fs::path dir = m_dir / "module";
    fs::create_directory(dir);
    // b is written before a, so creation order cannot pass for name order: a sets k to "a", then b
    // replaces it.
    write_file(dir / "svc_setup_b.json", R"({"k": "b"})");
    write_file(dir / "svc_setup_a.json", R"({"k": "a", "only_a": 1})");
    write_file(dir / "svc_setup_c.json.bak", R"({"bak": 1})");
    write_file(dir / "other_setup.json", R"({"other": 1})");
    write_file(dir / "svc_setupx.txt", R"({"txt": 1})");
    // Fits the name pattern but is a directory. The link sorts after it, so finding "linked" shows
    // that loading goes on past it.
    fs::create_directory(dir / "svc_setup_dir.json");
    fs::create_symlink(write_file(m_dir / "target.json", R"({"linked": 1})"), dir / "svc_setup_link.json");

    property_store_map map;
    gds_helper::load_setup_files(map, dir, "svc", k_remedy);
    EXPECT_EQ(map.read_string("k").value_or(""), "b");
    EXPECT_EQ(map.read_int64("only_a").value_or(0), 1);
    EXPECT_EQ(map.read_int64("linked").value_or(0), 1);
    for (const char* key : {"bak", "other", "txt"})
        EXPECT_FALSE(map.has_key(key)) << key;

    property_store_map untouched;
    gds_helper::load_setup_files(untouched, {}, "svc", k_remedy);
    gds_helper::load_setup_files(untouched, dir / "svc_setup_a.json", "svc", k_remedy);   // not a directory
    EXPECT_FALSE(untouched.has_key("k"));
}

TEST_F(EnvSettingsTest, SetupFilesNextToTheModuleAreFound)
{
    const fs::path module_dir = gds_helper::get_module_path().parent_path();
    ASSERT_FALSE(module_dir.empty());
    // The process id keeps test processes that run at the same time from sharing a file.
    const std::string name = "brumo_env_test_" + std::to_string(::getpid());
    const fs::path file = write_file(module_dir / (name + "_setup.json"), R"({"next_to_module": 1})");

    property_store_map map;
    gds_helper::load_setup_files_next_to_module(map, name, k_remedy);
    // Removed here because TearDown clears only m_dir, and this file lies beside the module.
    fs::remove(file);
    EXPECT_EQ(map.read_int64("next_to_module").value_or(0), 1);
}

} // namespace
