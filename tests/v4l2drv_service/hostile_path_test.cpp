// Paths the program opens for settings, log and prop-init, planted with
// something other than a regular file: the program refuses each before any
// open that could block, serves, and stops on SIGTERM. The service's own
// entry is never taken away, also where every user may write the folder; at
// the settings path it fails the stop, which cannot write the settings back.
// So does a settings file the start cannot read: it is kept for the operator
// to fix, and the stop says why.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "program_fixture.h"

namespace v4l2drv_service_test {
namespace {

namespace fs = std::filesystem;

enum class planted_kind { fifo, directory, device, link_to_fifo };
enum class path_use { settings_option, log_file_option, debug_file_variable, prop_init_option, prop_init_variable };

struct hostile_path_case {
    path_use use;
    planted_kind kind;
    bool shared_folder = false;     // in a folder every user may write (1777), not in the test's own
};

std::string case_text(const hostile_path_case& c)
{
    static constexpr const char* uses[] = {"Settings", "LogFile", "DebugFileVariable", "PropInitOption",
                                           "PropInitVariable"};
    static constexpr const char* kinds[] = {"Fifo", "Directory", "Device", "LinkToFifo"};
    return std::string(uses[static_cast<int>(c.use)]) + kinds[static_cast<int>(c.kind)] +
           (c.shared_folder ? "InASharedFolder" : "");
}

std::string case_name(const ::testing::TestParamInfo<hostile_path_case>& info)
{
    return case_text(info.param);
}

// Failing rows print their name, not their bytes.
void PrintTo(const hostile_path_case& row, std::ostream* os)
{
    *os << case_text(row);
}

fs::file_type type_of(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
}

// The entry the program reads at the path: a link's target.
fs::path reached_from(const fs::path& path)
{
    return fs::is_symlink(path) ? fs::read_symlink(path) : path;
}

const char* kind_text(planted_kind kind)
{
    switch (kind) {
    case planted_kind::directory:
        return "a directory";
    case planted_kind::device:
        return "a character device";
    case planted_kind::fifo:
    case planted_kind::link_to_fifo:
        break;
    }
    return "a FIFO";
}

class HostilePathTest : public ProgramTest, public ::testing::WithParamInterface<hostile_path_case> {
protected:
    // What the test planted, at a path of the test directory.
    fs::path plant(planted_kind kind, bool shared_folder)
    {
        auto folder = dir();
        if (shared_folder) {
            folder /= "shared";
            fs::create_directory(folder);
            EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
        }
        const auto path = folder / "planted";
        switch (kind) {
        case planted_kind::fifo:
            EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
            break;
        case planted_kind::directory:
            fs::create_directory(path);
            break;
        case planted_kind::device:
            // The null device's numbers; without the right to make nodes, the
            // machine's own null device reached through a link.
            if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                fs::create_symlink("/dev/null", path);
            break;
        case planted_kind::link_to_fifo:
            EXPECT_EQ(::mkfifo((dir() / "fifo-target").c_str(), 0666), 0);
            fs::create_symlink(dir() / "fifo-target", path);
            break;
        }
        return path;
    }

    std::vector<std::string> args_for(path_use use, const fs::path& path) const
    {
        std::vector<std::string> args{"--cache-dir", (dir() / "cache").string(), "--log-level", "2"};
        if (use == path_use::settings_option)
            args.insert(args.end(), {"--serialization-file", path.string()});
        else
            args.insert(args.end(), {"--serialization-file", settings_file().string()});
        if (use == path_use::log_file_option)
            args.insert(args.end(), {"--log-file", path.string()});
        else if (use != path_use::debug_file_variable)
            args.insert(args.end(), {"--log-file", log_file().string()});
        if (use == path_use::prop_init_option)
            args.insert(args.end(), {"--prop-init-file", path.string()});
        return args;
    }

