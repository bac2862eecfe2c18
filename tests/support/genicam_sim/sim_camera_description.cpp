/*
 * Builds the GenApi XML text of a simulated camera from a set of options. Small helpers each
 * return the text of one kind of node. make_sim_camera_description appends their results to one
 * body and collects the category names in a separate list. Nodes refer to each other by name only:
 * a category names its features, a feature names the register behind it, and a register names the
 * port. The order of nodes in the body is therefore free, but each name must be spelled the same
 * at both ends.
 */
#include "genicam_sim/sim_camera_description.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace genicam_sim {
namespace {

namespace reg = sim_register;

// One choice of an enumeration and the number its register holds for it. The name is only a view,
// so the text behind it must outlive the entry; here it comes from string literals.
struct entry {
    std::string_view name;
    std::int64_t value;
};

// The defaults describe a cached unsigned register of four bytes. Pass cached as false where the
// camera may change the value by itself or where a write triggers an action, since a client could
// otherwise be served an old value.
std::string int_reg(std::string_view name, std::uint64_t address, std::string_view access, bool cached = true,
                    std::uint64_t length = 4)
{
    return fmt::format("  <IntReg Name=\"{}\">\n    <Address>0x{:X}</Address>\n    <Length>{}</Length>\n"
                       "    <AccessMode>{}</AccessMode>\n    <pPort>Device</pPort>\n"
                       "    <Cachable>{}</Cachable>\n    <Sign>Unsigned</Sign>\n"
                       "    <Endianess>LittleEndian</Endianess>\n  </IntReg>\n",
                       name, address, length, access, cached ? "WriteThrough" : "NoCache");
}

// With an index, the address becomes the base plus four times the value of the named node, so that
// one node serves an array of floats. Without one, no pIndex element is written and the address is
// fixed.
std::string float_reg(std::string_view name, std::uint64_t address, std::string_view access,
                      std::string_view index = {})
{
    const auto indexed = index.empty() ? std::string() : fmt::format("    <pIndex Offset=\"4\">{}</pIndex>\n", index);
    return fmt::format("  <FloatReg Name=\"{}\">\n    <Address>0x{:X}</Address>\n{}    <Length>4</Length>\n"
                       "    <AccessMode>{}</AccessMode>\n    <pPort>Device</pPort>\n"
                       "    <Cachable>WriteThrough</Cachable>\n    <Endianess>LittleEndian</Endianess>\n"
                       "  </FloatReg>\n",
                       name, address, indexed, access);
}

// The limits are constants in the XML. Features whose limits may come from registers go through
// limited instead.
std::string integer(std::string_view name, std::string_view value_reg, std::int64_t min, std::int64_t max)
{
    return fmt::format("  <Integer Name=\"{}\" NameSpace=\"Standard\">\n    <pValue>{}</pValue>\n"
                       "    <Min>{}</Min>\n    <Max>{}</Max>\n  </Integer>\n",
                       name, value_reg, min, max);
}

std::string float_node(std::string_view name, std::string_view value_reg, double min, double max,
                       std::string_view ns = "Standard")
{
    return fmt::format("  <Float Name=\"{}\" NameSpace=\"{}\">\n    <pValue>{}</pValue>\n"
                       "    <Min>{}</Min>\n    <Max>{}</Max>\n  </Float>\n",
                       name, ns, value_reg, min, max);
}

// The entries give the numbers allowed in value_reg. Names in selected are features whose value
// depends on the current choice; they become pSelected links, which let a client find what the
// selector governs.
std::string enumeration(std::string_view name, const std::vector<entry>& entries, std::string_view value_reg,
                        const std::vector<std::string_view>& selected = {})
{
    std::string text = fmt::format("  <Enumeration Name=\"{}\" NameSpace=\"Standard\">\n", name);
    for (const auto& e : entries)
        text += fmt::format("    <EnumEntry Name=\"{}\" NameSpace=\"Standard\">\n      <Value>{}</Value>\n"
                            "    </EnumEntry>\n",
                            e.name, e.value);
    text += fmt::format("    <pValue>{}</pValue>\n", value_reg);
    for (const auto s : selected)
        text += fmt::format("    <pSelected>{}</pSelected>\n", s);
    return text + "  </Enumeration>\n";
}

// Executing the command writes the CommandValue, 1, to value_reg. The caller must add that
// register itself, as with the other helpers that take a value_reg.
std::string command(std::string_view name, std::string_view value_reg)
{
    return fmt::format("  <Command Name=\"{}\" NameSpace=\"Standard\">\n    <pValue>{}</pValue>\n"
                       "    <CommandValue>1</CommandValue>\n  </Command>\n",
                       name, value_reg);
}

std::string category(std::string_view name, const std::vector<std::string_view>& features)
{
    std::string text = fmt::format("  <Category Name=\"{}\" NameSpace=\"Standard\">\n", name);
    for (const auto f : features)
        text += fmt::format("    <pFeature>{}</pFeature>\n", f);
    return text + "  </Category>\n";
}

// The value stands in the XML itself, so reading it needs no register and no access to the port.
std::string constant_integer(std::string_view name, std::int64_t value)
{
    return fmt::format("  <Integer Name=\"{}\" NameSpace=\"Custom\">\n    <Value>{}</Value>\n  </Integer>\n", name,
                       value);
}

// A Float or Integer over a value register, with constant limits or with
// limits read from two further registers.
std::string limited(std::string_view kind, std::string_view name, std::string_view value_reg, double min, double max,
                    bool limit_registers, std::uint64_t min_address, std::uint64_t max_address,
                    std::optional<double> inc = std::nullopt)
{
    std::string limits;
    std::string registers;
    // With limit registers, min and max are ignored and the limits come from nodes named after the
    // feature: Gain gets GainMinReg and GainMaxReg. The registers must hold the same type as the
    // feature, so Float takes f32 registers and any other kind u32.
    if (limit_registers) {
        limits = fmt::format("    <pMin>{0}MinReg</pMin>\n    <pMax>{0}MaxReg</pMax>\n", name);
        const auto reg_name_min = fmt::format("{}MinReg", name);
        const auto reg_name_max = fmt::format("{}MaxReg", name);
        registers = kind == "Float" ? float_reg(reg_name_min, min_address, "RO") + float_reg(reg_name_max, max_address, "RO")
                                    : int_reg(reg_name_min, min_address, "RO") + int_reg(reg_name_max, max_address, "RO");
    } else {
        limits = fmt::format("    <Min>{}</Min>\n    <Max>{}</Max>\n", min, max);
    }
    // The increment stays a constant even when the limits are registers.
    if (inc)
        limits += fmt::format("    <Inc>{}</Inc>\n", *inc);
    // The limit registers follow the closed element as its siblings, because the feature refers to
    // them by name and does not contain them.
    return fmt::format("  <{0} Name=\"{1}\" NameSpace=\"Standard\">\n    <pValue>{2}</pValue>\n{3}  </{0}>\n", kind, name,
                       value_reg, limits) +
           registers;
}

// The position in the list becomes the register value, so reordering the names changes what the
// camera must understand. In k_file_operations, for example, Read is third and gets 2.
template <class Names>
std::vector<entry> entries_of(const Names& names)
{
    std::vector<entry> entries;
    for (std::size_t i = 0; i < names.size(); ++i)
        entries.push_back({names[i], static_cast<std::int64_t>(i)});
    return entries;
}

// Nine read-only floats lie one after another from base, in the order of names. For the CCM
// defaults at 0x150, element 8 (CCMDefaultBB) is read from 0x150 + 32 = 0x170. The what prefix
// keeps the register names of the two matrices apart. Only the nodes are written here; the matrix
// values in the options do not enter the XML.
std::string default_matrix(std::string_view what, const std::array<std::string_view, 9>& names,
                           std::uint64_t base)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto reg_name = fmt::format("{}Reg{}", what, i);
        text += fmt::format("  <Float Name=\"{}\" NameSpace=\"Custom\">\n    <pValue>{}</pValue>\n  </Float>\n",
                            names[i], reg_name);
        text += float_reg(reg_name, base + 4 * i, "RO");
    }
    return text;
}

} // namespace

