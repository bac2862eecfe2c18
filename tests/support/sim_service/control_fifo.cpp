/*
 * Turns lines written to a FIFO into calls of a handler. open() makes the FIFO and an eventfd and
 * hands both to the constructor, which starts the reader thread; run() waits on the two
 * descriptors, gathers bytes into lines and gives each whole line to take_line(). The handler runs
 * on that thread, so it must guard what it shares with others. Destruction waits for a command in
 * progress before it removes the FIFO.
 */
#include "sim_service/control_fifo.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim_service {

std::expected<std::unique_ptr<control_fifo>, std::string> control_fifo::open(std::filesystem::path path,
                                                                             handler on_command)
{
    // mkfifo fails when the path exists, so what is removed further down is the FIFO made here.
    if (::mkfifo(path.c_str(), 0600) != 0)
        return std::unexpected("cannot create the FIFO '" + path.string() + "': " + std::strerror(errno));
    // Read and write: the FIFO never reports the end of a writer.
    gds_helper::unique_fd fifo(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    gds_helper::unique_fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fifo.valid() || !stop.valid()) {
        // Kept before the removal, which may change errno.
        const std::string reason = std::strerror(errno);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return std::unexpected("cannot open the FIFO '" + path.string() + "': " + reason);
    }
    return std::unique_ptr<control_fifo>(
        new control_fifo(std::move(path), std::move(fifo), std::move(stop), std::move(on_command)));
}

control_fifo::control_fifo(std::filesystem::path path, gds_helper::unique_fd fifo, gds_helper::unique_fd stop,
                           handler on_command)
    : m_path(std::move(path)), m_fifo(std::move(fifo)), m_stop(std::move(stop)),
      m_on_command(std::move(on_command))
{
    m_reader = std::jthread([this](std::stop_token token) { run(std::move(token)); });
}

control_fifo::~control_fifo()
{
    // The eventfd is never read and so stays readable: a reader busy with a command finds it at
    // its next poll and then sees the stop request.
    m_reader.request_stop();
    const std::uint64_t one = 1;
    (void)::write(m_stop.get(), &one, sizeof one);
    m_reader.join();
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
}

void control_fifo::run(std::stop_token stop)
{
    std::string pending;
    std::array<char, 512> buffer{};
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> watch{pollfd{m_fifo.get(), POLLIN, 0}, pollfd{m_stop.get(), POLLIN, 0}};
        if (::poll(watch.data(), watch.size(), -1) <= 0 || (watch[0].revents & POLLIN) == 0)
            continue;
        const auto count = ::read(m_fifo.get(), buffer.data(), buffer.size());
        if (count <= 0)
            continue;
        pending.append(buffer.data(), static_cast<std::size_t>(count));
        // A line longer than any command is noise; it is dropped whole.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            // Only whole lines leave pending; the start of a command stays there until a later
            // read brings its newline.
            take_line(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (pending.size() > 4096)
            pending.clear();
    }
}

void control_fifo::take_line(const std::string& line)
{
    // Splits at the first space alone: "plug front left" names the camera "front left", and a line
    // without a space has an empty name.
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string name = space == std::string::npos ? std::string() : line.substr(space + 1);
    const bool known = (verb == "plug" || verb == "unplug") && m_on_command(verb, name);
    std::fprintf(stderr, "sim control: %s '%s' %s\n", verb.c_str(), name.c_str(), known ? "done" : "refused");
}

} // namespace sim_service
