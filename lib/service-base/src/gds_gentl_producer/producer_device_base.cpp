/*
 * Implements a GenTL device whose real work is done by a service, reached through calls on
 * m_service. init() fetches the service's description of the device, registers for its two
 * notifications and maps the shared properties block. build_register_map() then assembles the
 * device's features, using the user id length that init() stored. Feature registers are backed by
 * atomics of this object, by service calls or by the store commands, which write GenICam documents
 * to files. Port reads and writes are split between the local register map and the service.
 * Notification callbacks run on pool threads and use this object, so they are withdrawn before it
 * is destroyed.
 */
#include "gds_gentl_producer/producer_device_base.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "gds_gentl_producer/device_data_stream_base.h"
#include "gds_gentl_producer/error_code_text.h"
#include "gds_gentl_producer/producer_device_remote_port_base.h"
#include "gds_gentl_producer/service_memory_access.h"
#include "gds_helper/log.h"
#include "gds_helper/path_keys.h"
#include "gds_helper/planted_entry.h"
#include "gds_helper/whole_file.h"
#include "gds_ipc_interface/client/device_service_calls.h"
#include "gentl_producer/error_conversion.h"

namespace gds_producer {

namespace dev = gds_ipc_interface::device_calls;
using GenTL::Error;

namespace {

genicam_gen::Category make_category(const char* name, const char* tooltip, const char* description,
                                    const char* display_name, genicam_gen::visibility visibility)
{
    genicam_gen::Category category{name};
    category.ToolTip = tooltip;
    category.Description = description;
    category.DisplayName = display_name;
    category.Visibility = visibility;
    return category;
}

using GenTL::Producer::Util::FeatureDescription;
using GenTL::Producer::Util::ValueFunctions;

// Fills in only the getter; atomic_setting() adds the setter on top. The lambda keeps a reference
// to the member, so the atomic must outlive whatever holds these functions.
template <class T>
ValueFunctions<T> atomic_reading(std::atomic<T>& member)
{
    return {.get = [&member](T& value) {
        value = member.load();
        return Error{};
    }};
}

template <class T>
ValueFunctions<T> atomic_setting(std::atomic<T>& member)
{
    auto reading = atomic_reading(member);
    reading.set = [&member](T value) {
        member = value;
        return Error{};
    };
    return reading;
}

// The number that ends each entry is the value the enumeration's register holds, so selecting
// UseDedicatedThread stores 1 in m_image_transform_queue_mode. The array has static storage, so a
// description may refer to it after the function that builds it returns.
constexpr genicam_gen::feature_entry k_queue_mode_entries[] = {
    {"UseDirectTransform", "Use Direct Transform",
     "Directly transform images. If the transform takes too long, the source can run dry and images may be "
     "received incomplete.",
     0},
    {"UseDedicatedThread", "Use Dedicated Thread",
     "Use a dedicated thread with the capability to drop images when needed.", 1},
};

constexpr std::string_view k_max_concurrency_text =
    "Sets the default max-concurrency for transform functions. Set to 0 to use the maximum. Set to 1 to disable "
    "internal transform thread pool usage.";
constexpr std::string_view k_optimization_level_tooltip =
    "Sets the optimization level for transform functions. If set to 0, the max available is used.";
constexpr std::string_view k_optimization_level_description =
    "Sets the optimization level for transform functions. If set to 0, the max available is used. (1 forces "
    "C-level functions)";
constexpr std::string_view k_overlay_text = "Enables/Disables the transform profiler overlay.";
constexpr std::string_view k_log_text = "Enables/Disables the transform profiler log.";

// The transform's tuning features: custom, for experts who know the pipeline.
// Integers range from 0 to `max`.
genicam_gen::feature_description transform_setting(std::string_view name, genicam_gen::feature_kind kind,
                                                   std::string_view display_name, std::string_view tooltip,
                                                   std::string_view description, std::int64_t max = 0)
{
    using namespace genicam_gen;
    feature_description feature{.name = name, .kind = kind, .ToolTip = tooltip, .Description = description,
                                .DisplayName = display_name, .Visibility = visibility::Guru,
                                .NameSpace = name_space::Custom, .Streamable = yes_no::No};
    // Only integers get a range. A Boolean feature ignores `max` and leaves Min, Max and
    // Representation at their defaults.
    if (kind == feature_kind::Integer) {
        feature.Representation = int_representation::Linear;
        feature.Min = 0;
        feature.Max = max;
    }
    return feature;
}

// What differs between the store commands. register_name is not used by store_command(): it names
// the register entry placed beside the feature in add_producer_device_base_GenICam_props().
struct store_command_text {
    std::string_view name;
    std::string_view register_name;
    std::string_view display_name;
    std::string_view tooltip;
    std::string_view description;
};

constexpr store_command_text k_store_remote{
    "StoreRemoteDeviceGenICamDocument", "StoreRemoteGenICamDocumentRegister", "Store Remote Device GenICam Document",
    "Stores the (modified) remote device GenICam document.",
    "Stores the (modified) remote device GenICam document. On Windows this opens a FileSave dialog, on Linux the "
    "file is stored in std::filesystem::current_path()."};
constexpr store_command_text k_store_original{
    "StoreOriginalRemoteDeviceGenICamDocument", "StoreOriginalRemoteDeviceGenICamDocumentRegister",
    "Store Original Remote Device GenICam Document", "Stores the (original) remote device GenICam document.",
    "Stores the (original) remote device GenICam document. On Windows this opens a FileSave dialog, on Linux the "
    "file is stored in std::filesystem::current_path()."};
constexpr store_command_text k_store_tl_device{
    "StoreTLDeviceGenICamDocument", "StoreTLDeviceGenICamDocument_Register", "Store TL Device GenICam Document",
    "Stores the transport layer device GenICam document.",
    "Stores the transport layer device GenICam document. On Windows this opens a FileSave dialog, on Linux the "
    "file is stored in std::filesystem::current_path()."};

// Builds the command node only; the action is the access function of the register that goes with
// it. Executing the command writes CommandValue to that register.
genicam_gen::feature_description store_command(const store_command_text& text)
{
    return {.name = text.name, .kind = genicam_gen::feature_kind::Command, .ToolTip = text.tooltip,
            .Description = text.description, .DisplayName = text.display_name,
            .Visibility = genicam_gen::visibility::Guru, .CommandValue = 1};
}

} // namespace

// Makes no service call and registers nothing; that is left to init(), which can report an error.
// The two entries are built from m_registry because the parameter has been moved from by then, so
// m_registry must stay declared before them in the class.
producer_device_base::producer_device_base(GenTL::Producer::IInterface& parent,
                                           const GenTL::Producer::DeviceInfo& info,
                                           GenTL::DEVICE_ACCESS_FLAGS flags,
                                           std::shared_ptr<notification_registry> registry,
                                           const gds_helper::property_store_ro& settings,
                                           ipc_rpc::client_object_handle service)
    : DeviceImpl(parent, info, flags), m_settings(settings), m_registry(std::move(registry)),
      m_service(std::move(service)), m_device_lost_entry(m_registry), m_event_message_entry(m_registry)
{
}

producer_device_base::~producer_device_base()
{
    // No notification may reach the object once it starts going.
    withdraw_notifications();
}

// Each unregister() waits for a callback in progress, so afterwards neither device_gone() nor
// fetch_pending_messages() is running or will start. For the same reason this must not be called
// from within one of these callbacks: it would wait for itself. Calling it again does nothing, as
// an entry without a registration returns at once.
void producer_device_base::withdraw_notifications()
{
    m_device_lost_entry.unregister();
    m_event_message_entry.unregister();
}

// When the service gives no information, this returns before anything is registered or mapped. A
// properties block that cannot be opened is only logged, so init() still succeeds without it.
Error producer_device_base::init()
{
    const auto info = dev::get_device_service_info(m_service);
    if (!info)
        return GenTL::Producer::to_gentl_error(info.error());
    // The ids and the length are stored before the callbacks are registered, since a callback may
    // run on another thread as soon as its entry is added.
    m_device_lost_id = info->device_lost_notification_id;
    m_event_messages_id = info->event_messages_notification_id;
    m_device_user_id_length = info->device_user_id_supported;
    m_reserved[0] = info->reserved_1;
    m_reserved[1] = info->reserved_2;
    m_reserved[2] = info->reserved_3;
    m_reserved[3] = info->reserved_4;
    m_reserved[4] = info->reserved_5;
    m_block_name = info->software_properties_block_name;
    // Both callbacks go to the pool because a direct one would run on the connection's receive
    // thread, which must not be blocked; fetch_pending_messages() makes a service call itself.
    m_device_lost_entry.register_for_pool(m_device_lost_id, [this] { device_gone(); });
    // One fetch takes a whole list, so a single waiting run is enough. If three dispatches arrive
    // before the pool gets to it, the first posts a run and the other two find the queued mark
    // set. The mark is cleared when the run starts, so a dispatch during the fetch posts another
    // run and its message is not missed.
    m_event_message_entry.register_for_pool_unique_queued(m_event_messages_id, [this] { fetch_pending_messages(); });
    open_software_properties_block(m_block_name);
    return {};
}

// Runs on a pool thread under the entry's run lock, so withdrawing the notification waits until
// both steps are done. A device without a data stream only gets the device event.
void producer_device_base::device_gone()
{
    notify_device_lost();
    // No frame can come any more: a consumer waiting for one must hear so.
    if (auto* stream = get_data_stream())
        stream->source_lost({GenTL::Producer::DeviceImpl::k_device_lost, "Device lost"});
}

// Accepts one leading slash followed by at least one character and no further slash: "/props"
// passes, while "", "/", "props" and "/a/b" fail. The slash counts towards k_max_block_name. The
// size test comes first because front() must not be called on an empty view.
bool producer_device_base::is_valid_block_name(std::string_view name) noexcept
{
    return name.size() > 1 && name.size() <= k_max_block_name && name.front() == '/' &&
           name.find('/', 1) == std::string_view::npos;
}

// Tries the name, the opening and the size in that order. Each failing branch sets `failure` and
// drops to the log line at the end; only success returns early. On failure m_software_properties
// is left as it was.
void producer_device_base::open_software_properties_block(const std::string& name)
{
    // Only the record's page is mapped: any member of the group may have
    // grown the object, to 1 PiB say.
    std::error_code failure;
    // The name comes from the service, so its form is checked before it is used to open anything.
    if (!is_valid_block_name(name)) {
        failure = std::make_error_code(std::errc::invalid_argument);
    } else if (auto block = gds_helper::shm_block::open(name, k_min_block_size); !block) {
        failure = block.error();
    } else if (block->data().size() < k_min_block_size) {
        // Too small for the record the data stream and the service share.
        failure = std::make_error_code(std::errc::message_size);
    } else {
        // Moving the block into the member keeps the mapping beyond this call; `block` itself ends
        // with the if statement that declares it.
        m_software_properties = std::move(*block);
        return;
    }
    BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
              "Failed to init shared memory '{}' block due to {}.", name, error_code_text(failure));
}

