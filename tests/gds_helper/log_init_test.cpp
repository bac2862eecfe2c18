// spdlog's registry and the logger table are process-wide and cannot be
// reset, so every case sets up logging in a forked child of its own.
#include "gds_helper/log_init.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "gds_helper/genicam_log_bridge.h"
#include "gds_helper/log.h"
#include "gds_helper/logger_table.h"
#include "gds_helper/property_store_map.h"
#include "genicam_parser/log_sink.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
namespace lg = gds_helper::log;
using gds_helper::property_store_map;
using gds_shared::service_logger_entry;

const service_logger_entry k_service_loggers[] = {
    {"", "log_level", 0, 5},
    {"IPC", "log_level_IPC", 10, 6},
    {"Stream", "log_level_StreamPacketTracing", 12, 6},
    {"V4L2", "log_level_DeviceCommunicationTracing", 13, 6},
};
const service_logger_entry k_producer_loggers[] = {
    {"", "log_level", 0, 5},
    {"IPC", "log_level_IPC", 10, 6},
    {"GTLProd", "log_level_GenTLProd", 11, 6},
};
constexpr const char* k_name = "brumo-v4l2srv";

using setting = std::pair<const char*, std::variant<std::int64_t, const char*>>;

void apply(property_store_map& store, const std::vector<setting>& settings)
{
    for (const auto& [key, value] : settings) {
        if (const auto* number = std::get_if<std::int64_t>(&value))
            store.set_int64(key, *number);
        else
            store.set_string(key, std::get<const char*>(value));
    }
}

std::shared_ptr<lg::log_control> setup_service(const std::vector<setting>& settings)
{
    property_store_map store;
    apply(store, settings);
    return lg::setup_logging(store, k_name, k_service_loggers, std::size(k_service_loggers), true);
}

// The child's gtest failures are its verdict.
void in_child(const std::function<void()>& body)
{
    test_support::child_process child([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> read_lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Checks the "[%T.%f]" time prefix and returns the rest of the line.
std::string strip_time(const std::string& line)
{
    constexpr std::string_view shape = "[dd:dd:dd.dddddd]";
    bool matches = line.size() >= shape.size();
    for (std::size_t i = 0; matches && i < shape.size(); ++i)
        matches = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    EXPECT_TRUE(matches) << line;
    return matches ? line.substr(shape.size()) : line;
}

std::string file_line(const char* logger, const char* level, int line, const std::string& text)
{
    return fmt::format("[{} {:>9}] [{:>7}] [{:>28}:{:<4}] {}", k_name, logger, level, "log_init_test.cpp", line, text);
}

// Descriptors of this process open on the file, with their FD_CLOEXEC bit.
std::vector<bool> cloexec_of_descriptors_on(const fs::path& file)
{
    std::vector<bool> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != file)
            continue;
        const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        found.push_back(flags >= 0 && (flags & FD_CLOEXEC) != 0);
    }
    return found;
}

class LogSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "brumo-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_log = (m_dir / "service.log").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
    std::string m_log;
};

struct level_case {
    const char* name;
    std::vector<setting> settings;
    int def, ipc, stream, v4l2, flush;
};

const level_case k_level_cases[] = {
    {"keys_absent", {}, 5, 6, 6, 6, 5},
    {"log_level_2", {{"log_level", 2}}, 2, 6, 6, 6, 5},
    {"log_level_7_is_table_default", {{"log_level", 7}}, 5, 6, 6, 6, 5},
    {"log_level_8_ignored", {{"log_level", 8}}, 5, 6, 6, 6, 5},
    {"log_level_negative_ignored", {{"log_level", -1}}, 5, 6, 6, 6, 5},
    {"log_level_wrapping_to_2_ignored", {{"log_level", (std::int64_t{1} << 32) + 2}}, 5, 6, 6, 6, 5},
    {"log_level_as_text_ignored", {{"log_level", "2"}}, 5, 6, 6, 6, 5},
    {"ipc_1", {{"log_level_IPC", 1}}, 5, 1, 6, 6, 5},
    {"ipc_7_is_row_default", {{"log_level_IPC", 7}}, 5, 6, 6, 6, 5},
    {"ipc_8_refused", {{"log_level_IPC", 8}}, 5, 6, 6, 6, 5},
    {"stream_0_v4l2_3", {{"log_level_StreamPacketTracing", 0}, {"log_level_DeviceCommunicationTracing", 3}}, 5, 6, 0, 3, 5},
    {"flush_level_3", {{"log_level_IPC", 2}, {"log_flush_level", 3}}, 5, 2, 6, 6, 3},
    {"flush_level_7_is_table_default", {{"log_flush_level", 7}}, 5, 6, 6, 6, 5},
};

