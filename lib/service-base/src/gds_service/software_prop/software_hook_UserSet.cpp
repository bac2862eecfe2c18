/*
 * Makes the camera's user-set commands carry the software properties along with the camera's own
 * settings. While the document is built, the load, save and selector features are copied under
 * "_orig" names and the originals are pointed at registers served here. A client's command then
 * runs the camera's copy first and afterwards writes the serialized properties to a device file,
 * or reads them back, chosen by the selected set. Init binds the copies and the file access, and
 * also restores the properties of the set named by UserSetDefault. The camera commands and the
 * selector accesses run under the owner's node-map lock.
 */
#include "gds_service/software_prop/software_hook_UserSet.h"

#include <string_view>
#include <utility>
#include <vector>

#include "gds_helper/log.h"
#include "gds_helper/throttled_lines.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/device_with_software_props_base.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/device_property_shims.h"
#include "gds_service/software_prop/serializer_object.h"
#include "genicam_generator/xml_reader.h"
#include "genicam_parser/genicam_error.h"
#include "genicam_parser/icommand.h"
#include "genicam_parser/ienum_entry.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/igenicam_doc.h"

namespace gds_service::software_prop {
namespace {

namespace gg = genicam_gen;

// A client may run the user-set commands as often as it likes: their lines
// are held to a rate. Saves and loads are ordinary events, so a few of an
// interval are written each.
constexpr std::uint64_t k_anyone = gds_helper::log::throttled_lines::k_no_subject;
// Limit for the info lines of successful saves and loads and of resets to the defaults; the
// warnings and errors use the plain throttled macro instead.
constexpr std::size_t k_event_lines = 16;

// The generated node of that kind, else the camera's imported; null when
// neither exists or the name belongs to a node of another kind.
template <gg::node_kind K>
K* get_or_import(device_document_builder& builder, std::string_view name)
{
    if (auto* generated = builder.nodes.find_node<K>(name))
        return generated;
    // A generated node of another kind already owns the name, so importing the camera's node would
    // put two nodes under one name.
    if (builder.nodes.contains(name) || !builder.existing_document())
        return nullptr;
    auto imported = gg::read_node_as<K>(*builder.existing_document(), name);
    if (!imported)
        return nullptr;
    return &builder.nodes.add_node(std::move(*imported));
}

// Only the name changes; the links inside the copy still lead where the source's did. That is why
// it must be made before the source is relinked.
template <class K>
void add_renamed_copy(device_document_builder& builder, const K& node, std::string name)
{
    auto copy = node;
    copy.Name = std::move(name);
    builder.nodes.add_node(std::move(copy));
}

// These names appear both in the registry rows and in the links of the relinked features, and the
// two must agree.
constexpr std::string_view k_load_forward = "UserSetLoad_ForwardRegister";
constexpr std::string_view k_save_forward = "UserSetSave_ForwardRegister";
constexpr std::string_view k_selector_forward = "UserSetSelector_ForwardRegister";

// The answer to a client when init has not found the camera's copy of a feature.
std::error_code no_camera_node()
{
    return GenICam::make_error_code(GenICam::error::invalid_document);
}

} // namespace

// Returns null when the document lacks one of the three user-set features, in which case there is
// nothing to hook. The serializer is kept by pointer and must outlive the hook.
std::unique_ptr<software_prop_base> software_hook_UserSet::create(
    device_with_software_props_base& owner, device_document_builder& builder,
    soft_prop_serialization::serializer_object& serializer)
{
    auto hook = std::make_unique<software_hook_UserSet>(owner, serializer);
    if (!hook->add_properties(builder))
        return nullptr;
    return hook;
}

software_hook_UserSet::software_hook_UserSet(device_with_software_props_base& owner,
                                             soft_prop_serialization::serializer_object& serializer)
    : software_prop_base(owner), m_serializer(&serializer)
{
}

// Maps a set's symbolic name to the device file that holds its software properties: UserSet1 gives
// DriverFile1. "Default" is a marker that callers handle before any file access, and an empty
// result means that the set has no file. The views refer to literals, so they stay valid after the
// argument is gone.
std::string_view software_hook_UserSet::user_set_file_name(std::string_view user_set) noexcept
{
    if (user_set == "Default")
        return "Default";
    if (user_set == "UserSet1")
        return "DriverFile1";
    if (user_set == "UserSet2")
        return "DriverFile2";
    return {};
}

bool software_hook_UserSet::add_properties(device_document_builder& builder)
{
    auto* load = get_or_import<gg::Command>(builder, "UserSetLoad");
    auto* save = get_or_import<gg::Command>(builder, "UserSetSave");
    auto* selector = get_or_import<gg::Enumeration>(builder, "UserSetSelector");
    // Tested before any relinking, so a document that lacks one feature keeps the links of the
    // others as they were.
    if (!load || !save || !selector)
        return false;

    // The copies keep the camera's registers: the way to the camera's own
    // user-set features once the originals point at our registers.
    add_renamed_copy(builder, *load, "UserSetLoad_orig");
    add_renamed_copy(builder, *save, "UserSetSave_orig");
    add_renamed_copy(builder, *selector, "UserSetSelector_orig");

    // Adds the registers that the links below name.
    builder.add_features(forward_rows());
    load->Value = gg::make_link_elem(k_load_forward);
    // The written value carries no meaning on our side: the register's function takes no argument.
    load->CommandValue = std::int64_t{0};
    save->Value = gg::make_link_elem(k_save_forward);
    save->CommandValue = std::int64_t{0};
    selector->Value = gg::make_link_elem(k_selector_forward);

    // The node is optional. Its formula reads the camera's selector register, which clients no
    // longer write directly, so its variable is moved to the forwarding register. A formula with
    // more variables, or one linked elsewhere, is left as it is.
    if (auto* factory_default = get_or_import<gg::IntSwissKnife>(builder, "IsFactoryDefaultSelected")) {
        auto& variables = factory_default->pVariable;
        if (variables.size() == 1 && variables.front().link == "UserSetSelectorRegister")
            variables.front().link = k_selector_forward;
    }
    return true;
}

// The registers our features go through: the two commands and the selector,
// which the object serves itself.
std::vector<gg::registry_feature> software_hook_UserSet::forward_rows()
{
    std::vector<gg::registry_feature> rows;
    // The lambda reads m_user_set_load when the command runs, not when the row is built; at that
    // point init has not yet looked the node up.
    rows.push_back({.reg = {.name = k_load_forward, .access = gg::register_map_command::command{[this] {
                                                        return run_forwarded(
                                                            m_user_set_load, "UserSetLoad",
                                                            &software_hook_UserSet::notify_UserSetLoad);
                                                    }}}});
    rows.push_back({.reg = {.name = k_save_forward, .access = gg::register_map_command::command{[this] {
                                                        return run_forwarded(
                                                            m_user_set_save, "UserSetSave",
                                                            &software_hook_UserSet::notify_UserSetSave);
                                                    }}}});
    // Not cached, so each read asks read_selector() for the value last accepted.
    rows.push_back({.reg = {.name = k_selector_forward,
                            .access = gg::registry_functions<std::uint32_t>{
                                .get = [this](std::uint32_t& value) { return read_selector(value); },
                                .set = [this](std::uint32_t value) { return select(value); }},
                            .Cachable = gg::cachable::NoCache}});
    return rows;
}

// Shared path of load and save: the camera's command first, then the matching notify function for
// the software properties. The lock is held across both, so select() cannot change the set in
// between.
std::error_code software_hook_UserSet::run_forwarded(GenICam::ICommand* command, std::string_view what,
                                                     std::error_code (software_hook_UserSet::*notify)())
{
    const auto node_map_lock = m_owner->lock_runtime_node_map();
    if (!command)
        return no_camera_node();
    // When the camera refuses, the software properties are neither saved nor loaded, so the two
    // halves do not drift apart.
    if (auto error = command->execute(0))
        return error;
    // The camera's part is done and stays done; the client still learns
    // that its software settings did not go along.
    const auto software = (this->*notify)();
    if (software)
        BRUMO_LOG_THROTTLED(k_anyone, "user-set commands whose software settings failed", spdlog::level::err,
                            k_log_category, "{} The camera executed {}, but its software settings failed: {}.", log_prefix(), what,
                  software.message());
    return software;
}

std::error_code software_hook_UserSet::read_selector(std::uint32_t& value)
{
    const auto node_map_lock = m_owner->lock_runtime_node_map();
    if (!m_user_set_selector)
        return no_camera_node();
    // Served from the remembered value, without a trip to the camera.
    value = m_selector_value;
    return {};
}

std::error_code software_hook_UserSet::select(std::uint32_t value)
{
    const auto node_map_lock = m_owner->lock_runtime_node_map();
    if (!m_user_set_selector)
        return no_camera_node();
    auto* entry = m_user_set_selector->find_entry(static_cast<std::int64_t>(value));
    if (auto error = m_user_set_selector->set_selected_entry(entry, 0))
        return error;
    // Remembered only after the camera's selector took the entry; after an error, reads go on
    // giving the previous value.
    m_selector_value = value;
    return {};
}

// The caller must have checked m_user_set_selector. A failed read and a selection without an entry
// both come back as null.
GenICam::IEnumEntry* software_hook_UserSet::selected_user_set()
{
    const auto entry = m_user_set_selector->get_selected_entry(0);
    return entry ? *entry : nullptr;
}

void software_hook_UserSet::init_from_runtime_genicam_document(GenICam::IGenICamDoc& document)
{
    using GenICam::NodeType_t;
    // The copies are looked up, not the plain names: those now lead to our own registers and would
    // bring a command straight back to run_forwarded().
    m_user_set_load = dynamic_cast<GenICam::ICommand*>(document.find_node("UserSetLoad_orig", NodeType_t::Command));
    m_user_set_save = dynamic_cast<GenICam::ICommand*>(document.find_node("UserSetSave_orig", NodeType_t::Command));
    m_user_set_selector =
        dynamic_cast<GenICam::IEnumeration*>(document.find_node("UserSetSelector_orig", NodeType_t::Enumeration));
    m_file_access = device_file_access::bind(document);
    // Starts at 0 and keeps it if the camera's selector is missing or unreadable; otherwise
    // clients see the camera's current selection before their first write.
    m_selector_value = 0;
    if (m_user_set_selector) {
        if (const auto current = m_user_set_selector->get_int_val(0))
            m_selector_value = static_cast<std::uint32_t>(*current);
    }
    // Comes last because it needs m_file_access, bound above.
    load_power_up_set(document);
}

// Brings the software properties in line with the set the camera starts from: if UserSetDefault is
// UserSet2, DriverFile2 is read and applied. It is best effort: a missing node, an unreadable file
// or a refused blob ends it without an error, and init still completes.
void software_hook_UserSet::load_power_up_set(GenICam::IGenICamDoc& document)
{
    auto* power_up =
        dynamic_cast<GenICam::IEnumeration*>(document.find_node("UserSetDefault", GenICam::NodeType_t::Enumeration));
    if (!power_up || !m_file_access)
        return;
    const auto entry = power_up->get_selected_entry(0);
    if (!entry || *entry == nullptr)
        return;
    const auto file = user_set_file_name(symbolic_name(**entry));
    // Nothing to read for a set without a file or for the defaults. Unlike a client's load, this
    // does not apply the "Default" preset.
    if (file.empty() || file == "Default")
        return;
    const auto content = m_file_access->read_file(file);
    if (!content || !m_serializer->deserialize_from_span(*content))
        return;
    BRUMO_LOG(spdlog::level::info, k_log_category,
              "{} Successfully initialized software properties from Firmware file '{}'", log_prefix(), file);
}

// Runs after the camera has saved its part. Only a failed file write reaches the client as an
// error; without a selector, file access or a matching file, the command still reports success and
// the software properties are not stored.
std::error_code software_hook_UserSet::notify_UserSetSave()
{
    if (!m_user_set_selector || !m_file_access)
        return {};
    auto* entry = selected_user_set();
    if (!entry)
        return {};
    const auto file = user_set_file_name(symbolic_name(*entry));
    if (file.empty()) {
        BRUMO_LOG_THROTTLED(k_anyone, "user sets without a DriverMemory slot", spdlog::level::warn, k_log_category,
                            "{} Failed to identify DriverMemoryX slot from UserSetSelector ('{}').", log_prefix(),
                            symbolic_name(*entry));
        return {};
    }
    // "Default" is a marker here and must not reach write_file() as a file name.
    if (file == "Default") {
        BRUMO_LOG_THROTTLED(k_anyone, "saves to the default user set", spdlog::level::warn, k_log_category,
                            "{} UserSetSelector == 'Default' is not writable.", log_prefix());
        return {};
    }
    // The properties are captured now, after the camera's save has finished, and go to the file as
    // one blob.
    const auto blob = soft_prop_serialization::serialize_to_blob(*m_serializer);
    BRUMO_LOG(spdlog::level::trace, k_log_category,
              "{} Serialized software properties to {} bytes and trying to save to slot {}", log_prefix(),
              blob.size(), file);
    if (auto error = m_file_access->write_file(file, blob)) {
        BRUMO_LOG_THROTTLED(k_anyone, "failed user-set saves", spdlog::level::warn, k_log_category,
                            "{} Failed to write serialized blob (size={}) in device file '{}'. Err: {}.", log_prefix(),
                  blob.size(), file, error.message());
        return error;
    }
    BRUMO_LOG_THROTTLED_N(k_event_lines, k_anyone, "user-set saves", spdlog::level::info, k_log_category,
              "{} Serialized software properties to {} bytes ans succesfully wrote file '{}' in the camera.",
              log_prefix(), blob.size(), file);
    return {};
}

// Counterpart of notify_UserSetSave(), run after the camera has loaded its set. A file that cannot
// be read or a blob that is refused becomes the client's error; an unknown set or an empty file
// leaves the properties alone and reports success.
std::error_code software_hook_UserSet::notify_UserSetLoad()
{
    if (!m_user_set_selector)
        return {};
    auto* entry = selected_user_set();
    if (!entry)
        return {};
    const auto file = user_set_file_name(symbolic_name(*entry));
    if (file.empty()) {
        BRUMO_LOG_THROTTLED(k_anyone, "user sets without a DriverMemory slot", spdlog::level::warn, k_log_category,
                            "{} Failed to identify DriverMemoryX slot from UserSetSelector ('{}').", log_prefix(),
                            symbolic_name(*entry));
        return {};
    }
    // Handled before the test of m_file_access, because the preset needs no file: a camera without
    // file access can still go back to the defaults.
    if (file == "Default") {
        BRUMO_LOG_THROTTLED_N(k_event_lines, k_anyone, "user-set loads of the defaults", spdlog::level::info,
                              k_log_category, "{} Resetting software properties to default.", log_prefix());
        m_serializer->apply_preset("Default");
        return {};
    }
    if (!m_file_access)
        return {};
    const auto content = m_file_access->read_file(file);
    if (!content) {
        BRUMO_LOG_THROTTLED(k_anyone, "failed user-set reads", spdlog::level::warn, k_log_category,
                            "{} Failed to read serialized property data from device file '{}'. Err: {}.", log_prefix(),
                  file, content.error().message());
        return content.error();
    }
    // Caught before the deserializer, so that an empty file counts as nothing to apply and not as
    // a bad blob.
    if (content->empty()) {
        BRUMO_LOG_THROTTLED(k_anyone, "user-set loads of an empty file", spdlog::level::warn, k_log_category,
                            "{} Empty file at '{}'.", log_prefix(), file);
        return {};
    }
    // The file was read but its content was not accepted; bad_message lets the client tell this
    // from a read error, which is passed on unchanged.
    if (!m_serializer->deserialize_from_span(*content)) {
        BRUMO_LOG_THROTTLED(k_anyone, "user-set loads of a refused blob", spdlog::level::warn, k_log_category,
                  "{} Failed to deserialize from serialized property data from device file '{}', blob-size={}.",
                  log_prefix(), file, content->size());
        return std::make_error_code(std::errc::bad_message);
    }
    BRUMO_LOG_THROTTLED_N(k_event_lines, k_anyone, "user-set loads", spdlog::level::info, k_log_category,
              "{} Successfully de-serialized and applied software property blob from '{}'.", log_prefix(),
              file);
    return {};
}

} // namespace gds_service::software_prop
