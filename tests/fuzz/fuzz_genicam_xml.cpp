// Coverage-guided fuzz target of the GenICam document loader: register
// descriptions come from cameras, so any byte sequence must load as a
// document or be refused, and every node of a loaded document must answer
// every read and write with a value or an error code, without crashing,
// recursing without bound, reading outside a buffer or undefined behaviour.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "genicam_parser/iboolean.h"
#include "genicam_parser/icategory.h"
#include "genicam_parser/icommand.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/iport.h"
#include "genicam_parser/iregister.h"
#include "genicam_parser/istring.h"
#include "genicam_parser/log_sink.h"

namespace {

using namespace GenICam;

// Takes each finished message and does nothing with it, so a run prints no log text.
void drop_log(std::source_location, int, const std::string&) {}

// Messages are still formatted, so the formatting of hostile texts is covered.
bool log_everything(int)
{
    return true;
}

// A device whose registers are a small memory that answers every address
// modulo its size, so that register nodes at any address read something.
class memory_device final : public IDevicePort {
public:
    expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length, std::uint32_t) override
    {
        // The limit keeps a huge register length from turning one access into an equally huge
        // copy, and refusing it also leads the nodes through their port error path.
        if (length > 4096)
            return make_unexpected(error::invalid_parameter);
        auto* out = static_cast<std::uint8_t*>(buffer);
        // The sum is unsigned and may wrap past the top of the address space. As 256 divides 2^64,
        // the wrap stays seamless: address 0xFFFFFFFFFFFFFFFF gives byte 255 for i = 0 and byte 0
        // for i = 1.
        for (std::size_t i = 0; i < length; ++i)
            out[i] = m_bytes[(address + i) % m_bytes.size()];
        return length;
    }
    std::error_code write(std::uint64_t address, const void* data, std::size_t length, std::uint32_t) override
    {
        if (length > 4096)
            return make_error_code(error::invalid_parameter);
        const auto* in = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < length; ++i)
            m_bytes[(address + i) % m_bytes.size()] = in[i];
        return {};
    }

private:
    // Starts as zeros for each input, since every run makes its own device, and keeps what is
    // written, so a value set through one node can change what a later node reads.
    std::array<std::uint8_t, 256> m_bytes{};
};

// The value nodes go through their whole set of calls once for each of these; the last entry has
// two bits set at once.
constexpr std::uint32_t k_flag_sets[] = {0, 0x100, 0x200, 0xC00};

void exercise_integer(IInteger& node)
{
    for (const auto flags : k_flag_sets) {
        // The value just read is written back. If the read failed, 1 is written instead, so the
        // write path runs for unreadable nodes too.
        const auto value = node.get_val(flags);
        (void)node.min(flags);
        (void)node.max(flags);
        (void)node.inc(flags);
        (void)node.valid_value_set(flags);
        (void)node.set_val(value ? *value : 1, flags);
    }
    (void)node.set_val(-1, 0);
    (void)node.has_valid_value_set();
    (void)node.representation();
    (void)node.unit();
}

void exercise_float(IFloat& node)
{
    for (const auto flags : k_flag_sets) {
        // Same scheme as for integers, with 0.5 as the value to write when the read gives none.
        const auto value = node.get_val(flags);
        (void)node.min(flags);
        (void)node.max(flags);
        (void)node.inc(flags);
        (void)node.valid_value_set(flags);
        (void)node.set_val(value ? *value : 0.5, flags);
    }
    (void)node.display_notation();
    (void)node.display_precision();
}

void exercise_enumeration(IEnumeration& node)
{
    (void)node.get_int_val(0);
    (void)node.get_selected_entry(0);
    // Each entry is selected in turn, so the writes cover all the values the enumeration offers,
    // not just the current one.
    for (IEnumEntry* entry : node.entries()) {
        (void)node.set_selected_entry(entry, 0);
        (void)entry->numeric_value();
        (void)entry->is_self_clearing();
    }
    (void)node.find_nearest_entry(1.5);
    (void)node.find_entry("Mono8");
}

