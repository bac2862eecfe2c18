#pragma once
// The device reference extended by what the service keeps per physical
// device besides arbitration: its GenICam documents with the register maps
// behind them, a runtime node map parsed from the first document and bound
// to this object's register paths, the software properties and the worker
// that applies the values the producer requests.
// Register accesses arrive on RPC executor threads of several clients; the
// documents are created once, under m_url_mutex, and only read afterwards.
// The runtime node map takes no lock of its own: every use of it (value
// accesses, commands, invalidation, callback registration) holds the lock
// of lock_runtime_node_map(), which also guards the list of properties.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_helper/property_store_ro.h"
#include "gds_helper/thread_notify_func.h"
#include "gds_service/camera_register_rw_interface.h"
#include "gds_service/device_document_builder.h"
#include "gds_service/device_ref_base.h"
#include "gds_service/software_prop/serializer_object.h"
#include "gds_service/software_prop/software_prop_base.h"
#include "gds_service/url_info_entry.h"
#include "genicam_generator/node_collection.h"
#include "genicam_generator/node_records.h"
#include "genicam_parser/idevice_port.h"
#include "genicam_parser/igenicam_doc.h"

namespace gds_service {

class device_with_software_props_base : public device_ref_base, public camera_register_rw_interface {
public:
    using document_version = device_document_builder::document_version;

    static constexpr std::uint64_t k_first_block_address = 0x6F51AA54F2400000;
    static constexpr std::uint64_t k_block_size = 0x4000000;
    // Reads above this many bytes are refused before anything is allocated.
    static constexpr std::uint64_t k_max_read_bytes = 104857600;

    // settings: the service's property store ("show_debug_overlay",
    // "disable_UserSet_extensions"); null reads as every setting absent.
    device_with_software_props_base(std::string_view name, gds_helper::shm_block soft_prop_block,
                                    const gds_helper::property_store_ro* settings);
    ~device_with_software_props_base() override;

    // A builder for a new device document in the next free register block.
    std::unique_ptr<device_document_builder> add_register_block(genicam_gen::document_info header);

    // Creates the documents once (retried after a failure) and parses the
    // first into the runtime node map.
    std::error_code init_genicam_url_info_list_internal();

    std::expected<std::vector<gds_ipc_interface::device_genicam_url_info>, std::error_code> get_url_info_list();
    std::expected<std::vector<std::byte>, std::error_code> read_mem(std::uint64_t address, std::uint64_t size,
                                                                    std::uint32_t flags, std::uint64_t timeout);
    std::expected<std::uint64_t, std::error_code> write_mem(std::uint64_t address, const void* data,
                                                            std::uint64_t size, std::uint32_t flags,
                                                            std::uint64_t timeout);
    // As write_mem, for a client whose own mode must allow writing (13 otherwise).
    // A write that touches a stream command register (see
    // set_stream_command_registers) is the stream owner's: while another
    // client owns the stream channel it answers 13 and changes nothing; with
    // no owner a start answers 13 and a stop succeeds without doing anything.
    std::expected<std::uint64_t, std::error_code> write_mem(client_id client, std::uint64_t address,
                                                            const void* data, std::uint64_t size,
                                                            std::uint32_t flags, std::uint64_t timeout);
    std::expected<std::vector<std::byte>, std::error_code> get_remote_device_original_genicam(std::uint64_t index);
    // The one-byte registers that start and stop the device's stream, set
    // by the document generation that registered them (under the document
    // lock, before the documents are published).
    void set_stream_command_registers(std::uint64_t start_address, std::uint64_t stop_address) noexcept;
    // The one-byte register of the transport-layer parameter lock, set like
    // the stream command registers. The lock is the device's, shared by all
    // clients; the client whose write left it set holds it, and when that
    // client leaves (closing its device or losing its connection) the lock
    // is released, so that no departed client keeps the format locked.
    void set_params_lock_register(std::uint64_t address) noexcept;
    // The producer requested new auto values: wakes the worker, unless the
    // client may not write.
    void send_write_auto_values_cmd(client_id client);

    // The first document whose ranges cover the address answers; otherwise
    // the camera.
    std::expected<std::uint64_t, std::error_code> route_register_read(std::uint64_t address, void* buffer,
                                                                      std::uint64_t size, std::uint32_t flags,
                                                                      std::uint64_t timeout);
    std::expected<std::uint64_t, std::error_code> route_register_write(std::uint64_t address, const void* data,
                                                                       std::uint64_t size, std::uint32_t flags,
                                                                       std::uint64_t timeout);

    // Publishes a built document as the next url entry; always success.
    std::error_code make_local_url_info(device_document_builder& builder, std::vector<std::byte> remote_document,
                                        std::optional<document_version> versions);
    // The device's own document: parsed (std::errc::bad_file_descriptor when it is not XML),
    // corrected, extended and published.
    std::error_code build_device_document(std::vector<std::byte> document, std::optional<document_version> versions);

    // The software image features the camera lacks, for the pixel formats
    // they apply to, over the software-property block; runs once per
    // document, before the device's own software properties.
    void add_software_transform_features(device_document_builder& builder);
    // The pixel-format selectors and the availability formulas of the transform features.
    void add_transform_availability(device_document_builder& builder);
    // The tone-mapping category and features, listed in the parent at once.
    void add_software_tonemapping_properties(device_document_builder& builder,
                                             const genicam_gen::link_elem& is_available,
                                             genicam_gen::Category& parent);
    // An IntSwissKnife that is 1 while PixelFormat holds one of the values.
    static genicam_gen::IntSwissKnife& add_pixel_format_is_selector(genicam_gen::node_collection& nodes,
                                                                    std::string name,
                                                                    std::span<const std::uint32_t> values);

