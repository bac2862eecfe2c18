// Shared memory that another process shrinks under us: the access completes
// on zeros and the owner learns that its mapping broke, instead of the
// process dying of SIGBUS or of glibc's abort on a futex fault.
#include "gds_helper/mapping_guard.h"
#include "gds_helper/named_semaphore.h"
#include "gds_helper/semaphore_ops.h"
#include "gds_helper/shm_block.h"
#include "gds_helper/uuid.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr auto k_thread_bound = std::chrono::seconds(30);

std::string shrink_test_name()
{
    return "brumo-test-shrink-" + gds_helper::make_uuid_string();
}

// Another process's ftruncate, done through a descriptor of our own.
void resize_object(const std::string& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

std::string segment_path(const gds_helper::shm_block& block)
{
    return "/dev/shm" + block.name();
}

off_t object_size(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_size;
}

gds_helper::shm_block make_block(std::size_t pages)
{
    auto block = gds_helper::shm_block::create(pages * gds_helper::shm_block::page_size(), shrink_test_name());
    EXPECT_TRUE(block.has_value());
    return block ? std::move(*block) : gds_helper::shm_block();
}

class ShrunkSegment : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ShrunkSegment, WritesAndReadsCompleteOnZerosAndTheBlockIsBroken)
{
    auto block = make_block(3);
    const auto bytes = block.data();
    ASSERT_EQ(bytes.size(), 3 * gds_helper::shm_block::page_size());
    std::memset(bytes.data(), 0x5a, bytes.size());
    EXPECT_FALSE(block.broken());
    const auto broken_before = gds_helper::mapping_guard::broken_count();

    resize_object(segment_path(block), static_cast<off_t>(GetParam()));
    std::memset(bytes.data(), 0x33, bytes.size());   // past the new end: SIGBUS without the guard

    EXPECT_TRUE(block.broken());
    EXPECT_EQ(gds_helper::mapping_guard::broken_count(), broken_before + 1);
    // The writes before the fault landed in pages that are gone; the ones
    // after it in our zeros: every byte is either.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(),
                            [](std::byte b) { return b == std::byte{0} || b == std::byte{0x33}; }));
}

INSTANTIATE_TEST_SUITE_P(ToZeroAndToOnePage, ShrunkSegment,
                         ::testing::Values(std::size_t{0}, gds_helper::shm_block::page_size()));

TEST(MappingGuard, AFaultOutsideEveryGuardedMappingStillEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto guarded = make_block(1);   // the handler is installed
            char path[] = "/tmp/brumo-test-unguarded-XXXXXX";
            const int fd = ::mkstemp(path);
            ::unlink(path);
            (void)::ftruncate(fd, 4096);
            auto* bytes = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            (void)::ftruncate(fd, 0);
            bytes[0] = 1;   // not ours to cover
            std::fprintf(stderr, "survived\n");
            std::exit(0);
        },
        "");
}

TEST(MappingGuard, AReleasedBlockIsNoLongerGuardedAndAGuardOfNothingIsNeverBroken)
{
    gds_helper::mapping_guard nothing(nullptr, 4096);
    EXPECT_FALSE(nothing.active());
    EXPECT_FALSE(nothing.broken());

    auto block = make_block(1);
    const std::string path = segment_path(block);
    resize_object(path, 0);
    block.data()[0] = std::byte{1};
    ASSERT_TRUE(block.broken());
    block = gds_helper::shm_block();   // gives its slot back
    EXPECT_FALSE(block.broken());

    // The slot handed out again starts whole.
    auto next = make_block(1);
    next.data()[0] = std::byte{1};
    EXPECT_FALSE(next.broken());
}

TEST(ShmBlockRestore, GivesAShrunkBlockItsSizeAndSharesItAgain)
{
    auto block = make_block(2);
    const std::string path = segment_path(block);
    const auto size = object_size(path);
    EXPECT_FALSE(block.restore()) << "nothing to restore";

    // Shrunk, and the pages already replaced by our zeros.
    resize_object(path, 0);
    block.data()[0] = std::byte{7};
    ASSERT_TRUE(block.broken());
    ASSERT_TRUE(block.restore());
    EXPECT_FALSE(block.broken());
    EXPECT_EQ(object_size(path), size);

    // Shared again: what the creator writes, an opener of the name reads.
    auto opener = gds_helper::shm_block::open(block.name());
    ASSERT_TRUE(opener.has_value());
    block.data()[100] = std::byte{42};
    EXPECT_EQ(opener->data()[100], std::byte{42});

    // Shrunk while nothing touched it: its size back is enough.
    resize_object(path, 0);
    ASSERT_TRUE(block.restore());
    EXPECT_FALSE(block.broken());
    block.data()[200] = std::byte{9};
    EXPECT_EQ(opener->data()[200], std::byte{9});
    EXPECT_EQ(object_size(path), size);
}

TEST(ShmBlockRestore, GivesAGrownBlockItsSizeAndKeepsItShared)
{
    auto block = make_block(1);
    const std::string path = segment_path(block);
    const auto size = object_size(path);
    auto opener = gds_helper::shm_block::open(block.name());
    ASSERT_TRUE(opener.has_value());
    block.data()[10] = std::byte{5};

    // Past what any process could map whole.
    resize_object(path, off_t{1} << 50);
    ASSERT_TRUE(block.restore());
    EXPECT_EQ(object_size(path), size);
    EXPECT_FALSE(block.broken());
    EXPECT_EQ(opener->data()[10], std::byte{5});
    block.data()[20] = std::byte{6};
    EXPECT_EQ(opener->data()[20], std::byte{6});
    EXPECT_FALSE(block.restore()) << "nothing left to restore";
}

