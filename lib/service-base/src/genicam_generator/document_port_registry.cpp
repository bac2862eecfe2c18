/*
 * Places registers in the address space and binds each placed range to an entry object that serves
 * its reads and writes. The typed add functions wrap callbacks or a variable in the matching
 * entry, add_allocated settles the node's address, and add_range stores the range. Placing may
 * change the node's Address and pPort, so a node has to be registered before it is written into
 * the XML text. finish comes last, since it takes that text and moves the ranges out.
 */
#include "genicam_generator/document_port_registry.h"

namespace genicam_gen {

// Placing starts at the base rounded up to 4, while base() keeps the value as passed: 0x1002 stays
// the base, but the first register goes to 0x1004.
document_port_registry::document_port_registry(std::uint64_t base, std::string port_name)
    : m_base(base), m_port_name(std::move(port_name)), m_space(round_up_to_4(base))
{
}

std::pair<std::uint64_t, std::uint64_t> document_port_registry::allocate(register_base& node)
{
    const auto placed = m_space.place(node);
    // A pPort the caller has already set is kept, even when the address comes from this map.
    if (node.pPort.empty())
        node.pPort = m_port_name;
    return placed;
}

std::vector<std::uint64_t> document_port_registry::allocate_array(std::uint64_t count, std::uint64_t element_size)
{
    // One block is reserved for the whole array, so the elements lie exactly element_size apart:
    // from 0x100, three elements of 8 bytes get 0x100, 0x108 and 0x110. No entry is bound to them;
    // the caller has to add one for each range.
    const std::uint64_t first = m_space.reserve(count * element_size);
    std::vector<std::uint64_t> addresses;
    addresses.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
        addresses.push_back(first + i * element_size);
    return addresses;
}

void document_port_registry::add_allocated(register_base& node, std::unique_ptr<document_port_registry_entry> entry)
{
    // The range is taken from the result of allocate, because a node without an Address has none
    // until then.
    const auto [address, length] = allocate(node);
    add_range(address, length, std::move(entry));
}

// The value type fixes the access size: the entry accepts only spans of exactly sizeof(T) at
// offset 0, here 4 bytes. The node's Length has to agree, or a read of the full register is
// refused.
void document_port_registry::add_function_entry(register_base& node, map_entry_func_rw<std::uint32_t>::getter get,
                                                 map_entry_func_rw<std::uint32_t>::setter set)
{
    add_allocated(node, std::make_unique<map_entry_func_rw<std::uint32_t>>(std::move(get), std::move(set)));
}

void document_port_registry::add_function_entry(register_base& node, map_entry_func_rw<bool>::getter get,
                                                 map_entry_func_rw<bool>::setter set)
{
    add_allocated(node, std::make_unique<map_entry_func_rw<bool>>(std::move(get), std::move(set)));
}

void document_port_registry::add_function_entry(register_base& node, map_entry_func_rw<float>::getter get,
                                                 map_entry_func_rw<float>::setter set)
{
    add_allocated(node, std::make_unique<map_entry_func_rw<float>>(std::move(get), std::move(set)));
}

// Suits addresses from allocate_array, which come without entries.
void document_port_registry::add_function_entry(std::uint64_t address, std::uint64_t length,
                                                 map_entry_func_rw<float>::getter get,
                                                 map_entry_func_rw<float>::setter set)
{
    add_range(address, length, std::make_unique<map_entry_func_rw<float>>(std::move(get), std::move(set)));
}

// The shared body of the add_value_entry overloads; being private and called only by them, it can
// be defined in this source file. The entry keeps the raw pointer and uses it through
// std::atomic_ref, so the variable must also have the alignment that needs.
template <class T>
void document_port_registry::add_value(register_base& node, T* value, std::function<void()> on_change)
{
    add_allocated(node, std::make_unique<register_entry_for_value_ref<T>>(value, std::move(on_change)));
}

// on_change may be empty; otherwise it runs on the writing thread after the new value is stored.
void document_port_registry::add_value_entry(register_base& node, std::int64_t* value, std::function<void()> on_change)
{
    add_value(node, value, std::move(on_change));
}

void document_port_registry::add_value_entry(register_base& node, std::uint64_t* value,
                                              std::function<void()> on_change)
{
    add_value(node, value, std::move(on_change));
}

void document_port_registry::add_value_entry(register_base& node, std::int32_t* value, std::function<void()> on_change)
{
    add_value(node, value, std::move(on_change));
}

void document_port_registry::add_value_entry(register_base& node, std::uint32_t* value,
                                              std::function<void()> on_change)
{
    add_value(node, value, std::move(on_change));
}

void document_port_registry::add_value_entry(register_base& node, bool* value, std::function<void()> on_change)
{
    add_value(node, value, std::move(on_change));
}

void document_port_registry::add_value_entry(register_base& node, float* value, std::function<void()> on_change)
{
    add_value(node, value, std::move(on_change));
}

void document_port_registry::add_address_space(register_base& node, register_map_address_space::read_callback read,
                                                register_map_address_space::write_callback write)
{
    add_allocated(node, std::make_unique<register_map_address_space>(std::move(read), std::move(write)));
}

// An empty function is accepted here and shows only as access_denied when the register is written.
void document_port_registry::add_command_entry(register_base& node, register_map_command::command run)
{
    add_allocated(node, std::make_unique<register_map_command>(std::move(run)));
}

void document_port_registry::add_range(std::uint64_t address, std::uint64_t length,
                                       std::unique_ptr<document_port_registry_entry> entry)
{
    if (!entry)
        return;   // a range without an entry could only fail at lookup
    m_space.add(registry_range{address, length, std::move(entry)});
}

std::uint64_t document_port_registry::add_xml_text(std::uint64_t length, const char* text)
{
    const std::uint64_t address = m_space.reserve(length);
    // The entry holds a view and no copy, so the characters must stay in place as long as the
    // range is in use.
    add_range(address, length, std::make_unique<register_map_ro_string>(std::string_view(text, length)));
    return address;
}

generated_document document_port_registry::finish(std::string xml_text)
{
    // The string goes to the heap before its data pointer is taken, because the text's entry views
    // those characters. Moving the unique_ptr into the document leaves them where they are,
    // whereas moving a plain string could relocate a short text and leave the view dangling.
    auto text = std::make_unique<const std::string>(std::move(xml_text));
    // Has to run before take_ranges, so that the text's own range is handed over with the others.
    const auto address = add_xml_text(text->size(), text->data());
    return generated_document(std::move(text), address, m_space.take_ranges());
}

} // namespace genicam_gen
