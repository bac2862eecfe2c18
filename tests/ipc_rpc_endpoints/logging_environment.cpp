// spdlog makes its default logger on first use, inside its own library,
// which ThreadSanitizer does not see into. Made here, on the main thread
// before any test starts a thread, it is published to every thread that the
// tests start; otherwise the first two threads to log look like a race.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace {

class default_logger_first : public ::testing::Environment {
public:
    void SetUp() override { spdlog::default_logger_raw(); }
};

const ::testing::Environment* const k_environment = ::testing::AddGlobalTestEnvironment(new default_logger_first);

} // namespace
