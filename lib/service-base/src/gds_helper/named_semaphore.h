#pragma once
// Owners of POSIX named semaphores. The creating side (the service) unlinks
// the name when it releases the semaphore; an opener only closes it. Not
// internally locked; post and wait may run from any thread or process.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <semaphore.h>
#include <sys/types.h>

#include "gds_helper/mapping_guard.h"

namespace gds_helper {

// One open named semaphore. Movable, not copyable; a moved-from handle is empty.
struct semaphore_handle {
    std::string name;         // full name, with the leading "/"
    sem_t* sem = nullptr;
    bool owner = false;       // only the creator unlinks
    mapping_guard guard;      // the page glibc mapped the object at

    semaphore_handle() = default;
    semaphore_handle(semaphore_handle&& other) noexcept;
    semaphore_handle& operator=(semaphore_handle&& other) noexcept;
    semaphore_handle(const semaphore_handle&) = delete;
    semaphore_handle& operator=(const semaphore_handle&) = delete;
    ~semaphore_handle();

    void release() noexcept;
    // The object was shrunk under this process: its posts are lost.
    bool broken() const noexcept { return guard.broken(); }
};

// Creates a new semaphore exclusively with count 0, mode 0660 and the shared
// group, or, with a client's user, 0600 and that user's: glibc makes the
// object under a private name with the mode given and only then links it to
// the public name, so it is never open to the group. Throws std::system_error
// ("Failed to open semaphore").
semaphore_handle semaphore_create_new(const std::string& full_name, std::optional<uid_t> client = std::nullopt);

// The file glibc keeps the semaphore of that full name in ("/dev/shm/sem.<name>").
std::filesystem::path semaphore_object_path(const std::string& full_name);

// Opens an existing semaphore. Throws std::system_error ("Failed to open semaphore").
semaphore_handle semaphore_open_existing(const std::string& full_name);

class named_semaphore {
public:
    named_semaphore() noexcept = default;
    named_semaphore(named_semaphore&&) noexcept = default;
    named_semaphore& operator=(named_semaphore&&) noexcept = default;

    // Creates "/" + name; with a client's user, that user's alone.
    static std::expected<named_semaphore, std::error_code> create(std::string_view name,
                                                                  std::optional<uid_t> client = std::nullopt);
    // Opens a name exactly as the creator's name() gave it.
    static std::expected<named_semaphore, std::error_code> open(std::string_view full_name);

    void post(int count = 1) noexcept;
    // Signals do not end the wait; a semaphore whose object was shrunk
    // throws std::system_error ("Failed to wait on semaphore").
    void wait();
    // As wait, but gives up after `timeout` on the steady clock: false then.
    bool wait_for(std::chrono::milliseconds timeout);
    bool broken() const noexcept { return m_handle && m_handle->broken(); }
    std::string name() const;

private:
    explicit named_semaphore(semaphore_handle handle);

    std::unique_ptr<semaphore_handle> m_handle;
};

} // namespace gds_helper