void exercise_register(IRegister& node)
{
    std::array<std::byte, 64> buffer{};
    const auto length = node.length(0);
    // The test for a positive length comes before the conversion to an unsigned size, where -1
    // would become enormous. A length of 8 gives 8, 1000 is cut to the 64 bytes of the buffer, and
    // 0, -1 or a failed read gives 4.
    const std::size_t n = length && *length > 0 ? std::min<std::size_t>(buffer.size(), *length) : 4;
    (void)node.get(buffer.data(), n, 0);
    (void)node.set(buffer.data(), n, 0);
    (void)node.address(0);
}

// Besides address 0, the accesses use an address close to the largest signed 64-bit value and one
// just below zero, where careless address arithmetic would overflow or change sign.
void exercise_port(IPort& node)
{
    std::array<std::byte, 16> buffer{};
    (void)node.read(0, buffer.data(), 8, 0);
    (void)node.read(0x7ffffffffffffff0, buffer.data(), 8, 0);
    (void)node.write(-4, buffer.data(), 4, 0);
    (void)node.chunk_id(0);
}

void exercise(INode& node, std::size_t position)
{
    (void)node.access_mode();
    (void)node.is_available();
    (void)node.is_implemented();
    (void)node.is_locked();
    (void)node.visibility();
    (void)node.alias();
    // Limits the connected_nodes calls to 32 for one input, however many nodes the document holds.
    if (position < 32)
        (void)node.connected_nodes();
    // The casts below are unchecked: they rely on node_type() naming the interface the object
    // really implements. Types without a case get only the common queries above.
    switch (node.node_type()) {
    case NodeType_t::Integer:
        exercise_integer(static_cast<IInteger&>(node));
        break;
    case NodeType_t::Float:
        exercise_float(static_cast<IFloat&>(node));
        break;
    case NodeType_t::Enumeration:
        exercise_enumeration(static_cast<IEnumeration&>(node));
        break;
    case NodeType_t::Boolean: {
        auto& boolean = static_cast<IBoolean&>(node);
        // A failed read counts as false, so true is written; otherwise the write is the opposite
        // of the current value and thus a real change.
        const auto value = boolean.get_val(0);
        (void)boolean.set_val(!(value && *value), 0);
        break;
    }
    case NodeType_t::String: {
        auto& text = static_cast<IString&>(node);
        (void)text.get_val(0);
        (void)text.get_val(0x1000);
        (void)text.set_val("fuzz", 0);
        (void)text.max_length(0);
        break;
    }
    case NodeType_t::Command: {
        auto& command = static_cast<ICommand&>(node);
        (void)command.execute(0);
        (void)command.is_done(0);
        break;
    }
    case NodeType_t::Category:
        (void)static_cast<ICategory&>(node).all_features();
        break;
    case NodeType_t::Register:
        exercise_register(static_cast<IRegister&>(node));
        break;
    case NodeType_t::Port:
        exercise_port(static_cast<IPort&>(node));
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The fuzzer calls this function many times in one process, and the static initialiser
    // installs the sink only on the first call, before any document is parsed.
    static const bool sink_installed = [] {
        set_log_sink(&drop_log, &log_everything);
        return true;
    }();
    (void)sink_installed;

    // The parity of the size picks the load flags, so both variants are reached without spending
    // an input byte: 10 bytes load with 0, 11 bytes with 0x100. The same input always takes the
    // same variant, which keeps findings reproducible.
    auto document = create_genicam_doc(reinterpret_cast<const char*>(data), size, size % 2 == 0 ? 0 : 0x100);
    if (!document)
        return 0;
    memory_device device;
    std::vector<INode*> nodes;
    document->for_each_node([&](INode* node) { nodes.push_back(node); });
    std::size_t notifications = 0;
    // A pass of its own: every port is bound before any node is exercised, because a register may
    // come before the port it reads through.
    for (INode* node : nodes) {
        node->set_value_changed_callback([&notifications](INode&) { ++notifications; });
        if (node->node_type() == NodeType_t::Port)
            (void)static_cast<IPort*>(node)->bind(&device, 0);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i)
        exercise(*nodes[i], i);
    // Eight bytes, 1 and 2 followed by six zeros. They are delivered once per node that has an
    // event id, so nodes sharing an id cause repeated deliveries.
    const std::array<std::byte, 8> payload{std::byte{1}, std::byte{2}};
    for (INode* node : nodes)
        if (const auto id = node->event_id(); id)
            (void)document->deliver_event(*id, payload);
    (void)document->get_root_features();
    (void)document->get_document_info();
    return 0;
}
