#pragma once
// The part of a client's system, interface or device object that serves the
// module's service GenICam document: its XML text and its register map.
// Service is the remote interface the object implements. The document is
// set once, by the derived constructor, and only read afterwards, so the
// three calls need no lock; the register entries bring their own locking.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "genicam_generator/generated_document.h"

namespace gds_service {

template <class Service>
class service_document_base : public Service {
public:
    std::string genicam_document() override;
    std::expected<std::vector<std::byte>, std::error_code> genicam_read_mem(std::uint64_t address,
                                                                            std::uint64_t length, std::uint32_t flags,
                                                                            std::uint64_t timeout_ms) override;
    std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t address,
                                                                    std::span<const std::byte> data,
                                                                    std::uint32_t flags,
                                                                    std::uint64_t timeout_ms) override;

protected:
    // Once, from the derived constructor, before any call can arrive.
    void set_service_document(genicam_gen::generated_document document) { m_document = std::move(document); }

private:
    genicam_gen::generated_document m_document;
};

} // namespace gds_service