// Null when no block is mapped, so callers must check. Otherwise at least k_min_block_size bytes
// are there, as a smaller block is refused on opening. The pointer is valid only as long as this
// object keeps the mapping.
std::byte* producer_device_base::software_properties_block() const noexcept
{
    const auto block = m_software_properties.data();
    return block.empty() ? nullptr : block.data();
}

// Derived from the device id, so it is unique wherever that is: device "cam1" has the stream
// "cam1/Stream0".
std::string producer_device_base::stream_id() const
{
    return device_info().id + "/Stream0";
}

// The notification itself carries no data; it only says that messages are waiting. They are passed
// on one by one in the order of the list. After a failed call nothing is passed on, and the next
// dispatch tries again.
void producer_device_base::fetch_pending_messages()
{
    const auto messages = dev::get_event_messages(m_service);
    if (!messages) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                  "Failed to fetch device event messages. Error = {}.", error_code_text(messages.error()));
        return;
    }
    for (const auto& message : *messages)
        notify_remote_device_event(message);
}

std::expected<std::vector<gds_ipc_interface::device_genicam_url_info>, Error> producer_device_base::get_url_info_list()
{
    auto list = dev::get_url_info_list(m_service);
    if (!list) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                  "Failed to fetch urls from device. Message = {}.", error_code_text(list.error()));
        return std::unexpected(GenTL::Producer::make_gentl_error(list.error()));
    }
    // The dereferenced result is an lvalue, so without the move the whole vector would be copied
    // into the return value.
    return std::move(*list);
}

