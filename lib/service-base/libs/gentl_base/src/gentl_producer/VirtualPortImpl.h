#pragma once
// The port of a module object: its registers live in the module's own
// register map and its one GenICam document is generated from the module's
// node list on the first request that needs the URL list. GCGetPortInfo
// never builds it.
// Thread-safe as PortImpl: the first request builds the map and the document
// while concurrent requests wait; afterwards reads and writes only dispatch.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gentl_producer/DocumentIdentity.h"
#include "gentl_producer/GenApiInterfaceBuilder.h"
#include "gentl_producer/PortImpl.h"
#include "gentl_producer/RegisterMap.h"
#include "genicam_fixup/sfnc_reference_texts.h"

namespace GenTL::Producer {

class VirtualPortImpl : public PortImpl {
public:
    // Every module serves its document here, above its register space.
    static constexpr std::uint64_t k_document_address = 0xF0000000;

    // First register addresses of the module kinds; the spaces stay disjoint.
    static constexpr std::uint64_t k_system_registers = 0x0A120000;
    static constexpr std::uint64_t k_interface_registers = 0x0B120000;
    static constexpr std::uint64_t k_device_registers = 0x0C120000;
    static constexpr std::uint64_t k_data_stream_registers = 0x0E120000;

    VirtualPortImpl(const std::string& port_id, PortInfo info, genicam_fixup::reference_row template_document,
                    std::uint64_t first_register_address);

    Error read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize) override;
    Error write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize) override;
    std::expected<std::vector<std::string>, Error> get_genicam_xml() override;

    virtual Util::DocumentIdentity get_document_identity() = 0;
    // The module adds its nodes and registers; a derived module calls its
    // base's first.
    virtual void build_register_map(Util::GenApiInterfaceBuilder& builder) = 0;

protected:
    // Complete once the URL list is filled.
    const Util::RegisterMap& register_map() const noexcept { return m_register_map; }

private:
    genicam_fixup::reference_row m_template_document;
    Util::RegisterMap m_register_map;
};

} // namespace GenTL::Producer