std::string make_sim_camera_description(const sim_camera_options& options)
{
    std::string body;
    // Holds views, among them one of options.lens_category, which stays valid because options
    // outlives the call. Groups added further down append to this list, so the Root category can
    // be written only at the end.
    std::vector<std::string_view> root{"ImageFormatControl"};
    // Switching a category off removes the category and its link from Root, but not its features.
    // An ExposureTime that is switched on is still written and can be found by name, just not by
    // walking the tree.
    if (options.acquisition_category)
        root.push_back("AcquisitionControl");
    if (options.analog_category)
        root.push_back("AnalogControl");
    // This category is written even when it has no features. Its name must differ from that of
    // every other category in the description, because node names are unique.
    root.push_back(options.lens_category);

    body += category("ImageFormatControl", {"SensorWidth", "SensorHeight", "Width", "Height", "OffsetX", "OffsetY",
                                            "PixelFormat"});
    body += integer("SensorWidth", "SensorWidthReg", 0, 8192) + int_reg("SensorWidthReg", reg::sensor_width, "RO");
    body += integer("SensorHeight", "SensorHeightReg", 0, 8192) + int_reg("SensorHeightReg", reg::sensor_height, "RO");
    body += integer("Width", "WidthReg", 16, 4096) + int_reg("WidthReg", reg::width, "RW");
    body += integer("Height", "HeightReg", 16, 4096) + int_reg("HeightReg", reg::height, "RW");
    // The largest offset, 4080, is the largest width or height, 4096, less the smallest, 16. These
    // limits are constants and do not follow the current width or height.
    body += integer("OffsetX", "OffsetXReg", 0, 4080) + int_reg("OffsetXReg", reg::offset_x, "RW");
    body += integer("OffsetY", "OffsetYReg", 0, 4080) + int_reg("OffsetYReg", reg::offset_y, "RW");
    // The values are pixel format codes and not positions in a list, so entries_of cannot produce
    // them.
    std::vector<entry> formats{{"Mono8", 0x01080001}};
    if (options.bayer)
        formats.push_back({"BayerRG8", 0x01080009});
    body += enumeration("PixelFormat", formats, "PixelFormatReg") + int_reg("PixelFormatReg", reg::pixel_format, "RW");

    const bool limit_regs = options.limit_registers;
    if (options.acquisition_category)
        body += category("AcquisitionControl",
                         options.exposure_time ? std::vector<std::string_view>{"ExposureTime"}
                                               : std::vector<std::string_view>{});
    // The limits 10 and 1000000 apply only without limit registers; with them, the range is
    // whatever the camera holds at the min and max addresses.
    if (options.exposure_time)
        body += limited("Float", "ExposureTime", "ExposureTimeReg", 10.0, 1000000.0, limit_regs,
                        reg::exposure_time_min, reg::exposure_time_max, options.exposure_inc) +
                float_reg("ExposureTimeReg", reg::exposure_time, "RW");
    // The hints here and below are not listed in any category, so a client has to ask for them by
    // name. A hint that is not set leaves no node at all, which differs from a node holding 0.
    if (options.exposure_granularity)
        body += constant_integer("ExposureGranularity", *options.exposure_granularity);
    if (options.fps)
        body += fmt::format("  <Float Name=\"FPS\" NameSpace=\"Custom\">\n    <Value>{}</Value>\n  </Float>\n",
                            *options.fps);
    if (options.min_vertical_blanking)
        body += constant_integer("MinVerticalBlanking", *options.min_vertical_blanking);

    // Collected even when the category is off; the list is then dropped while the nodes themselves
    // are still written.
    std::vector<std::string_view> analog;
    if (options.gain)
        analog.push_back("Gain");
    if (options.balance_ratio) {
        analog.push_back("BalanceRatioSelector");
        analog.push_back("BalanceRatio");
    }
    if (options.analog_category)
        body += category("AnalogControl", analog);
    // An integer Gain uses the same address as the float one but reads it as u32, so the camera's
    // memory must hold the matching type. This form has constant limits and ignores both
    // limit_registers and gain_inc.
    if (options.gain && options.gain_integer)
        body += integer("Gain", "GainReg", 0, 24) + int_reg("GainReg", reg::gain, "RW");
    else if (options.gain)
        body += limited("Float", "Gain", "GainReg", 0.0, 24.0, limit_regs, reg::gain_min, reg::gain_max,
                        options.gain_inc) +
                float_reg("GainReg", reg::gain, "RW");
    if (options.balance_ratio) {
        body += enumeration("BalanceRatioSelector", {{"Red", 0}, {"Green", 1}, {"Blue", 2}},
                            "BalanceRatioSelectorReg", {"BalanceRatio"});
        body += int_reg("BalanceRatioSelectorReg", reg::balance_ratio_selector, "RW");
        body += float_node("BalanceRatio", "BalanceRatioReg", 0.0, 8.0);
        // The selector register supplies the index: Red (0) reads 0x130, Green (1) 0x134 and Blue
        // (2) 0x138. The selector values must therefore stay 0 to 2 without gaps.
        body += float_reg("BalanceRatioReg", reg::balance_ratio, "RW", "BalanceRatioSelectorReg");
    }

    std::vector<std::string_view> lens;
    if (options.iris)
        lens.push_back("Iris");
    if (options.focus)
        lens.push_back("Focus");
    body += category(options.lens_category, lens);
    if (options.iris)
        body += limited("Integer", "Iris", "IrisReg", 0, 1000, limit_regs, reg::iris_min, reg::iris_max) +
                int_reg("IrisReg", reg::iris, "RW");
    if (options.focus)
        body += limited("Integer", "Focus", "FocusReg", 0, 1000, limit_regs, reg::focus_min, reg::focus_max) +
                int_reg("FocusReg", reg::focus, "RW");
    if (options.iris_auto_min)
        body += constant_integer("IrisAutoMin", *options.iris_auto_min);
    // The flag decides whether the node exists; the value is 1 whenever it does, and there is no
    // form with 0.
    if (options.pwm_iris)
        body += constant_integer("PWMIris", 1);
    if (options.focus_auto_min)
        body += constant_integer("FocusAutoMin", *options.focus_auto_min);
    if (options.focus_auto_step_divisor)
        body += constant_integer("FocusAutoStepDivisor", *options.focus_auto_step_divisor);
    if (options.focus_auto_sweep_hint)
        body += constant_integer("FocusAutoSweepHint", *options.focus_auto_sweep_hint);
    // Inserted without escaping or checks, so it must consist of complete elements whose names are
    // not used elsewhere in the description. Nothing links them to Root.
    body += options.extra_xml;

    if (options.ccm_defaults)
        body += default_matrix("CCMDefault",
                               {"CCMDefaultRR", "CCMDefaultRG", "CCMDefaultRB", "CCMDefaultGR", "CCMDefaultGG",
                                "CCMDefaultGB", "CCMDefaultBR", "CCMDefaultBG", "CCMDefaultBB"},
                               reg::ccm_default);
    if (options.color_transformation_defaults)
        body += default_matrix("ColorTransformationDefault",
                               {"ColorTransformationValue00_Default", "ColorTransformationValue01_Default",
                                "ColorTransformationValue02_Default", "ColorTransformationValue10_Default",
                                "ColorTransformationValue11_Default", "ColorTransformationValue12_Default",
                                "ColorTransformationValue20_Default", "ColorTransformationValue21_Default",
                                "ColorTransformationValue22_Default"},
                               reg::color_transformation_default);

    if (options.user_sets) {
        root.push_back("UserSetControl");
        body += category("UserSetControl", {"UserSetSelector", "UserSetLoad", "UserSetSave", "UserSetDefault"});
        // Load and save act on the set chosen here, hence the pSelected links to both commands.
        body += enumeration("UserSetSelector", entries_of(k_user_set_names), "UserSetSelectorRegister",
                            {"UserSetLoad", "UserSetSave"});
        body += int_reg("UserSetSelectorRegister", reg::user_set_selector, "RW");
        // The command registers are not cached, so that a client polling for completion sees the
        // camera's own value and not the 1 it wrote.
        body += command("UserSetLoad", "UserSetLoadReg") + int_reg("UserSetLoadReg", reg::user_set_load, "RW", false);
        body += command("UserSetSave", "UserSetSaveReg") + int_reg("UserSetSaveReg", reg::user_set_save, "RW", false);
        // Offers one set fewer than the selector: UserSet3 can be loaded and saved but not made
        // the default. The shared names keep the same values in both lists.
        body += enumeration("UserSetDefault", entries_of(std::array{"Default", "UserSet1", "UserSet2"}),
                            "UserSetDefaultReg");
        body += int_reg("UserSetDefaultReg", reg::user_set_default, "RW");
        // In a GenApi formula a single = compares, so the node yields 1 while the selector
        // register holds 0, the value of Default, and 0 otherwise. It refers to the register by
        // name, so renaming the register means changing this text too.
        if (options.factory_default_formula)
            body += "  <IntSwissKnife Name=\"IsFactoryDefaultSelected\">\n"
                    "    <pVariable Name=\"SEL\">UserSetSelectorRegister</pVariable>\n"
                    "    <Formula>SEL = 0</Formula>\n  </IntSwissKnife>\n";
    }

    if (options.file_access) {
        root.push_back("FileAccessControl");
        std::vector<std::string_view> features{"FileSelector", "FileOperationSelector", "FileOperationExecute",
                                               "FileOpenMode"};
        // Each optional feature is tested twice, here for the category entry and below for its
        // nodes. Both tests must agree, or the category would name a node that does not exist.
        if (options.file_access_offset)
            features.push_back("FileAccessOffset");
        if (options.file_access_length)
            features.push_back("FileAccessLength");
        for (auto name : {"FileAccessBuffer", "FileOperationStatus", "FileOperationResult", "FileSize"})
            features.push_back(name);
        body += category("FileAccessControl", features);
        body += enumeration("FileSelector", entries_of(k_file_names), "FileSelectorReg") +
                int_reg("FileSelectorReg", reg::file_selector, "RW");
        body += enumeration("FileOperationSelector", entries_of(k_file_operations), "FileOperationSelectorReg") +
                int_reg("FileOperationSelectorReg", reg::file_operation_selector, "RW");
        body += command("FileOperationExecute", "FileOperationExecuteReg") +
                int_reg("FileOperationExecuteReg", reg::file_operation_execute, "RW", false);
        body += enumeration("FileOpenMode", {{"Read", 0}, {"Write", 1}, {"ReadWrite", 2}}, "FileOpenModeReg") +
                int_reg("FileOpenModeReg", reg::file_open_mode, "RW");
        // The upper limit is the buffer length itself, so with the default of 1024 both offset and
        // length accept 0 to 1024. The description does not limit their sum.
        if (options.file_access_offset)
            body += integer("FileAccessOffset", "FileAccessOffsetReg", 0, options.file_access_buffer_length) +
                    int_reg("FileAccessOffsetReg", reg::file_access_offset, "RW");
        if (options.file_access_length)
            body += integer("FileAccessLength", "FileAccessLengthReg", 0, options.file_access_buffer_length) +
                    int_reg("FileAccessLengthReg", reg::file_access_length, "RW");
        // A plain Register node gives access to raw bytes and not to a number. It has the highest
        // address of the map, so a longer buffer runs into no other register; with 1024 bytes it
        // covers 0x1000 to 0x13FF. It is not cached because its content changes with the file
        // operations.
        body += fmt::format("  <Register Name=\"FileAccessBuffer\" NameSpace=\"Standard\">\n"
                            "    <Address>0x{:X}</Address>\n    <Length>{}</Length>\n"
                            "    <AccessMode>RW</AccessMode>\n    <pPort>Device</pPort>\n"
                            "    <Cachable>NoCache</Cachable>\n  </Register>\n",
                            reg::file_access_buffer, options.file_access_buffer_length);
        body += enumeration("FileOperationStatus", {{"Success", 0}, {"Failure", 1}}, "FileOperationStatusReg") +
                int_reg("FileOperationStatusReg", reg::file_operation_status, "RO", false);
        // The maximum is the full range of a four-byte unsigned register.
        body += integer("FileOperationResult", "FileOperationResultReg", 0, 0xFFFFFFFF) +
                int_reg("FileOperationResultReg", reg::file_operation_result, "RO", false);
        // Written by hand because integer would demand limits, and the size has none here. Its
        // register is eight bytes long, at 0x320 to 0x327.
        body += fmt::format("  <Integer Name=\"FileSize\" NameSpace=\"Standard\">\n    <pValue>FileSizeReg</pValue>\n"
                            "  </Integer>\n");
        body += int_reg("FileSizeReg", reg::file_size, "RO", false, 8);
    }

    // The registers written above name this port in pPort. It is the node through which a client
    // connects its own read and write access to the camera, so the name must stay Device.
    body += "  <Port Name=\"Device\" NameSpace=\"Standard\"/>\n";
    // The XML declaration has to be the very first text of the document, so the raw string opens
    // without a line break. Root goes in ahead of the body, now that its list of categories is
    // complete.
    return R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription xmlns="http://www.genicam.org/GenApi/Version_1_1"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://www.genicam.org/GenApi/Version_1_1 GenApiSchema_Version_1_1.xsd"
    ModelName="SimCam" VendorName="Brumo" ToolTip="Simulated GenICam camera" StandardNameSpace="None"
    SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0"
    MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
    ProductGuid="6E0F3A51-2B7C-4D18-9A43-5C2E8B1F7D60" VersionGuid="0B9D4E72-3C18-4A6F-8E25-7D1A3F6C9B41">
)" + category("Root", root) +
           body + "</RegisterDescription>\n";
}

} // namespace genicam_sim