// Hands out the port as a pointer that shares ownership of the device. A consumer's port handle
// thus keeps the device alive, and releasing it never deletes the port on its own. This needs a
// port that lives as long as the device.
std::expected<std::shared_ptr<GenTL::Producer::IHandleTarget>, Error> producer_device_base::CreateRemotePortImpl()
{
    auto* port = get_remote_port();
    // A device that is going (no longer shared) or has no port hands out none.
    auto self = weak_from_this().lock();
    // lock() gives null where shared_from_this() would throw, so a device that is being destroyed
    // ends in an ordinary error.
    if (port == nullptr || !self)
        return std::unexpected(Error{GenTL::GC_ERR_NOT_AVAILABLE, "The remote device port is not available."});
    // The aliasing constructor: the reference count is that of `self`, the address is that of the
    // port.
    return std::shared_ptr<GenTL::Producer::IHandleTarget>(std::move(self),
                                                          static_cast<GenTL::Producer::IHandleTarget*>(port));
}

std::vector<std::string> producer_device_base::EnumDataStreamsImpl()
{
    return {stream_id()};
}

// The id is not looked at, since EnumDataStreamsImpl() lists just one stream. As with the remote
// port, the result shares ownership of the device, so an open stream keeps the device alive.
std::expected<std::shared_ptr<GenTL::Producer::IDataStream>, Error>
producer_device_base::OpenDataStreamImpl(const std::string&)
{
    auto* stream = get_data_stream();
    auto self = weak_from_this().lock();
    if (stream == nullptr || !self)
        return std::unexpected(Error{GenTL::GC_ERR_NOT_AVAILABLE, "The data stream is not available."});
    return std::shared_ptr<GenTL::Producer::IDataStream>(std::move(self),
                                                        static_cast<GenTL::Producer::IDataStream*>(stream));
}

