/*
 * Pins down the contract of the node interfaces, mostly at compile time: a changed enumerator
 * value, flag bit, type size or destructor stops the build at a static_assert before a test can
 * run. The number template turns enumerators into plain numbers for these comparisons. A single
 * run-time test then uses a minimal integer node to show that a typed pointer and its INode
 * pointer share one address, and that casting back reaches the same object.
 */
#include <cstdint>
#include <type_traits>

#include <gtest/gtest.h>

#include "genicam_parser/iboolean.h"
#include "genicam_parser/icategory.h"
#include "genicam_parser/icommand.h"
#include "genicam_parser/idevice_port.h"
#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/impl/document_services.h"
#include "genicam_parser/inode.h"
#include "genicam_parser/iport.h"
#include "genicam_parser/iregister.h"
#include "genicam_parser/istring.h"
#include "genicam_parser/schema_enums.h"

namespace {

using namespace GenICam;

// Must stay constexpr, since its results feed static_asserts. Returning the underlying type means
// that no enumerator value can be narrowed on the way.
template <class E>
constexpr auto number(E value)
{
    return static_cast<std::underlying_type_t<E>>(value);
}

// Node type numbers cross into the service framework and the producer.
static_assert(number(NodeType_t::Integer) == 0);
static_assert(number(NodeType_t::Float) == 1);
static_assert(number(NodeType_t::Enumeration) == 2);
static_assert(number(NodeType_t::Boolean) == 3);
static_assert(number(NodeType_t::String) == 4);
static_assert(number(NodeType_t::Command) == 5);
static_assert(number(NodeType_t::Category) == 6);
static_assert(number(NodeType_t::Register) == 7);
static_assert(number(NodeType_t::Port) == 8);
static_assert(number(NodeType_t::EnumEntry) == 9);
// The width is pinned as well as the values: a narrower type would keep every number above and
// still change the layout of a structure that holds it.
static_assert(sizeof(NodeType_t) == 4);

// Flag bits of node operations: each a distinct single bit at its place.
static_assert(op_flags::none == 0);
static_assert(op_flags::cache_only == 0x100);
static_assert(op_flags::bypass_cache == 0x200);
static_assert(op_flags::skip_range_check == 0x400);
static_assert(op_flags::skip_access_check == 0x800);
static_assert(op_flags::raw_string == 0x1000);
static_assert(op_flags::ignore_lock == 0x2000);
// The six flags fill bits 8 to 13 without a gap, which gives 0x3F00 and leaves the low byte clear.
// If two of them shared a bit, the combined value would come out smaller.
static_assert((op_flags::cache_only | op_flags::bypass_cache | op_flags::skip_range_check |
               op_flags::skip_access_check | op_flags::raw_string | op_flags::ignore_lock) == 0x3F00);

// Single bits again, so they can be combined: the first and the third together make 5.
static_assert(IPort::bind_invalidate_dependents == 1);
static_assert(IPort::bind_copy_memory == 2);
static_assert(IPort::bind_invalidate_cache == 4);
static_assert(std::is_same_v<IPort::bind_flags, std::uint32_t>);

// The schema values the node interfaces report.
static_assert(number(Access_t::RW) == 0 && number(Access_t::RO) == 1 && number(Access_t::WO) == 2);
// Only some values are pinned. Where enumerators are numbered implicitly, inserting one ahead of a
// pinned one shifts its number and fails here.
static_assert(number(Visibility_t::Beginner) == 0 && number(Visibility_t::Invisible) == 3);
static_assert(number(NameSpace_t::Custom) == 0 && number(NameSpace_t::Standard) == 1);
static_assert(number(MergePriority_t::Minus1) == 0 && number(MergePriority_t::Plus1) == 2);
static_assert(number(IntRepresentation_t::PureNumber) == 3 && number(IntRepresentation_t::MACAddress) == 6);
static_assert(number(FloatRepresentation_t::PureNumber) == 2);
static_assert(number(DisplayNotation_t::Scientific) == 2);
static_assert(number(Endianess_t::BigEndian) == 1);
static_assert(sizeof(Access_t) == 1 && sizeof(CachingMode_t) == 1 && sizeof(Endianess_t) == 1 &&
              sizeof(Sign_t) == 1);
static_assert(sizeof(Visibility_t) == 4 && sizeof(Slope_t) == 4 && sizeof(StandardNameSpace_t) == 4);
static_assert(sizeof(guid_t) == 36);

// Every typed interface derives from INode alone, and nobody but the
// document deletes a node: no interface can be destroyed from outside.
template <class I>
constexpr bool is_node_interface =
    std::is_base_of_v<INode, I> && std::is_abstract_v<I> && std::is_polymorphic_v<I> &&
    !std::is_destructible_v<I> && !std::has_virtual_destructor_v<I>;

// INode passes its own test because is_base_of holds for a class and itself. The destructibility
// condition fails as soon as a destructor becomes reachable from outside, and with it unreachable,
// deleting through one of these pointers does not compile.
static_assert(is_node_interface<INode>);
static_assert(is_node_interface<IInteger>);
static_assert(is_node_interface<IFloat>);
static_assert(is_node_interface<IEnumeration>);
static_assert(is_node_interface<IEnumEntry>);
static_assert(is_node_interface<IBoolean>);
static_assert(is_node_interface<ICommand>);
static_assert(is_node_interface<IString>);
static_assert(is_node_interface<IRegister>);
static_assert(is_node_interface<ICategory>);
static_assert(is_node_interface<IPort>);

// The device port belongs to its implementer, who may delete it through the
// interface.
static_assert(std::is_abstract_v<IDevicePort> && std::has_virtual_destructor_v<IDevicePort>);
static_assert(!std::is_base_of_v<INode, IDevicePort>);

// Nodes never own their document.
static_assert(std::is_abstract_v<impl::document_services>);
static_assert(!std::is_destructible_v<impl::document_services>);
static_assert(!std::has_virtual_destructor_v<impl::document_services>);

// A minimal integer node: every INode query answers a fixed value, so that
// the test can see which object a call reaches.
class fixed_integer final : public IInteger {
public:
    NodeType_t node_type() const override { return NodeType_t::Integer; }
    std::string_view name() const override { return "Width"; }
    std::string_view display_name() const override { return {}; }
    std::string_view description() const override { return {}; }
    std::string_view tooltip() const override { return {}; }
    NameSpace_t name_space() const override { return NameSpace_t::Custom; }
    MergePriority_t merge_priority() const override { return MergePriority_t::Zero; }
    std::optional<bool> expose_static() const override { return std::nullopt; }
    std::string_view docu_url() const override { return {}; }
    bool is_deprecated() const override { return false; }
    bool is_streamable() const override { return false; }
    Access_t access_mode() const override { return Access_t::RW; }
    Visibility_t visibility() const override { return Visibility_t::Beginner; }
    std::optional<std::uint64_t> event_id() const override { return std::nullopt; }
    INode* alias() const override { return nullptr; }
    INode* cast_alias() const override { return nullptr; }
    INode* block_polling() const override { return nullptr; }
    bool is_implemented() const override { return true; }
    bool is_available() const override { return true; }
    bool is_locked() const override { return false; }
    expected<bool> is_implemented(std::uint32_t) const override { return true; }
    expected<bool> is_available(std::uint32_t) const override { return true; }
    expected<bool> is_locked(std::uint32_t) const override { return false; }
    std::span<const extension_entry> extensions() const override { return {}; }
    void set_value_changed_callback(const std::function<void(INode&)>&) override {}
    // There is no eval object behind this node, so it suits only tests that stay on the interface
    // itself.
    impl::IEval* get_eval() override { return nullptr; }
    std::span<INode* const> selecting_nodes() const override { return {}; }
    std::vector<INode*> connected_nodes() const override { return {}; }
    INode* lock_node() const override { return nullptr; }

