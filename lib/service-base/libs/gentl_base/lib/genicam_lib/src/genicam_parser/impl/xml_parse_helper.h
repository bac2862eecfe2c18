#pragma once
// Readers of a node element's children: fetch one child's text, parse it and
// fall back to the schema default. An unparsable text is logged at level 1
// with the element's description; an absent or empty one is not.
// Pure functions over a loaded document nobody changes: any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "genicam_parser/schema_enums.h"

namespace GenICam::impl {

std::string_view get_node_text(pugi::xml_node element) noexcept;
std::string_view get_attribute_text(pugi::xml_node element, const char* attribute) noexcept;
std::string_view get_child_text(pugi::xml_node element, const char* child) noexcept;
std::size_t count_children_named(pugi::xml_node element, const char* name) noexcept;
std::size_t count_children(pugi::xml_node element) noexcept;

// "{element name} ('{Name attribute}')", the first part of every message
// about an element.
std::string describe_xml_node(pugi::xml_node element);

std::optional<std::uint64_t> get_element_PollingTime(pugi::xml_node element) noexcept;
std::string_view get_element_Unit(pugi::xml_node element) noexcept;

Access_t get_element_AccessMode(pugi::xml_node element);
Access_t get_element_ImposedAccessMode(pugi::xml_node element);
std::optional<CachingMode_t> get_element_Cachable(pugi::xml_node element);
std::optional<Sign_t> get_element_Sign(pugi::xml_node element);
Endianess_t get_element_Endianess(pugi::xml_node element);
YesNo_t get_element_IsLinear(pugi::xml_node element);
DisplayNotation_t get_element_DisplayNotation(pugi::xml_node element);
// Only the low 32 bits count, read as signed: a wider precision wraps.
std::int64_t get_element_DisplayPrecision(pugi::xml_node element);
Slope_t get_element_Slope(pugi::xml_node element);
IntRepresentation_t get_element_IntRepresentation(pugi::xml_node element);
FloatRepresentation_t get_element_FloatRepresentation(pugi::xml_node element);

} // namespace GenICam::impl
