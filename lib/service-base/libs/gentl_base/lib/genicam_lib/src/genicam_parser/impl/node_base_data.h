#pragma once
// What every node of a document shares: the texts and links read from its
// XML element, the access mode and the access check that every get and set
// runs first, the value-changed callback, and its place in the graph along
// which a change invalidates cached values and notifies callbacks.
// Not thread-safe. Built and resolved on the document's thread; afterwards
// texts, links and lists are only read, while writes, invalidation and
// callbacks are serialised by the document's user.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "genicam_parser/impl/ieval.h"
#include "genicam_parser/impl/small_vector.h"
#include "genicam_parser/inode.h"
#include "genicam_parser/log_sink.h"
#include "genicam_parser/schema_enums.h"

namespace GenICam::impl {

// A message format that remembers where it was written, so that the log sink
// sees the node's own source location.
template <class... Args>
struct node_message {
    template <class Text>
    consteval node_message(const Text& text, std::source_location where = std::source_location::current())
        : format(text), location(where)
    {
    }

    fmt::format_string<std::string, Args...> format;
    std::source_location location;
};

enum class access_kind { read, write };

// A log argument as it is formatted: texts are cut, anything else passes.
template <class T>
using quoted_t = std::conditional_t<std::is_convertible_v<T, std::string_view>, std::string_view, std::remove_cvref_t<T>>;

template <class T>
quoted_t<T> quoted(T&& value)
{
    if constexpr (std::is_convertible_v<T, std::string_view>)
        return quoted_excerpt(std::string_view(value));
    else
        return std::forward<T>(value);
}

// Defects of a node's document reported once for the node's life, so that a
// document read in a loop does not repeat them on every access.
enum class node_report : std::uint8_t { link_cycle = 1 };

class node_base_data : public IEval {
public:
    // IEval: the behaviour every node shares. The value bases refine the
    // dependency lists; concrete classes add their own links.
    void resolve_references(document_services& document) final;
    void on_event() final;
    void prepare_event_invalidation(walk_budget& budget) final;
    void invalidate() override {}
    void notify_value_changed() final;
    void add_invalidated_node(INode& node) final;
    void add_dependent(INode&) override {}
    void prepare_write_invalidation(walk_budget&) override {}
    std::span<IEval* const> dependents() const override { return {}; }
    void add_selecting_node(INode& node) final;
    std::span<IEval* const> invalidated_nodes() const final { return m_invalidated_nodes.span(); }
    void collect_invalidated(eval_list& out) const final;
    void collect_extra_invalidated(eval_list&) const override {}
    std::span<INode* const> selected_nodes() const override { return {}; }
    INode* access_source() const override { return nullptr; }

    // What the INode face of every node answers.
    std::string_view name() const noexcept { return m_name; }
    pugi::xml_node element() const noexcept { return m_element; }
    document_services& document() const noexcept { return m_document; }
    std::string_view display_name() const noexcept;
    std::string_view description() const noexcept;
    std::string_view tooltip() const noexcept;
    NameSpace_t name_space() const noexcept;
    MergePriority_t merge_priority() const noexcept;
    std::optional<bool> expose_static() const noexcept;
    std::string_view docu_url() const noexcept;
    bool is_deprecated() const noexcept;
    bool is_streamable() const noexcept { return m_streamable; }
    Access_t access_mode() const;
    Visibility_t get_visibility() const;
    std::optional<std::uint64_t> event_id() const noexcept;
    INode* resolve_optional_node(const char* child) const;
    bool is_implemented() const;
    bool is_available() const;
    bool is_locked() const;
    expected<bool> is_implemented(std::uint32_t flags) const;
    expected<bool> is_available(std::uint32_t flags) const;
    expected<bool> is_locked(std::uint32_t flags) const;
    std::span<const extension_entry> extensions() const noexcept { return {m_extensions, m_extension_count}; }
    void set_value_changed_callback(const std::function<void(INode&)>& callback);
    std::span<INode* const> selecting_nodes() const noexcept { return m_selecting_nodes; }
    std::vector<INode*> connected_nodes() const;
    INode* lock_node() const noexcept { return m_locked; }

    // "{element name} ('{Name}')", the start of every message about the node.
    std::string describe() const;

    // Logs a message that starts with the node's description; nothing is
    // formatted when the level is disabled. Texts among the arguments come
    // from the document and are cut to max_quoted_text.
    template <class... Args>
    void log_node(int level, std::type_identity_t<node_message<quoted_t<Args>...>> message, Args&&... args) const
    {
        if (!is_log_enabled(level))
            return;
        log_message(level, fmt::format(message.format, describe(), quoted(std::forward<Args>(args))...),
                    message.location);
    }

    // Run first by every get and set of a typed node.
    std::error_code check_access(access_kind kind, std::uint32_t flags) const;

    // Nodes with an AccessMode element (registers) report it here; an
    // ImposedAccessMode read at construction wins.
    void set_actual_access_mode(Access_t mode);

    // The child's text looked up as a node name, silently.
    static INode* lookup_child_node(document_services& document, pugi::xml_node element, const char* child);
    // `dependent` reads `target`'s value: a change of target reaches it.
    static void register_dependent(INode& target, INode& dependent);

protected:
    node_base_data(document_services& document, pugi::xml_node element);
    ~node_base_data() override = default;

    // The child's text looked up as a node name; an empty text gives null
    // silently, a name of no node gives null and a message.
    INode* resolve_node_contents(pugi::xml_node child) const;
    // A link whose value is read as a truth value: only Integer, Float,
    // Enumeration and Boolean nodes qualify.
    INode* resolve_xml_node_element_target(document_services& document, pugi::xml_node element,
                                           const char* child) const;

    // The event list of a node whose walk did not fit the document's budget
    // is computed again for every event.
    eval_list compute_event_list();

private:
    // Stored access mode: from ImposedAccessMode or set_actual_access_mode.
    enum class stored_access : std::uint32_t { RO = 0, WO = 1, RW = 2, none = 3 };

    std::string_view attribute_or_child_text(const char* name) const noexcept;
    expected<bool> evaluate_link(INode* link, std::uint32_t flags, bool absent_value) const;
    void read_imposed_access_mode();
    void read_extensions();
    void read_streamable();

    std::string_view m_name;
    pugi::xml_node m_element;
    document_services& m_document;
    INode* m_implemented = nullptr;
    INode* m_available = nullptr;
    INode* m_locked = nullptr;
    stored_access m_stored_access = stored_access::none;
    bool m_streamable = false;
    bool m_event_list_on_demand = false;
    const extension_entry* m_extensions = nullptr;
    std::size_t m_extension_count = 0;
    std::function<void(INode&)> m_callback;
    small_vector<IEval*, 1> m_invalidated_nodes;
    eval_list m_event_list;
    std::vector<INode*> m_selecting_nodes;
    // node_report bits already reported; nodes may be read from several threads.
    mutable std::atomic<std::uint8_t> m_reported{0};

    friend bool report_once(INode& node, node_report report);
};

// The description of any node of a document, for messages of code that
// holds only its INode face.
std::string describe_node(INode& node);

// True the first time it is asked for this node and report.
bool report_once(INode& node, node_report report);

} // namespace GenICam::impl