    // Stores the value as it comes: neither the flags nor the limits of 0 and 100 reported below
    // are looked at, and the write cannot fail.
    std::error_code set_val(std::int64_t value, std::uint32_t) override
    {
        m_value = value;
        return {};
    }
    expected<std::int64_t> get_val(std::uint32_t) override { return m_value; }
    expected<std::int64_t> min(std::uint32_t) override { return 0; }
    expected<std::int64_t> max(std::uint32_t) override { return 100; }
    expected<std::int64_t> inc(std::uint32_t) override { return 1; }
    IntRepresentation_t representation() const override { return IntRepresentation_t::PureNumber; }
    std::string_view unit() const override { return {}; }
    std::span<INode* const> selected_nodes() const override { return {}; }
    bool has_valid_value_set() const override { return false; }
    expected<std::vector<std::int64_t>> valid_value_set(std::uint32_t) override
    {
        // An error and not an empty set, in keeping with has_valid_value_set, which answers false.
        return make_unexpected(error::not_implemented);
    }

private:
    std::int64_t m_value = 0;
};

TEST(NodeInterfaces, TypedPointerIsTheNodePointerAtTheSameAddress)
{
    // A local variable is possible because the concrete class has a public destructor of its own,
    // although IInteger cannot be destroyed from outside.
    fixed_integer node;
    IInteger* typed = &node;
    INode* plain = typed;

    // Holds as long as INode is the first and only base. Another base placed ahead of it could
    // make the conversion shift the pointer.
    EXPECT_EQ(static_cast<void*>(plain), static_cast<void*>(typed));
    // Must be an ASSERT, since the static_cast that follows checks nothing at run time and is
    // valid only for a node that really is an integer.
    ASSERT_EQ(plain->node_type(), NodeType_t::Integer);
    auto* back = static_cast<IInteger*>(plain);
    // The 42 goes in through the pointer cast back from INode and has to come out again, which
    // shows that both calls reach the m_value of the same object.
    EXPECT_FALSE(back->set_val(42, op_flags::none));
    EXPECT_EQ(back->get_val(op_flags::none), 42);
    EXPECT_EQ(back->valid_value_set(op_flags::none).error(), error::not_implemented);
}

} // namespace
