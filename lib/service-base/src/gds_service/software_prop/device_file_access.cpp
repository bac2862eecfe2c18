/*
 * Moves whole files to and from a camera by driving its GenICam file features. Binding looks the
 * nodes up once and keeps plain pointers to them, so the document must outlive the object. A
 * transfer then runs open, one read or write, and close, each step choosing an operation on the
 * selector before executing it. Selected file, operation, offset and length live in the nodes
 * between steps, so the order is fixed and two transfers must not interleave.
 */
#include "gds_service/software_prop/device_file_access.h"

#include <algorithm>

#include "gds_service/software_prop/device_property_shims.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/icommand.h"
#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/iregister.h"

namespace gds_service::software_prop {
namespace {

// Null both when the name is missing and when the node found is not a T, since the cast passes
// null through; callers need a single test.
template <class T>
T* find(GenICam::IGenICamDoc& document, std::string_view name, GenICam::NodeType_t type)
{
    return dynamic_cast<T*>(document.find_node(name, type));
}

std::error_code select_entry(GenICam::IEnumeration& enumeration, std::string_view name)
{
    // A name the camera does not list selects nothing: the enumeration's
    // own error for a null entry.
    return enumeration.set_selected_entry(enumeration.find_entry(name), 0);
}

} // namespace

std::optional<device_file_access> device_file_access::bind(GenICam::IGenICamDoc& document)
{
    using GenICam::NodeType_t;
    device_file_access access;
    access.m_file_selector = find<GenICam::IEnumeration>(document, "FileSelector", NodeType_t::Enumeration);
    access.m_operation_selector =
        find<GenICam::IEnumeration>(document, "FileOperationSelector", NodeType_t::Enumeration);
    access.m_operation_execute = find<GenICam::ICommand>(document, "FileOperationExecute", NodeType_t::Command);
    access.m_access_buffer = find<GenICam::IRegister>(document, "FileAccessBuffer", NodeType_t::Register);
    access.m_operation_status = find<GenICam::IEnumeration>(document, "FileOperationStatus", NodeType_t::Enumeration);
    access.m_file_size = find<GenICam::IInteger>(document, "FileSize", NodeType_t::Integer);
    // One test covers the required nodes, so the methods use these six pointers unchecked. The
    // optional ones below may stay null and are tested before use.
    if (!access.m_file_selector || !access.m_operation_selector || !access.m_operation_execute ||
        !access.m_access_buffer || !access.m_operation_status || !access.m_file_size)
        return std::nullopt;
    access.m_access_offset = find<GenICam::IInteger>(document, "FileAccessOffset", NodeType_t::Integer);
    access.m_access_length = find<GenICam::IInteger>(document, "FileAccessLength", NodeType_t::Integer);
    access.m_operation_result = find<GenICam::IInteger>(document, "FileOperationResult", NodeType_t::Integer);
    return access;
}

std::expected<std::uint64_t, std::error_code> device_file_access::buffer_length()
{
    const auto length = m_access_buffer->length(0);
    if (!length)
        return std::unexpected(length.error());
    // A negative length would wrap in the cast below: -1 would become 18446744073709551615 and let
    // every size check against the buffer pass.
    if (*length < 0)
        return GenICam::make_unexpected(GenICam::error::invalid_document);
    return static_cast<std::uint64_t>(*length);
}

std::error_code device_file_access::select_operation(std::string_view operation)
{
    return select_entry(*m_operation_selector, operation);
}

// Runs whatever operation the selector holds, so select_operation must come first. An execute
// without error is not enough: the status entry read afterwards decides, and a null entry counts
// as failure.
std::error_code device_file_access::execute_and_check()
{
    if (auto error = m_operation_execute->execute(0))
        return error;
    const auto status = m_operation_status->get_selected_entry(0);
    if (!status)
        return status.error();
    // Anything but "Success", partial successes included, is a failure.
    if (*status == nullptr || symbolic_name(**status) != "Success")
        return GenICam::make_error_code(GenICam::error::generic_error);
    return {};
}

std::error_code device_file_access::open(std::string_view name)
{
    // The camera's current FileOpenMode applies.
    if (auto error = select_entry(*m_file_selector, name))
        return error;
    if (auto error = select_operation("Open"))
        return error;
    return execute_and_check();
}

std::error_code device_file_access::close()
{
    (void)select_operation("Close"); // the execution tells whether closing worked
    return execute_and_check();
}

void device_file_access::rewind()
{
    if (m_access_offset && !m_access_offset->is_locked())
        (void)m_access_offset->set_val(0, 0); // cameras that keep no offset refuse; the access starts at 0 then
}

// Fills the buffer and sets the length before executing, because the execution applies them to the
// open file. For 300 bytes: offset 0, 300 bytes into the register, length 300, then "Write". Only
// an empty span runs "Delete" first.
std::error_code device_file_access::write(std::span<const std::byte> bytes)
{
    if (bytes.empty()) {
        if (auto error = select_operation("Delete"))
            return error;
        if (auto error = execute_and_check())
            return error;
    }
    rewind();
    // An empty write still hands the register a valid address.
    const std::byte none{};
    if (auto error = m_access_buffer->set(bytes.empty() ? &none : bytes.data(), bytes.size(), 0))
        return error;
    if (m_access_length) {
        if (auto error = m_access_length->set_val(static_cast<std::int64_t>(bytes.size()), 0))
            return error;
    }
    if (auto error = select_operation("Write"))
        return error;
    return execute_and_check();
}

// Here the register is accessed after the execution, which is what fills it. For a size of 1200:
// offset 0, length 1200, "Read" executed, then 1200 bytes fetched. A size of 0 returns early with
// nothing executed.
std::expected<std::vector<std::byte>, std::error_code> device_file_access::read()
{
    rewind();
    const auto size = m_file_size->get_val(0);
    if (!size)
        return std::unexpected(size.error());
    if (*size == 0)
        return std::vector<std::byte>{};
    // The size comes from the camera: it must fit the one buffer access
    // that carries the file before it sizes anything.
    const auto capacity = buffer_length();
    if (!capacity)
        return std::unexpected(capacity.error());
    // The smaller limit wins: with a 64 MiB buffer the 16 MiB cap refuses a reported 20 MiB; with
    // a 64 KiB buffer 70000 bytes already exceed the 65536 available.
    if (*size < 0 || static_cast<std::uint64_t>(*size) > std::min(*capacity, k_max_file_bytes))
        return GenICam::make_unexpected(GenICam::error::buffer_too_small);
    if (m_access_length) {
        if (auto error = m_access_length->set_val(*size, 0))
            return std::unexpected(error);
    }
    if (auto error = select_operation("Read"))
        return std::unexpected(error);
    if (auto error = execute_and_check())
        return std::unexpected(error);
    std::vector<std::byte> content(static_cast<std::size_t>(*size));
    if (auto error = m_access_buffer->get(content.data(), content.size(), 0))
        return std::unexpected(error);
    return content;
}

// A failed open returns without a close; after a successful one the close is attempted even when
// the read failed.
std::expected<std::vector<std::byte>, std::error_code> device_file_access::read_file(std::string_view name)
{
    if (auto error = open(name))
        return std::unexpected(error);
    auto content = read();
    (void)close(); // the read's result is what counts
    return content;
}

std::error_code device_file_access::write_file(std::string_view name, std::span<const std::byte> bytes)
{
    // Checked before the file is opened: a file cut to the buffer would
    // be a corrupt blob in the camera.
    const auto capacity = buffer_length();
    if (!capacity)
        return capacity.error();
    if (bytes.size() > *capacity)
        return GenICam::make_error_code(GenICam::error::buffer_too_small);
    if (auto error = open(name))
        return error;
    // Kept before closing, because close runs an execution of its own and reads the status anew.
    const auto written = write(bytes);
    (void)close(); // the write's result is what counts
    return written;
}

} // namespace gds_service::software_prop
