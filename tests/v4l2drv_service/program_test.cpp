// The service program as a user runs it: command line, start and stop,
// single-instance lock, settings precedence and the terminal mode.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gds_helper/log_control.h"
#include "gds_helper/unique_fd.h"
#include "gds_ipc_interface/client/system_service_calls.h"
#include "program_fixture.h"
#include "support/eventually.h"
#include "support/project_version.h"

namespace v4l2drv_service_test {
namespace {

namespace fs = std::filesystem;
namespace sys = gds_ipc_interface::system_calls;
using test_support::eventually;

// Overlapping matches count too, because each search resumes one character after the last hit:
// "aa" is found twice in "aaa". The prompt and the console note counted below cannot overlap
// themselves, so their counts are exact.
std::size_t count_of(const std::string& text, std::string_view needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TEST_F(ProgramTest, HelpRequestsPrintTheHelpTextAndExitZero)
{
    for (const char* request : {"--help", "-h", "help"}) {
        SCOPED_TRACE(request);
        auto program = launch(with_defaults({request}));
        // wait() gives an empty optional when the program hangs or dies by a signal, and an empty
        // optional never equals 0, so this one line also catches both of those.
        EXPECT_EQ(program->wait(), 0);
        const auto out = program->out();
        EXPECT_NE(out.find(std::string("brumo-gentl-v4l2-service program (version ") + test_support::k_project_version + ")"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("--no-single-instance-check"), std::string::npos) << out;
        EXPECT_NE(out.find("Print the help text and quit."), std::string::npos) << out;
        // Help has to end the program before it opens its log or writes settings, so neither file
        // may appear.
        EXPECT_FALSE(fs::exists(settings_file()));
        EXPECT_FALSE(fs::exists(log_file()));
    }
}

// The help and the README name every level the option takes, what the
// default 7 stands for, and how much of the disk the log files take at most.
TEST_F(ProgramTest, HelpAndReadmeSayWhatEveryLogLevelMeansAndTheLogFilesBound)
{
    auto program = launch(with_defaults({"--help"}));
    EXPECT_EQ(program->wait(), 0);
    const auto help = program->out();
    std::ifstream readme_file(BRUMO_README);
    // Fatal on purpose: with an unreadable README every search below would fail and hide the real
    // cause.
    ASSERT_TRUE(readme_file.good()) << BRUMO_README;
    std::ostringstream readme_text;
    readme_text << readme_file.rdbuf();
    const std::string readme = readme_text.str();
    // One table checked against two spellings: the help writes "warn: 3", the README "3 warn".
    // Level 7 is left out because it names no level of its own; its wording is checked separately
    // below.
    const std::vector<std::pair<int, std::string>> levels{{0, "trace"}, {1, "debug"},    {2, "info"}, {3, "warn"},
                                                          {4, "error"}, {5, "critical"}, {6, "off"}};
    for (const auto& [value, name] : levels) {
        EXPECT_NE(help.find(name + ": " + std::to_string(value)), std::string::npos) << name << "\n" << help;
        EXPECT_NE(readme.find(std::to_string(value) + " " + name), std::string::npos) << name;
    }
    EXPECT_NE(help.find("default: 7, the built-in level (critical)"), std::string::npos) << help;
    EXPECT_NE(readme.find("7, the default, keeps the built-in level: critical"), std::string::npos);
    EXPECT_NE(help.find("[0 - 7]"), std::string::npos) << help;
    // And the bound of the log file on disk, which any client's trace level cannot pass.
    const auto bound = gds_helper::log::k_service_log_file_bound;
    // 1 << 20 is 1048576 bytes. The expected sentences are built from the same constant the log
    // code exports, so changing the bound without changing the texts fails here.
    const auto mib = std::size_t{1} << 20;
    const auto help_bound = fmt::format("once it holds {} MiB it becomes NAME.1.EXT", bound.bytes_per_file / mib);
    // The total counts the file being written as well as the older ones, hence 1 + older_files.
    // With 10 MiB per file and 3 older files, for instance, it would read 40 MiB.
    const auto help_total = fmt::format("{} older files at most: {} MiB on disk in all.", bound.older_files,
                                        bound.bytes_per_file * (1 + bound.older_files) / mib);
    EXPECT_NE(help.find(help_bound), std::string::npos) << help;
    EXPECT_NE(help.find(help_total), std::string::npos) << help;
    EXPECT_NE(readme.find(fmt::format("kept within {} MiB on disk: once it holds {} MiB it becomes `NAME.1.EXT`",
                                      bound.bytes_per_file * (1 + bound.older_files) / mib, bound.bytes_per_file / mib)),
              std::string::npos);
    EXPECT_NE(readme.find(fmt::format("{} older files at most", bound.older_files)), std::string::npos);
}

TEST_F(ProgramTest, BadCommandLinesFailWithTheLibraryMessageAndStartNothing)
{
    // Each entry is refused for a different reason: a level above the range, one below it, a level
    // that is no number, a file that does not exist, a value that is not a boolean, an unknown
    // option, and so on.
    const std::vector<std::vector<std::string>> cases{
        {"--log-level", "8"},
        {"--log-level=-1"},
        {"--log-level", "loud"},
        {"--prop-init-file", (dir() / "missing.json").string()},
        {"--log-to-console", "perhaps"},
        {"--unknown-option"},
        {"stray-argument"},
        {"--log-file"},
    };
    // The lock path is shared by the whole machine, not private to the test's directory. The loop
    // reads its absence as proof that a refused program never took it, which holds only if it was
    // absent to begin with.
    ASSERT_FALSE(fs::exists(k_lock_path)) << "a service is running on this machine";
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        auto program = launch(with_defaults(args));
        const auto status = program->wait();
        // Checked before the comparison because an empty optional also differs from 0: a program
        // that hung would otherwise pass as one that refused its command line.
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_FALSE(program->err().empty());
        EXPECT_FALSE(fs::exists(settings_file()));
        EXPECT_FALSE(fs::exists(log_file()));
        EXPECT_FALSE(fs::exists(k_lock_path));
        EXPECT_FALSE(fs::exists(k_socket_path));
    }
    // A value joined with "=" is read like a separate one.
    auto joined = launch(with_defaults({"--log-level=8"}));
    EXPECT_NE(joined->wait(), 0);
    EXPECT_NE(joined->err().find("8"), std::string::npos);
}

// The parameter is the signal number, so each TEST_P below runs once per signal in the
// instantiation further down.
class StopSignalTest : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, SignalRunsTheStopSequence)
{
    // Level 2 is info, which lets the version and pipe lines looked for at the end into the log.
    auto program = start_serving({"--log-level", "2"});
    ASSERT_TRUE(m_connection);
    // The whole text is compared, so the lock file must hold the decimal process id and nothing
    // else, not even a newline.
    EXPECT_EQ(read_text(k_lock_path), std::to_string(program->pid()));
    EXPECT_TRUE(fs::is_socket(k_socket_path));

