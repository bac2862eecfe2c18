// A producer's log file is the service's too when one setting names both:
// the service rotates it away, and the producer's lines must stay readable at
// the path rather than go into a renamed or deleted file.
#include "gds_helper/log_file_sink.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "gds_helper/log_file.h"
#include "support/eventually.h"
#include "support/log_setup_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace lg = gds_helper::log;
using log_test::deleted_files_open_in;

constexpr std::chrono::steady_clock::duration k_every_line{0};

std::string contents_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool holds_line(const fs::path& path, const std::string& line)
{
    for (const auto& held : lines_of(path))
        if (held == line)
            return true;
    return false;
}

ino_t inode_at(const fs::path& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class SharedLogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "brumo-follow-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = m_dir / "service.log";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Without a bound the sink is a producer's.
    std::shared_ptr<lg::log_file_sink> open_sink(std::optional<lg::log_file_bound> bound,
                                                 std::chrono::steady_clock::duration interval = k_every_line)
    {
        auto file = lg::log_file::open(m_path, bound.has_value());
        if (!file) {
            ADD_FAILURE() << file.error();
            return nullptr;
        }
        auto sink = std::make_shared<lg::log_file_sink>(std::move(*file), bound, interval, "follow-test");
        sink->set_pattern("%v");
        return sink;
    }

    static void log_line(spdlog::sinks::sink& sink, const std::string& text)
    {
        sink.log(spdlog::details::log_msg("GTLProd", spdlog::level::info, text));
    }

    fs::path m_dir;
    fs::path m_path;
};

// The case of one setting for both: the service's sink rotates the shared
// file three times, its oldest name going at the third; every producer line
// logged since the first rotation is still in one of the files, the last ones
// at the path, and no deleted file is held open.
TEST_F(SharedLogFileTest, ProducerLinesStayReadableAcrossTheServicesRotations)
{
    constexpr lg::log_file_bound k_small{2048, 2};
    constexpr int k_rotations = 3;
    constexpr int k_last_lines = 5;
    auto service = open_sink(k_small);
    auto producer = open_sink(std::nullopt);
    ASSERT_TRUE(service && producer);

    std::vector<std::string> since_first_rotation;
    int rotations = 0;
    for (int i = 0; i < 10'000 && rotations < k_rotations; ++i) {
        const ino_t before = inode_at(m_path);
        log_line(*service, fmt::format("service line {:04} of a rotating log, long enough to fill it soon", i));
        rotations += inode_at(m_path) != before ? 1 : 0;
        const auto line = fmt::format("producer line {:04}", i);
        log_line(*producer, line);
        if (rotations > 0)
            since_first_rotation.push_back(line);
    }
    ASSERT_EQ(rotations, k_rotations);
    std::vector<std::string> last_lines;
    for (int i = 0; i < k_last_lines; ++i) {
        last_lines.push_back(fmt::format("producer's last line {}", i));
        log_line(*producer, last_lines.back());
    }

    const fs::path files[] = {m_path, m_dir / "service.1.log", m_dir / "service.2.log"};
    int readable = 0;
    for (const auto& line : since_first_rotation)
        for (const auto& file : files)
            readable += holds_line(file, line) ? 1 : 0;
    EXPECT_EQ(readable, static_cast<int>(since_first_rotation.size()))
        << "producer lines logged since the first rotation that are in a file";
    int at_path = 0;
    for (const auto& line : last_lines)
        at_path += holds_line(m_path, line) ? 1 : 0;
    EXPECT_EQ(at_path, k_last_lines) << contents_of(m_path);
    EXPECT_EQ(deleted_files_open_in(m_dir), std::vector<std::string>{});
}

// How the file may leave the path, whoever does it.
struct taking_away {
    const char* name;
    void (*take_away)(const fs::path& path);
    bool is_renamed;     // to "<path>.1", which then keeps only its own lines
};

