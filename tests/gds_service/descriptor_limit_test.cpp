// At start the service takes every descriptor its hard limit allows: at its
// connection maximum it holds more than the usual soft limit of 1 024.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "gds_service/descriptor_limit.h"

namespace {

// Puts the soft limit back as it was.
class soft_descriptor_limit {
public:
    soft_descriptor_limit() { ::getrlimit(RLIMIT_NOFILE, &m_saved); }
    soft_descriptor_limit(const soft_descriptor_limit&) = delete;
    soft_descriptor_limit& operator=(const soft_descriptor_limit&) = delete;
    ~soft_descriptor_limit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

    bool lower_to(rlim_t soft)
    {
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    rlim_t hard() const noexcept { return m_saved.rlim_max; }
    static rlim_t soft_now()
    {
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }

private:
    rlimit m_saved{};
};

TEST(DescriptorLimit, ASoftLimitBelowTheHardOneIsRaisedToIt)
{
    soft_descriptor_limit limit;
    if (limit.hard() <= 256)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    ASSERT_TRUE(limit.lower_to(256));
    const auto raised = linux_environment::raise_descriptor_limit();
    ASSERT_TRUE(raised.has_value()) << raised.error().message();
    EXPECT_EQ(soft_descriptor_limit::soft_now(), limit.hard());
    if (limit.hard() != RLIM_INFINITY) {
        EXPECT_EQ(*raised, static_cast<std::size_t>(limit.hard()));
    }
}

} // namespace