    // The connection was made through the client instance, so it is released first; the other
    // tests that drop both keep this order.
    m_connection.reset();
    m_client.reset();
    // A second signal during the stop sequence must not kill the process.
    program->signal(GetParam());
    program->signal(GetParam());
    // Exit status 0 also shows that the program handled the signal: a death by the signal's
    // default action would give an empty result here.
    EXPECT_EQ(program->wait(), 0) << program->err();
    EXPECT_FALSE(fs::exists(k_lock_path));
    EXPECT_FALSE(fs::exists(k_socket_path));
    ASSERT_TRUE(fs::exists(settings_file()));
    EXPECT_TRUE(nlohmann::json::accept(read_text(settings_file()))) << read_text(settings_file());
    const auto log = log_text();
    EXPECT_NE(log.find(std::string("Version: ") + test_support::k_project_version), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("Opened pipe for id '") + k_socket_path + "'"), std::string::npos) << log;
}

// Blocks a signal in this thread while it lives. A program spawned meanwhile
// inherits the mask, so a signal sent to it stays pending until the program
// reads it: it has come before the program ran a line of its own.
class signal_blocked_here {
public:
    // The previous mask is saved in the same call that adds the signal, for the destructor to put
    // back.
    explicit signal_blocked_here(int number)
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, number);
        ::pthread_sigmask(SIG_BLOCK, &set, &m_before);
    }
    // A copy would restore the mask a second time, possibly after other code had changed it.
    signal_blocked_here(const signal_blocked_here&) = delete;
    signal_blocked_here& operator=(const signal_blocked_here&) = delete;
    // Sets the saved mask instead of unblocking the signal, so a signal that was already blocked
    // before this object stays blocked after it.
    ~signal_blocked_here() { ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }

private:
    sigset_t m_before{};
};

// A stop asked for while the program still starts (a large settings file
// can take it a while) ends it by the stop sequence it runs once it serves,
// with the same exit status, and it never starts serving.
TEST_P(StopSignalTest, SignalDuringTheStartStopsTheProgramBeforeItServes)
{
    // Written on one line on purpose: the store indents by four spaces, so the last check can tell
    // a file that was read and written back from one that was never touched.
    write_file("settings.json", R"({"kept": 1})");
    // Declared outside the block so that the program outlives the blocked mask and can be waited
    // for after the mask is restored.
    std::unique_ptr<service_program> program;
    {
        // Must come before launch(): the child takes the mask this thread has at the moment of the
        // spawn.
        const signal_blocked_here blocked(GetParam());
        program = launch(with_defaults({"--log-level", "2"}));
        // The child has its own copy of the mask by now, so leaving the block unblocks the signal
        // in this thread only. In the child it stays pending until the program deals with it.
        program->signal(GetParam());
    }
    EXPECT_EQ(program->wait(), 0) << program->err();
    const auto log = log_text();
    EXPECT_NE(log.find(std::string("Version: ") + test_support::k_project_version), std::string::npos) << log;
    EXPECT_NE(log.find("Stopping: a stop signal came during the start."), std::string::npos) << log;
    // The previous test requires this line from a program that serves, so its absence shows that
    // the start ended before the socket was opened.
    EXPECT_EQ(log.find("Opened pipe"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(k_lock_path));
    EXPECT_FALSE(fs::exists(k_socket_path));
    // Written back by the stop sequence, in the store's own layout.
    EXPECT_EQ(read_text(settings_file()), "{\n    \"kept\": 1\n}");
}

// The lambda gives the readable test name suffix. It knows just two values: anything other than
// SIGTERM is labelled SIGINT, so a third signal needs its own branch.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// Without a setting ever made, the stop writes an empty object; a later
// start reads it, and the "null" earlier versions wrote, as empty settings.
TEST_F(ProgramTest, SettingsWithoutASettingAreWrittenAsAnEmptyObjectAndReadAgain)
{
    // The empty string stands for no file at all, not for an empty file: write_file() is skipped
    // for it below.
    for (const char* before : {"", "{}", "null"}) {
        SCOPED_TRACE(*before == '\0' ? "no file" : before);
        // The previous round's stop left a "{}" behind. Removing a file that does not exist is no
        // error, so the first round passes here too.
        std::filesystem::remove(settings_file());
        if (*before != '\0')
            write_file("settings.json", before);
        // Level 3 is warn, so a complaint about reading the settings would reach the log, where
        // the last check of the round looks for the file's name.
        auto program = start_serving({"--log-level", "3"});
        ASSERT_TRUE(m_connection) << program->err();
        EXPECT_TRUE(sys::create_service_instance(m_connection).has_value());
        m_connection.reset();
        m_client.reset();
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait(), 0) << program->err();
        EXPECT_EQ(read_text(settings_file()), "{}");
        EXPECT_EQ(log_text().find("settings.json"), std::string::npos) << log_text();
    }
}

