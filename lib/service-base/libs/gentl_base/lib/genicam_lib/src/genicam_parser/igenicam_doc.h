#pragma once
// A parsed GenICam register description: it owns the loaded XML and every
// node built from it. Callers keep plain node pointers, valid until the
// document is destroyed; the caller owns the document.
// Lookups may run on several threads once the document exists; value writes,
// invalidation, event delivery and callbacks are serialised by its user.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "genicam_parser/icategory.h"
#include "genicam_parser/inode.h"
#include "genicam_parser/schema_enums.h"

namespace GenICam {

// The root element's attributes; texts are views into the document.
struct document_info {
    std::string_view ModelName;
    std::string_view VendorName;
    std::string_view ToolTip;
    StandardNameSpace_t StandardNameSpace = StandardNameSpace_t::None;
    std::uint64_t SchemaMajorVersion = 1;
    std::uint64_t SchemaMinorVersion = 1;
    std::uint64_t SchemaSubMinorVersion = 0;
    std::uint64_t MajorVersion = 0;
    std::uint64_t MinorVersion = 0;
    std::uint64_t SubMinorVersion = 0;
    guid_t ProductGuid{};
    guid_t VersionGuid{};
};

class IGenICamDoc {
public:
    virtual ~IGenICamDoc() = default;

    // Null for an empty name or a name no node bears. When several nodes
    // bear one name, the first one built.
    virtual INode* find_node(std::string_view name) = 0;
    // The node of that name when it has that type, else null. A Port stays
    // findable even when an earlier node of another type took its name.
    virtual INode* find_node(std::string_view name, NodeType_t type) = 0;
    // Every node in construction order, those of duplicate names included.
    virtual void for_each_node(const std::function<void(INode*)>& visit) const = 0;
    virtual document_info get_document_info() const = 0;
    virtual std::span<INode* const> get_streamable_nodes() const = 0;
    virtual std::string get_text() const = 0;
    // False when no node is registered under the id. Ports expose the
    // payload through their registers; other nodes invalidate and notify.
    virtual bool deliver_event(std::uint64_t event_id, std::span<const std::byte> payload) = 0;
    // The features below the Category "Root", flattened; empty without it.
    virtual std::vector<INode*> get_root_features() const = 0;
    virtual ICategory* get_root_category() const = 0;

protected:
    IGenICamDoc() = default;
    IGenICamDoc(const IGenICamDoc&) = delete;
    IGenICamDoc& operator=(const IGenICamDoc&) = delete;
};

// Parses XML text held in memory (copied) into a new document; null when the
// text does not load as XML. Content problems are logged and never make
// creation fail. Options: bits 8-15 non-zero make IntReg and FloatReg nodes
// without a Cachable child default to NoCache; bits 0-7 are kept unread.
// Throws std::bad_alloc when memory runs out.
std::unique_ptr<IGenICamDoc> create_genicam_doc(const char* text, std::size_t size, std::uint32_t options);
std::unique_ptr<IGenICamDoc> create_genicam_doc(std::string_view text, std::uint32_t options);

} // namespace GenICam