// Failing rows print their name, not their bytes.
void PrintTo(const level_case& row, std::ostream* os)
{
    *os << row.name;
}

class LogLevelTest : public ::testing::TestWithParam<level_case> {};

TEST_P(LogLevelTest, CategoryLevelsFollowTheirKeys)
{
    in_child([&] {
        const auto& row = GetParam();
        std::vector<setting> settings = row.settings;
        settings.push_back({"service_log_to_console", 0});
        const auto control = setup_service(settings);
        const struct { int category; int level; } expected[] = {
            {lg::k_category_default, row.def}, {lg::k_category_ipc, row.ipc},
            {lg::k_category_stream, row.stream}, {lg::k_category_v4l2, row.v4l2}};
        for (const auto& e : expected) {
            const auto logger = lg::get_logger(e.category);
            ASSERT_TRUE(logger) << e.category;
            EXPECT_EQ(static_cast<int>(logger->level()), e.level) << logger->name();
            EXPECT_EQ(static_cast<int>(logger->flush_level()), row.flush) << logger->name();
        }
    });
}

INSTANTIATE_TEST_SUITE_P(All, LogLevelTest, ::testing::ValuesIn(k_level_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSetupTest, LookupsBeforeAndAfterSetUp)
{
    in_child([&] {
        // Before set-up everything is spdlog's own default logger (level info).
        EXPECT_EQ(lg::logger_for_level(spdlog::level::info, lg::k_category_stream), spdlog::default_logger_raw());
        EXPECT_EQ(lg::logger_for_level(spdlog::level::debug, lg::k_category_default), nullptr);
        EXPECT_EQ(lg::get_logger(lg::k_category_ipc), spdlog::default_logger());

        const auto control = setup_service({{"log_level", 2}, {"service_log_to_console", 0}});
        spdlog::logger* def = lg::get_logger_raw(lg::k_category_default);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->name(), "def");
        EXPECT_EQ(spdlog::get("def").get(), def);
        EXPECT_EQ(spdlog::get("Stream"), lg::get_logger(lg::k_category_stream));

        // An existing slot answers for itself even when the default would log.
        EXPECT_EQ(lg::logger_for_level(spdlog::level::info, lg::k_category_stream), nullptr);
        EXPECT_EQ(lg::logger_for_level(spdlog::level::off, lg::k_category_stream),
                  lg::get_logger(lg::k_category_stream).get());
        // Empty slots and unknown categories fall back to the default logger.
        EXPECT_EQ(lg::logger_for_level(spdlog::level::err, lg::k_category_gtlprod), def);
        EXPECT_EQ(lg::logger_for_level(spdlog::level::info, 99), def);
        EXPECT_EQ(lg::logger_for_level(spdlog::level::info, -1), def);
        EXPECT_EQ(lg::logger_for_level(spdlog::level::debug, lg::k_category_gtlprod), nullptr);
        EXPECT_EQ(lg::get_logger_raw(lg::k_category_gtlprod), def);
        EXPECT_FALSE(lg::get_logger(lg::k_category_gtlprod));   // no fallback here
        EXPECT_FALSE(lg::get_logger(99));

        property_store_map again;
        EXPECT_THROW(lg::setup_logging(again, k_name, k_service_loggers, std::size(k_service_loggers), true),
                     spdlog::spdlog_ex);
    });
}

TEST_F(LogSetupTest, ConsoleOnAndNoFileByDefault)
{
    in_child([&] {
        const auto control = setup_service({});
        ASSERT_TRUE(control);
        EXPECT_EQ(control->name(), k_name);
        EXPECT_TRUE(control->is_service());
        EXPECT_EQ(control->entries().size(), std::size(k_service_loggers));
        EXPECT_TRUE(control->console_sink());
        EXPECT_FALSE(control->file_sink());
        EXPECT_EQ(lg::logger_table::instance().sink()->sinks().size(), 1u);
    });
}

