#pragma once
// The control path of the service's test build: a FIFO that takes one
// command per line, "plug <camera name>" or "unplug <camera name>", and
// hands each to the handler on the reader thread. The FIFO is created at
// start (an existing entry at the path is refused) and removed at the end.
// The reader holds a write end itself, so writers may come and go.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "gds_helper/unique_fd.h"

namespace sim_service {

class control_fifo {
public:
    // verb ("plug", "unplug"), camera name; answers whether the command was known.
    using handler = std::function<bool(const std::string& verb, const std::string& name)>;

    // The text of the problem when the FIFO cannot be made.
    static std::expected<std::unique_ptr<control_fifo>, std::string> open(std::filesystem::path path,
                                                                          handler on_command);
    ~control_fifo();
    control_fifo(const control_fifo&) = delete;
    control_fifo& operator=(const control_fifo&) = delete;

private:
    control_fifo(std::filesystem::path path, gds_helper::unique_fd fifo, gds_helper::unique_fd stop,
                 handler on_command);
    void run(std::stop_token stop);
    void take_line(const std::string& line);

    const std::filesystem::path m_path;
    gds_helper::unique_fd m_fifo;
    gds_helper::unique_fd m_stop; // eventfd that wakes the reader at the end
    const handler m_on_command;
    std::jthread m_reader; // last: joined before the rest goes
};

} // namespace sim_service
