/*
 * Backs a camera port with one flat byte array, where plain registers are bytes to copy and a few
 * addresses trigger work. A client picks a file and an operation through selector registers, then
 * writes the execute register; write() hands over to run_file_operation_locked(), which moves
 * bytes between the file access buffer and the file table and leaves a status to read back. Public
 * methods take the non-recursive mutex themselves, while the _locked helpers expect it to be held,
 * so a helper that called a public method would deadlock.
 */
#include "genicam_sim/sim_genicam_camera.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "genicam_parser/genicam_error.h"

namespace genicam_sim {
namespace {

namespace reg = sim_register;

constexpr std::uint32_t k_status_success = 0;
constexpr std::uint32_t k_status_failure = 1;

// Both ranges are half-open: 4 bytes at 100 cover 100 to 103 and do not touch a target at 104. An
// empty access never overlaps a one-byte target.
bool overlaps(std::uint64_t address, std::size_t length, std::uint64_t target, std::size_t target_length)
{
    return address < target + target_length && target < address + length;
}

} // namespace

// The file access buffer comes last, so its end sets the size of the register space. Registers not
// set below start as zero. The initialisers read m_options because the parameter has already been
// moved from, and no lock is needed before the object is shared.
sim_genicam_camera::sim_genicam_camera(sim_camera_options options)
    : m_options(std::move(options)), m_description(make_sim_camera_description(m_options)),
      m_registers(reg::file_access_buffer + m_options.file_access_buffer_length)
{
    set_u32_locked(reg::sensor_width, 1920);
    set_u32_locked(reg::sensor_height, 1080);
    set_u32_locked(reg::width, 640);
    set_u32_locked(reg::height, 480);
    set_u32_locked(reg::pixel_format, 0x01080001);
    const auto put_f32 = [this](std::uint64_t address, float value) {
        std::memcpy(m_registers.data() + address, &value, sizeof value);
    };
    put_f32(reg::exposure_time, 1000.0f);
    put_f32(reg::gain_min, 0.0f);
    put_f32(reg::gain_max, 24.0f);
    put_f32(reg::exposure_time_min, 10.0f);
    put_f32(reg::exposure_time_max, 1000000.0f);
    set_u32_locked(reg::iris_max, 1000);
    set_u32_locked(reg::focus_max, 1000);
    for (std::uint64_t i = 0; i < 3; ++i)
        put_f32(reg::balance_ratio + 4 * i, 1.0f);
    // Matrix entries are consecutive 4-byte floats, so entry 8 sits 32 bytes after the base
    // address.
    for (std::uint64_t i = 0; i < 9; ++i) {
        put_f32(reg::ccm_default + 4 * i, m_options.ccm_default[i]);
        put_f32(reg::color_transformation_default + 4 * i, m_options.color_transformation_default[i]);
    }
}

// Subtracting instead of adding address and length keeps a huge value from wrapping round. With
// 100 bytes of registers, 4 bytes at 96 fit and 5 do not.
bool sim_genicam_camera::fits(std::uint64_t address, std::size_t length) const noexcept
{
    return address <= m_registers.size() && length <= m_registers.size() - address;
}

// One touched byte is enough: a failure set at 103 also hits a 4-byte access at 100. If several
// targets are touched, the lowest address wins, as the map is ordered.
std::error_code sim_genicam_camera::injected_locked(const std::map<std::uint64_t, std::error_code>& failures,
                                                    std::uint64_t address, std::size_t length) const
{
    for (const auto& [target, error] : failures)
        if (overlaps(address, length, target, 1))
            return error;
    return {};
}

GenICam::expected<std::size_t> sim_genicam_camera::read(std::uint64_t address, void* buffer, std::size_t length,
                                                        std::uint32_t)
{
    std::lock_guard lock(m_mutex);
    if (!fits(address, length))
        return GenICam::make_unexpected(GenICam::error::invalid_address);
    if (auto error = injected_locked(m_read_failures, address, length))
        return std::unexpected(error);
    // Counted only after the range and injected-failure checks, so refused reads leave the count
    // alone.
    if (address == reg::file_access_buffer ||
        overlaps(address, length, reg::file_access_buffer, m_options.file_access_buffer_length))
        ++m_buffer_accesses;
    // The size is worked out at the moment of reading, since the selector or the file table may
    // have changed since the last read. Only a read starting exactly at this address refreshes it.
    if (address == reg::file_size) {
        const auto file = m_files.find(selected_name_locked(reg::file_selector, k_file_names));
        const std::uint64_t size =
            m_reported_file_size ? *m_reported_file_size : (file == m_files.end() ? 0 : file->second.size());
        std::memcpy(m_registers.data() + reg::file_size, &size, sizeof size);
    }
    if (length > 0)
        std::memcpy(buffer, m_registers.data() + address, length);
    return length;
}

std::error_code sim_genicam_camera::write(std::uint64_t address, const void* data, std::size_t length, std::uint32_t)
{
    std::lock_guard lock(m_mutex);
    // Counted before any check, so refused writes and commands are included.
    ++m_writes;
    if (!fits(address, length))
        return GenICam::make_error_code(GenICam::error::invalid_address);
    if (auto error = injected_locked(m_write_failures, address, length))
        return error;
    // Command registers act and keep nothing, so a command reads as done.
    if (address == reg::user_set_load || address == reg::user_set_save) {
        const char* what = address == reg::user_set_load ? "load:" : "save:";
        m_log.push_back(what + selected_name_locked(reg::user_set_selector, k_user_set_names));
        return {};
    }
    if (address == reg::file_operation_execute) {
        run_file_operation_locked();
        return {};
    }
    if (address == reg::file_access_buffer ||
        overlaps(address, length, reg::file_access_buffer, m_options.file_access_buffer_length)) {
        ++m_buffer_accesses;
        // Holds the latest write only, not a sum: 16 bytes followed by 4 leaves 4.
        m_buffer_written = length;
    }
    if (length > 0)
        std::memcpy(m_registers.data() + address, data, length);
    return {};
}

void sim_genicam_camera::run_file_operation_locked()
{
    const auto operation = selected_name_locked(reg::file_operation_selector, k_file_operations);
    const auto file = selected_name_locked(reg::file_selector, k_file_names);
    m_log.push_back(operation + ":" + file);
    // An operation told to fail is stopped before it runs, so files and open state stay as they
    // were. It is still logged above.
    const bool done = !m_failing_operations.contains(operation) && file_operation_locked(operation, file);
    set_u32_locked(reg::file_operation_status, done ? k_status_success : k_status_failure);
}

bool sim_genicam_camera::file_operation_locked(const std::string& operation, const std::string& file)
{
    // Opening a file that is already open fails, as does closing one that is not. Opening adds
    // nothing to the file table.
    if (operation == "Open")
        return m_open_files.insert(file).second;
    if (operation == "Close")
        return m_open_files.erase(file) == 1;
    if (!m_open_files.contains(file))
        return false;
    const std::size_t offset = m_options.file_access_offset ? u32_locked(reg::file_access_offset) : 0;
    if (operation == "Delete") {
        m_files.erase(file);
        return true;
    }
    // Has to come before m_files[file], which would create an entry and make file() report an
    // empty file instead of none.
    if (operation == "Read" && !m_files.contains(file))
        return true; // a file never written reads as empty
    auto& content = m_files[file];
    const std::size_t capacity = m_options.file_access_buffer_length;
    if (operation == "Write") {
        // Without FileAccessLength the camera takes what was last written
        // into its buffer.
        const std::size_t length =
            m_options.file_access_length ? u32_locked(reg::file_access_length) : m_buffer_written;
        if (length > capacity)
            return false;
        // Drops everything from the offset on, or pads with zeros up to it, before appending.
        // Writing 3 bytes at offset 4 of a 10-byte file leaves 7 bytes.
        content.resize(offset);
        const auto* source = m_registers.data() + reg::file_access_buffer;
        content.insert(content.end(), source, source + length);
        set_u32_locked(reg::file_operation_result, static_cast<std::uint32_t>(length));
        return true;
    }
    if (operation == "Read") {
        const std::size_t wanted = m_options.file_access_length ? u32_locked(reg::file_access_length) : capacity;
        const std::size_t available = offset < content.size() ? content.size() - offset : 0;
        // With 100 bytes of content, offset 96, 16 wanted and a 64-byte buffer, 4 bytes are
        // copied. At the end of the content the read succeeds with a result of 0.
        const std::size_t length = std::min({wanted, available, capacity});
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), length,
                    m_registers.begin() + static_cast<std::ptrdiff_t>(reg::file_access_buffer));
        set_u32_locked(reg::file_operation_result, static_cast<std::uint32_t>(length));
        return true;
    }
    return false;
}

