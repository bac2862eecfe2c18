/*
 * Answers the port queries that need no knowledge of the registers behind a port, and builds
 * stacked access and document reading on the derived port's read_port and write_port. Every URL
 * query first passes through ensure_url_list, which asks get_genicam_xml for the URLs when none
 * are held yet and parses them into records. After that the list is read without the mutex, which
 * works because the ready flag is published only after the list is filled.
 */
#include "gentl_producer/PortImpl.h"

#include <cstring>

#include <fmt/format.h>

#include "gentl_producer/info_writers.h"
#include "genicam_generator/xml_reader.h"

namespace GenTL::Producer {
namespace {

// True for URLs whose document lies outside the port's registers, under the http or file scheme.
// An entry without a known scheme does not count as one.
bool names_remote_file(const URLInfo& info)
{
    return info.scheme && (*info.scheme == URL_SCHEME_HTTP || *info.scheme == URL_SCHEME_FILE);
}

Error write_optional_uint64(const URLInfo& info, const std::optional<std::uint64_t>& value,
                            INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize)
{
    // The scheme is tested before the value, so an http or file URL answers GC_ERR_NOT_AVAILABLE
    // even if a value is present. GC_ERR_NOT_IMPLEMENTED is left for other URLs that lack the
    // value.
    if (names_remote_file(info))
        return failure(GC_ERR_NOT_AVAILABLE);
    if (!value)
        return failure(GC_ERR_NOT_IMPLEMENTED);
    return write_info_uint64(piType, pBuffer, piSize, *value);
}

// The entries are packed: each one is copied out and its size written back
// through memcpy, never through a pointer to the unaligned member.
template <class Access>
Error run_stacked(PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries, Access access)
{
    if (piNumEntries == nullptr)
        return failure(GC_ERR_INVALID_PARAMETER, "piNumEntries == nullptr");
    const std::size_t count = *piNumEntries;
    // Zero entries succeed before pEntries is looked at, so a null array is accepted with a count
    // of 0.
    if (count == 0)
        return {};
    if (pEntries == nullptr)
        return failure(GC_ERR_INVALID_PARAMETER, "pEntries == nullptr");
    // Entries run in array order and the first failure stops the run; what earlier entries read or
    // wrote is not undone. *piNumEntries then holds the number that succeeded: if the third of
    // five fails, index is 2 and the caller reads 2. On full success the count keeps its value.
    for (std::size_t index = 0; index < count; ++index) {
        PORT_REGISTER_STACK_ENTRY entry;
        std::memcpy(&entry, &pEntries[index], sizeof(entry));
        std::size_t size = entry.Size;
        auto result = access(entry.Address, entry.pBuffer, &size);
        // Written back before the result is tested, so a failing entry also shows the size that
        // the access left.
        entry.Size = size;
        std::memcpy(&pEntries[index], &entry, sizeof(entry));
        if (!result.ok()) {
            *piNumEntries = index;
            return result;
        }
    }
    return {};
}

} // namespace

// The URL list starts empty, so the first URL query fetches it through get_genicam_xml.
PortImpl::PortImpl(const std::string& port_id, PortInfo info) : m_port_id(port_id), m_info(std::move(info)) {}

PortImpl::PortImpl(std::string port_id, PortInfo info, std::vector<URLInfo> urls)
    : m_port_id(std::move(port_id)), m_info(std::move(info)), m_urls(std::move(urls))
{
    // A non-empty list is ready at once and get_genicam_xml is not asked; an empty one leaves the
    // port to the fill on first need.
    m_urls_ready.store(!m_urls.empty(), std::memory_order_release);
}

void PortImpl::set_urls(const std::vector<std::string>& urls)
{
    // The mutex keeps out a running fill, but not readers that already saw the ready flag: they
    // hold no lock while clear() would pull the records from under them. Hence the rule to call
    // this before the port is handed out.
    std::lock_guard lock(m_url_mutex);
    m_urls.clear();
    for (const auto& url : urls)
        m_urls.push_back(URLInfo::from_url(url));
    m_urls_ready.store(!m_urls.empty(), std::memory_order_release);
}

Error PortImpl::ensure_url_list()
{
    // The fast path once the list is filled. The acquire load pairs with the release store after
    // the fill, so a thread that sees true also sees the complete list.
    if (m_urls_ready.load(std::memory_order_acquire))
        return {};
    // Concurrent first requests wait here, so the document is built once.
    std::lock_guard lock(m_url_mutex);
    // Tested again because another thread may have filled the list while this one waited; without
    // it the URLs would be appended twice. Relaxed is enough here, as the mutex already orders the
    // accesses.
    if (m_urls_ready.load(std::memory_order_relaxed))
        return {};
    // Runs with m_url_mutex held, so an implementation must not call back into a URL query or
    // set_urls of the same port: the mutex is not recursive.
    auto urls = get_genicam_xml();
    if (!urls)
        return urls.error();
    for (auto& url : *urls)
        m_urls.push_back(URLInfo::from_url(std::move(url)));
    // An empty answer leaves the flag false, so this call succeeds with no URLs and the next query
    // asks again.
    m_urls_ready.store(!m_urls.empty(), std::memory_order_release);
    return {};
}

Error PortImpl::get_port_info(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                              std::size_t* piSize)
{
    switch (iInfoCmd) {
    case PORT_INFO_ID:
        return write_info_string(piType, pBuffer, piSize, m_port_id);
    case PORT_INFO_VENDOR:
        return write_info_string(piType, pBuffer, piSize, m_info.vendor);
    case PORT_INFO_MODEL:
        return write_info_string(piType, pBuffer, piSize, m_info.model);
    case PORT_INFO_TLTYPE:
        return write_info_string(piType, pBuffer, piSize, m_info.tl_type);
    case PORT_INFO_MODULE:
        return write_info_string(piType, pBuffer, piSize, port_module_text(m_info.module));
    case PORT_INFO_LITTLE_ENDIAN:
    case PORT_INFO_ACCESS_READ:
    case PORT_INFO_ACCESS_WRITE:
        // Fixed answers for every port: little-endian, readable and writable, whatever the derived
        // port does with a given access.
        return write_info_bool8(piType, pBuffer, piSize, 1);
    case PORT_INFO_BIG_ENDIAN:
    case PORT_INFO_ACCESS_NA:
    case PORT_INFO_ACCESS_NI:
        return write_info_bool8(piType, pBuffer, piSize, 0);
    case PORT_INFO_VERSION:
        return write_info_string(piType, pBuffer, piSize, m_info.version);
    case PORT_INFO_PORTNAME:
        return write_info_string(piType, pBuffer, piSize, m_info.port_name);
    default:
        return failure(GC_ERR_NOT_IMPLEMENTED);
    }
}

Error PortImpl::get_num_port_urls(std::uint32_t* piNumURLs)
{
    // Tested before the fill, so a call that cannot be answered does not cause the document to be
    // built.
    if (piNumURLs == nullptr)
        return failure(GC_ERR_INVALID_PARAMETER, "piNumURLs == nullptr");
    if (auto result = ensure_url_list(); !result.ok())
        return result;
    *piNumURLs = static_cast<std::uint32_t>(url_list().size());
    return {};
}

Error PortImpl::get_port_url(char* sURL, std::size_t* piSize)
{
    if (auto result = ensure_url_list(); !result.ok())
        return result;
    // The URLs go out as one block, each closed by a null and the whole by one more: "a" and "b"
    // give the five bytes a, null, b, null, null. An empty list gives a single null.
    std::string joined;
    for (const auto& info : url_list()) {
        joined += info.url;
        joined.push_back('\0');
    }
    joined.push_back('\0');
    return write_info_string_data(sURL, piSize, joined);
}

Error PortImpl::get_port_url_info(std::uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                  void* pBuffer, std::size_t* piSize)
{
    if (auto result = ensure_url_list(); !result.ok())
        return result;
    // The bound is known only after the fill; with an empty list every index is refused.
    if (iURLIndex >= url_list().size())
        return failure(GC_ERR_INVALID_INDEX, "Invalid index");
    const auto& info = url_list()[iURLIndex];
    switch (iInfoCmd) {
    case URL_INFO_URL:
        return write_info_string(piType, pBuffer, piSize, info.url);
    case URL_INFO_SCHEMA_VER_MAJOR:
        return write_info_int32(piType, pBuffer, piSize, info.schema_version_major);
    case URL_INFO_SCHEMA_VER_MINOR:
        return write_info_int32(piType, pBuffer, piSize, info.schema_version_minor);
    case URL_INFO_FILE_VER_MAJOR:
        return write_info_int32(piType, pBuffer, piSize, info.file_version_major);
    case URL_INFO_FILE_VER_MINOR:
        return write_info_int32(piType, pBuffer, piSize, info.file_version_minor);
    case URL_INFO_FILE_VER_SUBMINOR:
        return write_info_int32(piType, pBuffer, piSize, info.file_version_subminor);
    case URL_INFO_FILE_SHA1_HASH:
        if (!info.sha1)
            return failure(GC_ERR_NOT_IMPLEMENTED);
        // The hash goes out as the stored bytes, not as hexadecimal text.
        return write_info_buffer(piType, pBuffer, piSize, info.sha1->data(), info.sha1->size());
    case URL_INFO_FILE_REGISTER_ADDRESS:
        return write_optional_uint64(info, info.register_address, piType, pBuffer, piSize);
    case URL_INFO_FILE_SIZE:
        return write_optional_uint64(info, info.size, piType, pBuffer, piSize);
    case URL_INFO_SCHEME:
        if (!info.scheme)
            return failure(GC_ERR_NOT_IMPLEMENTED);
        return write_info_int32(piType, pBuffer, piSize, *info.scheme);
    case URL_INFO_FILENAME:
        if (!info.file_name)
            return failure(GC_ERR_NOT_IMPLEMENTED);
        return write_info_string(piType, pBuffer, piSize, *info.file_name);
    default:
        return failure(GC_ERR_NOT_IMPLEMENTED);
    }
}

Error PortImpl::read_port_stacked(PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries)
{
    return run_stacked(pEntries, piNumEntries,
                       [this](std::uint64_t address, void* buffer, std::size_t* size) {
                           return read_port(address, buffer, size);
                       });
}

Error PortImpl::write_port_stacked(PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries)
{
    return run_stacked(pEntries, piNumEntries,
                       [this](std::uint64_t address, void* buffer, std::size_t* size) {
                           return write_port(address, buffer, size);
                       });
}

std::expected<std::vector<std::byte>, Error> PortImpl::read_url_document(std::size_t index)
{
    if (auto result = ensure_url_list(); !result.ok())
        return std::unexpected(result);
    if (index >= url_list().size())
        return std::unexpected(failure(GC_ERR_INVALID_INDEX, "Invalid index for url list."));
    const auto& info = url_list()[index];
    // Both values are needed: the address says where to start reading, the size how much memory to
    // provide.
    if (!info.register_address || !info.size)
        return std::unexpected(failure(
            GC_ERR_INVALID_INDEX,
            fmt::format("Url list index {} does not contain a GenICam document which can be read.", index)));
    // The size may come from the service: never allocate more than any
    // document can be.
    if (*info.size > genicam_gen::max_document_bytes)
        return std::unexpected(
            failure(GC_ERR_INVALID_PARAMETER,
                    fmt::format("Url list index {} names a document of {} bytes, more than {}.", index,
                                *info.size, genicam_gen::max_document_bytes)));
    std::vector<std::byte> document(*info.size);
    // Passed in as the room available and read back as the length delivered; the resize below then
    // cuts a shorter read to the bytes that arrived.
    std::size_t length = document.size();
    if (auto result = read_port(*info.register_address, document.data(), &length); !result.ok())
        return std::unexpected(result);
    document.resize(length);
    return document;
}

} // namespace GenTL::Producer
