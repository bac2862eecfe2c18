#include "gds_helper/named_semaphore.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <utility>

#include "gds_helper/impl/system_error.h"
#include "gds_helper/semaphore_ops.h"
#include "gds_helper/shared_object_access.h"

namespace gds_helper {

namespace {

using gds_helper::impl::catch_as_expected;
using gds_helper::impl::throw_errno;


// glibc records every open named semaphore in one process-wide tree guarded
// by an internal lock that ThreadSanitizer cannot see, so concurrent opens and
// closes in different connections look like a race on the tree. Taking our own
// lock around them makes the ordering visible; neither call is on a hot path.
std::mutex& semaphore_table_mutex()
{
    static std::mutex mutex;
    return mutex;
}

sem_t* open_semaphore(const std::string& full_name, int flags, mode_t mode = 0)
{
    std::lock_guard lock(semaphore_table_mutex());
    return ::sem_open(full_name.c_str(), flags, mode, 0u);
}

void close_semaphore(sem_t* sem) noexcept
{
    std::lock_guard lock(semaphore_table_mutex());
    ::sem_close(sem);
}

} // namespace

// glibc keeps named semaphores as "sem.<name>" files under /dev/shm.
std::filesystem::path semaphore_object_path(const std::string& full_name)
{
    return std::filesystem::path("/dev/shm") / ("sem." + full_name.substr(1));
}

semaphore_handle::semaphore_handle(semaphore_handle&& other) noexcept
    : name(std::move(other.name)), sem(std::exchange(other.sem, nullptr)), owner(std::exchange(other.owner, false)),
      guard(std::move(other.guard))
{
    other.name.clear();
}

semaphore_handle& semaphore_handle::operator=(semaphore_handle&& other) noexcept
{
    if (this == &other)
        return *this;
    release();
    name = std::move(other.name);
    other.name.clear();
    sem = std::exchange(other.sem, nullptr);
    owner = std::exchange(other.owner, false);
    guard = std::move(other.guard);
    return *this;
}

semaphore_handle::~semaphore_handle()
{
    release();
}

void semaphore_handle::release() noexcept
{
    if (sem == nullptr)
        return;
    if (owner)
        ::sem_unlink(name.c_str());
    guard.reset();   // before glibc unmaps the page
    close_semaphore(sem);
    sem = nullptr;
    owner = false;
}

semaphore_handle semaphore_create_new(const std::string& full_name, std::optional<uid_t> client)
{
    // sem_open applies the umask to this mode; the exact mode and group are
    // set on the object afterwards instead of clearing the umask, which other
    // threads depend on meanwhile.
    if (full_name.size() < 2 || full_name.front() != '/')
        throw_errno(EINVAL, "Failed to open semaphore");
    sem_t* sem = open_semaphore(full_name, O_CREAT | O_EXCL, gds_helper::creation_mode(client));
    if (sem == SEM_FAILED)
        throw_errno(errno, "Failed to open semaphore");
    if (auto ec = gds_helper::set_created_access(semaphore_object_path(full_name), client); ec) {
        close_semaphore(sem);
        ::sem_unlink(full_name.c_str());
        throw std::system_error(ec, "Failed chmod on semaphore");
    }
    semaphore_handle handle;
    handle.name = full_name;
    handle.sem = sem;
    handle.guard = mapping_guard(sem, sizeof(sem_t));
    handle.owner = true;
    return handle;
}

semaphore_handle semaphore_open_existing(const std::string& full_name)
{
    sem_t* sem = open_semaphore(full_name, 0);
    if (sem == SEM_FAILED)
        throw_errno(errno, "Failed to open semaphore");
    semaphore_handle handle;
    handle.name = full_name;
    handle.sem = sem;
    handle.guard = mapping_guard(sem, sizeof(sem_t));
    handle.owner = false;
    return handle;
}

named_semaphore::named_semaphore(semaphore_handle handle)
    : m_handle(std::make_unique<semaphore_handle>(std::move(handle)))
{
}

std::expected<named_semaphore, std::error_code> named_semaphore::create(std::string_view name,
                                                                         std::optional<uid_t> client)
{
    return catch_as_expected<named_semaphore>(
        [&] { return named_semaphore(semaphore_create_new("/" + std::string(name), client)); });
}

std::expected<named_semaphore, std::error_code> named_semaphore::open(std::string_view full_name)
{
    return catch_as_expected<named_semaphore>(
        [&] { return named_semaphore(semaphore_open_existing(std::string(full_name))); });
}

void named_semaphore::post(int count) noexcept
{
    if (!m_handle || m_handle->sem == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        (void)semaphore_ops::post(m_handle->sem);   // fails only at the maximum or on a shrunk object
}

void named_semaphore::wait()
{
    if (!m_handle || m_handle->sem == nullptr)
        throw_errno(EINVAL, "Failed to wait on semaphore");
    if (semaphore_ops::take(m_handle->sem, &m_handle->guard) != semaphore_ops::wait_result::posted || m_handle->broken())
        throw_errno(EFAULT, "Failed to wait on semaphore");
}

bool named_semaphore::wait_for(std::chrono::milliseconds timeout)
{
    if (!m_handle || m_handle->sem == nullptr)
        throw_errno(EINVAL, "Failed to wait on semaphore");
    const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    switch (semaphore_ops::take_until(m_handle->sem, deadline, &m_handle->guard)) {
    case semaphore_ops::wait_result::posted:
        break;
    case semaphore_ops::wait_result::timed_out:
        if (m_handle->broken())
            throw_errno(EFAULT, "Failed to wait on semaphore");
        return false;
    case semaphore_ops::wait_result::fault:
        throw_errno(EFAULT, "Failed to wait on semaphore");
    }
    if (m_handle->broken())
        throw_errno(EFAULT, "Failed to wait on semaphore");
    return true;
}

std::string named_semaphore::name() const
{
    return m_handle ? m_handle->name : std::string();
}

} // namespace gds_helper
