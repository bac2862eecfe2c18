/*
 * Turns pSelected names into an arena array of node pointers, then tells each node found which
 * selector switches it.
 */
#include "genicam_parser/impl/selected_nodes_container.h"

#include <source_location>

#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/impl/ieval.h"
#include "genicam_parser/impl/xml_parse_helper.h"
#include "genicam_parser/log_sink.h"

namespace GenICam::impl {

void selected_nodes_container::resolve(INode& selector, document_services& document, pugi::xml_node element)
{
    const auto wanted = count_children_named(element, "pSelected");
    if (wanted == 0)
        return;
    // Sized for all the names, while m_count grows only for those found. With 3 names of which 1
    // is unknown, m_count ends at 2 and nodes() leaves out the unused last slot.
    m_nodes = document.get_allocator().allocate_object<INode*>(wanted);
    m_count = 0;
    for (auto child : element.children("pSelected")) {
        const std::string_view text = child.text().get();
        INode* node = document.find_node(text);
        if (node == nullptr) {
            if (is_log_enabled(log_error))
                log_message(log_error,
                            fmt::format("{}. Failed to resolve 'pSelected' xml node contents '{}'.",
                                        describe_xml_node(element), quoted_excerpt(text)),
                            std::source_location::current());
            continue;
        }
        m_nodes[m_count++] = node;
    }
    // A name listed twice has two entries, so its node is told twice.
    for (INode* node : nodes())
        node->get_eval()->add_selecting_node(selector);
}

} // namespace GenICam::impl
