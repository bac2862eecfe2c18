#pragma once
// What a node sees of its document while it is built and while its
// references are resolved. The document implements it; nodes hold a
// reference for their whole life but never own or delete the document, so
// the destructor is protected and not virtual.
// Used on the building thread only; afterwards find_node may run on any thread.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "genicam_parser/inode.h"

namespace GenICam::impl {

class document_services {
public:
    // The node registered under `name`; null when none or for an empty name.
    virtual INode* find_node(std::string_view name) = 0;
    // Appends the node to the list of `event_id`, in registration order.
    virtual void register_event_node(std::uint64_t event_id, INode& node) = 0;
    // The document's arena: memory is released only with the whole document.
    virtual std::pmr::polymorphic_allocator<std::byte>& get_allocator() = 0;

    // IntReg and FloatReg nodes without a Cachable child use NoCache instead
    // of WriteThrough; set once when the document is created.
    bool default_to_no_cache = false;

protected:
    document_services() = default;
    document_services(const document_services&) = default;
    document_services& operator=(const document_services&) = default;
    ~document_services() = default;
};

} // namespace GenICam::impl