TEST_F(ProgramTest, SettingsFileThatCannotBeWrittenFailsTheExitStatus)
{
    // A regular file where the settings file's directory should be.
    const auto blocker = write_file("not-a-directory", "x");
    // A path below a regular file cannot be created by any user, root included, whereas a
    // directory without write permission would not stop root.
    const auto unwritable = blocker / "settings.json";
    auto program = launch({"--serialization-file", unwritable.string(), "--log-file", log_file().string(),
                           "--log-level", "4", "--no-single-instance-check"});
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    // Waits until the program serves, so that the signal reaches the full stop sequence and not
    // the start. The connection is a temporary and is gone before the signal is sent.
    ASSERT_TRUE(connect(*m_client, *program)) << program->err();
    program->signal(SIGTERM);
    // Status 1 marks a stop that failed, as distinct from 255 for a refused second instance.
    EXPECT_EQ(program->wait(), 1);
    EXPECT_NE(log_text().find("Failed to write the service settings to '" + unwritable.string() + "': "),
              std::string::npos)
        << log_text();
    // The failed write must not cut the stop sequence short: the socket is still removed.
    EXPECT_FALSE(fs::exists(k_socket_path));
}

// At the default level the log holds no error line: the operator learns why
// from standard error, in one line.
TEST_F(ProgramTest, AStopThatFailsSaysWhyOnStandardErrorAtTheDefaultLevel)
{
    const auto blocker = write_file("not-a-directory", "x");
    const auto unwritable = blocker / "settings.json";
    // No --log-level here, which leaves the built-in critical level: the error line stays out of
    // the log and standard error is the one place that tells the reason.
    auto program = launch({"--serialization-file", unwritable.string(), "--log-file", log_file().string(),
                           "--no-single-instance-check"});
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    ASSERT_TRUE(connect(*m_client, *program)) << program->err();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 1);
    // Compared as a whole, so one extra line or a second report of the same failure also fails the
    // test.
    EXPECT_EQ(program->err(), "brumo-v4l2srv: Failed to write the service settings to '" + unwritable.string() +
                                  "': its folder cannot be reached: '" + blocker.string() + "' is not a folder.\n");
    EXPECT_EQ(log_text().find("Failed"), std::string::npos) << log_text();
}

TEST_F(ProgramTest, ASecondInstanceSaysWhyOnStandardErrorAtTheDefaultLevel)
{
    auto first = launch({"--serialization-file", settings_file().string(), "--log-file", log_file().string()});
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    m_connection = connect(*m_client, *first);
    // The second program is started only after the first has answered. Launched together, either
    // could win the lock.
    ASSERT_TRUE(m_connection) << first->err();

    const auto second_log = dir() / "second.log";
    // The second instance gets its own settings and log files, so whatever it writes cannot be
    // mistaken for the first one's output.
    auto second = launch({"--serialization-file", (dir() / "second.json").string(), "--log-file",
                          second_log.string()});
    EXPECT_EQ(second->wait(), 255);
    // "Resource temporarily unavailable" is the system's text for EAGAIN, what a lock attempt that
    // does not wait gets when another process holds the lock.
    EXPECT_EQ(second->err(), "brumo-v4l2srv: Failed to start due to another instance already running. (File '" +
                                 std::string(k_lock_path) +
                                 "' exists and is locked. Message: Resource temporarily unavailable)\n");
    EXPECT_EQ(read_text(second_log).find("Failed"), std::string::npos) << read_text(second_log);

    m_connection.reset();
    m_client.reset();
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0) << first->err();
    EXPECT_EQ(first->err(), "");
}