TEST_F(LogSetupTest, ProducerReadsItsOwnSinkKeys)
{
    in_child([&] {
        property_store_map store;
        apply(store, {{"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}, {"cti_log_to_console", 0}});
        const auto control = lg::setup_logging(store, "brumo-v4l2", k_producer_loggers, std::size(k_producer_loggers), false);
        EXPECT_FALSE(control->console_sink());
        EXPECT_FALSE(control->file_sink());
        ASSERT_TRUE(lg::get_logger(lg::k_category_gtlprod));
        EXPECT_EQ(lg::get_logger(lg::k_category_gtlprod)->name(), "GTLProd");
        EXPECT_FALSE(lg::get_logger(lg::k_category_stream));
    });
    EXPECT_FALSE(fs::exists(m_log));
}

TEST_F(LogSetupTest, FileGetsOneLineInTheFilePatternAndIsAppended)
{
    std::ofstream(m_log) << "previous\n";
    in_child([&] {
        const auto control = setup_service(
            {{"log_level_IPC", 2}, {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        EXPECT_FALSE(control->console_sink());
        ASSERT_TRUE(control->file_sink());
        EXPECT_EQ(cloexec_of_descriptors_on(m_log), std::vector<bool>{true});
        const int line = __LINE__ + 1;
        BRUMO_LOG(spdlog::level::info, lg::k_category_ipc, "hello {}", 42);
        BRUMO_LOG(spdlog::level::debug, lg::k_category_ipc, "below the level: {}", "never formatted");
        lg::get_logger(lg::k_category_ipc)->flush();

        const auto lines = read_lines(m_log);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "previous");
        EXPECT_EQ(strip_time(lines[1]), file_line("IPC", "info", line, "hello 42"));
    });
}

// Any client may raise the service's level to trace and call in a loop: its
// file on disk stays within the bound, the current file at the path with the
// newest lines, the older ones beside it, the oldest gone.
TEST_F(LogSetupTest, ServiceFileStaysWithinItsBoundUnderATraceStorm)
{
    constexpr lg::log_file_bound k_small{16 * 1024, 2};
    constexpr int k_lines = 4000;    // about 600 KiB of lines
    std::ofstream(m_log) << "previous\n";
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"log_level_IPC", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true, k_small);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        EXPECT_EQ(read_lines(m_log), std::vector<std::string>{"previous"}) << "appended, not rotated, at start";
        for (int i = 0; i < k_lines; ++i)
            BRUMO_LOG(spdlog::level::trace, lg::k_category_ipc, "Packet posted: call number {} of the storm", i);
        lg::get_logger(lg::k_category_ipc)->flush();

        std::vector<std::string> names;
        std::uintmax_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            names.push_back(entry.path().filename().string());
            bytes += entry.file_size();
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"service.1.log", "service.2.log", "service.log"}));
        EXPECT_LE(bytes, k_small.bytes_per_file * (1 + k_small.older_files));
        const auto current = read_lines(m_log);
        ASSERT_FALSE(current.empty());
        EXPECT_TRUE(current.back().ends_with(fmt::format("] Packet posted: call number {} of the storm", k_lines - 1)))
            << current.back();
    });
}

// What another user may put at the log's path: a link to a file of ours, or a
// FIFO, which nobody reads.
enum class planted_kind { link_to_victim, fifo };

struct planting {
    std::string path;           // the log's own name
    planted_kind kind;
    std::string victim;         // the link's target
    int count = 0;              // entries planted so far
};

// The plant of the running case; the cases arm it in their own forked child.
planting* g_planting = nullptr;

void plant_entry(const planting& plant)
{
    if (plant.kind == planted_kind::link_to_victim)
        ::symlink(plant.victim.c_str(), plant.path.c_str());
    else
        ::mkfifo(plant.path.c_str(), 0666);
}

} // namespace