const taking_away k_takings_away[] = {
    {"renamed_and_replaced", [](const fs::path& path) {
         fs::rename(path, path.string() + ".1");
         write_file(path, "");
     }, true},
    {"replaced_by_a_rename", [](const fs::path& path) {
         write_file(path.string() + ".next", "");
         fs::rename(path.string() + ".next", path);
     }, false},
    {"removed", [](const fs::path& path) { fs::remove(path); }, false},
};

void PrintTo(const taking_away& row, std::ostream* os)
{
    *os << row.name;
}

class TakenAwayLogFileTest : public SharedLogFileTest, public ::testing::WithParamInterface<taking_away> {};

TEST_P(TakenAwayLogFileTest, ProducerOpensThePathAgain)
{
    auto producer = open_sink(std::nullopt);
    ASSERT_TRUE(producer);
    log_line(*producer, "before");
    GetParam().take_away(m_path);
    log_line(*producer, "after 1");
    log_line(*producer, "after 2");

    EXPECT_EQ(contents_of(m_path), "after 1\nafter 2\n");
    if (GetParam().is_renamed) {
        EXPECT_EQ(contents_of(m_path.string() + ".1"), "before\n");
    }
    EXPECT_EQ(deleted_files_open_in(m_dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ways, TakenAwayLogFileTest, ::testing::ValuesIn(k_takings_away),
                         [](const auto& info) { return std::string(info.param.name); });

// Between the rotation's two renames the path is free: the producer makes no
// file there, which would stand where the service's next one goes, and
// writes on into the renamed file until the next one is in place.
TEST_F(SharedLogFileTest, FileRenamedAwayIsWrittenOnUntilAnotherIsAtThePath)
{
    auto producer = open_sink(std::nullopt);
    ASSERT_TRUE(producer);
    const fs::path renamed = m_path.string() + ".1";
    log_line(*producer, "before");
    fs::rename(m_path, renamed);
    log_line(*producer, "between");
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_path)));
    write_file(m_path, "");
    log_line(*producer, "after");

    EXPECT_EQ(contents_of(renamed), "before\nbetween\n");
    EXPECT_EQ(contents_of(m_path), "after\n");
}

// A link at the path is not followed. Its owner is trusted here (the
// process's own user), so it stays: the producer lets its renamed file go
// rather than write on where it cannot follow, and opens the path again
// once a file is there.
TEST_F(SharedLogFileTest, LinkAtThePathIsNotFollowedAndLaterLooksTryAgain)
{
    const fs::path victim = m_dir / "victim";
    const fs::path renamed = m_path.string() + ".1";
    write_file(victim, "root's own file\n");
    auto producer = open_sink(std::nullopt);
    ASSERT_TRUE(producer);
    log_line(*producer, "before");
    fs::rename(m_path, renamed);
    fs::create_symlink(victim, m_path);
    log_line(*producer, "beside the link");
    EXPECT_EQ(fs::symlink_status(m_path).type(), fs::file_type::symlink);
    fs::remove(m_path);
    write_file(m_path, "");
    log_line(*producer, "after");

    EXPECT_EQ(contents_of(victim), "root's own file\n");
    EXPECT_EQ(contents_of(renamed), "before\n");
    EXPECT_EQ(contents_of(m_path), "after\n");
}

// The sink as the producer's set-up makes it, looking once a second: lines go
// to the new file at the path within a few looks.
TEST_F(SharedLogFileTest, ProducerFollowsAtItsOwnPaceByDefault)
{
    auto file = lg::log_file::open(m_path, false);
    ASSERT_TRUE(file) << file.error();
    auto producer = std::make_shared<lg::log_file_sink>(std::move(*file), std::nullopt);
    producer->set_pattern("%v");
    log_line(*producer, "before");
    write_file(m_path.string() + ".next", "");
    fs::rename(m_path.string() + ".next", m_path);

    int written = 0;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            log_line(*producer, fmt::format("line {}", written++));
            return !contents_of(m_path).empty();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(deleted_files_open_in(m_dir), std::vector<std::string>{});
}

} // namespace
