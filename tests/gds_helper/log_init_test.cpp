// Every case sets up logging in a forked child of its own (log_setup_fixture.h).
#include "gds_helper/log_init.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "gds_helper/genicam_log_bridge.h"
#include "gds_helper/log.h"
#include "gds_helper/logger_table.h"
#include "gds_helper/property_store_map.h"
#include "genicam_parser/log_sink.h"
#include "support/eventually.h"
#include "support/log_setup_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace lg = gds_helper::log;
using gds_helper::property_store_map;
using gds_shared::service_logger_entry;
using namespace log_test;

// No row covers the stream category, so a producer's set-up leaves that slot empty, and
// ProducerReadsItsOwnSinkKeys expects a null logger there. The same test finds the GTLProd row's
// logger by its name.
const service_logger_entry k_producer_loggers[] = {
    {"", "log_level", 0, 5},
    {"IPC", "log_level_IPC", 10, 6},
    {"GTLProd", "log_level_GenTLProd", 11, 6},
};

// Checks the "[%T.%f]" time prefix and returns the rest of the line.
std::string strip_time(const std::string& line)
{
    // A 'd' stands for any digit and every other character for itself, so the prefix is 17
    // characters long.
    constexpr std::string_view shape = "[dd:dd:dd.dddddd]";
    // A line shorter than the shape fails here, which also keeps the loop below from indexing past
    // its end.
    bool matches = line.size() >= shape.size();
    for (std::size_t i = 0; matches && i < shape.size(); ++i)
        matches = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    EXPECT_TRUE(matches) << line;
    // EXPECT does not stop the test, so a line without the prefix comes back whole and the
    // caller's comparison fails on it too, showing the full text.
    return matches ? line.substr(shape.size()) : line;
}

std::string file_line(const char* logger, const char* level, int line, const std::string& text)
{
    return fmt::format("[{} {:>9}] [{:>7}] [{:>28}:{:<4}] {}", k_name, logger, level, "log_init_test.cpp", line, text);
}

// Descriptors of this process open on the file, with their FD_CLOEXEC bit.
std::vector<bool> cloexec_of_descriptors_on(const fs::path& file)
{
    // One element per descriptor, so a comparison with {true} checks both that exactly one
    // descriptor is open on the file and that it is close-on-exec.
    std::vector<bool> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // An entry that cannot be read gives an empty path and is skipped. The match is on path
        // text, and /proc shows the resolved path, so a file named through a link would not be
        // found.
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != file)
            continue;
        // A failed fcntl gives -1, which has every bit set; without the sign check below it would
        // count as close-on-exec.
        const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        found.push_back(flags >= 0 && (flags & FD_CLOEXEC) != 0);
    }
    return found;
}

// One row of settings and the levels they must lead to, as spdlog's numbers: 0 is trace, 2 info, 4
// error, 5 critical and 6 off.
struct level_case {
    const char* name;
    std::vector<setting> settings;
    // The flush level is a single number because it is expected on all four loggers alike.
    int def, ipc, stream, v4l2, flush;
};

// With no keys the default logger is at 5 and the others at 6, so a refused value shows as those
// numbers. The wrapping value is 4294967298, whose low 32 bits are 2: had it been narrowed before
// the range check, the default logger would end at 2 instead of 5.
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

// Looks up each logger by category through get_logger, which has no fallback, so a category that
// got no logger of its own fails instead of passing with the default logger's level.
TEST_P(LogLevelTest, CategoryLevelsFollowTheirKeys)
{
    // Set-up works once per process (LookupsBeforeAndAfterSetUp expects a second one to throw), so
    // the rows cannot share one.
    in_child([&] {
        const auto& row = GetParam();
        std::vector<setting> settings = row.settings;
        // The console is on unless this key turns it off; it is added to a copy because the row
        // itself is const.
        settings.push_back({"service_log_to_console", 0});
        const auto control = setup_service(settings);
        const struct { int category; int level; } expected[] = {
            {lg::k_category_default, row.def}, {lg::k_category_ipc, row.ipc},
            {lg::k_category_stream, row.stream}, {lg::k_category_v4l2, row.v4l2}};
        for (const auto& e : expected) {
            const auto logger = lg::get_logger(e.category);
            // ASSERT returns from the lambda only, which is enough to keep the null pointer from
            // being dereferenced below.
            ASSERT_TRUE(logger) << e.category;
            EXPECT_EQ(static_cast<int>(logger->level()), e.level) << logger->name();
            EXPECT_EQ(static_cast<int>(logger->flush_level()), row.flush) << logger->name();
        }
    });
}

