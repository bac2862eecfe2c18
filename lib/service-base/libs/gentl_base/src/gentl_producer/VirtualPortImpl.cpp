#include "gentl_producer/VirtualPortImpl.h"

#include "genicam_fixup/reference_document.h"

namespace GenTL::Producer {

VirtualPortImpl::VirtualPortImpl(const std::string& port_id, PortInfo info,
                                 genicam_fixup::reference_row template_document,
                                 std::uint64_t first_register_address)
    : PortImpl(port_id, std::move(info)), m_template_document(template_document),
      m_register_map(first_register_address)
{
}

Error VirtualPortImpl::read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize)
{
    if (piSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"};
    if (pBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pBuffer == nullptr"};
    if (auto result = ensure_url_list(); !result.ok())
        return result;
    std::uint64_t length = *piSize;
    auto result = m_register_map.read(iAddress, pBuffer, length);
    *piSize = static_cast<std::size_t>(length);
    return result;
}

Error VirtualPortImpl::write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize)
{
    if (piSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"};
    if (pBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pBuffer == nullptr"};
    if (auto result = ensure_url_list(); !result.ok())
        return result;
    std::uint64_t length = *piSize;
    auto result = m_register_map.write(iAddress, pBuffer, length);
    *piSize = static_cast<std::size_t>(length);
    return result;
}

std::expected<std::vector<std::string>, Error> VirtualPortImpl::get_genicam_xml()
{
    const auto identity = get_document_identity();
    Util::GenApiInterfaceBuilder builder(m_register_map,
                                         genicam_fixup::embedded_reference_document(m_template_document),
                                         port_info().port_name, identity, port_id());
    build_register_map(builder);
    return std::vector<std::string>{builder.generate_document(k_document_address)};
}

} // namespace GenTL::Producer