// A length of 0 from init() means that the service keeps no user id for this device; the answer is
// then GC_ERR_NOT_IMPLEMENTED without a service call.
std::expected<std::string, Error> producer_device_base::get_user_defined_name()
{
    if (m_device_user_id_length == 0)
        return std::unexpected(Error{GenTL::GC_ERR_NOT_IMPLEMENTED, {}});
    auto name = dev::get_device_user_id(m_service);
    if (!name)
        return std::unexpected(GenTL::Producer::make_gentl_error(name.error()));
    return std::move(*name);
}

// Fits get_user_defined_name() to the getter form a string register expects. On an error `value`
// is left untouched.
Error producer_device_base::read_device_user_id(std::string& value)
{
    auto name = get_user_defined_name();
    if (!name)
        return name.error();
    value = std::move(*name);
    return {};
}

// Sends only the part before the first NUL: a register content of "cam" followed by five NULs is
// stored as "cam". Without a NUL, find() returns npos and substr() keeps the whole text. Content
// that starts with a NUL sends an empty name.
Error producer_device_base::write_device_user_id(std::string_view value)
{
    if (m_device_user_id_length == 0)
        return {GenTL::GC_ERR_NOT_IMPLEMENTED, {}};
    // A string node writes the whole register: the name ends at its terminator.
    value = value.substr(0, value.find('\0'));
    if (const auto ec = dev::set_device_user_id(m_service, value))
        return GenTL::Producer::to_gentl_error(ec);
    return {};
}

// Adds nothing at this level. build_register_map() calls it after the base class's part and before
// the stream's features.
void producer_device_base::add_device_instance_GenICam_props(GenTL::Producer::Util::GenApiInterfaceBuilder&)
{
}

