// The README's rule on how many announced buffers DSStartAcquisition needs
// after GCInitLib and after GCInitLibShared, against the producer's own data
// stream as a consumer reaches it through the exports: every count from none
// up to the stated minimum must get the answer the README gives, and the
// counts it lets start short of the minimum must log the producer's warning.
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gentl_producer/ISystemFactory.h"
#include "gentl_producer/api_trace.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/library_init.h"
#include "gentl_producer/library_state.h"
#include "support/patient_system.h"

#include "device_fixture.h"

namespace {

// Size of the rig's slots and of each announced buffer alike.
constexpr std::size_t k_rule_slot_size = 4096;
constexpr std::size_t k_rule_slots = 8;
// Start of the producer's warning, up to the number in it. It must match the logged wording, or no
// warning is counted and the counts expected to warn fail.
constexpr const char* k_rule_warning = "Number of announced buffers (";

// What the README's bullet on DSStartAcquisition states.
struct readme_buffer_rule {
    std::size_t minimum = 0;          // BUF_ANNOUNCE_MIN: the least that starts after GCInitLibShared
    GenTL::GC_ERROR shared_refusal = 0;
    std::vector<std::size_t> exclusive_refused; // after GCInitLib
    GenTL::GC_ERROR exclusive_refusal = 0;
    // Both ends belong to the range.
    std::size_t warned_first = 0;     // after GCInitLib these start with a warning
    std::size_t warned_last = 0;
    std::string bullet;
};

// Cuts one bullet out of the README and joins its wrapped lines, so that the patterns can rely on
// single spaces. An unreadable file, a missing section or a missing bullet gives an empty string,
// which then matches no pattern.
std::string readme_first_consumer_bullet()
{
    std::ifstream file(BRUMO_README);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const auto section = readme.find("\n## A first consumer\n");
    if (section == std::string::npos)
        return {};
    const auto start = readme.find("\n- `DSStartAcquisition`", section);
    // The bullet must come before the next heading, so one in a later section is not taken. If no
    // heading follows, find gives npos, the largest value, and the check passes.
    if (start == std::string::npos || start > readme.find("\n## ", section + 1))
        return {};
    // The bullet ends at the next bullet or at a blank line, whichever comes first; npos loses
    // against a real position.
    const auto end = std::min(readme.find("\n- ", start + 1), readme.find("\n\n", start + 1));
    // One line of text, whatever its wrapping.
    return std::regex_replace(readme.substr(start + 1, end - start - 1), std::regex("\n +"), " ");
}

// Gives the rule only if all three sentences are found, so a reworded README fails the test
// instead of leaving zeros to compare with. The matches point into `rule.bullet`, which must stay
// unchanged until the numbers are read.
std::optional<readme_buffer_rule> read_readme_buffer_rule()
{
    readme_buffer_rule rule;
    rule.bullet = readme_first_consumer_bullet();
    std::smatch minimum, shared, exclusive;
    if (!std::regex_search(rule.bullet, minimum, std::regex(R"(wants (\d+) announced buffers)"))
        || !std::regex_search(rule.bullet, shared, std::regex(R"(After `GCInitLibShared` it refuses fewer with (-\d+))"))
        || !std::regex_search(rule.bullet, exclusive,
                              std::regex(R"(After `GCInitLib`,[^;]* refuses only (\d+) or (\d+) with (-\d+); )"
                                         R"((\d+) to (\d+) start, with a warning)")))
        return std::nullopt;
    rule.minimum = std::stoul(minimum[1]);
    rule.shared_refusal = std::stoi(shared[1]);
    rule.exclusive_refused = {std::stoul(exclusive[1]), std::stoul(exclusive[2])};
    rule.exclusive_refusal = std::stoi(exclusive[3]);
    rule.warned_first = std::stoul(exclusive[4]);
    rule.warned_last = std::stoul(exclusive[5]);
    return rule;
}

// Code and warning are compared together, so a start that succeeds without its expected warning
// counts as a wrong answer.
struct start_answer {
    GenTL::GC_ERROR code;
    bool warned;
    bool operator==(const start_answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const start_answer& answer)
{
    return out << answer.code << (answer.warned ? " with a warning" : " without a warning");
}

// The README's answer to `count` announced buffers; none when it states none.
std::optional<start_answer> readme_answer(const readme_buffer_rule& rule, bool exclusive, std::size_t count)
{
    if (!exclusive)
        return start_answer{count < rule.minimum ? rule.shared_refusal : GenTL::GC_ERR_SUCCESS, false};
    // The order matters: refused counts, then warned ones, then the minimum. Say the README
    // refused 0 or 1, warned for 2 to 3 and wanted 4: count 1 ends here, 3 at the next test and 4
    // at the last.
    if (std::ranges::find(rule.exclusive_refused, count) != rule.exclusive_refused.end())
        return start_answer{rule.exclusive_refusal, false};
    if (count >= rule.warned_first && count <= rule.warned_last)
        return start_answer{GenTL::GC_ERR_SUCCESS, true};
    if (count >= rule.minimum)
        return start_answer{GenTL::GC_ERR_SUCCESS, false};
    // Reached by a count that is neither refused nor warned about and lies below the minimum, such
    // as 2 if 0 and 1 were refused and only 3 warned. The test reports that as a gap in the
    // README.
    return std::nullopt;
}

// TLOpen's systems: the producer's own, connected to the fixture's service.
class readme_rule_factory final : public GenTL::Producer::ISystemFactory {
public:
    // Keeps references to `tl` and `settings`, so both must outlive the factory; the service id is
    // its own copy.
    readme_rule_factory(const GenTL::Producer::TransportLayerInfo& tl, const gds_helper::property_store_ro& settings,
                        ipc_rpc::service_id service)
        : m_tl(tl), m_settings(settings), m_service(std::move(service))
    {
    }
    const GenTL::Producer::TransportLayerInfo& transport_layer_info() override { return m_tl; }
    std::expected<std::shared_ptr<GenTL::Producer::ISystem>, GenTL::Error> create_system() override
    {
        return test_support::create_system_within(m_tl, m_settings, m_service);
    }
    // Nothing to free here: the fixture owns the factory through a unique_ptr.
    void release() override {}

private:
    const GenTL::Producer::TransportLayerInfo& m_tl;
    const gds_helper::property_store_ro& m_settings;
    ipc_rpc::service_id m_service;
};

struct init_case {
    const char* name;
    GenTL::GC_ERROR (*init)();
    bool exclusive;
};

// GoogleTest picks this up to show a parameter by name in its messages.
void PrintTo(const init_case& c, std::ostream* out)
{
    *out << c.name;
}

class ReadmeBufferRule : public ServiceDeviceFixture, public ::testing::WithParamInterface<init_case> {
protected:
    void SetUp() override
    {
        ServiceDeviceFixture::SetUp();
        // A fatal assertion in the base's SetUp only leaves that function, so it has to be checked
        // for before building on its state.
        if (HasFatalFailure())
            return;
        m_rig = std::make_unique<stream_rig>(k_rule_slots, k_rule_slot_size);
        ASSERT_TRUE(m_rig->ready(k_rule_slots));
        {
            // The rig's description is put in place under the channel's lock before the device is
            // opened further down.
            std::lock_guard lock(channel.mutex);
            channel.open_info = m_rig->open_info();
        }
        // Holds the last 64 messages, and warnings() counts among these, so one test case must log
        // fewer than that for a before-and-after comparison to hold.
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        // Level name, a bar, then the message: warnings() looks for "warning|" at the start of a
        // line, so the two must change together.
        m_sink->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>("readme_buffer_rule", m_sink);
        logger->set_level(spdlog::level::warn);
        m_factory = std::make_unique<readme_rule_factory>(tl, settings, service.id());
        GenTL::register_system_factory(*m_factory, logger, nullptr);
        // Set before the first assertion that follows the registration, so that TearDown undoes it
        // even if opening fails halfway.
        m_registered = true;
        ASSERT_EQ(GetParam().init(), GenTL::GC_ERR_SUCCESS);
        ASSERT_EQ(GenTL::TLOpen(&m_tl), GenTL::GC_ERR_SUCCESS);
        ASSERT_EQ(GenTL::TLOpenInterface(m_tl, "if0", &m_if), GenTL::GC_ERR_SUCCESS);
        ASSERT_EQ(GenTL::IFUpdateDeviceList(m_if, nullptr, 1000), GenTL::GC_ERR_SUCCESS);
        ASSERT_EQ(GenTL::IFOpenDevice(m_if, "cam", GenTL::DEVICE_ACCESS_EXCLUSIVE, &m_dev), GenTL::GC_ERR_SUCCESS);
        std::array<char, 128> id{};
        std::size_t size = id.size();
        ASSERT_EQ(GenTL::DevGetDataStreamID(m_dev, 0, id.data(), &size), GenTL::GC_ERR_SUCCESS);
        m_stream_id = id.data();
    }