// An out-of-range selector gives "?" rather than an error. As an operation it matches no branch,
// so the status becomes a failure.
std::string sim_genicam_camera::selected_name_locked(std::uint64_t selector_address, const auto& names) const
{
    const auto value = u32_locked(selector_address);
    return value < names.size() ? std::string(names[value]) : std::string("?");
}

// Copies in host byte order without needing alignment. There is no range check, so all four bytes
// must lie inside the register space.
std::uint32_t sim_genicam_camera::u32_locked(std::uint64_t address) const
{
    std::uint32_t value = 0;
    std::memcpy(&value, m_registers.data() + address, sizeof value);
    return value;
}

void sim_genicam_camera::set_u32_locked(std::uint64_t address, std::uint32_t value)
{
    std::memcpy(m_registers.data() + address, &value, sizeof value);
}

std::uint32_t sim_genicam_camera::u32_at(std::uint64_t address) const
{
    std::lock_guard lock(m_mutex);
    return u32_locked(address);
}

float sim_genicam_camera::f32_at(std::uint64_t address) const
{
    std::lock_guard lock(m_mutex);
    float value = 0;
    std::memcpy(&value, m_registers.data() + address, sizeof value);
    return value;
}

// Bypasses write(): nothing is counted or logged, injected failures do not apply, and storing to a
// command register runs no command.
void sim_genicam_camera::set_u32(std::uint64_t address, std::uint32_t value)
{
    std::lock_guard lock(m_mutex);
    set_u32_locked(address, value);
}

