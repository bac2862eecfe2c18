/*
 * Turns port reads and writes into calls on the service's device object and translates the outcome
 * back into GenTL terms. The port entry points check their arguments and then go through the
 * virtual read_mem and write_mem, so a derived port that overrides those also changes read_port
 * and write_port. Service failures travel as std::error_code and become GenTL errors at the outer
 * methods. The two document readers drop the error instead and return an empty vector.
 */
#include "gds_gentl_producer/producer_device_remote_port_base.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "gds_ipc_interface/client/device_service_calls.h"
#include "gentl_producer/error_conversion.h"

namespace gds_producer {

namespace dev = gds_ipc_interface::device_calls;
using GenTL::Error;

namespace {

// Keeps the service's order, which matters because documents are addressed by position:
// read_remote_device_document asks for entry 0.
std::vector<GenTL::Producer::URLInfo>
convert_urls(const std::vector<gds_ipc_interface::device_genicam_url_info>& records)
{
    std::vector<GenTL::Producer::URLInfo> urls;
    urls.reserve(records.size());
    for (const auto& record : records)
        urls.push_back(producer_device_remote_port_base::to_url_info(record));
    return urls;
}

GenTL::Producer::PortInfo remote_port_info(const GenTL::Producer::DeviceInfo& info)
{
    // The braces fill PortInfo by position, so swapping two values of the same type would still
    // compile and mislabel the port.
    return {info.vendor, info.model, info.tl_type, info.version, "Device", GenTL::Producer::PortModule::Device};
}

} // namespace

GenTL::Producer::URLInfo
producer_device_remote_port_base::to_url_info(const gds_ipc_interface::device_genicam_url_info& record)
{
    GenTL::Producer::URLInfo info;
    info.url = record.url;
    info.schema_version_major = static_cast<std::int32_t>(record.schema_version_major);
    info.schema_version_minor = static_cast<std::int32_t>(record.schema_version_minor);
    info.file_version_major = static_cast<std::int32_t>(record.file_version_major);
    info.file_version_minor = static_cast<std::int32_t>(record.file_version_minor);
    info.file_version_subminor = static_cast<std::int32_t>(record.file_version_subminor);
    // The scheme is fixed to local whatever the URL text says, so register_address and size must
    // describe where the document lies in the port's registers.
    info.scheme = GenTL::URL_SCHEME_LOCAL;
    info.sha1 = record.sha1.bytes;
    info.register_address = record.register_address;
    info.size = record.file_size;
    // An empty service name leaves file_name as URLInfo initialised it.
    if (!record.file_name.empty())
        info.file_name = record.file_name;
    return info;
}

// convert_urls runs before the base port exists, so it may use only its argument. m_service binds
// to the caller's handle without copying it; passing a temporary would leave it dangling.
producer_device_remote_port_base::producer_device_remote_port_base(
    producer_device_base& device, const ipc_rpc::client_object_handle& service,
    const GenTL::Producer::DeviceInfo& info, const std::vector<gds_ipc_interface::device_genicam_url_info>& urls)
    : PortImpl(info.id, remote_port_info(info), convert_urls(urls)), m_device(device), m_service(service)
{
}

Error producer_device_remote_port_base::read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize)
{
    // A null buffer is accepted together with a size of 0, and that request still goes to the
    // service.
    if (piSize == nullptr || (pBuffer == nullptr && *piSize > 0))
        return {GenTL::GC_ERR_INVALID_PARAMETER, "pBuffer or piSize is null"};
    // *piSize is both request and result. If 16 bytes are requested and the service delivers 12,
    // the call succeeds and *piSize becomes 12, so callers must look at the size as well as the
    // error.
    const auto read = read_mem(iAddress, pBuffer, *piSize, 0, k_access_timeout_ms);
    if (!read)
        return GenTL::Producer::to_gentl_error(read.error());
    *piSize = static_cast<std::size_t>(*read);
    return {};
}

Error producer_device_remote_port_base::write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize)
{
    if (piSize == nullptr || (pBuffer == nullptr && *piSize > 0))
        return {GenTL::GC_ERR_INVALID_PARAMETER, "pBuffer or piSize is null"};
    // A short write also counts as success: with 8 bytes given and 5 reported, *piSize becomes 5.
    const auto written = write_mem(iAddress, pBuffer, *piSize, 0, k_access_timeout_ms);
    if (!written)
        return GenTL::Producer::to_gentl_error(written.error());
    // The service cannot have written more than it was given.
    *piSize = static_cast<std::size_t>(std::min<std::uint64_t>(*written, *piSize));
    return {};
}

std::expected<std::vector<std::string>, Error> producer_device_remote_port_base::get_genicam_xml()
{
    return std::vector<std::string>{};
}

std::expected<std::uint64_t, std::error_code>
producer_device_remote_port_base::read_mem(std::uint64_t address, void* buffer, std::uint64_t length,
                                           std::uint32_t flags, std::uint32_t timeout_ms)
{
    const auto bytes = dev::read_mem(m_service, address, length, flags, timeout_ms);
    if (!bytes)
        return std::unexpected(bytes.error());
    // The reply's size is the service's choice, so the copy is cut to the caller's length. For a
    // 16-byte request, a 64-byte reply copies 16, while a 10-byte reply copies 10 and leaves the
    // last 6 bytes of the buffer untouched.
    const std::uint64_t copied = std::min<std::uint64_t>(bytes->size(), length);
    // A zero-length read may come with a null buffer, which memcpy must not be given even for zero
    // bytes.
    if (copied > 0)
        std::memcpy(buffer, bytes->data(), static_cast<std::size_t>(copied));
    return copied;
}

// Returns the count just as the service reports it; the limit to the requested size is applied in
// write_port, so direct callers see the raw number.
std::expected<std::uint64_t, std::error_code>
producer_device_remote_port_base::write_mem(std::uint64_t address, const void* buffer, std::uint64_t length,
                                            std::uint32_t flags, std::uint64_t timeout_ms)
{
    const std::span<const std::byte> data(static_cast<const std::byte*>(buffer), static_cast<std::size_t>(length));
    return dev::write_mem(m_service, address, data, flags, timeout_ms);
}

std::expected<ipc_rpc::client_object_handle, Error> producer_device_remote_port_base::acquire_stream_channel()
{
    // Not const, so that the handle can be moved out to the caller below.
    auto channel = dev::acquire_stream_channel(m_service);
    if (!channel)
        return std::unexpected(GenTL::Producer::make_gentl_error(channel.error()));
    return std::move(*channel);
}

std::vector<std::byte> producer_device_remote_port_base::get_remote_device_original_genicam()
{
    // The error is dropped here, so a caller cannot tell a failed call from an empty document.
    auto document = dev::get_remote_device_original_genicam(m_service, 0);
    if (!document)
        return {};
    return std::move(*document);
}

std::vector<std::byte> producer_device_remote_port_base::read_remote_device_document()
{
    auto document = read_url_document(0);
    if (!document)
        return {};
    return std::move(*document);
}

} // namespace gds_producer