    void TearDown() override
    {
        if (m_registered) {
            // Closes until the library reports that it is no longer open, which works whether or
            // not the init call succeeded.
            while (GenTL::GCCloseLib() == GenTL::GC_ERR_SUCCESS) {
            }
            // The factory dies with this fixture, so the global pointer must not outlast it.
            GenTL::g_pSystemFactory = nullptr;
            GenTL::install_loggers(nullptr, nullptr);
        }
        // Last, because the library's systems are connected to the service that the base fixture
        // holds.
        ServiceDeviceFixture::TearDown();
    }

    // A fresh stream with `count` buffers announced: the answer of its start,
    // and whether the producer warned. The stream is stopped and closed again.
    start_answer start_with(std::size_t count, std::size_t& announce_min)
    {
        void* stream = nullptr;
        // Checks in here are EXPECT, not ASSERT: GoogleTest's fatal assertions need a void
        // function, and a failed step should not keep the stream from being cleaned up.
        EXPECT_EQ(GenTL::DevOpenDataStream(m_dev, m_stream_id.c_str(), &stream), GenTL::GC_ERR_SUCCESS);
        GenTL::INFO_DATATYPE type = 0;
        std::size_t size = sizeof announce_min;
        EXPECT_EQ(GenTL::DSGetInfo(stream, GenTL::STREAM_INFO_BUF_ANNOUNCE_MIN, &type, &announce_min, &size),
                  GenTL::GC_ERR_SUCCESS);
        std::vector<GenTL::BUFFER_HANDLE> buffers(count);
        for (auto& buffer : buffers)
            EXPECT_EQ(GenTL::DSAllocAndAnnounceBuffer(stream, k_rule_slot_size, nullptr, &buffer),
                      GenTL::GC_ERR_SUCCESS);
        // Earlier starts may have left warnings in the sink, so only a rise across the start
        // counts.
        const auto warnings_before = warnings();
        const auto code = GenTL::DSStartAcquisition(stream, GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE);
        const bool warned = warnings() > warnings_before;
        // Only a start that succeeded has an acquisition to stop; the clean-up below runs after a
        // refusal too.
        if (code == GenTL::GC_ERR_SUCCESS) {
            EXPECT_EQ(GenTL::DSStopAcquisition(stream, GenTL::ACQ_STOP_FLAGS_DEFAULT), GenTL::GC_ERR_SUCCESS);
        }
        // Buffers are taken out of the queues first, then revoked, then the stream is closed, so
        // the next count begins with none announced.
        EXPECT_EQ(GenTL::DSFlushQueue(stream, GenTL::ACQ_QUEUE_ALL_DISCARD), GenTL::GC_ERR_SUCCESS);
        for (auto* buffer : buffers)
            EXPECT_EQ(GenTL::DSRevokeBuffer(stream, buffer, nullptr, nullptr), GenTL::GC_ERR_SUCCESS);
        EXPECT_EQ(GenTL::DSClose(stream), GenTL::GC_ERR_SUCCESS);
        return {code, warned};
    }