TEST_F(ProgramTest, SecondInstanceIsRefusedAndLeavesTheFirstUntouched)
{
    auto first = start_serving();
    ASSERT_TRUE(m_connection);
    // Taken before the second start and compared afterwards: a second instance that wrote its own
    // process id before testing the lock would be caught.
    const auto lock_text = read_text(k_lock_path);

    const auto second_log = dir() / "second.log";
    auto second = launch({"--serialization-file", (dir() / "second.json").string(), "--log-file",
                          second_log.string(), "--log-level", "4"});
    EXPECT_EQ(second->wait(), 255);
    const auto log = read_text(second_log);
    EXPECT_NE(log.find("Failed to start due to another instance already running. (File '" + std::string(k_lock_path) +
                       "' exists and is locked. Message: "),
              std::string::npos)
        << log;
    EXPECT_EQ(read_text(k_lock_path), lock_text);
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(fs::is_socket(k_socket_path));
    // Uses the connection opened before the second start, so it shows that the first instance
    // still answers existing clients and not merely that its process is alive.
    EXPECT_TRUE(sys::create_service_instance(m_connection).has_value());

    // Unlike in the signal test, the client is still connected here, so the stop must also finish
    // with a live connection.
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

TEST_F(ProgramTest, WithoutTheInstanceCheckNoLockFileIsTouched)
{
    ASSERT_FALSE(fs::exists(k_lock_path)) << "a service is running on this machine";
    auto program = start_serving({"--no-single-instance-check"});
    ASSERT_TRUE(m_connection);
    EXPECT_FALSE(fs::exists(k_lock_path));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_FALSE(fs::exists(k_lock_path));
}

TEST_F(ProgramTest, LockAndSocketLeftByAKilledInstanceDoNotBlockARestart)
{
    auto killed = start_serving();
    ASSERT_TRUE(m_connection);
    m_connection.reset();
    m_client.reset();
    // SIGKILL cannot be caught, so no stop sequence runs and both files stay behind.
    killed->signal(SIGKILL);
    // An empty result is the expected one: wait() gives a status only for a program that exited by
    // itself.
    EXPECT_FALSE(killed->wait().has_value());
    // Fatal because the restart proves nothing unless the leftovers are really there.
    ASSERT_TRUE(fs::exists(k_lock_path));
    ASSERT_TRUE(fs::exists(k_socket_path));

    // The kernel drops a lock when its holder dies, so the file exists but is no longer locked.
    // The start must go by the lock, not by the file's existence.
    auto restarted = start_serving();
    ASSERT_TRUE(m_connection) << restarted->err();
    // An exact match also shows that the old process id was replaced and not appended to.
    EXPECT_EQ(read_text(k_lock_path), std::to_string(restarted->pid()));
    restarted->signal(SIGTERM);
    EXPECT_EQ(restarted->wait(), 0);
    EXPECT_FALSE(fs::exists(k_lock_path));
}

// The console piped into a program that ends early (`| head -3`): once its
// reader has gone, the service serves on without the console's lines, says
// so once in its log file, and its stop removes the lock and the socket.
TEST_F(ProgramTest, ConsoleWhoseReaderHasGoneIsDroppedAndTheServiceServesOn)
{
    constexpr std::string_view k_note =
        "The console's reader has gone (Broken pipe): console lines are dropped from now on; this file keeps every "
        "line.";
    int ends[2] = {-1, -1};
    // O_CLOEXEC keeps the child from inheriting the read end. If it did, the pipe would still have
    // a reader after the test closes its own, and no write would ever fail. The copy made for the
    // child's standard output does not carry the flag.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    gds_helper::unique_fd reader(ends[0]);
    gds_helper::unique_fd writer(ends[1]);
    // Built directly because the console has to be the pipe: stdout_fd is the last field of
    // launch, so the fields before it are spelled out with their defaults.
    auto program = std::make_unique<service_program>(
        dir(), service_program::launch{with_defaults({"--log-level", "2"}), {}, -1, BRUMO_SERVICE_PROGRAM,
                                       writer.get()});
    // Leaves the child as the pipe's writer. Should it die early, the poll below then returns at
    // once on the hang-up instead of waiting out its time.
    writer.reset();
    // A first byte on the console, and then its reader goes.
    pollfd waiting{reader.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(test_support::k_process_wait.count())), 1) << program->err();
    char first = 0;
    // poll() also returns 1 for a hang-up; reading exactly one byte tells real console output from
    // a program that has already ended.
    ASSERT_EQ(::read(reader.get(), &first, 1), 1);
    // Closes the last read end: from here on the program's console writes fail with "Broken pipe".
    reader.reset();

    // Each connection is logged at the info level: console lines after the
    // reader has gone.
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    m_connection = connect(*m_client, *program);
    ASSERT_TRUE(m_connection) << program->err();
    EXPECT_TRUE(sys::create_service_instance(m_connection).has_value());
    // Polled, because the note is written by another process at a time the test does not control.
    EXPECT_TRUE(eventually([&] { return log_text().find(k_note) != std::string::npos; }, test_support::k_process_wait))
        << log_text();
    m_connection.reset();
    m_client.reset();
    m_client = std::make_unique<ipc_rpc::client::client_instance>();
    // The client's name serves as a marker: it can reach the log only through lines written after
    // the console was dropped.
    m_connection = connect(*m_client, *program, "after-the-console");
    ASSERT_TRUE(m_connection) << program->err();
    EXPECT_TRUE(sys::create_service_instance(m_connection).has_value());
    m_connection.reset();
    m_client.reset();

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0) << program->err();
    EXPECT_FALSE(fs::exists(k_lock_path));
    EXPECT_FALSE(fs::exists(k_socket_path));
    const auto log = log_text();
    // Read after the program has ended, so the count is final: the later dropped lines must not
    // have repeated the note.
    EXPECT_EQ(count_of(log, k_note), 1u) << log;
    // The file kept every line: the second client's too.
    EXPECT_NE(log.find("after-the-console"), std::string::npos) << log;
}

