#pragma once
// The public face of every node of a document. A node belongs to its
// document and lives exactly as long as it: callers keep plain pointers and
// never delete a node, so no interface here has a public destructor. Every
// text a node returns is a view into the document's XML and stays valid for
// the document's lifetime.
// Nodes take no lock: the document's user serialises writes, invalidation and
// callbacks; reads of a finished document may run on several threads.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/schema_enums.h"

namespace GenICam {

namespace impl {
class IEval;
}

// The interface a node of each type implements besides INode. The type names
// the interface, not the element: an IntReg is an Integer, a SwissKnife a Float.
enum class NodeType_t : std::uint32_t {
    Integer = 0,        // IInteger
    Float = 1,          // IFloat
    Enumeration = 2,    // IEnumeration
    Boolean = 3,        // IBoolean
    String = 4,         // IString
    Command = 5,        // ICommand
    Category = 6,       // ICategory
    Register = 7,       // IRegister
    Port = 8,           // IPort
    EnumEntry = 9,      // IEnumEntry
};

// Bits of the flags word every get, set, read, write, execute and access
// query takes; 0 is the ordinary call. Operations hand it on unchanged.
namespace op_flags {
inline constexpr std::uint32_t none = 0;
// Answer register reads from the port's cache only (0x80000101 when not
// cached); a write only updates an existing cache entry.
inline constexpr std::uint32_t cache_only = 0x100;
// Register reads go to the device even when cached; writes leave the cache.
inline constexpr std::uint32_t bypass_cache = 0x200;
// Skip Min, Max, Inc and valid-value-set checks of a write.
inline constexpr std::uint32_t skip_range_check = 0x400;
// Skip the is-implemented, is-available and access-mode checks.
inline constexpr std::uint32_t skip_access_check = 0x800;
// Write a StringReg's bytes as given, without a terminating NUL.
inline constexpr std::uint32_t raw_string = 0x1000;
// Do not refuse a write because the node is locked.
inline constexpr std::uint32_t ignore_lock = 0x2000;
} // namespace op_flags

// One child element of a node's Extension element.
struct extension_entry {
    std::string_view name;
    std::string_view text;
};

class INode {
public:
    virtual NodeType_t node_type() const = 0;
    virtual std::string_view name() const = 0;              // empty view when the Name is absent
    virtual std::string_view display_name() const = 0;
    virtual std::string_view description() const = 0;
    virtual std::string_view tooltip() const = 0;
    virtual NameSpace_t name_space() const = 0;             // Custom when absent or unparsable
    virtual MergePriority_t merge_priority() const = 0;     // "0" when absent or unparsable
    virtual std::optional<bool> expose_static() const = 0;
    virtual std::string_view docu_url() const = 0;
    virtual bool is_deprecated() const = 0;
    virtual bool is_streamable() const = 0;
    virtual Access_t access_mode() const = 0;
    virtual Visibility_t visibility() const = 0;            // Beginner when absent or unparsable
    virtual std::optional<std::uint64_t> event_id() const = 0;
    virtual INode* alias() const = 0;                       // null when absent or naming no node
    virtual INode* cast_alias() const = 0;
    virtual INode* block_polling() const = 0;
    // These three fall back to "implemented, available, not locked" when the
    // node has no such link or its evaluation fails.
    virtual bool is_implemented() const = 0;
    virtual bool is_available() const = 0;
    virtual bool is_locked() const = 0;
    // These three return an evaluation error instead of falling back.
    virtual expected<bool> is_implemented(std::uint32_t flags) const = 0;
    virtual expected<bool> is_available(std::uint32_t flags) const = 0;
    virtual expected<bool> is_locked(std::uint32_t flags) const = 0;
    virtual std::span<const extension_entry> extensions() const = 0;
    // Replaces (and destroys) the previous callback; an empty one removes it.
    virtual void set_value_changed_callback(const std::function<void(INode&)>& callback) = 0;
    virtual impl::IEval* get_eval() = 0;                    // never null
    virtual std::span<INode* const> selecting_nodes() const = 0;
    // Every node reachable over references and dependents, without this one.
    virtual std::vector<INode*> connected_nodes() const = 0;
    virtual INode* lock_node() const = 0;                   // null when no pIsLocked

protected:
    INode() = default;
    INode(const INode&) = default;
    INode& operator=(const INode&) = default;
    ~INode() = default;
};

} // namespace GenICam