    std::size_t warnings() const
    {
        std::size_t count = 0;
        // Each line adds 0 or 1, the truth value of the whole condition.
        for (const auto& line : m_sink->last_formatted())
            count += line.starts_with("warning|") && line.find(k_rule_warning) != std::string::npos;
        return count;
    }

private:
    std::unique_ptr<stream_rig> m_rig;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    // Registered by reference, so it has to live until TearDown clears the global pointer.
    std::unique_ptr<readme_rule_factory> m_factory;
    bool m_registered = false;
    void* m_tl = nullptr;
    void* m_if = nullptr;
    void* m_dev = nullptr;
    std::string m_stream_id;
};

TEST_P(ReadmeBufferRule, EveryCountUpToTheMinimumGetsTheAnswerTheReadmeGives)
{
    const auto rule = read_readme_buffer_rule();
    ASSERT_TRUE(rule.has_value()) << "the README's bullet on DSStartAcquisition in \"A first consumer\" states no "
                                     "minimum, no answer after GCInitLibShared, or no counts after GCInitLib:\n"
                                  << readme_first_consumer_bullet();
    // Starts at zero and includes the minimum itself, so both sides of the limit are tried on the
    // same open device.
    for (std::size_t count = 0; count <= rule->minimum; ++count) {
        const auto expected = readme_answer(*rule, GetParam().exclusive, count);
        std::size_t announce_min = 0;
        const auto answer = start_with(count, announce_min);
        // Ties the README's number to what the stream itself reports, whatever the start then
        // answers.
        EXPECT_EQ(announce_min, rule->minimum);
        if (!expected) {
            ADD_FAILURE() << "the README leaves the answer to " << count << " announced buffers open:\n"
                          << rule->bullet;
            // Goes on to the next count, so one run lists all the gaps; `*expected` may not be
            // read here.
            continue;
        }
        EXPECT_EQ(answer, *expected) << count << " announced buffers after " << GetParam().name << "; the README:\n"
                                     << rule->bullet;
    }
}

// The flag must fit the function beside it: it chooses which half of the README's rule the answers
// are held against.
const init_case k_init_cases[] = {
    {"GCInitLib", &GenTL::GCInitLib, true},
    {"GCInitLibShared", &GenTL::GCInitLibShared, false},
};

INSTANTIATE_TEST_SUITE_P(Init, ReadmeBufferRule, ::testing::ValuesIn(k_init_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