// The prop-init files are read before the log exists; what they give to say
// waits for it and then has the line format of every other line.
TEST_F(ProgramTest, APropInitFileRefusedAtTheStartIsSaidInTheLogFile)
{
    // Cut off after the colon, which makes it a syntax error and not merely a wrong value.
    const auto refused = write_file("prop-init.json", "{\"log_level\": ");
    auto program = start_serving({"--log-level", "3", "--log-to-console", "false"},
                                 {"BRUMO_GENTL_V4L2_PROP_INIT=" + refused.string()});
    ASSERT_TRUE(m_connection);
    m_connection.reset();
    m_client.reset();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0) << program->err();
    const auto log = log_text();
    const auto at = log.find("Failed to open file '" + refused.string() + "' due to a JSON syntax error");
    ASSERT_NE(at, std::string::npos) << log;
    // Finds the start of the line holding the message: one past the newline before it, or 0 on the
    // first line. In "a\nbc" a hit at 3 has its newline at 1, so the line starts at 2.
    const auto line_start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    EXPECT_EQ(log.compare(line_start, 1, "["), 0) << log;
    // Looks only between the line's start and the message, so a header belonging to another line
    // cannot satisfy the check.
    EXPECT_NE(log.substr(line_start, at - line_start).find("][brumo-v4l2srv "), std::string::npos) << log;
    EXPECT_NE(log.substr(line_start, at - line_start).find("[warning] [    json_property_loader.cpp:"),
              std::string::npos)
        << log;
    // The console was switched off, so the message held back until the log existed must not slip
    // out on standard output either.
    EXPECT_EQ(program->out().find("json_property_loader"), std::string::npos) << program->out();
}

TEST_F(ProgramTest, CommandLineWinsOverThePropInitFileWhichWinsOverTheEnvironment)
{
    // The sources carry different levels: 4 from the debug variable, 3 from this file, 1 from the
    // other file and 5 from the option. The level read back therefore tells which source won.
    const auto env_file = write_file("env.json", R"({"log_level": 3, "source": "env-file", "env_only": 1})");
    const auto cli_file = write_file("cli.json", R"({"log_level": 1, "source": "cli-file"})");
    const std::string debug = "BRUMO_GENTL_V4L2_DEBUG=4";
    const std::string prop_init = "BRUMO_GENTL_V4L2_PROP_INIT=" + env_file.string();
    struct precedence_case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::int64_t log_level;
        const char* source;    // empty: no "source" key
    };
    // Each case adds one stronger source to the one before. In the last, the level comes from the
    // option while "source" stays "cli-file": an option overrides its own key, not the whole file.
    const std::vector<precedence_case> cases{
        {"debug variable", {debug}, {}, 4, ""},
        {"prop-init variable over debug variable", {debug, prop_init}, {}, 3, "env-file"},
        {"prop-init option over environment", {debug, prop_init}, {"--prop-init-file", cli_file.string()}, 1,
         "cli-file"},
        {"log-level option over everything", {debug, prop_init},
         {"--prop-init-file", cli_file.string(), "--log-level", "5"}, 5, "cli-file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = start_serving(c.args, c.env);
        ASSERT_TRUE(m_connection);
        auto system = sys::create_service_instance(m_connection);
        ASSERT_TRUE(system.has_value());
        // The fallback -1 matches no expected level, so a missing property fails instead of
        // passing by chance.
        EXPECT_EQ(sys::property_store_read_int64(*system, "log_level").value_or(-1), c.log_level);
        const auto source = sys::property_store_read_string(*system, "source");
        if (*c.source == '\0')
            EXPECT_FALSE(source.has_value());
        else
            EXPECT_EQ(source.value_or(""), c.source);
        // Replacing the value with an error destroys the service handle now, before the connection
        // it was created on is released.
        system = std::unexpected(std::error_code{});
        m_connection.reset();
        m_client.reset();
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait(), 0);
    }
}