// Row names become part of the test names, so they may hold only letters, digits and underscores
// and must differ from each other.
INSTANTIATE_TEST_SUITE_P(All, LogLevelTest, ::testing::ValuesIn(k_level_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSetupTest, LookupsBeforeAndAfterSetUp)
{
    in_child([&] {
        // Before set-up everything is spdlog's own default logger (level info).
        EXPECT_EQ(lg::logger_for_level(spdlog::level::info, lg::k_category_stream), spdlog::default_logger_raw());
        // The default logger stands at info (2), so debug (1) is refused, and a refusal is a null
        // pointer rather than a logger that drops the line.
        EXPECT_EQ(lg::logger_for_level(spdlog::level::debug, lg::k_category_default), nullptr);
        EXPECT_EQ(lg::get_logger(lg::k_category_ipc), spdlog::default_logger());

        // Only the default logger is opened to info. Stream keeps its default of off, and the
        // lookups below depend on that difference.
        const auto control = setup_service({{"log_level", 2}, {"service_log_to_console", 0}});
        spdlog::logger* def = lg::get_logger_raw(lg::k_category_default);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->name(), "def");
        // The loggers are also registered with spdlog under their names, and both ways lead to the
        // same object.
        EXPECT_EQ(spdlog::get("def").get(), def);
        EXPECT_EQ(spdlog::get("Stream"), lg::get_logger(lg::k_category_stream));

        // An existing slot answers for itself even when the default would log.
        EXPECT_EQ(lg::logger_for_level(spdlog::level::info, lg::k_category_stream), nullptr);
        // Stream is at off (6), and a message of level off passes that comparison, so the slot's
        // own logger comes back where info gave null.
        EXPECT_EQ(lg::logger_for_level(spdlog::level::off, lg::k_category_stream),
                  lg::get_logger(lg::k_category_stream).get());
        // Empty slots and unknown categories fall back to the default logger.
        EXPECT_EQ(lg::logger_for_level(spdlog::level::err, lg::k_category_gtlprod), def);
        // Categories beyond the table and below zero must be caught before they index it; both end
        // at the default logger.
        EXPECT_EQ(lg::logger_for_level(spdlog::level::info, 99), def);
        EXPECT_EQ(lg::logger_for_level(spdlog::level::info, -1), def);
        // The fallback still applies the default logger's own level: debug (1) is below info (2),
        // so the result is null and not def.
        EXPECT_EQ(lg::logger_for_level(spdlog::level::debug, lg::k_category_gtlprod), nullptr);
        EXPECT_EQ(lg::get_logger_raw(lg::k_category_gtlprod), def);
        EXPECT_FALSE(lg::get_logger(lg::k_category_gtlprod));   // no fallback here
        EXPECT_FALSE(lg::get_logger(99));

        // A fresh store does not allow a second set-up, since the loggers belong to the process
        // and not to the store.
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
        // The shared sink holds the console and nothing else, so no file sink was attached behind
        // the control's back.
        EXPECT_EQ(lg::logger_table::instance().sink()->sinks().size(), 1u);
    });
}

