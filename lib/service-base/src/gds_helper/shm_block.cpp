/*
 * Creates, opens, repairs and removes named POSIX shared memory that is mapped into this process.
 * A shm_block holds a shm_segment, which ties together the mapping, its guard, the name and
 * whether this side owns that name. Both ways in, create and open, end in make_segment, and
 * release undoes it in a fixed order, unlinking the name only for the owner. The owner can call
 * restore when the object's size was changed or its pages were replaced.
 */
#include "gds_helper/shm_block.h"

#include <algorithm>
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
#include "gds_helper/unique_fd.h"

namespace gds_helper {

namespace {

using gds_helper::impl::catch_as_expected;
using gds_helper::impl::throw_errno;

// Undoes a half-made segment: the name must not outlive a failed create.
[[noreturn]] void fail_create(const std::string& name, int err, const char* what)
{
    ::shm_unlink(name.c_str());
    // The caller passes the error number in, so the unlink above cannot overwrite the cause that
    // is reported.
    throw_errno(err, what);
}

// Address and size are read, and the guard is set up over the same range, before the mapping is
// moved into the segment.
shm_segment make_segment(gds_helper::unique_mapping mapping, std::string name, bool owner)
{
    shm_segment segment;
    segment.addr = mapping.get();
    segment.size = mapping.size();
    segment.guard = gds_helper::mapping_guard(mapping.get(), mapping.size());
    segment.mapping = std::move(mapping);
    segment.name = std::move(name);
    segment.owner = owner;
    return segment;
}

} // namespace

// The source gives up ownership as well as the address and the name, so its destructor does not
// unlink a name that is now this segment's.
shm_segment::shm_segment(shm_segment&& other) noexcept
    : addr(std::exchange(other.addr, nullptr)), size(std::exchange(other.size, 0)),
      name(std::exchange(other.name, {})), owner(std::exchange(other.owner, false)),
      mapping(std::move(other.mapping)), guard(std::move(other.guard))
{
}

shm_segment& shm_segment::operator=(shm_segment&& other) noexcept
{
    // Without this check, release() would unmap and unlink the very segment that is to be kept.
    if (this == &other)
        return *this;
    release();
    addr = std::exchange(other.addr, nullptr);
    size = std::exchange(other.size, 0);
    name = std::exchange(other.name, {});
    owner = std::exchange(other.owner, false);
    mapping = std::move(other.mapping);
    guard = std::move(other.guard);
    return *this;
}

shm_segment::~shm_segment()
{
    release();
}

void shm_segment::release() noexcept
{
    const bool had_segment = mapping.valid() || owner;
    guard.reset();   // before the pages go: the handler must not map over what comes next
    mapping.reset();
    addr = nullptr;
    size = 0;
    // Runs before the name is cleared below. Unlinking removes only the name: processes that still
    // map the object keep their pages.
    if (had_segment && owner)
        ::shm_unlink(name.c_str());
    owner = false;
    name.clear();
}

shm_segment shm_create_new(const std::string& full_name, std::uint64_t size, std::optional<uid_t> client)
{
    // O_EXCL makes a name already in use an error. That failure is thrown without fail_create,
    // which would unlink an object this call did not create.
    const gds_helper::unique_fd fd(::shm_open(full_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                              gds_helper::creation_mode(client)));
    if (!fd)
        throw_errno(errno, "Failed to create shm via shm_open");
    // The umask may have taken bits off the creation mode, and the object starts out with this
    // process's user as owner, so mode and owner are now set explicitly.
    if (auto ec = gds_helper::set_created_access(fd.get(), client); ec)
        fail_create(full_name, ec.value(), "Failed chmod on shared memory");
    // off_t is signed, so a larger size would not survive the cast below.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        fail_create(full_name, EFBIG, "Failed to increase the size of the shared memory object");
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        fail_create(full_name, errno, "Failed to increase the size of the shared memory object");
    auto mapping = gds_helper::unique_mapping::map_shared(fd.get(), size, PROT_READ | PROT_WRITE);
    if (!mapping)
        fail_create(full_name, mapping.error().value(), "Failed to map the shm memory via shmat");
    // The mapping stays valid after the descriptor is closed on return.
    return make_segment(std::move(*mapping), full_name, true);
}

shm_segment shm_open_existing(const std::string& full_name, std::uint64_t at_most)
{
    const gds_helper::unique_fd fd(::shm_open(full_name.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!fd)
        throw_errno(errno, "Failed to open shm via shm_open");
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        throw_errno(errno, "Failed to fetch the size of shared memory object");
    // Maps no more than the caller allows: an object of 1 MiB with at_most 4096 gives 4096 bytes,
    // while one of 1024 bytes is mapped at its own size.
    const auto size = std::min(static_cast<std::uint64_t>(st.st_size), at_most);
    auto mapping = gds_helper::unique_mapping::map_shared(fd.get(), size, PROT_READ | PROT_WRITE);
    if (!mapping)
        throw_errno(mapping.error().value(), "Failed to map the shared memory object via shmat");
    return make_segment(std::move(*mapping), full_name, false);
}

shm_block::shm_block(shm_segment segment) : m_segment(std::make_unique<shm_segment>(std::move(segment))) {}

std::expected<shm_block, std::error_code> shm_block::create(std::uint64_t size, std::string name,
                                                            std::optional<uid_t> client)
{
    // The leading slash is added here, but open takes the name complete: a block created as "cam"
    // has the name() "/cam", which can be passed to open as it is.
    return catch_as_expected<shm_block>([&] { return shm_block(shm_create_new("/" + name, size, client)); });
}

std::expected<shm_block, std::error_code> shm_block::open(std::string_view full_name, std::uint64_t at_most)
{
    return catch_as_expected<shm_block>(
        [&] { return shm_block(shm_open_existing(std::string(full_name), at_most)); });
}

std::span<std::byte> shm_block::data() const noexcept
{
    // A block with no segment, or one whose segment has no address, gives an empty span.
    if (!m_segment || m_segment->addr == nullptr)
        return {};
    return {static_cast<std::byte*>(m_segment->addr), static_cast<std::size_t>(m_segment->size)};
}

std::string shm_block::name() const
{
    return m_segment ? m_segment->name : std::string();
}

// True means that something was wrong and has been put right. False covers the rest: a block that
// is not the owner or not mapped, nothing to repair, or a step that failed.
bool shm_block::restore()
{
    if (!m_segment || !m_segment->owner || m_segment->addr == nullptr)
        return false;
    shm_segment& segment = *m_segment;
    // Only its owner may remove the name from /dev/shm (sticky), so the name
    // still leads to our object; the owner check guards against a mistake.
    const gds_helper::unique_fd fd(::shm_open(segment.name.c_str(), O_RDWR | O_CLOEXEC, 0));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())
        return false;
    // Grown, it cannot be mapped whole by the next opener (1 PiB, say).
    const bool wrong_size = static_cast<std::uint64_t>(st.st_size) != segment.size;
    // Size and pages are judged apart. If a segment of 8192 bytes finds its object cut to 4096
    // with its own pages still in place, setting the size back is all that is done.
    const bool replaced = segment.broken();
    if (!wrong_size && !replaced)
        return false;
    // Comes before the remapping, since touching a page beyond the end of the object raises
    // SIGBUS.
    if (wrong_size && ::ftruncate(fd.get(), static_cast<off_t>(segment.size)) != 0)
        return false;
    if (!replaced)
        return true;   // our pages still map the object: its size back is enough
    // The new guard first: the object may be shrunk again the moment it is mapped.
    gds_helper::mapping_guard guard(segment.addr, segment.size);
    // Mapped at the address the segment already has, so spans handed out by data() stay valid. If
    // this fails, the segment still has its earlier guard.
    if (gds_helper::map_fixed_pages(segment.addr, segment.size, MAP_SHARED, fd.get()) != 0)
        return false;
    segment.guard = std::move(guard);
    return true;
}

std::size_t shm_block::page_size() noexcept
{
    // Asked of the system once; later calls return the stored value.
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace gds_helper