    void create_software_props(device_document_builder& builder);
    // A null pointer is ignored.
    void add_software_prop(software_prop::software_prop_base* prop);
    void init_software_props_from_node_map(GenICam::IGenICamDoc& node_map);
    void run_software_props();
    // The device's stream ended: stopped, its channel closed or its client
    // gone. Tells the software properties; any thread that holds no lock of
    // the device but perhaps the node map's.
    void notify_stream_ended();

    bool user_set_extensions_disabled() const noexcept { return m_user_set_extensions_disabled; }
    // Held around every use of the runtime node map. Register entries of the
    // documents may be reached from a node-map access that already holds it
    // (a node whose register is one of ours), so the same thread may take
    // it again.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock_runtime_node_map() const;
    // Null until the first document was parsed; used under lock_runtime_node_map().
    GenICam::IGenICamDoc* runtime_node_map() const noexcept { return m_runtime_node_map.get(); }
    const std::vector<software_prop::software_prop_base*>& software_props() const noexcept { return m_software_props; }
    // The settings that user sets carry.
    soft_prop_serialization::serializer_object& settings_serializer() noexcept { return m_serializer; }

protected:
    // Appends the device's documents to the url list; runs under m_url_mutex.
    virtual std::error_code create_genicam_document() = 0;
    virtual void add_software_properties(device_document_builder& builder);
    virtual void on_runtime_node_map_ready(GenICam::IGenICamDoc* node_map);
    virtual void on_software_props_applied();
    virtual std::optional<std::uint32_t> get_sensor_id();

    void notify_device_opened() override;
    void notify_device_closed() override;
    void notify_client_detached(client_id client) override;
    // A derived class that owns listed properties calls this first in its
    // destructor, so that the worker never calls a destroyed property.
    void stop_software_props_worker() noexcept;
    // Replaces the property an owner holds, in the list as well: the one it
    // replaces leaves the list before it is destroyed.
    void add_owned_prop(std::unique_ptr<software_prop::software_prop_base>& owner,
                        std::unique_ptr<software_prop::software_prop_base> prop);

private:
    class genicam_doc_port_rebind : public GenICam::IDevicePort {
    public:
        explicit genicam_doc_port_rebind(device_with_software_props_base& owner) : m_owner(owner) {}
        GenICam::expected<std::size_t> read(std::uint64_t address, void* buffer, std::size_t length,
                                            std::uint32_t flags) override;
        std::error_code write(std::uint64_t address, const void* data, std::size_t length,
                              std::uint32_t flags) override;

    private:
        device_with_software_props_base& m_owner;
    };

    void parse_runtime_node_map_locked();
    // Whether one of the published documents serves the address; the list
    // is fixed once the documents exist.
    bool documents_cover(std::uint64_t address) const noexcept;
    // What the stream command check decides for a client's write; nothing
    // when the write may go on.
    std::optional<std::expected<std::uint64_t, std::error_code>> check_stream_command(client_id client,
                                                                                    std::uint64_t address,
                                                                                    std::uint64_t size) const;
    // A client's write over the parameter lock register, recording which
    // client holds the lock afterwards.
    std::expected<std::uint64_t, std::error_code> write_params_lock(client_id client, std::uint64_t address,
                                                                    const void* data, std::uint64_t size,
                                                                    std::uint32_t flags, std::uint64_t timeout);
    bool touches_params_lock(std::uint64_t address, std::uint64_t size) const noexcept;
    // The base address of the next document's register block.
    std::uint64_t take_block_address() noexcept;
    void add_tonemapping_state(device_document_builder& builder, gds_shared::shm_software_properties& block,
                               const genicam_gen::link_elem& is_available);

    soft_prop_serialization::serializer_object m_serializer; // its entries live in the documents' features
    std::mutex m_url_mutex;
    std::vector<url_info_entry> m_url_info_list;
    mutable std::recursive_mutex m_node_map_mutex; // guards the runtime node map's nodes and m_software_props
    std::unique_ptr<GenICam::IGenICamDoc> m_runtime_node_map;
    genicam_doc_port_rebind m_port_rebind{*this};
    std::uint64_t m_next_block_address = k_first_block_address;
    std::optional<std::uint64_t> m_stream_start_address; // written under m_url_mutex before the list is filled
    std::optional<std::uint64_t> m_stream_stop_address;
    std::optional<std::uint64_t> m_params_lock_address; // written like the stream command addresses
    std::mutex m_params_lock_mutex; // guards m_params_lock_holder and orders the writes of the lock register
    client_id m_params_lock_holder = nullptr;
    bool m_user_set_extensions_disabled = false;
    std::unique_ptr<software_prop::software_prop_base> m_exposure_auto;
    std::unique_ptr<software_prop::software_prop_base> m_gain_auto;
    std::unique_ptr<software_prop::software_prop_base> m_focus_auto;
    std::unique_ptr<software_prop::software_prop_base> m_iris_auto;
    std::unique_ptr<software_prop::software_prop_base> m_color_transformation;
    std::unique_ptr<software_prop::software_prop_base> m_user_set_hook;
    std::unique_ptr<software_prop::software_prop_base> m_balance_ratio_auto;
    std::vector<software_prop::software_prop_base*> m_software_props; // creation order
    gds_helper::thread_notify_func m_worker; // last: stopped before the properties die
};

} // namespace gds_service