TEST_F(LogSetupTest, ProducerReadsItsOwnSinkKeys)
{
    in_child([&] {
        property_store_map store;
        // The service's file key is set on purpose: if a producer's set-up read it, the control
        // would have a file sink and the log file would exist.
        apply(store, {{"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}, {"cti_log_to_console", 0}});
        const auto control = lg::setup_logging(store, "brumo-v4l2", k_producer_loggers, std::size(k_producer_loggers), false);
        EXPECT_FALSE(control->console_sink());
        EXPECT_FALSE(control->file_sink());
        ASSERT_TRUE(lg::get_logger(lg::k_category_gtlprod));
        EXPECT_EQ(lg::get_logger(lg::k_category_gtlprod)->name(), "GTLProd");
        EXPECT_FALSE(lg::get_logger(lg::k_category_stream));
    });
    // Checked in the parent once the child has ended, so a file made late in the child's life
    // would be seen too.
    EXPECT_FALSE(fs::exists(m_log));
}

TEST_F(LogSetupTest, FileGetsOneLineInTheFilePatternAndIsAppended)
{
    // This line must survive as the first of two, which fails if the file is truncated on opening.
    std::ofstream(m_log) << "previous\n";
    in_child([&] {
        const auto control = setup_service(
            {{"log_level_IPC", 2}, {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        EXPECT_FALSE(control->console_sink());
        ASSERT_TRUE(control->file_sink());
        // Exactly one descriptor, closed on exec, so a program started by this process does not
        // inherit the log.
        EXPECT_EQ(cloexec_of_descriptors_on(m_log), std::vector<bool>{true});
        // The number is that of the next line, so the log call must stay directly below; a line
        // put between them breaks the comparison.
        const int line = __LINE__ + 1;
        BRUMO_LOG(spdlog::level::info, lg::k_category_ipc, "hello {}", 42);
        BRUMO_LOG(spdlog::level::debug, lg::k_category_ipc, "below the level: {}", "never formatted");
        // An info line is below the flush level, critical by default, so it is flushed by hand
        // before the file is read.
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
    // Three files of 16 KiB make 49152 bytes, less than a tenth of what the loop writes, so the
    // older files must be replaced many times over.
    constexpr lg::log_file_bound k_small{16 * 1024, 2};
    constexpr int k_lines = 4000;    // about 600 KiB of lines
    std::ofstream(m_log) << "previous\n";
    in_child([&] {
        // This set-up names no file. The second control below brings one with the small bound, and
        // the loggers reach it through the sink they share.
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
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared as a whole; a leftover fourth file would fail here.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"service.1.log", "service.2.log", "service.log"}));
        EXPECT_LE(bytes, k_small.bytes_per_file * (1 + k_small.older_files));
        const auto current = read_lines(m_log);
        ASSERT_FALSE(current.empty());
        // Only the last line is checked, as the early ones are meant to be gone; the newest must
        // stand at the end of the file at the original path.
        EXPECT_TRUE(current.back().ends_with(fmt::format("] Packet posted: call number {} of the storm", k_lines - 1)))
            << current.back();
    });
}

// The service and a producer take the same test but read different keys for their file and
// console.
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

// The parameter comes through WithParamInterface because LogSetupTest already brings the
// ::testing::Test base, which TestWithParam would add a second time.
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
        // A precondition: with the flush level at critical, neither line below makes the logger
        // flush, so what reaches the file got there by other means.
        ASSERT_EQ(lg::get_logger(lg::k_category_default)->flush_level(), spdlog::level::critical);

        BRUMO_LOG(spdlog::level::info, lg::k_category_default, "an info line");
        // An info line may take a moment, so the file is polled for up to two seconds; no flush is
        // called, as that would hide a line that is stuck.
        EXPECT_TRUE(test_support::eventually(
            [&] { return read_file(m_log).ends_with("] an info line\n"); }, std::chrono::seconds(2)))
            << "'" << read_file(m_log) << "'";
        BRUMO_LOG(spdlog::level::warn, lg::k_category_default, "a warn line");
        // Read once without waiting: the warning must be in the file by the time the log call
        // returns.
        EXPECT_TRUE(read_file(m_log).ends_with("] a warn line\n")) << "'" << read_file(m_log) << "'";
    });
}

INSTANTIATE_TEST_SUITE_P(Owners, LogFileAsItGoesTest, ::testing::ValuesIn(k_file_owners),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSetupTest, RefusedCategoryLevelIsReportedAtInfo)
{
    in_child([&] {
        // The default logger must be at info (2), because the refusals are reported through it at
        // info.
        const auto control = setup_service({{"log_level", 2}, {"log_level_DeviceCommunicationTracing", 8},
                                            {"log_level_IPC", (std::int64_t{1} << 32) + 2},
                                            {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        lg::get_logger(0)->flush();
        const auto text = read_file(m_log);
        EXPECT_NE(text.find("[brumo-v4l2srv       def] [   info]"), std::string::npos) << text;
        // The report gives the full value; a number narrowed to 32 bits would read '2' and hide
        // why it was refused.
        EXPECT_NE(text.find("] Failed to set log level for logger 'log_level_IPC' to '4294967298'\n"), std::string::npos) << text;
        EXPECT_NE(text.find("] Failed to set log level for logger 'log_level_DeviceCommunicationTracing' to '8'\n"),
                  std::string::npos) << text;
        // A refused level leaves the logger at its default, off.
        EXPECT_EQ(lg::get_logger(lg::k_category_v4l2)->level(), spdlog::level::off);
    });
}

TEST_F(LogSetupTest, RefusedLevelTextIsFilteredAtTheDefaultLevel)
{
    in_child([&] {
        // The default logger's own level is refused as well, so it stays at critical (5) and the
        // info reports of both refusals are dropped. That is why the file ends up empty.
        const auto control = setup_service({{"log_level", 8}, {"log_level_IPC", 8},
                                            {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        lg::get_logger(0)->flush();
        EXPECT_EQ(read_file(m_log), "");
    });
}

TEST_F(LogSetupTest, UnopenableLogFileIsReportedAndSetUpGoesOn)
{
    std::ofstream(m_dir / "plain") << "x";
    // The path goes through a plain file, so opening fails for root too, which a folder closed by
    // permissions would not ensure.
    const std::string bad = (m_dir / "plain" / "service.log").string();
    const std::string console = (m_dir / "console.txt").string();
    in_child([&] {
        const int saved = ::dup(STDOUT_FILENO);
        const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Text buffered for the real stdout has to leave before the descriptor is switched, or it
        // would end up in console.txt and break the check of its first characters.
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
        // Level 4 is error, just enough to let the report of the failed file through to the
        // console.
        const auto control = setup_service({{"log_level", 4}, {"service_log_file", bad.c_str()}});
        lg::get_logger(0)->flush();
        // Flushed while stdout still points at console.txt; after the switch back the rest would
        // go to the real stdout.
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);       // gtest reports go to the real stdout again
        ::close(fd);
        ::close(saved);

        ASSERT_TRUE(control);
        EXPECT_FALSE(control->file_sink());
        EXPECT_TRUE(control->console_sink());
        EXPECT_TRUE(lg::get_logger(lg::k_category_v4l2));      // set-up went on
        const auto text = read_file(console);
        // The console's lines carry no time, so the text can be compared from its first character.
        EXPECT_TRUE(text.starts_with("[brumo-v4l2srv       def] [  error] Failed to open log-file due to ")) << text;
        EXPECT_TRUE(text.ends_with(".\n")) << text;
    });
}

// Standard output piped into a program that has ended fails every write with
// EPIPE once SIGPIPE is ignored, as the service ignores it: the console's
// lines are dropped from then on, and the log file, when there is one, says
// so once and keeps every line. A stream that fails for another reason (a
// full disk) keeps the console on: it may take lines again.
enum class console_stream { reader_gone, full_disk };

// One way of losing the console, and what the sink and the log file must show for it.
struct console_loss_case {
    const char* name;
    console_stream stream;
    bool with_file;
    bool gone;
    std::size_t notes;     // lines of the file that say so
};

// In the row without a file the note count is never compared, since the test returns before it
// reads the log.
const console_loss_case k_console_loss_cases[] = {
    {"reader_gone_said_once_in_the_file", console_stream::reader_gone, true, true, 1},
    {"reader_gone_without_a_file", console_stream::reader_gone, false, true, 0},
    {"full_disk_keeps_the_console", console_stream::full_disk, true, false, 0},
};

void PrintTo(const console_loss_case& row, std::ostream* os)
{
    *os << row.name;
}

class ConsoleLossTest : public LogSetupTest, public ::testing::WithParamInterface<console_loss_case> {};

// Puts a failing stream under stdout, logs three lines and keeps the sink's answer, then restores
// stdout before any check on it, so that a failure can be reported.
TEST_P(ConsoleLossTest, LinesAreDroppedOnlyOnceTheReaderHasGone)
{
    const auto& row = GetParam();
    constexpr std::string_view k_note =
        "] The console's reader has gone (Broken pipe): console lines are dropped from now on; this file keeps "
        "every line.";
    in_child([&] {
        // Without this the first write to the pipe would kill the child. It changes the child
        // only, not the test program.
        std::signal(SIGPIPE, SIG_IGN);
        int stream = -1;
        if (row.stream == console_stream::reader_gone) {
            int ends[2] = {-1, -1};
            // The pipe is made after the fork, so closing this read end leaves no reader anywhere
            // and each write fails with EPIPE.
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ::close(ends[0]);
            stream = ends[1];
        } else {
            // Opening /dev/full works, but every write to it fails with ENOSPC, as on a full disk.
            stream = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(stream, 0);
        }
        const int saved = ::dup(STDOUT_FILENO);
        std::fflush(stdout);
        ::dup2(stream, STDOUT_FILENO);
        std::vector<setting> settings{{"log_level", 2}};
        if (row.with_file)
            settings.push_back({"service_log_file", m_log.c_str()});
        const auto control = setup_service(settings);
        // Several lines rather than one, so that a note repeated for each failed write would be
        // counted more than once.
        for (int i = 0; i < 3; ++i)
            BRUMO_LOG(spdlog::level::info, lg::k_category_default, "line {}", i);
        const bool gone = control->console_sink()->gone();
        // Flushed while the failing stream is still in place, and the error mark cleared after it,
        // so neither leftover text nor the error carries over to the real stdout.
        std::fflush(stdout);
        std::clearerr(stdout);
        ::dup2(saved, STDOUT_FILENO);       // gtest reports go to the real stdout again
        ::close(saved);
        ::close(stream);

        EXPECT_EQ(gone, row.gone);
        if (!row.with_file)
            return;
        const auto lines = read_lines(m_log);
        // Compares line ends only, because the time and source columns before the text vary.
        const auto ending_with = [&](std::string_view end) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return line.ends_with(end); });
        };
        EXPECT_EQ(ending_with(k_note), static_cast<std::ptrdiff_t>(row.notes)) << read_file(m_log);
        // Every line must be in the file exactly once, the one whose console write failed first
        // included.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ending_with(fmt::format("] line {}", i)), 1) << read_file(m_log);
    });
}

INSTANTIATE_TEST_SUITE_P(All, ConsoleLossTest, ::testing::ValuesIn(k_console_loss_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSetupTest, SinksAttachOnceAndOutliveTheControl)
{
    const std::string second = (m_dir / "second.log").string();
    in_child([&] {
        auto control = setup_service({{"log_level", 0}, {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        auto& dist = *lg::logger_table::instance().sink();
        // A control that has a file ignores a second path, so file_path still names the first.
        control->create_file_sink(second);      // the first file stays
        EXPECT_EQ(control->file_path(), m_log);
        control->set_console_sink(true);
        control->set_console_sink(true);
        // The file and one console make two; had the repeated call attached another console, there
        // would be three.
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

        // A new control knows nothing of the file left attached, so it can add its own; the shared
        // sink then holds both.
        control = std::make_shared<lg::log_control>(k_name, std::vector<service_logger_entry>{}, true);
        control->create_file_sink(second);
        control->create_file_sink("");      // detaches only its own file
        EXPECT_FALSE(control->file_sink());
        EXPECT_EQ(control->file_path(), "");
        // The one left is the first control's file, which the second control must not detach.
        EXPECT_EQ(dist.sinks().size(), 1u);
    });
    // The file may exist, as the second control opened it, but nothing was logged while it was
    // attached, so it must be empty.
    EXPECT_FALSE(fs::exists(second) && !read_file(second).empty());
}

TEST_F(LogSetupTest, GenICamFilterFollowsTheDefaultLogger)
{
    in_child([&] {
        EXPECT_FALSE(lg::genicam_log_filter(1));   // no logger yet: nothing passes
        const auto control = setup_service({{"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        spdlog::logger* def = lg::get_logger_raw(0);
        // Level 1 is the library's error and 2 its warning. Errors still pass with the default
        // logger at critical (5); only off (6) stops them, while warnings stop from 4 on.
        const struct { int level; bool error_passes; bool warning_passes; } rows[] = {
            {0, true, true}, {1, true, true}, {2, true, true}, {3, true, true},
            {4, true, false}, {5, true, false}, {6, false, false},
        };
        for (const auto& r : rows) {
            // The level changes on the live logger, so the filter has to read it at each call; a
            // value kept from set-up would fail from the fourth-level row on.
            def->set_level(static_cast<spdlog::level::level_enum>(r.level));
            EXPECT_EQ(lg::genicam_log_filter(1), r.error_passes) << r.level;
            EXPECT_EQ(lg::genicam_log_filter(2), r.warning_passes) << r.level;
            // The set-up installed the filter as the library's own.
            EXPECT_EQ(GenICam::impl::is_log_enabled(1), r.error_passes) << r.level;
            EXPECT_EQ(GenICam::impl::is_log_enabled(2), r.warning_passes) << r.level;
            // Levels outside the two known ones are refused whatever the logger's level, even at
            // trace.
            EXPECT_FALSE(lg::genicam_log_filter(0) || lg::genicam_log_filter(3)) << r.level;
        }
    });
}

// What every log site of the GenICam library does.
void library_log(int level, const std::string& text, std::source_location site = std::source_location::current())
{
    // The default argument is evaluated where library_log is called, so the site passed on is the
    // caller's line and not this one.
    if (GenICam::impl::is_log_enabled(level))
        GenICam::impl::log_message(level, text, site);
}

TEST_F(LogSetupTest, GenICamMessagesKeepTheLibrarysLogSite)
{
    in_child([&] {
        const auto control = setup_service({{"log_level", 3}, {"service_log_to_console", 0}, {"service_log_file", m_log.c_str()}});
        // The warning is logged on the next line and the error on the one after, which the checks
        // expect as line and line + 1, so the three must stay together.
        const int line = __LINE__ + 1;
        library_log(GenICam::impl::log_warning, "Node ('Width')");
        library_log(GenICam::impl::log_error, "broken");
        // Calls the bridge directly, past the filter, to show that it drops an unknown level by
        // itself.
        lg::genicam_log_bridge(std::source_location::current(), 3, "level 3 is dropped");
        lg::get_logger_raw(0)->set_level(spdlog::level::err);
        library_log(GenICam::impl::log_warning, "filtered");
        lg::get_logger(0)->flush();

        const auto lines = read_lines(m_log);
        // Four messages were sent and two remain: the unknown level and the warning sent after the
        // logger was raised to error are gone.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(strip_time(lines[0]), file_line("def", "warning", line, "GenICam: Node ('Width')"));
        EXPECT_EQ(strip_time(lines[1]), file_line("def", "error", line + 1, "GenICam: broken"));
    });
}

} // namespace