// Collects the nodes in order: the base class's, those of the device instance, the stream's, this
// class's own, and last the document fetched from the service. As that fetch comes last, its
// failure is only logged and the local features remain available.
void producer_device_base::build_register_map(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    DeviceImpl::build_register_map(builder);
    add_device_instance_GenICam_props(builder);
    // A device without a data stream gets a map without the stream's features.
    if (auto* stream = get_data_stream()) {
        stream->add_DeviceDataStream_and_DeviceInstance_genicam_items(builder);
        stream->add_DeviceInstance_genicam_items(builder);
    }
    add_producer_device_base_GenICam_props(builder);
    auto document = dev::genicam_document(m_service);
    if (!document) {
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                  "Failed to execute get_genicam_string function ec: '{}'", error_code_text(document.error()));
        return;
    }
    builder.set_merge_document(std::move(*document));
}

// Each entry of the table pairs a feature with the register behind it. The access functions refer
// to members or capture `this`, so they must not be called once the device is gone.
void producer_device_base::add_producer_device_base_GenICam_props(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    using namespace genicam_gen;
    add_device_user_id(builder);
    // This is the upper limit of the concurrency feature: with 8 hardware threads it accepts 0 to
    // 8. The standard lets hardware_concurrency() return 0 when the number is unknown, and then 0,
    // meaning the maximum, is the only value left.
    const auto max_concurrency = static_cast<std::int64_t>(std::thread::hardware_concurrency());
    // The first entry has a register but no feature. ImageTransformQueueMode names it in
    // pIsLocked, so the queue mode cannot be changed while m_locked_due_to_stream_open is set.
    // Renaming the register means changing both places.
    const FeatureDescription features[] = {
        {.reg = {.name = "IsLockedDueToStreamOpen_Register", .access = atomic_reading(m_locked_due_to_stream_open)}},
        {.feature = {.name = "ImageTransformQueueMode", .kind = feature_kind::Enumeration,
                     .ToolTip = "Enables a thread queue to handle transformation of incoming images.",
                     .Description = "Enables a thread queue to handle transformation of incoming images. Enabling "
                                    "this allow for good live display event when the transformation runs too long.",
                     .DisplayName = "Image Transform Queue Mode", .Visibility = visibility::Expert,
                     .Streamable = yes_no::No, .pIsLocked = "IsLockedDueToStreamOpen_Register",
                     .entries = k_queue_mode_entries, .category = "DataStreamControl"},
         .reg = {.name = "ImageTransformQueueMode_Register", .access = atomic_setting(m_image_transform_queue_mode),
                 .Cachable = cachable::NoCache}},
        {.feature = transform_setting("DataStreamTransformMaxConcurrency", feature_kind::Integer,
                                      "Data Stream Transform Max Concurrency", k_max_concurrency_text,
                                      k_max_concurrency_text, max_concurrency),
         .reg = {.name = "DataStreamTransformMaxConcurrencyRegister",
                 .access = atomic_setting(m_transform_max_concurrency)}},
        {.feature = transform_setting("DataStreamTransformOptimizationLevel", feature_kind::Integer,
                                      "Data Stream Transform Optimization Level", k_optimization_level_tooltip,
                                      k_optimization_level_description, 3),
         .reg = {.name = "DataStreamTransformOptimizationLevelRegister",
                 .access = atomic_setting(m_transform_optimization_level)}},
        {.feature = transform_setting("DataStreamTransformProfilerOverlay", feature_kind::Boolean,
                                      "Data Stream Transform Profiler Overlay", k_overlay_text, k_overlay_text),
         .reg = {.name = "DataStreamTransformProfilerOverlayRegister",
                 .access = atomic_setting(m_transform_profiler_overlay), .Cachable = cachable::NoCache}},
        {.feature = transform_setting("DataStreamTransformProfilerLog", feature_kind::Boolean,
                                      "Data Stream Transform Profiler Log", k_log_text, k_log_text),
         .reg = {.name = "DataStreamTransformProfilerLogRegister", .access = atomic_setting(m_transform_profiler_log),
                 .Cachable = cachable::NoCache}},
        {.feature = store_command(k_store_remote),
         .reg = {.name = k_store_remote.register_name, .access = [this] { return store_remote_device_document(); }}},
        {.feature = store_command(k_store_original),
         .reg = {.name = k_store_original.register_name,
                 .access = [this] { return store_original_remote_device_document(); }}},
        {.feature = store_command(k_store_tl_device),
         .reg = {.name = k_store_tl_device.register_name, .access = [this] { return store_tl_device_document(); }}},
    };
    builder.add_features(features);
    add_debug_category(builder);
}

