#pragma once
// One consumer run through the GenTL C interface only: walks the module
// tree, opens one device, loads its remote document into our node map and
// streams in one of the two buffer modes common consumers use, checking
// every frame; then stops and closes as consumers do.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feature_script.h"
#include "frame_expectation.h"
#include "gentl_library.h"
#include "until_condition.h"

namespace GenICam {
class IEnumeration;
class IGenICamDoc;
}

namespace e2e {

enum class buffer_mode { producer, consumer };
// counter: the simulated cameras' pattern; tinted_bayer: their tinted Bayer
// frames, balanced by the pipeline; emulated: the real-kernel stage's USB
// camera pattern; pipeline: frames the transform rewrites, so only their
// geometry and ids are checked, then white balance and gamma must change
// them; extension: the emulated pattern, then extension-unit writes must
// reach the camera and come back in its frames; any: any camera's frames,
// whose content is not looked at, only their buffer information; scene:
// the simulated scene, whose every frame's means are printed with the
// traced features (see feature_script.h).
enum class frame_check { counter, tinted_bayer, emulated, pipeline, extension, any, scene };

struct consumer_options {
    std::string device_id;
    buffer_mode mode = buffer_mode::producer;
    frame_check check = frame_check::counter;
    int frames = 100;
    // What each frame must report; one not given is the remote device's
    // Width, Height or PixelFormat as read before streaming.
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::uint64_t> pixel_format;
    bool read_only = false;          // open read-only, read features, expect writes refused, no stream
    bool shared = false;             // open with control access, leaving others room to read
    bool until_lost = false;         // stream until the device is lost, then shut down cleanly
    bool until_closed = false;       // stream until the service goes away
    bool close_reopen = false;       // after the frames, close the stream, open it anew and stream again
    bool finite = false;             // acquire only `frames` buffers, expect no more, then once more after a stop
    bool exit_streaming = false;     // after the frames, end the process while streaming, closing nothing
    std::uint64_t timeout_ms = 20000;
    // "Feature=Value" items: checked after the device opens, then written in
    // order before the stream starts; the traced features are read with
    // every frame of the scene check.
    std::vector<std::string> expectations;
    std::vector<std::string> settings;
    std::vector<std::string> traced;
    // With the scene check: the stream goes on until a frame meets this
    // condition (until_condition.h) and then `frames` frames more, or until
    // `until_seconds` passed without one; empty: `frames` frames.
    std::string until;
    int until_seconds = 60;
};

class consumer_session {
public:
    explicit consumer_session(const gentl_functions& api, consumer_options options);
    consumer_session(const consumer_session&) = delete;
    consumer_session& operator=(const consumer_session&) = delete;
    ~consumer_session();

    // 0 when every step and every frame checked out; the failure is on stderr.
    int run();

private:
    bool open_modules();
    bool load_remote_document();
    bool resolve_expectation();
    bool resolve_until();
    void show_expectation(const GenICam::IEnumeration* format);
    bool read_integer(const char* feature, std::uint64_t& value);
    bool check_read_only();
    bool run_feature_script();
    void trace_frame(const std::uint8_t* pixels, int index);
    bool set_params_locked(std::int64_t value);
    bool prepare_buffers();
    bool register_module_events();
    bool start();
    bool stream();
    bool stream_done(int index, std::chrono::steady_clock::time_point deadline);
    bool check_acquisition_complete();
    bool acquire_again();
    bool close_and_reopen();
    bool check_frame(void* buffer, std::uint64_t& previous_id, int index);
    bool run_tinted_checks();
    bool prepare_pipeline();
    bool run_pipeline_checks();
    bool write_extension_features();
    bool run_extension_checks();
    bool next_frame(const std::function<bool(const std::uint8_t*)>& inspect);
    bool set_number(const char* feature, double value);
    bool wait_lost();
    void stop(bool device_gone);
    void close_all();
    bool execute(const char* command);
    bool select(const char* feature, const char* entry);
    bool fail(const std::string& what, std::int32_t code = 0);

    const gentl_functions& m_api;
    consumer_options m_options;
    void* m_tl = nullptr;
    void* m_interface = nullptr;
    void* m_device = nullptr;
    void* m_port = nullptr;
    void* m_stream = nullptr;
    void* m_new_buffer = nullptr;
    void* m_stream_error = nullptr;
    void* m_device_error = nullptr;
    std::vector<void*> m_module_events;
    std::vector<void*> m_buffers;
    std::vector<std::vector<std::byte>> m_own_memory;
    std::size_t m_payload = 0;
    frame_expectation m_expected;
    std::uint64_t m_document_address = 0;
    std::uint32_t m_previous_counter = 0;
    std::unique_ptr<class gentl_port_binding> m_binding;
    std::unique_ptr<GenICam::IGenICamDoc> m_document;
    std::optional<until_condition> m_until;
    std::optional<int> m_until_met_at; // the first frame of this stream that met it
    bool m_initialised = false;
    bool m_streaming = false;
};

} // namespace e2e