// The program on a pseudo-terminal: one prompt per line read.
class TerminalTest : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        // A fatal failure in the base SetUp() returns from that function only, so it has to be
        // checked before going on.
        if (HasFatalFailure())
            return;
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // Handed to owners at once, so both ends are closed however the test finishes.
        m_master.reset(master);
        m_slave.reset(slave);
    }

    // What is written to the master end arrives at the program as if typed. The terminal passes it
    // on by whole lines, so text without a newline stays in its buffer.
    void type(std::string_view text) const
    {
        ASSERT_EQ(::write(m_master.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Waits for at least the given number, since the prompts come from another process; a test
    // that needs the exact number counts again after the program has ended.
    static bool prompts_reach(service_program& program, std::size_t count)
    {
        return eventually([&] { return count_of(program.out(), "To quit 'q' + 'ENTER'.\n") >= count; },
                          test_support::k_process_wait);
    }

    gds_helper::unique_fd m_master;
    // Kept open by the test between programs, so the terminal does not hang up when one ends and
    // the next can use it.
    gds_helper::unique_fd m_slave;
};

TEST_F(TerminalTest, PromptsOncePerLineAndStopsOnQ)
{
    auto program = launch(with_defaults({"--no-single-instance-check"}), {}, m_slave.get());
    ASSERT_TRUE(prompts_reach(*program, 1));
    // Neither line starts with q; the program has read both lines before it
    // reads the q, so every prompt they cause is out before it stops.
    type("xq\n");
    ASSERT_TRUE(prompts_reach(*program, 2));
    type("\n");
    ASSERT_TRUE(prompts_reach(*program, 3));
    EXPECT_TRUE(program->running());
    type("q\n");
    EXPECT_EQ(program->wait(), 0);
    // One prompt at the start and one for each of the two lines; the q must not cause a fourth.
    EXPECT_EQ(count_of(program->out(), "To quit 'q' + 'ENTER'.\n"), 3u);
    EXPECT_TRUE(fs::exists(settings_file()));
    EXPECT_FALSE(fs::exists(k_socket_path));
}

TEST_F(TerminalTest, EndOfInputAndSignalsStopLikeQ)
{
    {
        auto program = launch(with_defaults({"--no-single-instance-check"}), {}, m_slave.get());
        ASSERT_TRUE(prompts_reach(*program, 1));
        // Works as end of input only at the start of a line, where the program's read returns 0
        // bytes. After other text it would just hand over that text.
        type("\x04");    // end of input on a canonical terminal
        EXPECT_EQ(program->wait(), 0);
    }
    // The same terminal serves again: the end of input ended one read and did not close it.
    for (const int signal : {SIGTERM, SIGINT}) {
        auto program = launch(with_defaults({"--no-single-instance-check"}), {}, m_slave.get());
        ASSERT_TRUE(prompts_reach(*program, 1));
        program->signal(signal);
        EXPECT_EQ(program->wait(), 0) << signal;
        EXPECT_FALSE(fs::exists(k_socket_path));
    }
}

} // namespace
} // namespace v4l2drv_service_test