void producer_device_base::add_device_user_id(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    // Only a service that keeps a user id for the device gives it a length.
    if (m_device_user_id_length == 0)
        return;
    // Each access to this register is a service call, and an error from that call is the result of
    // the access. The register is as long as the service said a user id may be.
    auto& user_id_register = builder.add_string_register(
        "DeviceUserIDRegister", m_device_user_id_length,
        [this](std::string& value) { return read_device_user_id(value); },
        [this](std::string_view value) { return write_device_user_id(value); });
    // The service holds the name, so a read must ask it again instead of returning an earlier
    // value.
    user_id_register.Cachable = genicam_gen::cachable::NoCache;
    auto& user_id = builder.add_string_node("DeviceUserID");
    // The node has no value of its own; the link makes it show and change the register's content.
    user_id.Value = genicam_gen::make_link_elem(user_id_register);
}

void producer_device_base::add_debug_category(GenTL::Producer::Util::GenApiInterfaceBuilder& builder)
{
    auto debug = make_category("DebugControl", "Debug Control Category", "Debug Control Category", "Debug Control",
                               genicam_gen::visibility::Guru);
    // These names must match the features added in add_producer_device_base_GenICam_props(). Those
    // descriptions name no category, unlike ImageTransformQueueMode, so this list is what places
    // them in one.
    for (const char* feature :
         {"StoreTLDeviceGenICamDocument", "StoreRemoteDeviceGenICamDocument", "StoreOriginalRemoteDeviceGenICamDocument",
          "DataStreamTransformMaxConcurrency", "DataStreamTransformOptimizationLevel",
          "DataStreamTransformProfilerOverlay", "DataStreamTransformProfilerLog"})
        debug.add_feature(feature);
    builder.nodes().add_node(std::move(debug));
    // GenICam browsers start at Root, so without this link the category and its features would not
    // show up in the tree. The node has been moved away by now and is referred to by name.
    builder.add_feature_to_category("DebugControl", "Root");
}

// Names the file after the device model: model "M1" with the suffix "_TLDevice" becomes
// "M1_TLDevice", and the extension is added later.
Error producer_device_base::store_document(std::string_view suffix, const std::vector<std::byte>& content)
{
    return store_debug_document(m_settings, fmt::format("{}{}", device_info().model, suffix), content.data(),
                                content.size());
}

// Finds the path, writes the file and turns a failure into a GenTL error, which goes back through
// the store command to the consumer. The settings are a parameter, so the function needs nothing
// else from the device.
Error producer_device_base::store_debug_document(const gds_helper::property_store_ro& settings,
                                                 std::string_view name, const void* data, std::size_t length)
{
    const auto path = write_debug_document(settings, name);
    if (!path)
        return {GenTL::GC_ERR_ERROR, "Failed to determine the current directory for the document."};
    // The folder is the consumer's working folder or one a file named, and
    // may be another user's: written by the rule every named path follows.
    const auto written = gds_helper::write_whole_file(*path, std::span(static_cast<const std::byte*>(data), length));
    // The same text goes to the log and to the consumer, so it is built once and moved only after
    // it has been logged.
    if (!written) {
        auto text = fmt::format("Failed to store the GenICam document due to {}.", written.error());
        BRUMO_LOG(spdlog::level::warn, gds_helper::log::k_category_default, "{}", text);
        return {GenTL::GC_ERR_ERROR, std::move(text)};
    }
    // Replacing something that stood at the path still counts as success; only the log tells of
    // it.
    if (written->replaced)
        BRUMO_LOG(spdlog::level::warn, gds_helper::log::k_category_default, "{}",
                  gds_helper::planted_entry_removed_text(*path, *written->replaced));
    return {};
}

// Stores the document of the device's own register map, which is at hand without a service call.
// It is copied to bytes because store_document() takes the byte form in which the remote documents
// arrive.
Error producer_device_base::store_tl_device_document()
{
    const auto& text = register_map().document();
    std::vector<std::byte> content(text.size());
    std::memcpy(content.data(), text.data(), text.size());
    return store_document("_TLDevice", content);
}