// Every rename of this program: when the log rotates its file away from its
// name, the armed plant takes the free name at once, as another user looping
// on it in a shared folder would at some rotation.
extern "C" int rename(const char* from, const char* to) noexcept
{
    const int result = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (result != 0 || g_planting == nullptr || g_planting->path != from)
        return result;
    const int saved_errno = errno;
    plant_entry(*g_planting);
    ++g_planting->count;
    errno = saved_errno;
    return 0;
}

namespace {

// Failing rows print their name, not their bytes.
void PrintTo(planted_kind kind, std::ostream* os)
{
    *os << (kind == planted_kind::fifo ? "fifo" : "link_to_victim");
}

std::string kind_name(const ::testing::TestParamInfo<planted_kind>& info)
{
    return info.param == planted_kind::fifo ? "Fifo" : "LinkToVictim";
}

class PlantedLogEntryTest : public LogSetupTest, public ::testing::WithParamInterface<planted_kind> {
protected:
    void SetUp() override
    {
        LogSetupTest::SetUp();
        m_victim = m_dir / "victim";
        std::ofstream(m_victim) << k_victim_text;
        m_plant = {m_log, GetParam(), m_victim.string()};
    }

    static constexpr std::string_view k_victim_text = "root's own file, no log\n";
    fs::path m_victim;
    planting m_plant;
};

// At each rotation the name is free for a moment; what another user plants
// there is never opened nor followed: the writer returns, the victim keeps
// its bytes, and the lines go on into a regular file of the log's own.
TEST_P(PlantedLogEntryTest, AtRotationIsReplacedAndLoggingGoesOn)
{
    constexpr lg::log_file_bound k_small{4 * 1024, 2};
    constexpr int k_lines = 300;    // some 35 KiB of lines: eight rotations or more
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 0}, {"log_level_IPC", 0}, {"service_log_to_console", 0}});
        lg::log_control control(k_name, {}, true, k_small);
        control.create_file_sink(m_log);
        ASSERT_TRUE(control.file_sink());
        g_planting = &m_plant;
        for (int i = 0; i < k_lines; ++i)
            BRUMO_LOG(spdlog::level::trace, lg::k_category_ipc, "Packet posted: call number {} of the storm", i);
        g_planting = nullptr;

        EXPECT_GE(m_plant.count, 2) << "the log never rotated";
        EXPECT_EQ(read_file(m_victim), k_victim_text);
        EXPECT_EQ(fs::file_size(m_victim), k_victim_text.size());
        EXPECT_EQ(fs::symlink_status(m_log).type(), fs::file_type::regular);
        const auto current = read_lines(m_log);
        ASSERT_FALSE(current.empty());
        EXPECT_TRUE(current.back().ends_with(fmt::format("] Packet posted: call number {} of the storm", k_lines - 1)))
            << current.back();
        const auto warning = fmt::format("] '{}' belonged to user {}, not to this service: removed and replaced.",
                                         m_log, ::geteuid());
        EXPECT_TRUE(current.front().ends_with(warning)) << current.front();
    });
    EXPECT_EQ(read_file(m_victim), k_victim_text);
}

// The first open takes no link and no FIFO at the path either, the
// producer's as the service's, and leaves both where they are.
TEST_P(PlantedLogEntryTest, AtTheFirstOpenIsRefusedAndLeftAlone)
{
    plant_entry(m_plant);
    const auto planted_type = fs::symlink_status(m_log).type();
    in_child([&] {
        const auto set_up = setup_service({{"log_level", 4}, {"service_log_to_console", 0}});
        auto errors = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
        errors->set_pattern("%v");
        lg::logger_table::instance().sink()->add_sink(errors);
        const auto kind = GetParam() == planted_kind::fifo ? "a FIFO" : "a symbolic link";
        for (const bool is_service : {true, false}) {
            lg::log_control control(k_name, {}, is_service);
            control.create_file_sink(m_log);
            EXPECT_FALSE(control.file_sink()) << is_service;
            const auto lines = errors->last_formatted(1);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], fmt::format("Failed to open log-file due to '{}' is {}, not a regular file.\n",
                                            m_log, kind)) << is_service;
        }
    });
    EXPECT_EQ(fs::symlink_status(m_log).type(), planted_type);
    EXPECT_EQ(read_file(m_victim), k_victim_text);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLogEntryTest,
                         ::testing::Values(planted_kind::link_to_victim, planted_kind::fifo), kind_name);