// An opener maps no more than it asks for, whatever size a writer gave the object.
TEST(ShmBlockOpen, MapsAtMostWhatItIsAskedFor)
{
    auto block = make_block(1);
    resize_object(segment_path(block), off_t{1} << 50);
    const auto page = gds_helper::shm_block::page_size();
    auto opener = gds_helper::shm_block::open(block.name(), page);
    ASSERT_TRUE(opener.has_value());
    EXPECT_EQ(opener->data().size(), page);
    block.data()[30] = std::byte{7};
    EXPECT_EQ(opener->data()[30], std::byte{7});
}

TEST(ShmBlockRestore, AnOpenerCannotRestore)
{
    auto block = make_block(1);
    auto opener = gds_helper::shm_block::open(block.name());
    ASSERT_TRUE(opener.has_value());
    resize_object(segment_path(block), 0);
    EXPECT_FALSE(opener->restore());
}

gds_helper::named_semaphore make_semaphore(std::string& path)
{
    const std::string name = shrink_test_name();
    auto semaphore = gds_helper::named_semaphore::create(name);
    EXPECT_TRUE(semaphore.has_value());
    path = gds_helper::semaphore_object_path("/" + name).string();
    return semaphore ? std::move(*semaphore) : gds_helper::named_semaphore();
}

// What a wait ended with: posted, timed out, or failed.
enum class wait_end { posted, timed_out, failed };

wait_end wait_once(gds_helper::named_semaphore& semaphore, std::chrono::milliseconds timeout)
{
    try {
        return semaphore.wait_for(timeout) ? wait_end::posted : wait_end::timed_out;
    } catch (const std::system_error&) {
        return wait_end::failed;
    }
}

TEST(ShrunkSemaphore, AWaiterAsleepWhenTheObjectShrinksEndsWithAnErrorInsteadOfAnAbort)
{
    std::string path;
    auto semaphore = make_semaphore(path);
    std::promise<void> waiting;
    auto ended = std::async(std::launch::async, [&] {
        waiting.set_value();
        return wait_once(semaphore, std::chrono::milliseconds(60'000));
    });
    waiting.get_future().wait();
    resize_object(path, 0);
    semaphore.post();   // lands on our zeros: a sleeper on the old object wakes only by its slice
    ASSERT_EQ(ended.wait_for(k_thread_bound), std::future_status::ready);
    EXPECT_EQ(ended.get(), wait_end::failed);
    EXPECT_TRUE(semaphore.broken());
}

TEST(ShrunkSemaphore, WaitsAndPostsOnAnObjectShrunkBeforehandFail)
{
    std::string path;
    auto semaphore = make_semaphore(path);
    resize_object(path, 0);
    EXPECT_EQ(wait_once(semaphore, std::chrono::milliseconds(10)), wait_end::failed);
    semaphore.post(3);
    EXPECT_EQ(wait_once(semaphore, std::chrono::milliseconds(10)), wait_end::failed);
    EXPECT_THROW(semaphore.wait(), std::system_error);
}

// Until a thread registered as a sleeper in glibc's layout (the high half
// of the first word), so that the post below has someone to wake.
bool sleeper_registered(sem_t* sem)
{
    const auto deadline = std::chrono::steady_clock::now() + k_thread_bound;
    std::atomic_ref<std::uint64_t> word(*reinterpret_cast<std::uint64_t*>(sem));
    while ((word.load() >> 32) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Either side may still be an older build on glibc's own calls: the bytes
// and the wake-ups must stay glibc's.
TEST(SemaphoreOps, InteroperateWithGlibcInBothDirections)
{
    const std::string name = "/" + shrink_test_name();
    sem_t* const sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0u);
    ASSERT_NE(sem, SEM_FAILED);
    ::sem_unlink(name.c_str());

    // A sleeper of ours, woken by glibc's post.
    auto ours = std::async(std::launch::async, [&] {
        return gds_helper::semaphore_ops::take_until(sem, std::chrono::steady_clock::now() + k_thread_bound);
    });
    ASSERT_TRUE(sleeper_registered(sem));
    ASSERT_EQ(::sem_post(sem), 0);
    ASSERT_EQ(ours.wait_for(k_thread_bound), std::future_status::ready);
    EXPECT_EQ(ours.get(), gds_helper::semaphore_ops::wait_result::posted);

    // A glibc sleeper, woken by our post.
    auto theirs = std::async(std::launch::async, [&] {
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 30;
        return ::sem_timedwait(sem, &deadline);
    });
    ASSERT_TRUE(sleeper_registered(sem));
    EXPECT_TRUE(gds_helper::semaphore_ops::post(sem));
    ASSERT_EQ(theirs.wait_for(k_thread_bound), std::future_status::ready);
    EXPECT_EQ(theirs.get(), 0);

    // Counts agree both ways.
    EXPECT_TRUE(gds_helper::semaphore_ops::post(sem));
    int value = -1;
    ASSERT_EQ(::sem_getvalue(sem, &value), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(::sem_post(sem), 0);
    EXPECT_EQ(gds_helper::semaphore_ops::value(sem), 2u);
    EXPECT_TRUE(gds_helper::semaphore_ops::try_take(sem));
    EXPECT_EQ(::sem_trywait(sem), 0);
    EXPECT_FALSE(gds_helper::semaphore_ops::try_take(sem));
    EXPECT_EQ(gds_helper::semaphore_ops::take_until(sem, std::chrono::steady_clock::now()),
              gds_helper::semaphore_ops::wait_result::timed_out);
    ::sem_close(sem);
}

} // namespace