Error producer_device_base::store_remote_device_document()
{
    auto* port = get_remote_port();
    // A missing port yields empty content, so it ends in the same error as a read that brought
    // nothing.
    const auto content = port != nullptr ? port->read_remote_device_document() : std::vector<std::byte>{};
    // An empty file would look like a document the camera has not got.
    if (content.empty())
        return {GenTL::GC_ERR_ERROR, "Failed to read the remote device document; no file was written."};
    return store_document("_RemoteDevice", content);
}

// Works like store_remote_device_document() with the port's original document. The different
// suffix keeps both files side by side, such as "M1_RemoteDevice.xml" and
// "M1_RemoteDevice_orig.xml".
Error producer_device_base::store_original_remote_device_document()
{
    auto* port = get_remote_port();
    const auto content = port != nullptr ? port->get_remote_device_original_genicam() : std::vector<std::byte>{};
    if (content.empty())
        return {GenTL::GC_ERR_ERROR, "Failed to fetch the original remote device document; no file was written."};
    return store_document("_RemoteDevice_orig", content);
}

Error producer_device_base::read_port(std::uint64_t iAddress, void* pBuffer, std::size_t* piSize)
{
    return read_service_mem(iAddress, pBuffer, piSize);
}

Error producer_device_base::write_port(std::uint64_t iAddress, const void* pBuffer, std::size_t* piSize)
{
    return write_service_mem(iAddress, pBuffer, piSize);
}

// Gives read_local_or_service() two ways to read: the local register map through the base class,
// and the service through an IPC call.
Error producer_device_base::read_service_mem(std::uint64_t address, void* buffer, std::size_t* size)
{
    // The base class is named explicitly on purpose. A plain read_port() would be this class's
    // version, which calls read_service_mem() again and would never end.
    return read_local_or_service(
        address, buffer, size,
        [this](std::uint64_t at, void* to, std::size_t* length) { return VirtualPortImpl::read_port(at, to, length); },
        [this](std::uint64_t at, std::size_t length) { return dev::genicam_read_mem(m_service, at, length, 0, 0); });
}

Error producer_device_base::write_service_mem(std::uint64_t address, const void* buffer, std::size_t* size)
{
    return write_local_or_service(
        address, buffer, size,
        [this](std::uint64_t at, const void* from, std::size_t* length) {
            // Qualified for the same reason as in read_service_mem(): this class's write_port()
            // leads back here.
            return VirtualPortImpl::write_port(at, from, length);
        },
        [this](std::uint64_t at, std::span<const std::byte> data) {
            return dev::genicam_write_mem(m_service, at, data, 0, 0);
        });
}

// Makes the name a single path component, so that joining it to a directory stays within that
// directory. Joining an absolute path would replace the directory altogether. "A/B_TLDevice"
// becomes "A_B_TLDevice.xml" and "/x" becomes "_x.xml".
std::string producer_device_base::debug_document_file_name(std::string_view name)
{
    std::string safe(name);
    for (auto& c : safe) {
        if (c == '/' || c == '\0')
            c = '_';
    }
    // Both names stand for directories rather than files. With the prefix, ".." turns into "_.."
    // and the result is "_...xml".
    if (safe == "." || safe == "..")
        safe.insert(safe.begin(), '_');
    return fmt::format("{}.xml", safe);
}

// Only works out the path; store_debug_document() does the writing. The configured debug directory
// comes first, then the current directory. There is no path only if the setting is missing and the
// current directory cannot be determined.
std::optional<std::filesystem::path>
producer_device_base::write_debug_document(const gds_helper::property_store_ro& settings, std::string_view name)
{
    const auto file_name = debug_document_file_name(name);
    std::string directory;
    // The result of get_string() counts as true on failure, so this branch is the one where the
    // setting was read.
    if (!settings.get_string(gds_helper::k_debug_directory_key, directory))
        return std::filesystem::path(directory) / file_name;
    std::error_code ec;
    // The overload with an error code does not throw, for instance when the working directory has
    // been deleted; the caller gets an empty result instead.
    auto current = std::filesystem::current_path(ec);
    if (ec)
        return std::nullopt;
    return current / file_name;
}

} // namespace gds_producer