struct file_owner {
    const char* name;
    bool is_service;
    const char* file_key;
    const char* console_key;
};

const file_owner k_file_owners[] = {
    {"service", true, "service_log_file", "service_log_to_console"},
    {"producer", false, "cti_log_file", "cti_log_to_console"},
};

void PrintTo(const file_owner& row, std::ostream* os)
{
    *os << row.name;
}

class LogFileAsItGoesTest : public LogSetupTest, public ::testing::WithParamInterface<file_owner> {};

// With the flush level at its default (critical), a line still reaches the
// file while the process runs, and a warning at once: nothing waits in the
// process for its exit, so a crash or kill -KILL loses nothing written.
TEST_P(LogFileAsItGoesTest, LinesReachTheFileWhileTheProcessRuns)
{
    const auto& owner = GetParam();
    in_child([&] {
        property_store_map store;
        apply(store, {{"log_level", 2}, {owner.console_key, 0}, {owner.file_key, m_log.c_str()}});
        const auto control = owner.is_service
            ? lg::setup_logging(store, k_name, k_service_loggers, std::size(k_service_loggers), true)
            : lg::setup_logging(store, k_name, k_producer_loggers, std::size(k_producer_loggers), false);
        ASSERT_TRUE(control->file_sink());
        ASSERT_EQ(lg::get_logger(lg::k_category_default)->flush_level(), spdlog::level::critical);

        BRUMO_LOG(spdlog::level::info, lg::k_category_default, "an info line");
        EXPECT_TRUE(test_support::eventually(
            [&] { return read_file(m_log).ends_with("] an info line\n"); }, std::chrono::seconds(2)))
            << "'" << read_file(m_log) << "'";
        BRUMO_LOG(spdlog::level::warn, lg::k_category_default, "a warn line");
        EXPECT_TRUE(read_file(m_log).ends_with("] a warn line\n")) << "'" << read_file(m_log) << "'";
    });
}

