/*
 * Builds a device's GenICam documents on first use, serves them together with the device's
 * registers as one address space, and runs the software features on a worker thread. A read or
 * write makes sure the documents exist, offers the address to each document in turn and then falls
 * through to the derived class. The first document is also parsed into a runtime node map, whose
 * port comes back through the same routing. The software props are created during the document
 * build, initialised from the node map and then applied by the worker, which runs while the device
 * is open. The node-map lock keeps these steps apart.
 */
#include "gds_service/device_with_software_props_base.h"

#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/sha1_hasher.h"
#include "gds_helper/throttled_lines.h"
#include "gds_service/log_category.h"
#include "gds_service/software_prop/standard_factories.h"
#include "genicam_fixup/fixup_data.h"
#include "genicam_fixup/remote_fixup.h"
#include "genicam_generator/xml_reader.h"
#include "genicam_parser/iport.h"

namespace gds_service {
namespace {

// A null store and a failed lookup both count as not set; a stored value other than 0, even a
// negative one, counts as set.
bool setting_is_set(const gds_helper::property_store_ro* settings, std::string_view key)
{
    std::int64_t value = 0;
    return settings && !settings->get_int64(key, value) && value != 0;
}

// Built on the first call and then shared by the devices of the process; initialising a local
// static is thread-safe, so two devices may get here at once.
const genicam_fixup::genicam_fixup_data& process_fixup_data()
{
    static const auto data = genicam_fixup::create_fixup_data({1, 1, 1, 1});
    return *data;
}

} // namespace

device_with_software_props_base::device_with_software_props_base(
    std::string_view name, gds_helper::shm_block soft_prop_block,
    const gds_helper::property_store_ro* settings)
    : device_ref_base(name, std::move(soft_prop_block)),
      m_user_set_extensions_disabled(setting_is_set(settings, "disable_UserSet_extensions"))
{
    // There is no record without a usable block, and the flag is then not published. Writing it
    // here puts it in the record before remember_soft_props_set_up takes its copy, so a block
    // restored after that keeps it.
    if (auto* record = soft_props())
        gds_shared::store_field(record->show_debug_overlay,
                                std::uint64_t{setting_is_set(settings, "show_debug_overlay") ? 1u : 0u});
}

device_with_software_props_base::~device_with_software_props_base()
{
    // The worker's callback uses this object, so it is stopped before the members go. This may be
    // a repeated stop, since notify_device_closed stops it too.
    stop_software_props_worker();
}

// A pass calls virtual functions. A derived class whose overrides it uses must call this in its
// own destructor, because its part is gone before the base destructor runs.
void device_with_software_props_base::stop_software_props_worker() noexcept
{
    m_worker.stop();
}

// Reserves an address block and hands the builder to the caller. Nothing is served from it until
// make_local_url_info has serialized it into the list.
std::unique_ptr<device_document_builder> device_with_software_props_base::add_register_block(
    genicam_gen::document_info header)
{
    return std::make_unique<device_document_builder>(take_block_address(), std::move(header));
}

// Returns the current address and moves on by k_block_size, so two builders never start at the
// same one; an address taken for a build that fails is not given back. The exchange is not atomic,
// so calls must not overlap.
std::uint64_t device_with_software_props_base::take_block_address() noexcept
{
    return std::exchange(m_next_block_address, m_next_block_address + k_block_size);
}

// A filled list is the mark that the build is done; while it stays empty, each call tries again.
// The mutex is held for the whole build, so simultaneous first callers wait instead of building
// twice. Afterwards the list is read without the mutex, so nothing may be added to it later.
std::error_code device_with_software_props_base::init_genicam_url_info_list_internal()
{
    std::lock_guard lock(m_url_mutex);
    if (!m_url_info_list.empty())
        return {};
    if (auto error = create_genicam_document())
        return error;
    if (!m_url_info_list.empty())
        parse_runtime_node_map_locked();
    // Comes last because creating and initialising the props can still change the record that is
    // copied here.
    remember_soft_props_set_up();
    return {};
}

// The mutex is recursive, so a prop or hook that runs under it can lock it again. The build takes
// it while holding m_url_mutex; code that holds this lock must therefore not start a build, or the
// two would be taken in opposite orders.
std::unique_lock<std::recursive_mutex> device_with_software_props_base::lock_runtime_node_map() const
{
    return std::unique_lock(m_node_map_mutex);
}

void device_with_software_props_base::parse_runtime_node_map_locked()
{
    const auto node_map_lock = lock_runtime_node_map();
    m_runtime_node_map = GenICam::create_genicam_doc(m_url_info_list.front().document.xml_text(), 0);
    // A failed parse is logged but not returned: the documents are still served, while the props
    // are not initialised and on_runtime_node_map_ready is not called.
    if (!m_runtime_node_map) {
        BRUMO_LOG(spdlog::level::err, k_log_category, "{} Failed to parse GenICam document.", log_prefix());
        return;
    }
    // Bound before the props are initialised, so that register access through the node map already
    // reaches this object when they look at their nodes.
    if (auto* port = dynamic_cast<GenICam::IPort*>(m_runtime_node_map->find_node("Device", GenICam::NodeType_t::Port)))
        port->bind(&m_port_rebind, 0);
    init_software_props_from_node_map(*m_runtime_node_map);
}

std::expected<std::vector<gds_ipc_interface::device_genicam_url_info>, std::error_code>
device_with_software_props_base::get_url_info_list()
{
    if (auto error = init_genicam_url_info_list_internal())
        return std::unexpected(error);
    std::vector<gds_ipc_interface::device_genicam_url_info> infos;
    infos.reserve(m_url_info_list.size());
    for (const auto& entry : m_url_info_list)
        infos.push_back(entry.info);
    return infos;
}

std::expected<std::vector<std::byte>, std::error_code> device_with_software_props_base::read_mem(
    std::uint64_t address, std::uint64_t size, std::uint32_t flags, std::uint64_t timeout)
{
    // Checked before the buffer is allocated, since the size comes from the caller.
    if (size > k_max_read_bytes)
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    if (auto error = init_genicam_url_info_list_internal())
        return std::unexpected(error);
    // With no register space and no document at this address, there is nothing to fill a buffer
    // with. A read of zero bytes fetches the derived class's own error without allocating up to
    // k_max_read_bytes; should it succeed, the answer is empty.
    if (!has_register_space() && !documents_cover(address)) {
        auto refused = read_register(address, nullptr, 0, flags, timeout);
        if (!refused)
            return std::unexpected(refused.error());
        return std::vector<std::byte>{};
    }
    std::vector<std::byte> bytes(size);
    auto count = route_register_read(address, bytes.data(), size, flags, timeout);
    if (!count)
        return std::unexpected(count.error());
    // A register never answers more than it was given room for.
    bytes.resize(std::min(*count, size));
    return bytes;
}

// Knows no client, so the mode, stream-command and parameter-lock rules of the other overload do
// not apply. A client's request must go through that one.
std::expected<std::uint64_t, std::error_code> device_with_software_props_base::write_mem(
    std::uint64_t address, const void* data, std::uint64_t size, std::uint32_t flags, std::uint64_t timeout)
{
    if (auto error = init_genicam_url_info_list_internal())
        return std::unexpected(error);
    return route_register_write(address, data, size, flags, timeout);
}

std::expected<std::uint64_t, std::error_code> device_with_software_props_base::write_mem(
    client_id client, std::uint64_t address, const void* data, std::uint64_t size, std::uint32_t flags,
    std::uint64_t timeout)
{
    // A client that is not attached has the mode none and is refused just like a reader.
    if (client_mode(client) < access_mode::write)
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    if (auto error = init_genicam_url_info_list_internal())
        return std::unexpected(error);
    // The addresses are read only after the documents exist, which the
    // document lock taken above orders after their setting.
    if (auto decided = check_stream_command(client, address, size))
        return *decided;
    if (touches_params_lock(address, size))
        return write_params_lock(client, address, data, size, flags, timeout);
    return route_register_write(address, data, size, flags, timeout);
}

// Sets the address without a lock. It belongs in the document build, because client threads read
// it freely once the build is done.
void device_with_software_props_base::set_params_lock_register(std::uint64_t address) noexcept
{
    m_params_lock_address = address;
}

// True when the register's address lies within the written range. For a register at 0x1004, a
// write of 8 bytes at 0x1000 touches it (4 < 8) and one of 4 bytes does not (4 < 4 fails).
// Subtracting, instead of adding size to address, cannot overflow, and a write of size 0 touches
// nothing.
bool device_with_software_props_base::touches_params_lock(std::uint64_t address, std::uint64_t size) const noexcept
{
    return m_params_lock_address && *m_params_lock_address >= address && *m_params_lock_address - address < size;
}

std::expected<std::uint64_t, std::error_code> device_with_software_props_base::write_params_lock(
    client_id client, std::uint64_t address, const void* data, std::uint64_t size, std::uint32_t flags,
    std::uint64_t timeout)
{
    // Covers both the write and the read-back, so that another client's write or a detach cannot
    // come between them and leave the wrong holder recorded.
    std::lock_guard lock(m_params_lock_mutex);
    auto written = route_register_write(address, data, size, flags, timeout);
    if (!written)
        return written;
    // The register decides what it stored; read it back rather than
    // interpret the written bytes.
    std::uint8_t value = 0;
    const auto read = route_register_read(*m_params_lock_address, &value, sizeof value, 0, timeout);
    // The last client whose write left the register non-zero is the holder: if one client writes 1
    // and another then writes 0, nobody is. A failed read-back also records nobody, and a later
    // detach then leaves the register alone.
    m_params_lock_holder = read && value != 0 ? client : nullptr;
    return written;
}

void device_with_software_props_base::notify_client_detached(client_id client)
{
    std::lock_guard lock(m_params_lock_mutex);
    if (client == nullptr || m_params_lock_holder != client || !m_params_lock_address)
        return;
    // Cleared before the write, so the entry is gone even if that fails. The id is an address in
    // practice, and a later client object could get the same one.
    m_params_lock_holder = nullptr;
    const std::uint8_t released = 0;
    // Uses the routing directly because the client's mode is already none, and the write_mem
    // overload for clients would refuse it. The device is still open here, even when the last
    // client leaves.
    if (const auto written = route_register_write(*m_params_lock_address, &released, sizeof released, 0, 0);
        !written) {
        BRUMO_LOG(spdlog::level::err, k_log_category,
                  "{} Failed to release the parameter lock of the departed client '{}': {}", log_prefix(),
                  client, written.error().message());
        return;
    }
    // A client may set the lock and leave as often as it likes.
    BRUMO_LOG_THROTTLED_N(16, gds_helper::log::throttled_lines::k_no_subject, "parameter locks released",
                          spdlog::level::info, k_log_category,
                          "{} Parameter lock released: client '{}', which set it, left.", log_prefix(), client);
}

// Belongs in the document build, like set_params_lock_register. An address that is not set matches
// no write.
void device_with_software_props_base::set_stream_command_registers(std::uint64_t start_address,
                                                                   std::uint64_t stop_address) noexcept
{
    m_stream_start_address = start_address;
    m_stream_stop_address = stop_address;
}

// An empty result means that the write goes on as usual; a filled one is the final answer, and
// nothing reaches the register. While another client owns the stream channel, start and stop are
// both refused. With no owner, start is refused and stop is acknowledged without being carried
// out: a 4-byte write to it answers 4.
std::optional<std::expected<std::uint64_t, std::error_code>> device_with_software_props_base::check_stream_command(
    client_id client, std::uint64_t address, std::uint64_t size) const
{
    const auto touches = [address, size](const std::optional<std::uint64_t>& target) {
        return target && *target >= address && *target - address < size;
    };
    const bool start = touches(m_stream_start_address);
    const bool stop = touches(m_stream_stop_address);
    if (!start && !stop)
        return std::nullopt;
    const client_id owner = stream_channel_owner();
    if (owner == client)
        return std::nullopt;
    if (owner != nullptr || start)
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    // Consumers may stop the data stream before they write AcquisitionStop.
    return size;
}

// The index follows the order of get_url_info_list. The result is the document as it was handed
// in, without the fixes and software features that the served one contains.
std::expected<std::vector<std::byte>, std::error_code>
device_with_software_props_base::get_remote_device_original_genicam(std::uint64_t index)
{
    if (auto error = init_genicam_url_info_list_internal())
        return std::unexpected(error);
    if (index >= m_url_info_list.size())
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return m_url_info_list[index].remote_document;
}

void device_with_software_props_base::send_write_auto_values_cmd(client_id client)
{
    // A client below write is ignored without an error. For the others this just signals the
    // worker, and the props are applied on its thread.
    if (client_mode(client) >= access_mode::write)
        m_worker.notify();
}

bool device_with_software_props_base::documents_cover(std::uint64_t address) const noexcept
{
    return std::any_of(m_url_info_list.begin(), m_url_info_list.end(),
                       [address](const url_info_entry& entry) { return entry.document.covers(address); });
}

// A document answers with an empty optional when the address is not its own, and the search goes
// on. An error from a document that does own the address is final and is not retried on the
// device.
std::expected<std::uint64_t, std::error_code> device_with_software_props_base::route_register_read(
    std::uint64_t address, void* buffer, std::uint64_t size, std::uint32_t flags, std::uint64_t timeout)
{
    const std::span<std::byte> data(static_cast<std::byte*>(buffer), size);
    for (const auto& entry : m_url_info_list) {
        if (auto result = entry.document.read(address, data)) {
            if (!*result)
                return std::unexpected(result->error());
            return **result;
        }
    }
    return read_register(address, buffer, size, flags, timeout);
}

// Makes no access check. The client overload of write_mem has done so before it gets here, while
// the node map's port and the release of the parameter lock come here directly.
std::expected<std::uint64_t, std::error_code> device_with_software_props_base::route_register_write(
    std::uint64_t address, const void* data, std::uint64_t size, std::uint32_t flags, std::uint64_t timeout)
{
    const std::span<const std::byte> bytes(static_cast<const std::byte*>(data), size);
    for (const auto& entry : m_url_info_list) {
        if (auto result = entry.document.write(address, bytes)) {
            if (!*result)
                return std::unexpected(result->error());
            return **result;
        }
    }
    return write_register(address, data, size, flags, timeout);
}

std::error_code device_with_software_props_base::make_local_url_info(device_document_builder& builder,
                                                                      std::vector<std::byte> remote_document,
                                                                      std::optional<document_version> versions)
{
    {
        // The worker may already run passes over the property list.
        const auto node_map_lock = lock_runtime_node_map();
        // These three add their nodes to the builder, so they must run before serialize below;
        // what is added later would be missing from the served document.
        add_software_transform_features(builder);
        add_software_properties(builder);
        create_software_props(builder);
    }
    // Versions passed by the caller take precedence over those found in the document.
    auto version = versions ? *versions : builder.get_document_version();
    const auto index = m_url_info_list.size();
    auto& entry = m_url_info_list.emplace_back(url_info_entry{builder.serialize(), std::move(remote_document), {}});
    // A schema major of 0 replaces all five numbers, giving schema 1.1 and file version 1.0.0,
    // even if the caller supplied them.
    if (version[0] == 0)
        version = {1, 1, 1, 0, 0};

    // The size and the hash are taken from the serialized text, which is what a client downloads,
    // and not from the camera's original, which differs after the fixes and additions.
    const auto text = entry.document.xml_text();
    sha1_hasher hasher;
    hasher.update(text.data(), text.size());
    const auto digest = hasher.digest();
    auto& info = entry.info;
    info.schema_version_major = version[0];
    info.schema_version_minor = version[1];
    info.file_version_major = version[2];
    info.file_version_minor = version[3];
    info.file_version_subminor = version[4];
    // The index keeps two documents of one device apart, and the hash changes the name whenever
    // the text changes.
    info.file_name = fmt::format("{}_{}_{}.{}", "srv-genicam-url", index, sha1_hasher::hex_digest(digest), "xml");
    info.register_address = entry.document.xml_address();
    info.file_size = text.size();
    info.sha1 = gds_ipc_interface::sha1_digest::from(digest);
    // Address and size are hexadecimal without a prefix: a text of 4660 bytes at 0x10000 gives
    // "local:<name>;10000;1234?SchemaVersion=1.1.0".
    info.url = fmt::format("local:{};{:X};{:X}?SchemaVersion={}.{}.0", info.file_name, info.register_address,
                           info.file_size, version[0], version[1]);
    return {};
}

std::error_code device_with_software_props_base::build_device_document(std::vector<std::byte> document,
                                                                        std::optional<document_version> versions)
{
    if (document.size() > genicam_gen::max_document_bytes)
        return std::make_error_code(std::errc::value_too_large);
    try {
        auto parsed = genicam_gen::parse_xml_document(
            std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
        if (!parsed) {
            // The parser reports too deep nesting as too_many_links. That code and
            // not_enough_memory reach the caller unchanged; other parse errors become
            // bad_file_descriptor.
            if (parsed.error() == std::errc::too_many_links) {
                BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                          "Refused the camera's GenICam document: its elements nest deeper than {} levels.",
                          genicam_gen::max_document_depth);
                return parsed.error();
            }
            if (parsed.error() == std::errc::not_enough_memory)
                return parsed.error();
            return std::make_error_code(std::errc::bad_file_descriptor);
        }
        auto root = (*parsed)->document_element();
        // Changes the parsed tree and leaves the bytes in document as they came, so they can still
        // be kept as the original below.
        genicam_fixup::fix_remote_GenICam_issues(process_fixup_data(), root);
        device_document_builder builder(take_block_address(), "Device", **parsed);
        return make_local_url_info(builder, std::move(document), versions);
    } catch (const std::bad_alloc&) {
        // A document too large for memory is this document's failure, not the service's.
        BRUMO_LOG(spdlog::level::err, gds_helper::log::k_category_default,
                  "Ran out of memory while building the device's GenICam document.");
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

void device_with_software_props_base::add_owned_prop(std::unique_ptr<software_prop::software_prop_base>& owner,
                                                     std::unique_ptr<software_prop::software_prop_base> prop)
{
    // The old pointer must leave the list before the assignment destroys its prop, or the next
    // pass would call a dead object. This matters when a second document is built and creates the
    // props again. A null owner removes nothing, since null is never listed.
    std::erase(m_software_props, owner.get());
    owner = std::move(prop);
    add_software_prop(owner.get());
}

// Runs under the caller's node-map lock, since it changes the list that passes go through. The
// order here is also the order in which a pass applies these props.
void device_with_software_props_base::create_software_props(device_document_builder& builder)
{
    const auto& factories = software_prop::default_factories();
    // A factory that is not set yields null, which add_owned_prop treats as a feature this device
    // does not have.
    const auto create = [&](software_prop::factory make) -> std::unique_ptr<software_prop::software_prop_base> {
        return make ? make(*this, builder) : nullptr;
    };
    if (!m_user_set_extensions_disabled)
        add_owned_prop(m_user_set_hook, create(factories.user_set_hook));
    add_owned_prop(m_gain_auto, create(factories.gain_auto));
    add_owned_prop(m_exposure_auto, create(factories.exposure_auto));
    add_owned_prop(m_iris_auto, create(factories.iris_auto));
    add_owned_prop(m_focus_auto, create(factories.focus_auto));
    add_owned_prop(m_balance_ratio_auto, create(factories.balance_ratio_auto));
}

// The list does not own its entries: a prop added here must stay alive for as long as it is
// listed.
void device_with_software_props_base::add_software_prop(software_prop::software_prop_base* prop)
{
    if (prop)
        m_software_props.push_back(prop);
}

void device_with_software_props_base::init_software_props_from_node_map(GenICam::IGenICamDoc& node_map)
{
    for (auto* prop : m_software_props)
        prop->init_from_runtime_genicam_document(node_map);
    on_runtime_node_map_ready(&node_map);
}

void device_with_software_props_base::run_software_props()
{
    // One pass at a time against client writes and user-set commands that
    // use the same node map.
    const auto node_map_lock = lock_runtime_node_map();
    for (auto* prop : m_software_props)
        prop->apply_requested_value();
    // Still under the lock, so the hook sees this pass's results before another holder of the lock
    // can change them.
    on_software_props_applied();
}

// Runs on the caller's thread and waits for a pass in progress, so a prop is not told of the end
// halfway through applying its value.
void device_with_software_props_base::notify_stream_ended()
{
    const auto node_map_lock = lock_runtime_node_map();
    for (auto* prop : m_software_props)
        prop->on_stream_ended();
}

// An override runs under the node-map lock, after the transform features and before the standard
// props are created, so these find its nodes in the builder.
void device_with_software_props_base::add_software_properties(device_document_builder&) {}

void device_with_software_props_base::on_runtime_node_map_ready(GenICam::IGenICamDoc*) {}

void device_with_software_props_base::on_software_props_applied() {}

std::optional<std::uint32_t> device_with_software_props_base::get_sensor_id()
{
    return std::nullopt;
}

void device_with_software_props_base::notify_device_opened()
{
    m_worker.start([this] { run_software_props(); });
}

void device_with_software_props_base::notify_device_closed()
{
    // Stopped first, so that no later pass starts again what the props end in notify_stream_ended.
    m_worker.stop();
    // Whatever the last client left running waits for frames no client
    // will stream.
    notify_stream_ended();
}

// Goes to the routing and not to read_mem, which would ask for m_url_mutex: the building thread
// already holds it while the props read their nodes.
GenICam::expected<std::size_t> device_with_software_props_base::genicam_doc_port_rebind::read(std::uint64_t address,
                                                                                             void* buffer,
                                                                                             std::size_t length,
                                                                                             std::uint32_t flags)
{
    auto count = m_owner.route_register_read(address, buffer, length, flags, 0);
    if (!count)
        return std::unexpected(count.error());
    return static_cast<std::size_t>(*count);
}

std::error_code device_with_software_props_base::genicam_doc_port_rebind::write(std::uint64_t address,
                                                                               const void* data,
                                                                               std::size_t length,
                                                                               std::uint32_t flags)
{
    auto count = m_owner.route_register_write(address, data, length, flags, 0);
    // The port reports just success or failure, so the byte count is dropped.
    return count ? std::error_code{} : count.error();
}

} // namespace gds_service
