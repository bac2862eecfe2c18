#pragma once
// Hooks the camera's user-set features so that the software settings travel
// with its user sets: every save also writes the settings blob into the
// camera file of the selected set ("DriverFile1" for UserSet1,
// "DriverFile2" for UserSet2) through the camera's file access, every load
// reads it back, loading "Default" resets the software settings, and the
// set the camera loads at power-up brings its software settings when the
// service starts using the device.
// The forward registers run on RPC threads and take the owner's node-map
// lock; init runs under it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_service/software_prop/device_file_access.h"
#include "gds_service/software_prop/software_prop_base.h"
#include "genicam_generator/registry_feature.h"

namespace GenICam {
class ICommand;
class IEnumeration;
class IEnumEntry;
} // namespace GenICam

namespace gds_service {
class device_document_builder;
}

namespace gds_service::soft_prop_serialization {
class serializer_object;
}

namespace gds_service::software_prop {

class software_hook_UserSet : public software_prop_base {
public:
    // Null when the document lacks UserSetLoad, UserSetSave or
    // UserSetSelector.
    static std::unique_ptr<software_prop_base> create(device_with_software_props_base& owner,
                                                      device_document_builder& builder,
                                                      soft_prop_serialization::serializer_object& serializer);

    software_hook_UserSet(device_with_software_props_base& owner,
                          soft_prop_serialization::serializer_object& serializer);

    void init_from_runtime_genicam_document(GenICam::IGenICamDoc& document) override;

    // The camera file that carries a user set's software settings: "Default"
    // for the default set, empty for a set without one.
    static std::string_view user_set_file_name(std::string_view user_set) noexcept;

    // Run after the camera saved or loaded its own set. An error means the
    // software settings were not saved or applied although the camera's
    // part is done.
    std::error_code notify_UserSetSave();
    std::error_code notify_UserSetLoad();

private:
    bool add_properties(device_document_builder& builder);
    std::vector<genicam_gen::registry_feature> forward_rows();
    std::error_code run_forwarded(GenICam::ICommand* command, std::string_view what,
                                  std::error_code (software_hook_UserSet::*notify)());
    std::error_code read_selector(std::uint32_t& value);
    std::error_code select(std::uint32_t value);
    // The entry UserSetSelector_orig selects now; null when it cannot be read.
    GenICam::IEnumEntry* selected_user_set();
    void load_power_up_set(GenICam::IGenICamDoc& document);

    soft_prop_serialization::serializer_object* m_serializer;
    GenICam::ICommand* m_user_set_load = nullptr;
    GenICam::ICommand* m_user_set_save = nullptr;
    GenICam::IEnumeration* m_user_set_selector = nullptr;
    std::uint32_t m_selector_value = 0;
    std::optional<device_file_access> m_file_access;
};

} // namespace gds_service::software_prop
