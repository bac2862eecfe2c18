#pragma once
// The port operations every producer port shares: identity, the URL list of
// its GenICam documents and stacked access. The single register read and
// write, and where the URL list comes from, are the derived port's.
// Thread-safe: the URL list is filled once (concurrent first requests wait
// for the one fill) and only read afterwards; the identity never changes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "gentl_producer/IPort.h"
#include "gentl_producer/PortInfo.h"
#include "gentl_producer/URLInfo.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

class PortImpl : public IPort {
public:
    PortImpl(const std::string& port_id, PortInfo info);
    PortImpl(std::string port_id, PortInfo info, std::vector<URLInfo> urls);
    ~PortImpl() override = default;

    PortImpl(const PortImpl&) = delete;
    PortImpl& operator=(const PortImpl&) = delete;

    Error get_port_url(char* sURL, std::size_t* piSize) override;
    Error get_port_info(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                        std::size_t* piSize) override;
    Error get_num_port_urls(std::uint32_t* piNumURLs) override;
    Error get_port_url_info(std::uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                            void* pBuffer, std::size_t* piSize) override;
    Error read_port_stacked(PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries) override;
    Error write_port_stacked(PORT_REGISTER_STACK_ENTRY* pEntries, std::size_t* piNumEntries) override;

    // The URLs of the port's documents; asked only while the list is empty.
    virtual std::expected<std::vector<std::string>, Error> get_genicam_xml() = 0;

    // Fills the list on first need; an error leaves it empty for a later retry.
    Error ensure_url_list();
    // The document behind a URL that names its register address and size.
    std::expected<std::vector<std::byte>, Error> read_url_document(std::size_t index);
    // Replaces the list by bare URLs; only before the port is handed out.
    void set_urls(const std::vector<std::string>& urls);

    const std::string& port_id() const noexcept { return m_port_id; }
    const PortInfo& port_info() const noexcept { return m_info; }

private:
    // The list, valid once ensure_url_list succeeded.
    const std::vector<URLInfo>& url_list() const noexcept { return m_urls; }

    std::string m_port_id;
    PortInfo m_info;
    std::mutex m_url_mutex;                // serialises the fill of m_urls
    std::atomic<bool> m_urls_ready{false}; // set once m_urls is filled; it never changes after
    std::vector<URLInfo> m_urls;           // URL index order
};

} // namespace GenTL::Producer
