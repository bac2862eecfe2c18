// Coverage-guided fuzz target of the fix-up of cameras' own documents: any
// byte sequence that parses is fixed with every rule group on, and the fixed
// document must serialise and parse again, without crashing, recursing
// without bound or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <pugixml.hpp>

#include "genicam_fixup/remote_fixup.h"
#include "genicam_generator/xml_reader.h"
#include "genicam_generator/xml_writer.h"

namespace {

const genicam_fixup::genicam_fixup_data& fixup_data()
{
    static const auto data = genicam_fixup::create_fixup_data({1, 1, 1, 1});
    return *data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto parsed = genicam_gen::parse_xml_document(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed)
        return 0;
    auto root = (*parsed)->child("RegisterDescription");
    genicam_fixup::fix_remote_GenICam_issues(fixup_data(), root);
    const auto text = genicam_gen::serialize_to_string(**parsed);
    if (!genicam_gen::parse_xml_document(text))
        std::abort();
    return 0;
}
