// The embedded reference documents: byte for byte the files we ship, each a
// valid register description with its root category and port.
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "genicam_fixup/reference_document.h"
#include "genicam_fixup/sfnc_lookup.h"
#include "genicam_generator/schema_check.h"

namespace {

using genicam_fixup::reference_row;

// Compares the reference documents built into the library with the XML files on disk, then checks
// what can be looked up in them. A table drives the first test, which takes each row through the
// byte comparison, the schema check and the lookup of its root category and port. The other tests
// work on the parsed documents: one compares addresses to show that a document is shared, the
// other looks up features by name and kind.
struct reference_case {
    reference_row row;
    const char* file;
    const char* port;
};

// The size is written out: a row too many does not compile, but a row too few leaves a zeroed
// entry whose file name is null. A new reference_row is tested only once it has a row here.
constexpr std::array<reference_case, 6> k_references = {{
    {reference_row::gentl_system, "gentl_system.xml", "TLPort"},
    {reference_row::gentl_interface, "gentl_interface.xml", "InterfacePort"},
    {reference_row::gentl_device, "gentl_device.xml", "DevicePort"},
    {reference_row::gentl_data_stream, "gentl_data_stream.xml", "StreamPort"},
    {reference_row::gentl_buffer, "gentl_buffer.xml", "BufferPort"},
    {reference_row::device_sfnc, "device_sfnc.xml", "Device"},
}};

std::string file_text(const char* name)
{
    // Binary mode keeps the line ends as they are on disk, which the byte comparison relies on. A
    // file that cannot be opened gives an empty string and no error.
    std::ifstream file(std::filesystem::path(BRUMO_FIXUP_REFERENCE_DIR) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(ReferenceTexts, EveryRowIsItsFileValidAndComplete)
{
    for (const auto& reference : k_references) {
        SCOPED_TRACE(reference.file);
        const auto text = genicam_fixup::reference_text(reference.row);
        const auto expected = file_text(reference.file);
        // Catches a missing file, which reads as empty. Being an ASSERT it ends the whole test, so
        // the rows after it are not looked at.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(text, expected);
        // Reads one place past the end on purpose: the embedded text must be followed by a zero
        // that its size does not count, so that data() also works as a C string.
        EXPECT_EQ(text.data()[text.size()], '\0');
        EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));

        const auto& document = genicam_fixup::embedded_reference_document(reference.row);
        ASSERT_TRUE(document.root());
        EXPECT_TRUE(genicam_fixup::find_sfnc_template<genicam_gen::Category>(document, "Root"));
        EXPECT_TRUE(genicam_fixup::find_sfnc_template<genicam_gen::Port>(document, reference.port));
    }
}

TEST(ReferenceTexts, ProcessWideDocumentIsParsedOnceAndShared)
{
    const auto& first = genicam_fixup::sfnc_reference_document();
    // Addresses are compared, not contents, because a second parse would give an equal document at
    // another address.
    EXPECT_EQ(&first, &genicam_fixup::sfnc_reference_document());
    EXPECT_EQ(&first, &genicam_fixup::embedded_reference_document(reference_row::device_sfnc));
    EXPECT_NE(&first, &genicam_fixup::embedded_reference_document(reference_row::gentl_system));
}

// The features the service's and the producer's document builders take
// from the references must be there, with the kind they ask for.
TEST(ReferenceTexts, HoldsTheFeaturesTheBuildersTake)
{
    const auto& device = genicam_fixup::sfnc_reference_document();
    for (auto name : {"TLParamsLocked", "PayloadSize", "Width", "Height", "BinningVertical", "BinningHorizontal",
                      "OffsetX", "OffsetY", "SensorWidth", "SensorHeight"})
        EXPECT_TRUE(genicam_fixup::find_sfnc_template<genicam_gen::Integer>(device, name)) << name;
    for (auto name : {"AcquisitionFrameRate", "ExposureTime", "Gain", "Gamma", "BalanceRatio", "BlackLevel"})
        EXPECT_TRUE(genicam_fixup::find_sfnc_template<genicam_gen::Float>(device, name)) << name;
    for (auto name : {"AcquisitionStart", "AcquisitionStop", "UserSetLoad"})
        EXPECT_TRUE(genicam_fixup::find_sfnc_template<genicam_gen::Command>(device, name)) << name;
    const auto mode = genicam_fixup::find_sfnc_template<genicam_gen::Enumeration>(device, "AcquisitionMode");
    // ASSERT and not EXPECT, as the next check dereferences the result.
    ASSERT_TRUE(mode);
    EXPECT_TRUE(std::any_of(mode->entries.begin(), mode->entries.end(),
                            [](const auto& entry) { return entry.Name == "Continuous"; }));
    const auto ratio = genicam_fixup::find_sfnc_template<genicam_gen::Enumeration>(device, "BalanceRatioSelector");
    ASSERT_TRUE(ratio);
    EXPECT_GE(ratio->entries.size(), 3u);

    const auto& system = genicam_fixup::embedded_reference_document(reference_row::gentl_system);
    EXPECT_TRUE(genicam_fixup::find_sfnc_template<genicam_gen::String>(system, "TLID"));
    EXPECT_EQ(genicam_fixup::find_reference_node(system, "TLID"), "SystemInformation");
    const auto& stream = genicam_fixup::embedded_reference_document(reference_row::gentl_data_stream);
    EXPECT_EQ(genicam_fixup::find_reference_node(stream, "StreamDeliveredFrameCount"), "BufferHandlingControl");
    const auto& interface = genicam_fixup::embedded_reference_document(reference_row::gentl_interface);
    EXPECT_TRUE(genicam_fixup::find_sfnc_template<genicam_gen::String>(interface, "DeviceUserID"));
}

} // namespace
