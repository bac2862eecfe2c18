#pragma once
// A simulated GenICam camera for tests only: its own register description
// (gain, exposure, iris, focus, offsets and sensor size, balance ratio with
// its selector, pixel format, lens, analog and acquisition categories,
// user-set selector and commands, default colour matrices and file access)
// and the register space behind it, held in memory. File access works on an
// in-memory file table; each file operation can be told to fail, and any
// register can be told to refuse reads or writes. User-set commands are
// recorded. Thread-safe: every access takes the camera's mutex.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "genicam_parser/idevice_port.h"
#include "genicam_sim/sim_camera_description.h"

namespace genicam_sim {

class sim_genicam_camera final : public GenICam::IDevicePort {
public:
    explicit sim_genicam_camera(sim_camera_options options = {});

    const std::string& description() const noexcept { return m_description; }
    const sim_camera_options& options() const noexcept { return m_options; }

    GenICam::expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                        std::uint32_t flags) override;
    std::error_code write(std::uint64_t address, const void* data, std::size_t length,
                          std::uint32_t flags) override;

    // Register values, as the camera holds them.
    std::uint32_t u32_at(std::uint64_t address) const;
    float f32_at(std::uint64_t address) const;
    void set_u32(std::uint64_t address, std::uint32_t value);
    void set_f32(std::uint64_t address, float value);

    // The file table. A file that was never written does not exist and
    // reads as empty.
    void put_file(const std::string& name, std::vector<std::byte> content);
    std::optional<std::vector<std::byte>> file(const std::string& name) const;
    // Every later execution of that operation ("Open", "Write", ...) ends
    // with the status Failure; reset by clear_failures.
    void fail_file_operation(const std::string& operation);
    // FileSize reads this value instead of the selected file's size.
    void report_file_size(std::optional<std::uint64_t> size);
    // Every later read or write that touches the address answers the error.
    void fail_reads_at(std::uint64_t address, std::error_code error);
    void fail_writes_at(std::uint64_t address, std::error_code error);
    void clear_failures();

    // "load:<set>", "save:<set>" for every user-set command, and
    // "<operation>:<file>" for every file operation, in call order; emptied.
    std::vector<std::string> take_log();
    // Accesses of FileAccessBuffer so far, and writes of any register.
    std::size_t buffer_accesses() const;
    std::size_t writes() const;

private:
    bool fits(std::uint64_t address, std::size_t length) const noexcept;
    std::error_code injected_locked(const std::map<std::uint64_t, std::error_code>& failures, std::uint64_t address,
                                    std::size_t length) const;
    std::uint32_t u32_locked(std::uint64_t address) const;
    void set_u32_locked(std::uint64_t address, std::uint32_t value);
    std::string selected_name_locked(std::uint64_t selector_address, const auto& names) const;
    void run_file_operation_locked();
    bool file_operation_locked(const std::string& operation, const std::string& file);

    sim_camera_options m_options;
    std::string m_description;
    mutable std::mutex m_mutex; // guards everything below
    std::vector<std::byte> m_registers;
    std::map<std::string, std::vector<std::byte>> m_files;
    std::set<std::string> m_open_files;
    std::set<std::string> m_failing_operations;
    std::optional<std::uint64_t> m_reported_file_size;
    std::map<std::uint64_t, std::error_code> m_read_failures;
    std::map<std::uint64_t, std::error_code> m_write_failures;
    std::vector<std::string> m_log;
    std::size_t m_buffer_written = 0; // bytes of the last FileAccessBuffer write
    std::size_t m_buffer_accesses = 0;
    std::size_t m_writes = 0;
};

} // namespace genicam_sim
