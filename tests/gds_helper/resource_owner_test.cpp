/*
 * Tests an owner of a file descriptor and an owner of a memory mapping, mostly by asking the
 * kernel whether the resource still exists. A test notes the raw number or address, ends or
 * changes the ownership, and then probes. Nothing may open a descriptor or map memory between the
 * release and the probe, since the kernel may hand out the same number or address again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gds_helper/unique_fd.h"
#include "gds_helper/unique_mapping.h"

namespace {

bool fd_is_open(int fd)
{
    // F_GETFD only reads the descriptor's flags, so the probe changes nothing; for a number that
    // is not open it fails.
    return ::fcntl(fd, F_GETFD) != -1;
}

int open_null()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, DestructorClosesAndMoveTransfersOwnership)
{
    const int raw = open_null();
    ASSERT_GE(raw, 0);
    {
        gds_helper::unique_fd a(raw);
        gds_helper::unique_fd b(std::move(a));
        // Reading a after the move is deliberate: if it still held the number, two owners would
        // close the same descriptor.
        EXPECT_EQ(a.get(), -1);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        gds_helper::unique_fd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_TRUE(fd_is_open(raw));
    }
    EXPECT_FALSE(fd_is_open(raw));
}

TEST(UniqueFd, MoveAssignmentClosesTheOverwrittenDescriptor)
{
    gds_helper::unique_fd a(open_null());
    gds_helper::unique_fd b(open_null());
    // Noted before the move, because a.get() gives the other descriptor afterwards.
    const int overwritten = a.get();
    a = std::move(b);
    EXPECT_FALSE(fd_is_open(overwritten));
    EXPECT_TRUE(fd_is_open(a.get()));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpen)
{
    int raw = -1;
    {
        gds_helper::unique_fd a(open_null());
        raw = a.release();
        EXPECT_EQ(a.get(), -1);
    }
    // The owner is gone but the descriptor is not: after release, closing it is up to the caller.
    EXPECT_TRUE(fd_is_open(raw));
    ::close(raw);
}

TEST(UniqueFd, ResetReportsAFailedClose)
{
    // A descriptor number nobody holds: close fails with EBADF.
    const int raw = open_null();
    ASSERT_GE(raw, 0);
    ::close(raw);
    gds_helper::unique_fd a(raw);
    const auto ec = a.reset();
    EXPECT_EQ(ec, std::error_code(EBADF, std::system_category()));
    // The number is dropped even though close failed, so the destructor does not try it again.
    EXPECT_EQ(a.get(), -1);
    EXPECT_FALSE(a.reset()); // nothing held: nothing to report
}

TEST(UniqueMapping, DestructorUnmapsAndMoveTransfersOwnership)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    void* raw = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(raw, MAP_FAILED);
    {
        gds_helper::unique_mapping a(raw, page);
        gds_helper::unique_mapping b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(a.bytes().size(), 0u);
        EXPECT_EQ(b.get(), raw);
        EXPECT_EQ(b.bytes().size(), static_cast<std::size_t>(page));
    }
    // mincore fails with ENOMEM on an unmapped range.
    unsigned char vec = 0;
    // The range is one page, so a single byte of vec is enough.
    EXPECT_EQ(::mincore(raw, page, &vec), -1);
    EXPECT_EQ(errno, ENOMEM);
}

// failing_unmap has no state of its own, so it counts here; a test must zero the counter first.
int g_unmap_calls = 0;
// Fails the way munmap does, with -1 and errno set, and touches no memory, so an ordinary array
// can play the mapping.
int failing_unmap(void*, std::size_t)
{
    ++g_unmap_calls;
    errno = EINVAL;
    return -1;
}

TEST(UniqueMapping, ResetUsesTheGivenUnmapAndReportsItsFailure)
{
    alignas(64) static std::byte area[64];
    g_unmap_calls = 0;
    gds_helper::unique_mapping a(area, sizeof area, failing_unmap);
    EXPECT_EQ(a.reset(), std::error_code(EINVAL, std::system_category()));
    EXPECT_EQ(g_unmap_calls, 1);
    // A failed unmap still empties the owner, as a failed close does for unique_fd.
    EXPECT_FALSE(a);
    a.reset(area, sizeof area, failing_unmap);
    (void)a.release(); // released: the destructor must not unmap
}

TEST(UniqueMapping, MapSharedReportsTheErrno)
{
    // mmap of a file with descriptor -1 fails with EBADF, which must arrive as an error value in
    // the system category.
    auto result = gds_helper::unique_mapping::map_shared(-1, 4096, PROT_READ);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::error_code(EBADF, std::system_category()));
}

} // namespace