    static std::vector<std::string> env_for(path_use use, const fs::path& path)
    {
        if (use == path_use::debug_file_variable)
            return {"BRUMO_GENTL_V4L2_DEBUG_FILE=" + path.string()};
        if (use == path_use::prop_init_variable)
            return {"BRUMO_GENTL_V4L2_PROP_INIT=" + path.string()};
        return {};
    }
};

TEST_P(HostilePathTest, IsRefusedWithoutBlockingAndTheProgramStopsOnSigterm)
{
    const auto [use, kind, shared_folder] = GetParam();
    const auto path = plant(kind, shared_folder);
    const auto planted_type = type_of(path);
    auto program = launch(args_for(use, path), env_for(use, path));

    if (use == path_use::prop_init_option && kind == planted_kind::directory) {
        // The command line's own existing-file check refuses a directory.
        EXPECT_NE(program->wait(), 0);
        EXPECT_EQ(type_of(path), planted_type);
        return;
    }
    connect_a_client(*program);
    m_connection.reset();
    m_client.reset();
    program->signal(SIGTERM);
    if (use == path_use::settings_option) {
        // The settings clients made during the run are lost: the stop says
        // so, once, naming the path and what stands there.
        const auto line = fmt::format("Failed to write the service settings to '{}': '{}' is {}, not a regular file.",
                                      path.string(), reached_from(path).string(), kind_text(kind));
        EXPECT_EQ(program->wait(), 1);
        EXPECT_EQ(program->err(), "brumo-v4l2srv: " + line + "\n");
        EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
    } else {
        EXPECT_EQ(program->wait(), 0) << program->err();
    }
    EXPECT_EQ(type_of(path), planted_type) << "the planted entry was replaced";

    const auto reported = log_text() + program->out();
    if (use == path_use::settings_option || use == path_use::log_file_option ||
        use == path_use::debug_file_variable) {
        EXPECT_NE(reported.find("not a regular file"), std::string::npos) << reported;
    }
}

std::vector<hostile_path_case> all_hostile_path_cases()
{
    std::vector<hostile_path_case> cases;
    for (const auto use : {path_use::settings_option, path_use::log_file_option, path_use::debug_file_variable,
                           path_use::prop_init_option, path_use::prop_init_variable})
        for (const auto kind :
             {planted_kind::fifo, planted_kind::directory, planted_kind::device, planted_kind::link_to_fifo})
            cases.push_back({use, kind});
    for (const auto kind : {planted_kind::fifo, planted_kind::directory, planted_kind::device,
                            planted_kind::link_to_fifo})
        cases.push_back({path_use::settings_option, kind, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(PlantedPaths, HostilePathTest, ::testing::ValuesIn(all_hostile_path_cases()), case_name);

// A settings file the start cannot read: the settings start empty, and the
// settings the clients make are lost at the stop, which says so in one line
// and fails; the file stays as it was (its bytes, its inode) for the
// operator to fix.
struct unreadable_settings_case {
    const char* name;
    // Makes the file at the path; the text the stop names as the cause.
    std::string (*make)(const fs::path& path);
    friend void PrintTo(const unreadable_settings_case& c, std::ostream* os) { *os << c.name; }
};

void write_bytes(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

const unreadable_settings_case k_unreadable_settings_cases[] = {
    {"DoesNotParse",
     [](const fs::path& path) {
         write_bytes(path, R"({"a": 1,)");
         return std::string("a JSON syntax error at line 1, column 9");
     }},
    {"IsLargerThan16MiB",
     [](const fs::path& path) {
         write_bytes(path, "{}" + std::string(16 * 1024 * 1024, ' '));
         return std::string("file is larger than 16 MiB");
     }},
    {"NestsDeeperThan32Levels",
     [](const fs::path& path) {
         write_bytes(path, "{\"a\": " + std::string(32, '[') + std::string(32, ']') + "}");
         return std::string("nested deeper than 32 levels");
     }},
    {"LiesBehindTooManyLinks",
     [](const fs::path& path) {
         auto target = path.parent_path() / "link-0.json";
         write_bytes(target, R"({"a": 1})");
         for (int link = 1; link <= 9; ++link) {
             const auto name = path.parent_path() / fmt::format("link-{}.json", link);
             fs::create_symlink(target.filename(), name);
             target = name;
         }
         fs::create_symlink(target.filename(), path);
         return fmt::format("'{}' is reached through more than 8 links", path.string());
     }},
};

class UnreadableSettingsTest : public ProgramTest, public ::testing::WithParamInterface<unreadable_settings_case> {};

TEST_P(UnreadableSettingsTest, IsKeptAndTheStopSaysWhyAndFails)
{
    const auto path = dir() / "settings.json";
    const auto cause = GetParam().make(path);
    struct stat before{};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const auto bytes = read_text(path);
    // At the default level: the log shows none of it, standard error does.
    auto program = launch({"--serialization-file", path.string(), "--cache-dir", (dir() / "cache").string(),
                           "--log-file", log_file().string()});
    connect_a_client(*program);
    m_connection.reset();
    m_client.reset();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 1);
    EXPECT_EQ(program->err(),
              fmt::format("brumo-v4l2srv: Failed to write the service settings to '{0}': '{0}' could not be read "
                          "at the start ({1}), so it is kept as it is.\n",
                          path.string(), cause));
    struct stat after{};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_text(path), bytes);
    EXPECT_FALSE(fs::exists(k_socket_path));
}

INSTANTIATE_TEST_SUITE_P(Settings, UnreadableSettingsTest, ::testing::ValuesIn(k_unreadable_settings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace v4l2drv_service_test
