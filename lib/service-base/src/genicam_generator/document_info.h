#pragma once
// The header record of a generated document: the attributes of its
// RegisterDescription element.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace genicam_gen {

enum class standard_name_space : std::int32_t { None, IIDC, GEV, CL, U3V, CXP, CLHS };

// The 8-4-4-4-12 form of a GUID, without terminator.
using guid_text = std::array<char, 36>;

constexpr guid_text make_guid_text(std::string_view text) noexcept
{
    guid_text guid{};
    for (std::size_t i = 0; i < guid.size() && i < text.size(); ++i)
        guid[i] = text[i];
    return guid;
}

// The schema namespace attributes every generated document carries.
inline constexpr std::string_view genapi_namespace = "http://www.genicam.org/GenApi/Version_1_1";
inline constexpr std::string_view xml_schema_instance_namespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view genapi_schema_location =
    "http://www.genicam.org/GenApi/Version_1_1 http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd";

struct document_info {
    std::string ModelName;
    std::string VendorName;
    std::string ToolTip;
    standard_name_space StandardNameSpace = standard_name_space::None;
    std::uint64_t MajorVersion = 1;
    std::uint64_t MinorVersion = 0;
    std::uint64_t SubMinorVersion = 0;
    guid_text ProductGuid = make_guid_text("0A3E0E66-BB08-4FA1-B58F-03215305DDFE");
    guid_text VersionGuid = make_guid_text("06C692DE-385C-4C1C-A997-C68F8CF841E7");
};

} // namespace genicam_gen
