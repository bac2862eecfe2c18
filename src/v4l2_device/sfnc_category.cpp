/*
 * Sorts device features into GenICam categories and supplies the matching category nodes while a
 * device document is built. A constant table maps each category to its members, and
 * find_sfnc_category searches it by member name. get_category works from a category name instead:
 * it reuses a node the builder knows, then tries the standard category, and finally creates a
 * plain one under Root. The table itself is not consulted in that second step, so a name can have
 * a category node without having a row.
 */
#include "v4l2_device/sfnc_category.h"

#include <algorithm>

#include "gds_helper/driver_error_category.h"
#include "gds_helper/log.h"
#include "gds_service/device_document_builder.h"
#include "genicam_generator/node_records.h"

namespace v4l2drv {

namespace {

using namespace std::string_view_literals;

// The sv suffix makes std::array deduce std::string_view elements, which the spans in
// sfnc_category_table require; the size follows from the list. Members here are categories, so
// looking up "DigitalIO" answers "Root".
constexpr std::array k_root{
    "TLParamsLocked"sv, "ChunkData"sv, "ChunkDataControl"sv, "UserSetControl"sv, "LUTControl"sv,
    "AutoFunctionsROI"sv, "ColorTransformationControl"sv, "DigitalIO"sv, "AnalogControl"sv, "ImageFormat"sv,
    "TestControl"sv, "DeviceControl"sv, "TransportLayerControl"sv, "AcquisitionControl"sv,
    "SoftwareTransformControl"sv, "CameraRegisterControl"sv,
};
constexpr std::array k_chunk_data{"ChunkImage"sv, "ChunkBlockId"sv};
constexpr std::array k_chunk_data_control{"ChunkModeActive"sv, "ChunkSelector"sv, "ChunkEnable"sv};
constexpr std::array k_user_set_control{"UserSetSelector"sv, "UserSetLoad"sv, "UserSetSave"sv, "UserSetDefault"sv};
constexpr std::array k_lut_control{"LUTEnable"sv, "LUTIndex"sv, "LUTValue"sv, "LUTValueAll"sv};
constexpr std::array k_auto_functions_roi{
    "AutoFunctionsROIEnable"sv, "AutoFunctionsROIPreset"sv, "AutoFunctionsROILeft"sv,
    "AutoFunctionsROITop"sv,    "AutoFunctionsROIWidth"sv,  "AutoFunctionsROIHeight"sv,
};
constexpr std::array k_color_transformation_control{
    "ColorTransformationSelector"sv, "Saturation"sv, "Hue"sv, "ColorTransformationEnable"sv,
    "ColorTransformationValueSelector"sv, "ColorTransformationValue"sv,
};
// This category is absent from k_root, so find_sfnc_category("Lens") fails although
// find_sfnc_category("Focus") answers "Lens".
constexpr std::array k_lens{
    "Focus"sv, "Zoom"sv, "FocusAuto"sv, "Iris"sv, "IrisAuto"sv, "FocusAutoLowerLimit"sv, "FocusAutoUpperLimit"sv,
};
constexpr std::array k_digital_io{
    "StrobeEnable"sv,    "GPOut"sv,          "GPIn"sv,       "StrobePolarity"sv,
    "StrobeOperation"sv, "StrobeDuration"sv, "StrobeDelay"sv,
};
constexpr std::array k_analog_control{
    "Gamma"sv,        "BalanceWhiteTemperature"sv, "BalanceWhiteTemperaturePreset"sv, "BalanceWhiteAutoPreset"sv,
    "BalanceWhiteMode"sv, "BalanceWhiteAuto"sv,    "BalanceRatio"sv,                  "BalanceRatioSelector"sv,
    "GainAutoUpperLimit"sv, "GainAutoLowerLimit"sv, "GainAuto"sv,                     "Gain"sv,
    "SoftwareAnalogControl"sv, "BlackLevel"sv,
};
// The row for this list is named "ImageFormatControl", while k_root has "ImageFormat"; a lookup
// finds only the latter, under "Root".
constexpr std::array k_image_format_control{
    "SensorWidth"sv, "DecimationVertical"sv, "DecimationHorizontal"sv, "BinningVertical"sv,
    "BinningHorizontal"sv, "ReverseX"sv, "ReverseY"sv, "PixelFormat"sv, "SensorHeight"sv, "WidthMax"sv,
    "HeightMax"sv, "Width"sv, "Height"sv, "OffsetX"sv, "OffsetY"sv, "OffsetAutoCenter"sv,
};
constexpr std::array k_test_control{"TestPendingAck"sv};
constexpr std::array k_device_control{
    "DeviceType"sv,          "DeviceTemperature"sv,      "DeviceTemperatureSelector"sv,
    "TimestampLatchValue"sv, "TimestampLatch"sv,         "TimestampReset"sv,
    "DeviceScanType"sv,      "DeviceVendorName"sv,       "DeviceModelName"sv,
    "DeviceFirmwareVersion"sv, "DeviceSerialNumber"sv,   "DeviceUserID"sv,
    "DeviceSFNCVersionMajor"sv, "DeviceSFNCVersionMinor"sv, "DeviceSFNCVersionSubMinor"sv,
    "DeviceTLType"sv,        "DeviceTLVersionMajor"sv,   "DeviceTLVersionMinor"sv,
    "DeviceTLVersionSubMinor"sv, "DeviceReset"sv,
};
constexpr std::array k_transport_layer_control{"PayloadSize"sv};
constexpr std::array k_acquisition_control{
    "AcquisitionStart"sv,     "TriggerOverlap"sv,     "AcquisitionBurstFrameCount"sv,
    "TriggerDenoise"sv,       "TriggerMask"sv,        "TriggerDebouncer"sv,
    "TriggerDelay"sv,         "TriggerSoftware"sv,    "TriggerOperation"sv,
    "TriggerActivation"sv,    "TriggerSource"sv,      "TriggerMode"sv,
    "TriggerSelector"sv,      "ExposureAutoHighlightReduction"sv, "ExposureAutoUpperLimitAuto"sv,
    "ExposureAutoUpperLimit"sv, "ExposureAutoLowerLimit"sv, "ExposureAutoReference"sv,
    "ExposureAuto"sv,         "ExposureTime"sv,       "IMX178LightPerformanceMode"sv,
    "AcquisitionFrameRate"sv, "AcquisitionStop"sv,    "AcquisitionMode"sv,
};

constexpr int k_category_default = gds_helper::log::k_category_default;

// A name the builder already knows: its Category, taken over from the
// camera's document when only that has it.
genicam_gen::Category* known_category(std::string_view name, gds_service::device_document_builder& builder)
{
    // With a camera document present, the builder either finds the category or imports it from
    // there. Without one, only the nodes built so far can hold it.
    if (auto* existing = builder.existing_document())
        return builder.get_or_import_category(*existing, name);
    return builder.nodes.find_node<genicam_gen::Category>(name);
}

} // namespace

// Each row's span refers to one of the constexpr arrays above, which have static storage, so the
// rows never dangle. The row count is part of the type and has to change here and in the header
// together.
const std::array<sfnc_category_row, 15> sfnc_category_table{{
    {"Root", k_root},
    {"ChunkData", k_chunk_data},
    {"ChunkDataControl", k_chunk_data_control},
    {"UserSetControl", k_user_set_control},
    {"LUTControl", k_lut_control},
    {"AutoFunctionsROI", k_auto_functions_roi},
    {"ColorTransformationControl", k_color_transformation_control},
    {"Lens", k_lens},
    {"DigitalIO", k_digital_io},
    {"AnalogControl", k_analog_control},
    {"ImageFormatControl", k_image_format_control},
    {"TestControl", k_test_control},
    {"DeviceControl", k_device_control},
    {"TransportLayerControl", k_transport_layer_control},
    {"AcquisitionControl", k_acquisition_control},
}};

// Searches the rows from the top and returns a copy of the category's name. "Gain" gives
// "AnalogControl"; "gain" matches nothing and gives the error.
std::expected<std::string, std::error_code> find_sfnc_category(std::string_view feature)
{
    for (const auto& row : sfnc_category_table)
        if (std::find(row.members.begin(), row.members.end(), feature) != row.members.end())
            return std::string(row.category);
    return std::unexpected(std::error_code(-2, get_driver_error_category()));
}

// The order of the checks matters: Root is answered first, then names already known, and only then
// is something added. Asking twice for the same new name therefore returns the node made the first
// time.
genicam_gen::Category* get_category(std::string_view name, gds_service::device_document_builder& builder)
{
    auto* root = builder.root();
    // May return null, when the builder has no root yet.
    if (name == "Root")
        return root;
    // Has to come before any adding, or a second node of the same name could enter the document.
    // It also works without a root, since nothing needs to be linked. A null from here is passed
    // on to the caller.
    if (builder.has_node(name))
        return known_category(name, builder);
    // Both ways of adding below dereference root.
    if (root == nullptr)
        return nullptr;
    // Null means there is no standard category of this name, which leads to the plain one below.
    if (auto* standard = builder.get_or_add_category(name, *root))
        return standard;
    BRUMO_LOG(spdlog::level::info, k_category_default, "Adding non-sfnc category {}", name);
    // The node goes into the document first and is then listed under Root by its name; without
    // that entry, the category would not be reachable from the root of the feature tree.
    auto& added = builder.nodes.add_node(genicam_gen::Category(std::string(name)));
    root->add_feature(added.Name);
    return &added;
}

} // namespace v4l2drv
