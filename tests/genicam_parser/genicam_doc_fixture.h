/*
 * Gives each test one current document and a record of what happened around it. SetUp() empties
 * g_logged and installs capture_log, load() wraps a body and stores the result in m_doc, and the
 * find functions search that document. A second load() in the same test replaces m_doc but keeps
 * the log lines and recorded changes gathered so far. The declarations sit in an unnamed
 * namespace, so each source file that includes them has its own log and its own fixture class.
 */
#pragma once
// Shared by the node-map tests: loads a small register description built
// from a few lines of XML, finds typed nodes in it, records callbacks and
// captures what the library logs while a test runs.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_parser/genicam_error.h"
#include "genicam_parser/iboolean.h"
#include "genicam_parser/icategory.h"
#include "genicam_parser/icommand.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/inode.h"
#include "genicam_parser/iport.h"
#include "genicam_parser/iregister.h"
#include "genicam_parser/istring.h"
#include "genicam_parser/log_sink.h"

namespace {

struct logged_line {
    int level;
    std::string text;
    std::string file;           // of the log site
};

// A global because capture_log is a free function with no fixture object to write to. It outlives
// a single test, which is why SetUp() clears it.
std::vector<logged_line> g_logged;

void capture_log(std::source_location location, int level, const std::string& text)
{
    g_logged.push_back({level, text, location.file_name()});
}

// Declared without a definition on purpose: find<I>() for an interface with no specialization
// below fails to build instead of comparing against a wrong type.
template <class I>
constexpr GenICam::NodeType_t type_of();
template <>
constexpr GenICam::NodeType_t type_of<GenICam::IInteger>()
{
    return GenICam::NodeType_t::Integer;
}
template <>
constexpr GenICam::NodeType_t type_of<GenICam::IFloat>()
{
    return GenICam::NodeType_t::Float;
}
template <>
constexpr GenICam::NodeType_t type_of<GenICam::IBoolean>()
{
    return GenICam::NodeType_t::Boolean;
}
template <>
constexpr GenICam::NodeType_t type_of<GenICam::ICategory>()
{
    return GenICam::NodeType_t::Category;
}
template <>
constexpr GenICam::NodeType_t type_of<GenICam::IEnumeration>()
{
    return GenICam::NodeType_t::Enumeration;
}
template <>
constexpr GenICam::NodeType_t type_of<GenICam::ICommand>()
{
    return GenICam::NodeType_t::Command;
}
template <>
constexpr GenICam::NodeType_t type_of<GenICam::IString>()
{
    return GenICam::NodeType_t::String;
}
template <>
constexpr GenICam::NodeType_t type_of<GenICam::IRegister>()
{
    return GenICam::NodeType_t::Register;
}
template <>
constexpr GenICam::NodeType_t type_of<GenICam::IPort>()
{
    return GenICam::NodeType_t::Port;
}

std::string wrap_document(std::string_view body)
{
    // The body is pasted in unescaped, so it must be well-formed XML content; an empty body gives
    // a root without children.
    return "<RegisterDescription ModelName=\"Fixture\" VendorName=\"Brumo\">" + std::string(body) +
           "</RegisterDescription>";
}

// Functions in an unnamed namespace can raise an unused warning in a source file that does not
// call them, hence the attribute.
[[maybe_unused]] std::error_code code(GenICam::error value)
{
    return GenICam::make_error_code(value);
}

// The error of a result, or success.
template <class T>
std::error_code error_of(const GenICam::expected<T>& result)
{
    // A default-constructed error_code has value 0 and tests as false, so callers can compare
    // success and failure through one type.
    return result ? std::error_code{} : result.error();
}

class GenICamDocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_logged.clear();
        GenICam::set_log_sink(&capture_log, nullptr);
    }
    // The sink goes before m_doc does, since members are destroyed with the fixture after
    // TearDown(). Lines logged while the document is torn down therefore do not reach g_logged.
    void TearDown() override { GenICam::set_log_sink(nullptr, nullptr); }

    // Loads <RegisterDescription>body</RegisterDescription>; fails the test
    // when it does not load.
    GenICam::IGenICamDoc& load(std::string_view body, std::uint32_t options = 0)
    {
        m_doc = GenICam::create_genicam_doc(wrap_document(body), options);
        if (!m_doc)
            ADD_FAILURE() << "the fixture document does not load";
        return *m_doc;
    }

    // The node of that name when it has the interface's type, else null.
    template <class I>
    I* find(std::string_view name)
    {
        GenICam::INode* node = m_doc ? m_doc->find_node(name) : nullptr;
        // The type must be compared first, because the static_cast below makes no run-time check
        // of its own.
        if (node == nullptr || node->node_type() != type_of<I>())
            return nullptr;
        return static_cast<I*>(node);
    }

    GenICam::INode* find_node(std::string_view name) { return m_doc ? m_doc->find_node(name) : nullptr; }

    // The names of the nodes whose callbacks run, in the order they run.
    void record_changes_of(std::initializer_list<std::string_view> names)
    {
        for (auto name : names) {
            GenICam::INode* node = find_node(name);
            // A failed ASSERT returns from this function only; the calling test carries on.
            ASSERT_NE(node, nullptr) << name;
            node->set_value_changed_callback(
                [this](GenICam::INode& changed) { m_changes.emplace_back(changed.name()); });
        }
    }

    std::vector<std::string> logged_texts(int level) const
    {
        std::vector<std::string> texts;
        for (const auto& line : g_logged)
            if (line.level == level)
                texts.push_back(line.text);
        return texts;
    }

    // Compares the whole text, so a message that merely contains the given text is not counted.
    std::size_t times_logged(std::string_view text) const
    {
        std::size_t count = 0;
        for (const auto& line : g_logged)
            if (line.text == text)
                ++count;
        return count;
    }

    std::unique_ptr<GenICam::IGenICamDoc> m_doc;
    // Needs no clearing in SetUp(), as gtest creates a new fixture object for each test.
    std::vector<std::string> m_changes;
};

} // namespace
