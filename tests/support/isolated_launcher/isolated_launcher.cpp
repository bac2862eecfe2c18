// brumo_test_isolated <test program> [arguments...]
//
// Runs a test program that starts the service program, cut off from the
// machine's copies of the paths the service fixes for itself: its socket in
// /tmp, its lock in /var/lock, its cache in /var/cache and its shared memory
// in /dev/shm. The program gets its own mount namespace with an empty tmpfs
// on each of them, so two test runs at once, or a service installed and
// running on the machine, never meet. As root the namespace is made directly;
// otherwise through a user namespace where the kernel allows it.
//
// Where no namespace can be made, the program runs against the machine's
// paths while holding one machine-wide lock; when another run holds it, the
// launcher fails at once naming that run's process id, rather than letting
// the tests time out against a stranger's service.
//
// Besides the paths the test needs, the folder of the pinned tests' CPU
// claims in the temp folder is passed into the namespace: copies of a test
// program under the launcher take turns for CPUs as other copies do.
//
// The test program finds in BRUMO_TEST_ISOLATION how it was run
// ("namespace" or "lock").
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cpu_claims_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* k_isolated_dirs[] = {"/tmp", "/var/lock", "/var/cache", "/dev/shm"};
constexpr const char* k_machine_lock = "/tmp/brumo-gentl-v4l2-tests.lock";

void complain(const std::string& text)
{
    std::fprintf(stderr, "brumo_test_isolated: %s\n", text.c_str());
}

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool write_file(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Root makes the mount namespace directly. Anybody else first enters a user
// namespace that maps only the caller's own ids, so files keep their owners
// and the service sees the user it would see outside.
std::optional<std::string> enter_mount_namespace()
{
    if (::geteuid() == 0)
        return ::unshare(CLONE_NEWNS) == 0 ? std::nullopt : std::optional(errno_text("unshare(CLONE_NEWNS)"));
    const auto uid = ::geteuid();
    const auto gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return errno_text("writing the user namespace's id maps");
    return std::nullopt;
}

// The build and source trees may themselves live below one of the hidden
// directories (a clone in /tmp): each top-level entry that leads to a path
// the test needs is bound back into the fresh tmpfs from the old directory.
std::optional<std::string> keep_visible(const fs::path& dir, int old_dir_fd, const std::set<fs::path>& needed)
{
    std::set<std::string> done;
    for (const auto& path : needed) {
        const auto relative = path.lexically_relative(dir);
        if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".")
            continue;
        const std::string entry = relative.begin()->string();
        if (!done.insert(entry).second)
            continue;
        const fs::path source = fs::path("/proc/self/fd") / std::to_string(old_dir_fd) / entry;
        const fs::path target = dir / entry;
        std::error_code ec;
        if (fs::is_directory(source, ec))
            fs::create_directory(target, ec);
        else
            ::close(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return errno_text(("binding " + target.string()).c_str());
    }
    return std::nullopt;
}

// Called inside the new mount namespace; a failure here leaves that
// namespace half-built, so the caller cannot fall back to the machine's paths.
std::optional<std::string> hide_machine_dirs(const std::set<fs::path>& needed)
{
    // Without this, our mounts would propagate back into the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("making / private");
    for (const char* name : k_isolated_dirs) {
        std::error_code ec;
        const fs::path dir = fs::canonical(name, ec);   // /var/lock is usually a link to /run/lock
        if (ec)
            continue;
        const int old_dir = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (old_dir < 0)
            return errno_text(("opening " + dir.string()).c_str());
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            ::close(old_dir);
            return errno_text(("mounting a tmpfs on " + dir.string()).c_str());
        }
        auto failed = keep_visible(dir, old_dir, needed);
        ::close(old_dir);
        if (failed)
            return failed;
    }
    return std::nullopt;
}

// The claims' folder, opened in the namespace before the directories were
// hidden, bound again where it was. Nothing to do where it was not hidden.
std::optional<std::string> pass_cpu_claims(const test_support::cpu_claims_folder& claims)
{
    const fs::path& target = claims.where();
    struct stat outside {};
    struct stat inside {};
    if (::fstat(claims.fd(), &outside) != 0)
        return errno_text("looking at the CPU claims' folder");
    if (::lstat(target.c_str(), &inside) == 0 && inside.st_dev == outside.st_dev && inside.st_ino == outside.st_ino)
        return std::nullopt;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST)
        return errno_text(("making " + target.string()).c_str());
    const std::string source = "/proc/self/fd/" + std::to_string(claims.fd());
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return errno_text(("binding " + target.string()).c_str());
    return std::nullopt;
}

// A POSIX record lock, not flock: it survives the exec into the test program
// and F_GETLK names the process holding it.
bool take_machine_lock()
{
    const int fd = ::open(k_machine_lock, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);   // kept open across exec
    if (fd < 0) {
        complain(errno_text((std::string("opening ") + k_machine_lock).c_str()));
        return false;
    }
    ::fchmod(fd, 0666);   // test runs of other users take turns on the same file
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) == 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
            complain(errno_text("recording the process id in the lock"));
        return true;
    }
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    const bool known = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
    complain(std::string("another test run (process ") + (known ? std::to_string(holder.l_pid) : "unknown") +
             ") holds " + k_machine_lock + "; the service's paths are shared with it, so this run stops here");
    ::close(fd);
    return false;
}

std::set<fs::path> paths_the_test_needs(int argc, char** argv)
{
    std::set<fs::path> needed;
    std::error_code ec;
    needed.insert(fs::current_path(ec));
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        if (i == 1 || arg.is_absolute())
            needed.insert(fs::weakly_canonical(arg, ec));
    }
    return needed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <test program> [arguments...]\n", argv[0]);
        return 2;
    }
    const auto needed = paths_the_test_needs(argc, argv);
    const char* mode = "namespace";
    if (auto refused = enter_mount_namespace()) {
        complain(*refused + "; running against the machine's paths under " + k_machine_lock);
        if (!take_machine_lock())
            return 1;
        mode = "lock";
    } else {
        // Another user's folder, or none to be made, is not passed: copies
        // under the launcher then claim in folders of their own.
        const auto claims = test_support::cpu_claims_folder::open();
        if (auto failed = hide_machine_dirs(needed)) {
            complain(*failed);
            return 1;
        }
        if (claims) {
            if (auto failed = pass_cpu_claims(claims)) {
                complain(*failed);
                return 1;
            }
        }
    }
    ::setenv("BRUMO_TEST_ISOLATION", mode, 1);
    ::execv(argv[1], argv + 1);
    complain(errno_text((std::string("starting ") + argv[1]).c_str()));
    return 127;
}