INSTANTIATE_TEST_SUITE_P(Owners, LogFileAsItGoesTest, ::testing::ValuesIn(k_file_owners),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSetupTest, RefusedCategoryLevelIsReportedAtInfo)
{
    in_child([&] {
        const auto control = setup_service({{"log_level", 2}, {"log_level_DeviceCommunicationTracing", 8},
                                            {"log_level_IPC", (std::int64_t{1} << 32) + 2},
                                            {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        lg::get_logger(0)->flush();
        const auto text = read_file(m_log);
        EXPECT_NE(text.find("[brumo-v4l2srv       def] [   info]"), std::string::npos) << text;
        EXPECT_NE(text.find("] Failed to set log level for logger 'log_level_IPC' to '4294967298'\n"), std::string::npos) << text;
        EXPECT_NE(text.find("] Failed to set log level for logger 'log_level_DeviceCommunicationTracing' to '8'\n"),
                  std::string::npos) << text;
        EXPECT_EQ(lg::get_logger(lg::k_category_v4l2)->level(), spdlog::level::off);
    });
}

TEST_F(LogSetupTest, RefusedLevelTextIsFilteredAtTheDefaultLevel)
{
    in_child([&] {
        const auto control = setup_service({{"log_level", 8}, {"log_level_IPC", 8},
                                            {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        lg::get_logger(0)->flush();
        EXPECT_EQ(read_file(m_log), "");
    });
}

TEST_F(LogSetupTest, UnopenableLogFileIsReportedAndSetUpGoesOn)
{
    std::ofstream(m_dir / "plain") << "x";
    const std::string bad = (m_dir / "plain" / "service.log").string();
    const std::string console = (m_dir / "console.txt").string();
    in_child([&] {
        const int saved = ::dup(STDOUT_FILENO);
        const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
        const auto control = setup_service({{"log_level", 4}, {"service_log_file", bad.c_str()}});
        lg::get_logger(0)->flush();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);       // gtest reports go to the real stdout again
        ::close(fd);
        ::close(saved);

        ASSERT_TRUE(control);
        EXPECT_FALSE(control->file_sink());
        EXPECT_TRUE(control->console_sink());
        EXPECT_TRUE(lg::get_logger(lg::k_category_v4l2));      // set-up went on
        const auto text = read_file(console);
        EXPECT_TRUE(text.starts_with("[brumo-v4l2srv       def] [  error] Failed to open log-file due to ")) << text;
        EXPECT_TRUE(text.ends_with(".\n")) << text;
    });
}

TEST_F(LogSetupTest, SinksAttachOnceAndOutliveTheControl)
{
    const std::string second = (m_dir / "second.log").string();
    in_child([&] {
        auto control = setup_service({{"log_level", 0}, {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        auto& dist = *lg::logger_table::instance().sink();
        control->create_file_sink(second);      // the first file stays
        EXPECT_EQ(control->file_path(), m_log);
        control->set_console_sink(true);
        control->set_console_sink(true);
        EXPECT_EQ(dist.sinks().size(), 2u);
        control->set_console_sink(false);
        EXPECT_EQ(dist.sinks().size(), 1u);

        // Releasing the control leaves the file attached: output continues.
        control.reset();
        BRUMO_LOG(spdlog::level::critical, lg::k_category_default, "after release");
        lg::get_logger(0)->flush();
        const auto lines = read_lines(m_log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("] after release")) << lines[0];

        control = std::make_shared<lg::log_control>(k_name, std::vector<service_logger_entry>{}, true);
        control->create_file_sink(second);
        control->create_file_sink("");      // detaches only its own file
        EXPECT_FALSE(control->file_sink());
        EXPECT_EQ(control->file_path(), "");
        EXPECT_EQ(dist.sinks().size(), 1u);
    });
    EXPECT_FALSE(fs::exists(second) && !read_file(second).empty());
}

TEST_F(LogSetupTest, GenICamFilterFollowsTheDefaultLogger)
{
    in_child([&] {
        EXPECT_FALSE(lg::genicam_log_filter(1));   // no logger yet: nothing passes
        const auto control = setup_service({{"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        spdlog::logger* def = lg::get_logger_raw(0);
        const struct { int level; bool error_passes; bool warning_passes; } rows[] = {
            {0, true, true}, {1, true, true}, {2, true, true}, {3, true, true},
            {4, true, false}, {5, true, false}, {6, false, false},
        };
        for (const auto& r : rows) {
            def->set_level(static_cast<spdlog::level::level_enum>(r.level));
            EXPECT_EQ(lg::genicam_log_filter(1), r.error_passes) << r.level;
            EXPECT_EQ(lg::genicam_log_filter(2), r.warning_passes) << r.level;
            // The set-up installed the filter as the library's own.
            EXPECT_EQ(GenICam::impl::is_log_enabled(1), r.error_passes) << r.level;
            EXPECT_EQ(GenICam::impl::is_log_enabled(2), r.warning_passes) << r.level;
            EXPECT_FALSE(lg::genicam_log_filter(0) || lg::genicam_log_filter(3)) << r.level;
        }
    });
}

// What every log site of the GenICam library does.
void library_log(int level, const std::string& text, std::source_location site = std::source_location::current())
{
    if (GenICam::impl::is_log_enabled(level))
        GenICam::impl::log_message(level, text, site);
}

TEST_F(LogSetupTest, GenICamMessagesKeepTheLibrarysLogSite)
{
    in_child([&] {
        const auto control = setup_service({{"log_level", 3}, {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        const int line = __LINE__ + 1;
        library_log(GenICam::impl::log_warning, "Node ('Width')");
        library_log(GenICam::impl::log_error, "broken");
        lg::genicam_log_bridge(std::source_location::current(), 3, "level 3 is dropped");
        lg::get_logger_raw(0)->set_level(spdlog::level::err);
        library_log(GenICam::impl::log_warning, "filtered");
        lg::get_logger(0)->flush();

        const auto lines = read_lines(m_log);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(strip_time(lines[0]), file_line("def", "warning", line, "GenICam: Node ('Width')"));
        EXPECT_EQ(strip_time(lines[1]), file_line("def", "error", line + 1, "GenICam: broken"));
    });
}

} // namespace