void sim_genicam_camera::set_f32(std::uint64_t address, float value)
{
    std::lock_guard lock(m_mutex);
    std::memcpy(m_registers.data() + address, &value, sizeof value);
}

// Replaces any earlier content, and the file need not be open.
void sim_genicam_camera::put_file(const std::string& name, std::vector<std::byte> content)
{
    std::lock_guard lock(m_mutex);
    m_files[name] = std::move(content);
}

std::optional<std::vector<std::byte>> sim_genicam_camera::file(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_files.find(name);
    if (found == m_files.end())
        return std::nullopt;
    return found->second;
}

void sim_genicam_camera::fail_file_operation(const std::string& operation)
{
    std::lock_guard lock(m_mutex);
    m_failing_operations.insert(operation);
}

void sim_genicam_camera::report_file_size(std::optional<std::uint64_t> size)
{
    std::lock_guard lock(m_mutex);
    m_reported_file_size = size;
}

void sim_genicam_camera::fail_reads_at(std::uint64_t address, std::error_code error)
{
    std::lock_guard lock(m_mutex);
    m_read_failures[address] = error;
}

void sim_genicam_camera::fail_writes_at(std::uint64_t address, std::error_code error)
{
    std::lock_guard lock(m_mutex);
    m_write_failures[address] = error;
}

// Registers, files, open state, the log and the counters are kept.
void sim_genicam_camera::clear_failures()
{
    std::lock_guard lock(m_mutex);
    m_failing_operations.clear();
    m_read_failures.clear();
    m_write_failures.clear();
    m_reported_file_size.reset();
}

std::vector<std::string> sim_genicam_camera::take_log()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_log, {});
}

std::size_t sim_genicam_camera::buffer_accesses() const
{
    std::lock_guard lock(m_mutex);
    return m_buffer_accesses;
}

std::size_t sim_genicam_camera::writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

} // namespace genicam_sim
