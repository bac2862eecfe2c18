// Documents a hostile or broken camera may send: each loads or is refused,
// and every node answers with a value or an error code.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_device_port.h"
#include "genicam_doc_fixture.h"

namespace {

using namespace GenICam;

class HostileDocument : public GenICamDocTest {};

TEST_F(HostileDocument, DeeplyNestedGroupsAreWalkedWithoutRecursion)
{
    // Deep enough that one stack frame per level would be likely to exhaust the stack, both while
    // loading and while the document is torn down.
    constexpr int depth = 200000;
    std::string body;
    // A level costs 7 characters to open and 8 to close, so 16 per level plus 64 for the inner
    // Integer covers the whole text without reallocation.
    body.reserve(depth * 16 + 64);
    for (int i = 0; i < depth; ++i)
        body += "<Group>";
    body += "<Integer Name=\"Deep\"><Value>5</Value></Integer>";
    for (int i = 0; i < depth; ++i)
        body += "</Group>";
    load(body);
    ASSERT_NE(find<IInteger>("Deep"), nullptr);
    EXPECT_EQ(find<IInteger>("Deep")->get_val(0), 5);
}

TEST_F(HostileDocument, EntityDefinitionsAreNotExpanded)
{
    // Fully expanded, a is 10 characters, b is 80, c is 640 and the value 2560. Left as written,
    // the four references take only 12.
    const std::string text =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
        "<RegisterDescription><String Name=\"Bomb\"><Value>&c;&c;&c;&c;</Value></String></RegisterDescription>";
    auto document = create_genicam_doc(text, 0);
    // A null document is an accepted outcome, so the test ends here as passed; the checks below
    // apply only if the parser took the text.
    if (!document)
        return; // refused: fine
    auto* bomb = document->find_node("Bomb");
    ASSERT_NE(bomb, nullptr);
    const auto value = static_cast<IString*>(bomb)->get_val(0);
    ASSERT_TRUE(value.has_value());
    // The limit of 64 lies between the 12 unexpanded characters and the 80 that a single b would
    // already give.
    EXPECT_LT(value->size(), 64u) << "user-defined entities stay unexpanded";
}

TEST_F(HostileDocument, HugeNamesAndTextsAreQuotedShortInTheLog)
{
    // One mebibyte of text, used as the target of both pValue and pPort, so two different link
    // errors get the chance to quote it.
    const std::string huge(1 << 20, 'N');
    load(fmt::format("<Integer Name=\"Bad\"><pValue>{0}</pValue></Integer><Port Name=\"Device\"/>"
                     "<IntReg Name=\"Reg\"><pPort>{0}</pPort><Address>0</Address><Length>4</Length></IntReg>",
                     huge));
    // On failure only the first 80 characters are printed, which keeps the test's own output short
    // as well.
    for (const auto& line : g_logged)
        EXPECT_LT(line.text.size(), 2048u) << line.text.substr(0, 80);
    // The pPort names no existing node, so the read answers an error although a Port called Device
    // is in the document.
    EXPECT_EQ(error_of(find<IInteger>("Reg")->get_val(0)), code(error::invalid_document));
}

// Every node kind with no children at all, and with children of the wrong kind.
TEST_F(HostileDocument, EveryNodeKindWithMissingOrWrongChildrenAnswersErrors)
{
    // These 17 element names come back as the nine node types of the switch below. A new element
    // kind belongs in this list, and a new node type needs a case there too.
    const char* kinds[] = {"Integer",      "Float",     "Boolean",  "Command",  "Enumeration", "String",
                           "IntReg",       "FloatReg",  "MaskedIntReg", "Register", "StringReg", "IntSwissKnife",
                           "SwissKnife",   "IntConverter", "Converter", "Category", "Port"};
    // The category lists itself as a feature, so code that follows features without remembering
    // where it has been would never end.
    std::string body = "<Category Name=\"Cat\"><pFeature>Cat</pFeature></Category>";
    int index = 0;
    for (const char* kind : kinds) {
        body += fmt::format("<{0} Name=\"Empty{1}\"/>", kind, index);
        // The links name Cat, which exists but is a Category: they resolve by name and then fail
        // by type. The other children carry text that isn't a number, a zero length, unbalanced
        // formulas and an LSB far beyond a register's width.
        body += fmt::format("<{0} Name=\"Wrong{1}\"><Value>x</Value><pValue>Cat</pValue><pIndex>Cat</pIndex>"
                            "<Address>x</Address><Length>0</Length><pPort>Cat</pPort><pLength>Cat</pLength>"
                            "<Formula>(</Formula><FormulaFrom>)</FormulaFrom><FormulaTo>*</FormulaTo>"
                            "<pVariable Name=\"V\">Cat</pVariable><EnumEntry/><pFeature>Nowhere</pFeature>"
                            "<CommandValue>x</CommandValue><LSB>999</LSB><MSB>0</MSB></{0}>",
                            kind, index);
        ++index;
    }
    // A StructEntry whose StructReg gives no address, length or port.
    body += "<StructReg><StructEntry Name=\"Orphan\"/></StructReg>";
    load(body);
    counting_device_port device;
    std::size_t nodes = 0;
    // Results are discarded on purpose of the test: it passes if each call comes back at all,
    // whether with a value or an error.
    m_doc->for_each_node([&](INode* node) {
        ++nodes;
        std::array<std::byte, 8> buffer{};
        // The static_casts are unchecked, so each case must cast to the interface that belongs to
        // its node type.
        switch (node->node_type()) {
        case NodeType_t::Integer:
            (void)static_cast<IInteger*>(node)->get_val(0);
            (void)static_cast<IInteger*>(node)->set_val(1, 0);
            (void)static_cast<IInteger*>(node)->min(0);
            break;
        case NodeType_t::Float:
            (void)static_cast<IFloat*>(node)->get_val(0);
            (void)static_cast<IFloat*>(node)->set_val(1, 0);
            (void)static_cast<IFloat*>(node)->inc(0);
            break;
        case NodeType_t::Boolean:
            (void)static_cast<IBoolean*>(node)->get_val(0);
            (void)static_cast<IBoolean*>(node)->set_val(true, 0);
            break;
        case NodeType_t::Command:
            (void)static_cast<ICommand*>(node)->execute(0);
            (void)static_cast<ICommand*>(node)->is_done(0);
            break;
        case NodeType_t::Enumeration:
            (void)static_cast<IEnumeration*>(node)->get_selected_entry(0);
            break;
        case NodeType_t::String:
            (void)static_cast<IString*>(node)->get_val(0);
            (void)static_cast<IString*>(node)->set_val("x", 0);
            break;
        case NodeType_t::Register:
            (void)static_cast<IRegister*>(node)->get(buffer.data(), 4, 0);
            (void)static_cast<IRegister*>(node)->set(buffer.data(), 4, 0);
            break;
        case NodeType_t::Category:
            (void)static_cast<ICategory*>(node)->all_features();
            break;
        // Binding comes first so that the read can have a device behind it.
        case NodeType_t::Port:
            (void)static_cast<IPort*>(node)->bind(&device, 0);
            (void)static_cast<IPort*>(node)->read(0, buffer.data(), 4, 0);
            break;
        default:
            ADD_FAILURE() << "unexpected node type";
        }
    });
    // A lower bound only: 17 + 10 = 27, while the text declares 34 Empty and Wrong nodes besides
    // Cat and Orphan. It guards against a walk that visits too few nodes and so proves nothing.
    EXPECT_GE(nodes, std::size(kinds) + 10);
    EXPECT_EQ(error_of(find<IInteger>("Orphan")->get_val(0)), code(error::not_implemented));
}

} // namespace
