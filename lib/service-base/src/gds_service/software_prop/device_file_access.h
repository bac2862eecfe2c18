#pragma once
// A client of a camera's standard GenICam file access, bound to one parsed
// document: whole files move in a single FileAccessBuffer access, never in
// chunks. Not thread-safe; its user holds the node-map lock around every
// call.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace GenICam {
class IGenICamDoc;
class ICommand;
class IEnumeration;
class IInteger;
class IRegister;
} // namespace GenICam

namespace gds_service::software_prop {

class device_file_access {
public:
    // Files larger than this are never read, whatever the camera reports.
    static constexpr std::uint64_t k_max_file_bytes = 16 * 1024 * 1024;

    // Empty when a required feature is missing: FileSelector,
    // FileOperationSelector, FileOperationExecute, FileAccessBuffer,
    // FileOperationStatus or FileSize. FileAccessOffset, FileAccessLength
    // and FileOperationResult are optional.
    static std::optional<device_file_access> bind(GenICam::IGenICamDoc& document);

    // The whole file. A size the buffer cannot carry is refused (GenICam
    // "Buffer too small") before anything is allocated.
    std::expected<std::vector<std::byte>, std::error_code> read_file(std::string_view name);
    // Replaces the file. Bytes the buffer cannot carry are refused (GenICam
    // "Buffer too small") before the camera is touched.
    std::error_code write_file(std::string_view name, std::span<const std::byte> bytes);

private:
    device_file_access() = default;

    std::expected<std::uint64_t, std::error_code> buffer_length();
    std::error_code select_operation(std::string_view operation);
    std::error_code execute_and_check();
    std::error_code open(std::string_view name);
    std::error_code close();
    std::error_code write(std::span<const std::byte> bytes);
    std::expected<std::vector<std::byte>, std::error_code> read();
    void rewind();

    GenICam::IEnumeration* m_file_selector = nullptr;
    GenICam::IEnumeration* m_operation_selector = nullptr;
    GenICam::ICommand* m_operation_execute = nullptr;
    GenICam::IRegister* m_access_buffer = nullptr;
    GenICam::IEnumeration* m_operation_status = nullptr;
    GenICam::IInteger* m_file_size = nullptr;
    GenICam::IInteger* m_access_offset = nullptr;
    GenICam::IInteger* m_access_length = nullptr;
    GenICam::IInteger* m_operation_result = nullptr;
};

} // namespace gds_service::software_prop
