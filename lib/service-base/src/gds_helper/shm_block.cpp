#include "gds_helper/shm_block.h"

#include <cerrno>
#include <limits>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/impl/system_error.h"
#include "gds_helper/shared_object_access.h"

namespace {

using gds_helper::impl::catch_as_expected;
using gds_helper::impl::throw_errno;

// Undoes a half-made segment: the name must not outlive a failed create.
[[noreturn]] void fail_create(int fd, const std::string& name, int err, const char* what)
{
    ::close(fd);
    ::shm_unlink(name.c_str());
    throw_errno(err, what);
}

} // namespace

shm_segment::shm_segment(shm_segment&& other) noexcept
    : fd(std::exchange(other.fd, -1)), addr(std::exchange(other.addr, nullptr)),
      size(std::exchange(other.size, 0)), name(std::move(other.name)), owner(std::exchange(other.owner, false))
{
    other.name.clear();
}

shm_segment& shm_segment::operator=(shm_segment&& other) noexcept
{
    if (this == &other)
        return *this;
    release();
    fd = std::exchange(other.fd, -1);
    addr = std::exchange(other.addr, nullptr);
    size = std::exchange(other.size, 0);
    name = std::move(other.name);
    other.name.clear();
    owner = std::exchange(other.owner, false);
    return *this;
}

shm_segment::~shm_segment()
{
    release();
}

void shm_segment::release() noexcept
{
    if (fd != -1) {
        if (addr != nullptr)
            ::munmap(addr, size);
        ::close(fd);
        fd = -1;
        addr = nullptr;
        size = 0;
        if (owner)
            ::shm_unlink(name.c_str());
    }
    owner = false;
    name.clear();
}

shm_segment shm_create_new(const std::string& full_name, std::uint64_t size)
{
    const int fd = ::shm_open(full_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd == -1)
        throw_errno(errno, "Failed to create shm via shm_open");
    if (auto ec = gds_helper::restrict_shared_access(fd); ec)
        fail_create(fd, full_name, ec.value(), "Failed chmod on shared memory");
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        fail_create(fd, full_name, EFBIG, "Failed to increase the size of the shared memory object");
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        fail_create(fd, full_name, errno, "Failed to increase the size of the shared memory object");
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED)
        fail_create(fd, full_name, errno, "Failed to map the shm memory via shmat");

    shm_segment segment;
    segment.fd = fd;
    segment.addr = addr;
    segment.size = size;
    segment.name = full_name;
    segment.owner = true;
    return segment;
}

shm_segment shm_open_existing(const std::string& full_name)
{
    const int fd = ::shm_open(full_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd == -1)
        throw_errno(errno, "Failed to open shm via shm_open");
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw_errno(err, "Failed to fetch the size of shared memory object");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        throw_errno(err, "Failed to map the shared memory object via shmat");
    }

    shm_segment segment;
    segment.fd = fd;
    segment.addr = addr;
    segment.size = size;
    segment.name = full_name;
    segment.owner = false;
    return segment;
}

shm_block::shm_block(shm_segment segment) : m_segment(std::make_unique<shm_segment>(std::move(segment))) {}

std::expected<shm_block, std::error_code> shm_block::create(std::uint64_t size, std::string name)
{
    return catch_as_expected<shm_block>([&] { return shm_block(shm_create_new("/" + name, size)); });
}

std::expected<shm_block, std::error_code> shm_block::open(std::string_view full_name)
{
    return catch_as_expected<shm_block>(
        [&] { return shm_block(shm_open_existing(std::string(full_name))); });
}

std::span<std::byte> shm_block::data() const noexcept
{
    if (!m_segment || m_segment->addr == nullptr)
        return {};
    return {static_cast<std::byte*>(m_segment->addr), static_cast<std::size_t>(m_segment->size)};
}

std::string shm_block::name() const
{
    return m_segment ? m_segment->name : std::string();
}

std::size_t shm_block::page_size() noexcept
{
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}
