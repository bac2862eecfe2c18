/*
 * Drives one camera through a GenTL producer's C functions as an application would, and turns what
 * it sees into an exit code. Control starts in run(), which opens the modules down to the device,
 * loads the remote GenICam document through the port, locks the parameters, queues buffers,
 * streams, and then runs the checks the options ask for. The module handles, the bound document
 * and the expected frame format are shared session state, so a step relies on those before it. A
 * step that fails reports through fail() and ends the run. stop() and close_all() take things down
 * from the stream up to the library, and the destructor does so after an early return.
 */
#include "consumer_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fmt/format.h>

#include "genicam_parser/iboolean.h"
#include "genicam_parser/icommand.h"
#include "genicam_parser/ienumeration.h"
#include "genicam_parser/ifloat.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/iport.h"
#include "gentl_port_binding.h"
#include "transport_layer_open.h"

namespace e2e {
namespace {

// The consumer holds one buffer at a time while it checks a frame, so the other five stay with the
// producer to be filled.
constexpr int k_buffer_count = 6;
// The length of one wait in wait_lost(). A wait that ends without a frame is what gives the remote
// port and the error events their turn.
constexpr std::uint64_t k_poll_ms = 500;
// The wait after the last buffer of a finite acquisition, which must end
// without one: many frame periods of any camera.
constexpr std::uint64_t k_quiet_ms = 500;

// The length is bounded by both the reported size and the array, and ends at the first NUL. A size
// that counts the terminator gives the same text as one that does not: "cam" reported as 3 or as 4
// yields three characters.
std::string text_of(std::array<char, 512>& buffer, std::size_t size)
{
    return std::string(buffer.data(), ::strnlen(buffer.data(), std::min(size, buffer.size())));
}

// The sequence number in the first 8 bytes (little-endian), then byte i is
// (sequence + i) mod 256.
bool matches_counter(const std::uint8_t* data, std::size_t size)
{
    // Fewer than 8 bytes cannot hold the sequence number, so such a frame counts as broken and
    // nothing is read past its end.
    if (size < 8)
        return false;
    // Built from byte 7 down to byte 0, so the result does not depend on the host's byte order:
    // the bytes 2C 01 followed by six zeros give 300.
    std::uint64_t sequence = 0;
    for (int i = 7; i >= 0; --i)
        sequence = (sequence << 8) | data[i];
    for (std::size_t i = 8; i < size; ++i) {
        // The cast keeps the low 8 bits, which is the mod 256: with sequence 300, byte 8 must be
        // 308 - 256 = 52.
        if (data[i] != static_cast<std::uint8_t>(sequence + i))
            return false;
    }
    return true;
}

// The emulated USB camera's frame: a 32-bit little-endian counter, the
// camera's brightness (2 bytes), extension-unit pattern (1) and gain (2),
// "TCAM", then byte k >= 16 is (k + counter) mod 256.
constexpr std::size_t k_emulated_header = 16;

// The caller must have made sure of at least 4 bytes; here matches_emulated() checks the size
// first. Each byte is widened before its shift, because a byte of 128 or more promoted to int and
// shifted by 24 would not fit an int.
std::uint32_t emulated_counter(const std::uint8_t* data)
{
    return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
           std::uint32_t{data[3]} << 24;
}

// Checks the marker and the ramp only. The brightness, pattern and gain bytes may hold anything
// here, and so may bytes 13 to 15; run_extension_checks() looks at the pattern and gain itself.
bool matches_emulated(const std::uint8_t* data, std::size_t size)
{
    if (size < k_emulated_header || std::memcmp(data + 9, "TCAM", 4) != 0)
        return false;
    const auto counter = emulated_counter(data);
    for (std::size_t k = k_emulated_header; k < size; ++k) {
        // With counter 250, byte 16 must be 266 - 256 = 10. One torn or mixed frame is caught
        // because the bytes after the tear follow another counter.
        if (data[k] != static_cast<std::uint8_t>(k + counter))
            return false;
    }
    return true;
}

// Mean brightness per colour of a mosaic whose even rows start with red; green covers both of its
// sites in a 2 x 2 cell.
struct rggb_means {
    double red = 0, green = 0, blue = 0;
};

// The sum's index is the row's parity plus the column's: 0 is the red site, 1 either green site, 2
// the blue one. It needs one byte a pixel, rows without padding, and an even, non-zero width and
// height, as the site count below is a quarter of the area.
rggb_means means_of(const std::uint8_t* pixels, std::size_t width, std::size_t height)
{
    double sums[3] = {};
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x)
            sums[(y & 1) + (x & 1)] += pixels[y * width + x];
    }
    // For 320 x 240 there are 19200 red and 19200 blue sites but 38400 green ones, hence the
    // doubled divisor for green.
    const double sites = double(width * height) / 4;
    return {sums[0] / sites, sums[1] / (2 * sites), sums[2] / sites};
}

} // namespace

// Calls nothing in the producer; the library is initialised in run(), so a session that never runs
// has nothing to close.
consumer_session::consumer_session(const gentl_functions& api, consumer_options options)
    : m_api(api), m_options(std::move(options))
{
}

// After a complete run the handles are already null and close_all() passes over them. After an
// early return it closes what was opened, while the consumer's own buffer memory, a member, still
// exists.
consumer_session::~consumer_session()
{
    close_all();
}

// Always returns false, so that a caller can report and leave in one statement. A code of 0 marks
// a fault found by the consumer itself, for which the producer has no error text.
bool consumer_session::fail(const std::string& what, std::int32_t code)
{
    std::array<char, 512> text{};
    std::size_t size = text.size();
    GenTL::GC_ERROR last = 0;
    // GenTL keeps the last error per thread and a later failing call replaces it, so fail() has to
    // be the first use of the producer after the call that failed.
    if (code != 0 && m_api.GCGetLastError(&last, text.data(), &size) == GenTL::GC_ERR_SUCCESS)
        std::fprintf(stderr, "consumer: %s: %d (%s)\n", what.c_str(), code, text.data());
    else
        std::fprintf(stderr, "consumer: %s%s\n", what.c_str(), code ? fmt::format(": {}", code).c_str() : "");
    return false;
}

// Returns 0 when the requested steps have passed and 1 at the first that has not. The checks after
// stream() go on with the same running stream, so nothing between them may stop it without
// starting it again, as acquire_again() and close_and_reopen() do.
int consumer_session::run()
{
    const auto init = m_api.GCInitLib();
    // The comma drops the false that fail() returns: converted to int it would be 0, the exit code
    // of a success.
    if (init != GenTL::GC_ERR_SUCCESS)
        return fail("GCInitLib", init), 1;
    // Set only after a successful GCInitLib, so that close_all() pairs GCCloseLib with an
    // initialisation that took place.
    m_initialised = true;
    if (!open_modules() || !load_remote_document())
        return 1;
    // Read-only access ends here, before the steps that write features or lock the parameters.
    if (m_options.read_only)
        return check_read_only() ? 0 : 1;
    // A bad --until or an unreadable format ends the run here, before features are written or the
    // stream is opened.
    if (!resolve_expectation() || !resolve_until())
        return 1;
    // Both set up before streaming: the transform switch is locked while the
    // parameters are, and the frames then carry the extension unit's values
    // from the first one on.
    if (m_options.check == frame_check::extension && !write_extension_features())
        return 1;
    if (m_options.check == frame_check::pipeline && !prepare_pipeline())
        return 1;
    if (!run_feature_script())
        return 1;
    // The lock comes first, so that the features which shape the payload hold still while the
    // buffers are sized from it. Starting comes last, with the buffers queued and the events
    // registered.
    if (!set_params_locked(1) || !prepare_buffers() || !register_module_events() || !start())
        return 1;
    if (!stream())
        return 1;
    if (m_options.finite && (!check_acquisition_complete() || !acquire_again()))
        return 1;
    if (m_options.exit_streaming) {
        // As applications end at their exit or on a crash path: the producer
        // is left open, and its statics are destroyed with its objects still alive.
        std::printf("exiting while streaming\n");
        // Flushed before exit() runs the static destructors, so the line is out even if one of
        // them brings the process down. exit() unwinds no stack, so a session held there is not
        // closed.
        std::fflush(stdout);
        std::exit(0);
    }
    if (m_options.close_reopen && !close_and_reopen())
        return 1;
    if (m_options.check == frame_check::tinted_bayer && !run_tinted_checks())
        return 1;
    if (m_options.check == frame_check::pipeline && !run_pipeline_checks())
        return 1;
    if (m_options.check == frame_check::extension && !run_extension_checks())
        return 1;
    // Both options end in wait_lost(); until_closed adds the probe of the remote port there. The
    // line is flushed because output into a pipe is otherwise held back, and whoever takes the
    // device away may be waiting for it.
    const bool lost = m_options.until_lost || m_options.until_closed;
    if (lost) {
        std::printf("awaiting loss\n");
        std::fflush(stdout);
    }
    if (lost && !wait_lost())
        return 1;
    // After a loss the remote device is not spoken to any more: no AcquisitionStop and no
    // unlocking, only the producer's side is cleaned up.
    stop(lost);
    close_all();
    std::printf("done\n");
    return 0;
}

// Walks the interfaces in order until one lists the wanted device, closing those that do not, so
// that m_interface ends up as the parent of m_device. A failing call ends the search and leaves
// what is open to close_all().
bool consumer_session::open_modules()
{
    if (const auto r = open_transport_layer(m_api, &m_tl); r != GenTL::GC_ERR_SUCCESS)
        return fail("TLOpen", r);
    std::array<char, 512> text{};
    std::size_t size = text.size();
    GenTL::INFO_DATATYPE type = 0;
    // The text is not used; the call only has to succeed on a freshly opened transport layer.
    if (const auto r = m_api.TLGetInfo(m_tl, GenTL::TL_INFO_ID, &type, text.data(), &size); r != GenTL::GC_ERR_SUCCESS)
        return fail("TLGetInfo", r);
    // The producer's lists are as of the last update, so the interfaces, and below the devices,
    // are updated before they are counted. The null pointer declines the "changed" flag, and the
    // wait is limited to 1000 ms.
    if (const auto r = m_api.TLUpdateInterfaceList(m_tl, nullptr, 1000); r != GenTL::GC_ERR_SUCCESS)
        return fail("TLUpdateInterfaceList", r);
    std::uint32_t interfaces = 0;
    if (const auto r = m_api.TLGetNumInterfaces(m_tl, &interfaces); r != GenTL::GC_ERR_SUCCESS)
        return fail("TLGetNumInterfaces", r);
    std::string seen;
    for (std::uint32_t i = 0; i < interfaces && !m_device; ++i) {
        // The size goes in as the capacity and comes back as the length, so it is set again before
        // each call that fills the shared array. Left at the length of a short ID, it would make
        // the next, longer one fail.
        size = text.size();
        if (const auto r = m_api.TLGetInterfaceID(m_tl, i, text.data(), &size); r != GenTL::GC_ERR_SUCCESS)
            return fail("TLGetInterfaceID", r);
        // Copied out because the display name is read into the same array next.
        const auto interface_id = text_of(text, size);
        size = text.size();
        if (const auto r = m_api.TLGetInterfaceInfo(m_tl, interface_id.c_str(), GenTL::INTERFACE_INFO_DISPLAYNAME,
                                                    &type, text.data(), &size);
            r != GenTL::GC_ERR_SUCCESS)
            return fail("TLGetInterfaceInfo", r);
        void* interface = nullptr;
        if (const auto r = m_api.TLOpenInterface(m_tl, interface_id.c_str(), &interface); r != GenTL::GC_ERR_SUCCESS)
            return fail("TLOpenInterface " + interface_id, r);
        // Stored at once, so that an error return further down still has the interface closed by
        // close_all().
        m_interface = interface;
        if (const auto r = m_api.IFUpdateDeviceList(interface, nullptr, 1000); r != GenTL::GC_ERR_SUCCESS)
            return fail("IFUpdateDeviceList", r);
        std::uint32_t devices = 0;
        if (const auto r = m_api.IFGetNumDevices(interface, &devices); r != GenTL::GC_ERR_SUCCESS)
            return fail("IFGetNumDevices", r);
        for (std::uint32_t d = 0; d < devices; ++d) {
            size = text.size();
            if (const auto r = m_api.IFGetDeviceID(interface, d, text.data(), &size); r != GenTL::GC_ERR_SUCCESS)
                return fail("IFGetDeviceID", r);
            // The IDs passed over are collected for the failure message, which then shows whether
            // the device is absent or just named differently.
            if (text_of(text, size) != m_options.device_id) {
                seen += fmt::format(" '{}'", text_of(text, size));
                continue;
            }
            // Read-only wins over shared when both are set; with neither the device is opened
            // exclusively.
            const auto access = m_options.read_only ? GenTL::DEVICE_ACCESS_READONLY
                                : m_options.shared  ? GenTL::DEVICE_ACCESS_CONTROL
                                                    : GenTL::DEVICE_ACCESS_EXCLUSIVE;
            if (const auto r = m_api.IFOpenDevice(interface, m_options.device_id.c_str(), access, &m_device);
                r != GenTL::GC_ERR_SUCCESS)
                return fail("IFOpenDevice " + m_options.device_id, r);
            break;
        }
        if (!m_device) {
            // Cleared after closing, otherwise a search that finds nothing would have close_all()
            // close the last interface a second time.
            m_api.IFClose(interface);
            m_interface = nullptr;
        }
    }
    if (!m_device)
        return fail(fmt::format("no device '{}' on {} interface{}; seen:{}", m_options.device_id, interfaces,
                                interfaces == 1 ? "" : "s", seen));
    return true;
}

// The device describes itself: its port names a URL, the URL gives the address and length of the
// XML in the device's registers, and the document parsed from it is then bound to the same port.
// Later feature accesses of the session go through that binding.
bool consumer_session::load_remote_document()
{
    if (const auto r = m_api.DevGetPort(m_device, &m_port); r != GenTL::GC_ERR_SUCCESS)
        return fail("DevGetPort", r);
    std::uint32_t urls = 0;
    // Having no URL is a failure too; r is then GC_ERR_SUCCESS, which is 0, and the message comes
    // without a code.
    if (const auto r = m_api.GCGetNumPortURLs(m_port, &urls); r != GenTL::GC_ERR_SUCCESS || urls == 0)
        return fail("GCGetNumPortURLs", r);
    std::array<char, 512> url{};
    std::size_t size = url.size();
    GenTL::INFO_DATATYPE type = 0;
    if (const auto r = m_api.GCGetPortURLInfo(m_port, 0, GenTL::URL_INFO_URL, &type, url.data(), &size);
        r != GenTL::GC_ERR_SUCCESS)
        return fail("GCGetPortURLInfo", r);
    // "local:<file>;<address hex>;<length hex>[?query]"
    std::string text = text_of(url, size);
    // The query goes first, so that the last ';' left is the one before the length.
    text = text.substr(0, text.find('?'));
    // Searched from the end, so a ';' within the file name does no harm. For example
    // "local:cam.xml;10000;2A00?x=1" gives address 0x10000 and length 0x2A00, 10752 bytes.
    const auto size_at = text.rfind(';');
    // With the only ';' at position 0, size_at - 1 would wrap around to npos and search the whole
    // text again, so that case is treated as having no address.
    const auto address_at = size_at == std::string::npos || size_at == 0 ? std::string::npos
                                                                         : text.rfind(';', size_at - 1);
    if (!text.starts_with("local:") || address_at == std::string::npos)
        return fail("unexpected document URL '" + text + "'");
    // strtoull takes the digits with or without "0x" and gives 0 for text that is not hexadecimal;
    // for the length, the range check below then refuses it.
    const auto address = std::strtoull(text.substr(address_at + 1, size_at - address_at - 1).c_str(), nullptr, 16);
    const auto length = std::strtoull(text.substr(size_at + 1).c_str(), nullptr, 16);
    // Checked before the string is allocated, since the length is whatever the URL says; the limit
    // is 64 MiB.
    if (length == 0 || length > (64u << 20))
        return fail(fmt::format("document length {} out of range", length));
    // Kept for wait_lost(), which needs an address that is known to answer reads while the service
    // is there.
    m_document_address = address;
    std::string document(length, '\0');
    std::size_t read = document.size();
    if (const auto r = m_api.GCReadPort(m_port, address, document.data(), &read); r != GenTL::GC_ERR_SUCCESS)
        return fail("GCReadPort of the document", r);
    // A short read can still return success, and a cut-off document would fail later in the parser
    // with a less telling message.
    if (read != length)
        return fail(fmt::format("document read {} of {} bytes", read, length));
    m_document = GenICam::create_genicam_doc(document, 0);
    if (!m_document)
        return fail("the remote document does not load");
    // The first Port node of the document stands for the remote device; the later ones, if there
    // are some, are left unbound.
    GenICam::IPort* remote = nullptr;
    m_document->for_each_node([&](GenICam::INode* node) {
        if (!remote && node->node_type() == GenICam::NodeType_t::Port)
            remote = dynamic_cast<GenICam::IPort*>(node);
    });
    if (!remote)
        return fail("the remote document has no port");
    // The document is handed a bare pointer to the binding, so the session owns the binding and
    // close_all() drops the document before it.
    m_binding = std::make_unique<gentl_port_binding>(m_api, m_port);
    if (remote->bind(m_binding.get(), 0))
        return fail("binding the remote port");
    return true;
}

// A read-only consumer must be able to read and must be refused when it writes. In the second half
// the sense is turned round: a call that succeeds is the failure.
bool consumer_session::check_read_only()
{
    for (const char* name : {"Width", "Height", "PayloadSize"}) {
        auto* node = dynamic_cast<GenICam::IInteger*>(m_document->find_node(name));
        if (!node)
            return fail(fmt::format("no integer feature {}", name));
        // Asked past the cache, so that the answer comes through the port and proves that reading
        // works with this access.
        const auto value = node->get_val(GenICam::op_flags::bypass_cache);
        if (!value || *value <= 0)
            return fail(fmt::format("{} does not read", name));
    }
    auto* locked = dynamic_cast<GenICam::IInteger*>(m_document->find_node("TLParamsLocked"));
    if (!locked)
        return fail("no TLParamsLocked");
    // set_val() returns an error code that is false when the write went through, which is what
    // must not happen here.
    if (!locked->set_val(1, GenICam::op_flags::none))
        return fail("a read-only consumer wrote TLParamsLocked");
    auto* start = dynamic_cast<GenICam::ICommand*>(m_document->find_node("AcquisitionStart"));
    if (!start)
        return fail("no AcquisitionStart");
    if (!start->execute(GenICam::op_flags::none))
        return fail("a read-only consumer executed AcquisitionStart");
    std::printf("read-only ok\n");
    // run() returns straight after this check, without reaching its own close_all().
    close_all();
    return true;
}

// First compares the expectations with the features before the script has written anything, then
// writes the settings in the order given. That order counts: "ExposureAuto=Off" has to come before
// an "ExposureTime=1200" that the auto function would otherwise overrule.
bool consumer_session::run_feature_script()
{
    feature_script script(*m_document);
    // Runs one step over a list and stops at the first fault; a step answers with an empty text
    // for success and with the message otherwise.
    const auto each = [&](const std::vector<std::string>& items, auto&& step) {
        for (const auto& text : items) {
            feature_item item;
            if (!parse_feature_item(text, item))
                return fail(fmt::format("'{}' is no Feature=Value", text));
            if (const auto fault = step(script, item); !fault.empty())
                return fail(fault);
        }
        return true;
    };
    if (!each(m_options.expectations, [](feature_script& s, const feature_item& i) { return s.expect(i); }))
        return false;
    return each(m_options.settings, [](feature_script& s, const feature_item& i) { return s.write(i); });
}

// "frame <index> <means> <Feature>=<value>...", one line per frame.
void consumer_session::trace_frame(const std::uint8_t* pixels, int index)
{
    constexpr std::uint64_t k_bayer_rg8 = 0x01080009;
    // The traced features are read now, after the frame arrived, not taken from the frame. With a
    // camera that applies controls late, a line can show a value that the image beside it does not
    // reflect yet.
    feature_script script(*m_document);
    const auto levels =
        measure_frame(pixels, m_expected.width, m_expected.height, m_expected.pixel_format == k_bayer_rg8);
    std::string line = fmt::format("frame {} {}", index, frame_means(levels));
    std::map<std::string, std::string> features;
    for (const auto& feature : m_options.traced) {
        const auto value = script.read(feature);
        line += fmt::format(" {}={}", feature, value);
        features[feature] = value;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // Only the first frame that meets the condition is recorded, so later ones do not push the end
    // of the stream further away. The condition sees the traced features and the brightness,
    // nothing else.
    if (m_until && !m_until_met_at && m_until->met(features, levels.brightness()))
        m_until_met_at = index;
}

bool consumer_session::resolve_until()
{
    if (m_options.until.empty())
        return true;
    // The condition is evaluated in trace_frame(), which check_frame() calls for the scene check
    // alone. With another check it could not be met, and the stream would simply run until the
    // time is up.
    if (m_options.check != frame_check::scene)
        return fail("--until needs the scene check, whose frames are traced");
    m_until = until_condition::parse(m_options.until);
    if (!m_until)
        return fail(fmt::format("'{}' is neither Feature=Value nor mean=LOW..HIGH", m_options.until));
    return true;
}

// Leaves `value` untouched on failure. A negative reading is refused, since -1 would turn into
// 2^64 - 1 in the conversion to unsigned.
bool consumer_session::read_integer(const char* feature, std::uint64_t& value)
{
    auto* node = dynamic_cast<GenICam::IInteger*>(m_document->find_node(feature));
    if (!node)
        return fail(fmt::format("no integer feature {}", feature));
    const auto read = node->get_val(GenICam::op_flags::bypass_cache);
    if (!read || *read < 0)
        return fail(fmt::format("{} does not read", feature));
    value = static_cast<std::uint64_t>(*read);
    return true;
}

// The frames' width, height and pixel format: those given, the others the
// remote device's.
bool consumer_session::resolve_expectation()
{
    m_expected.raw_size_exact = m_options.check != frame_check::any;
    if (m_options.width)
        m_expected.width = *m_options.width;
    else if (!read_integer("Width", m_expected.width))
        return false;
    if (m_options.height)
        m_expected.height = *m_options.height;
    else if (!read_integer("Height", m_expected.height))
        return false;
    // Looked up even when the format is given, because show_expectation() wants the entry's name.
    // A missing node is an error only where the value has to come from it.
    auto* format = dynamic_cast<GenICam::IEnumeration*>(m_document->find_node("PixelFormat"));
    if (m_options.pixel_format) {
        m_expected.pixel_format = *m_options.pixel_format;
    } else {
        if (!format)
            return fail("no enumeration feature PixelFormat");
        const auto value = format->get_int_val(GenICam::op_flags::bypass_cache);
        if (!value || *value < 0)
            return fail("PixelFormat does not read");
        m_expected.pixel_format = static_cast<std::uint64_t>(*value);
    }
    if (m_options.check == frame_check::any)
        show_expectation(format);
    return true;
}

// What the frames of any camera are checked against, the pixel format also
// by its entry's name: a user learns here what the camera streams.
void consumer_session::show_expectation(const GenICam::IEnumeration* format)
{
    // Without the node, or with a value that has no entry, only the number is shown.
    const auto* entry = format ? format->find_entry(static_cast<std::int64_t>(m_expected.pixel_format)) : nullptr;
    // An entry without a Symbolic element is known by its name.
    const auto symbolic = !entry ? std::string_view() : entry->symbolic().empty() ? entry->name() : entry->symbolic();
    // The space belongs to the name, so that a missing name leaves no gap: "PixelFormat BayerRG8
    // (17301513)" against "PixelFormat (17301513)".
    const std::string name = symbolic.empty() ? std::string() : fmt::format("{} ", symbolic);
    fmt::print("Width {}, Height {}, PixelFormat {}({})\n", m_expected.width, m_expected.height, name,
               m_expected.pixel_format);
    std::fflush(stdout);
}

// Written as 1 before the buffers are sized and as 0 by stop() after they are revoked, so the
// format cannot change under announced buffers.
bool consumer_session::set_params_locked(std::int64_t value)
{
    auto* locked = dynamic_cast<GenICam::IInteger*>(m_document->find_node("TLParamsLocked"));
    if (!locked)
        return fail("no TLParamsLocked");
    if (const auto ec = locked->set_val(value, GenICam::op_flags::none))
        return fail(fmt::format("TLParamsLocked = {}: {}", value, ec.message()));
    return true;
}

// Also runs for the second stream of close_and_reopen(), and then expects the buffer list and the
// consumer's own memory to be empty: stop() clears the one, close_and_reopen() the other.
bool consumer_session::prepare_buffers()
{
    std::array<char, 512> text{};
    std::size_t size = text.size();
    if (const auto r = m_api.DevGetDataStreamID(m_device, 0, text.data(), &size); r != GenTL::GC_ERR_SUCCESS)
        return fail("DevGetDataStreamID", r);
    if (const auto r = m_api.DevOpenDataStream(m_device, text.data(), &m_stream); r != GenTL::GC_ERR_SUCCESS)
        return fail("DevOpenDataStream", r);
    // The stream defines the payload size when it says so; otherwise the
    // remote device's PayloadSize does.
    const auto defines = info<GenTL::bool8_t>(m_api.DSGetInfo, m_stream, GenTL::STREAM_INFO_DEFINES_PAYLOADSIZE);
    std::optional<std::size_t> payload;
    if (defines && *defines) {
        payload = info<std::size_t>(m_api.DSGetInfo, m_stream, GenTL::STREAM_INFO_PAYLOAD_SIZE);
    } else if (auto* node = dynamic_cast<GenICam::IInteger*>(m_document->find_node("PayloadSize"))) {
        if (const auto value = node->get_val(GenICam::op_flags::bypass_cache); value && *value > 0)
            payload = static_cast<std::size_t>(*value);
    }
    // In the message, 1 and 0 are the stream's own answer on whether it defines the size, and -1
    // says that it gave none.
    if (!payload || *payload == 0)
        return fail(fmt::format("no payload size (stream defines it: {})", defines ? int(*defines) : -1));
    m_payload = *payload;
    m_expected.buffer_size = m_payload;
    for (int i = 0; i < k_buffer_count; ++i) {
        void* buffer = nullptr;
        GenTL::GC_ERROR r = 0;
        // The two modes differ in who owns the memory. In consumer mode the memory's address is
        // also passed as the user pointer, and stream() demands a user pointer back with each
        // frame.
        if (m_options.mode == buffer_mode::producer) {
            r = m_api.DSAllocAndAnnounceBuffer(m_stream, m_payload, nullptr, &buffer);
        } else {
            // The producer writes through this raw pointer, so the memory has to outlive the
            // announcement. It is therefore kept in the session and cleared only once the stream
            // is closed.
            auto& memory = m_own_memory.emplace_back(m_payload);
            r = m_api.DSAnnounceBuffer(m_stream, memory.data(), memory.size(), memory.data(), &buffer);
        }
        if (r != GenTL::GC_ERR_SUCCESS)
            return fail("announcing a buffer", r);
        m_buffers.push_back(buffer);
        if (const auto q = m_api.DSQueueBuffer(m_stream, buffer); q != GenTL::GC_ERR_SUCCESS)
            return fail("DSQueueBuffer", q);
    }
    if (const auto r = m_api.GCRegisterEvent(m_stream, GenTL::EVENT_NEW_BUFFER, &m_new_buffer);
        r != GenTL::GC_ERR_SUCCESS)
        return fail("registering the new-buffer event", r);
    // Loss is reported on whichever module offers error events.
    if (m_api.GCRegisterEvent(m_stream, GenTL::EVENT_ERROR, &m_stream_error) != GenTL::GC_ERR_SUCCESS)
        m_stream_error = nullptr;
    // The device stays open when the stream is reopened, so its error event is registered once and
    // kept, while the stream's is registered anew. A null handle means the module offers no such
    // event, and wait_lost() passes over it.
    if (!m_device_error && m_api.GCRegisterEvent(m_device, GenTL::EVENT_ERROR, &m_device_error) != GenTL::GC_ERR_SUCCESS)
        m_device_error = nullptr;
    return true;
}

// The events a consumer of its own buffers also listens to, once per device.
bool consumer_session::register_module_events()
{
    if (m_options.mode != buffer_mode::consumer)
        return true;
    // A module may lack this event, so GC_ERR_NOT_IMPLEMENTED is accepted; another error is a
    // failure.
    for (void* module : {m_tl, m_interface, m_device}) {
        void* event = nullptr;
        const auto r = m_api.GCRegisterEvent(module, GenTL::EVENT_MODULE, &event);
        if (r != GenTL::GC_ERR_SUCCESS && r != GenTL::GC_ERR_NOT_IMPLEMENTED)
            return fail("registering a module event", r);
        if (r == GenTL::GC_ERR_SUCCESS)
            m_module_events.push_back(event);
    }
    void* remote = nullptr;
    const auto r = m_api.GCRegisterEvent(m_device, GenTL::EVENT_REMOTE_DEVICE, &remote);
    if (r != GenTL::GC_ERR_SUCCESS && r != GenTL::GC_ERR_NOT_IMPLEMENTED)
        return fail("registering the remote-device event", r);
    return true;
}

bool consumer_session::start()
{
    // A finite acquisition asks for at least one frame, even if the options say 0 or less;
    // otherwise the stream runs until it is stopped.
    const std::uint64_t to_acquire =
        m_options.finite ? static_cast<std::uint64_t>(std::max(m_options.frames, 1)) : GenTL::GENTL_INFINITE;
    // The stream starts before the camera, so that it is ready to take the camera's first frame.
    if (const auto r = m_api.DSStartAcquisition(m_stream, GenTL::ACQ_START_FLAGS_DEFAULT, to_acquire);
        r != GenTL::GC_ERR_SUCCESS)
        return fail("DSStartAcquisition", r);
    // Set before the camera is told to start: should AcquisitionStart fail, stop() still stops the
    // stream and revokes its buffers.
    m_streaming = true;
    return execute("AcquisitionStart");
}

bool consumer_session::execute(const char* command)
{
    auto* node = dynamic_cast<GenICam::ICommand*>(m_document->find_node(command));
    if (!node)
        return fail(fmt::format("no command {}", command));
    if (const auto ec = node->execute(GenICam::op_flags::none))
        return fail(fmt::format("{}: {}", command, ec.message()));
    return true;
}

// Selects by the entry's name. An entry the camera does not have is reported like a missing
// feature, before something is written.
bool consumer_session::select(const char* feature, const char* entry)
{
    auto* node = dynamic_cast<GenICam::IEnumeration*>(m_document->find_node(feature));
    if (!node || !node->find_entry(entry))
        return fail(fmt::format("no {} entry {}", feature, entry));
    if (const auto ec = node->set_selected_entry(node->find_entry(entry), GenICam::op_flags::none))
        return fail(fmt::format("{} = {}: {}", feature, entry, ec.message()));
    return true;
}

// Without a condition, after the frames to check; with one, once as many
// frames followed the first that met it, or (saying so) once the time
// allowed for it passed.
bool consumer_session::stream_done(int index, std::chrono::steady_clock::time_point deadline)
{
    // `index` is the number of frames already checked, since the caller asks before it waits for
    // the next one.
    if (!m_until)
        return index >= m_options.frames;
    // Met at frame 7 with 150 frames to follow, frames 8 to 157 are still checked and index 158
    // ends the loop. The deadline no longer counts from then on.
    if (m_until_met_at)
        return index > *m_until_met_at + m_options.frames;
    // Running out of time also ends the stream as done, not as a failure; the line printed below
    // is what tells the reader.
    if (std::chrono::steady_clock::now() < deadline)
        return false;
    std::printf("until: %s not met in %d s, after %d frames\n", m_options.until.c_str(), m_options.until_seconds,
                index);
    std::fflush(stdout);
    return true;
}

bool consumer_session::stream()
{
    std::uint64_t previous_id = 0;
    // stream() runs again after a new start, and a condition met in the earlier run must not end
    // this one. The last frame ID starts over for the same reason.
    m_until_met_at.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_options.until_seconds);
    for (int i = 0; !stream_done(i, deadline); ++i) {
        GenTL::EVENT_NEW_BUFFER_DATA data{};
        std::size_t size = sizeof data;
        if (const auto r = m_api.EventGetData(m_new_buffer, &data, &size, m_options.timeout_ms);
            r != GenTL::GC_ERR_SUCCESS)
            return fail(fmt::format("EventGetData of frame {}", i), r);
        if (m_options.mode == buffer_mode::consumer && data.pUserPointer == nullptr)
            return fail(fmt::format("frame {} came without its user pointer", i));
        // Checked before the buffer is queued again, because from then on the producer may write
        // the next frame over the pixels.
        if (!check_frame(data.BufferHandle, previous_id, i))
            return false;
        // Printed after the first frame has passed its check, so a reader of the output knows that
        // frames really arrive.
        if (i == 0) {
            std::printf("streaming\n");
            std::fflush(stdout);
        }
        if (const auto r = m_api.DSQueueBuffer(m_stream, data.BufferHandle); r != GenTL::GC_ERR_SUCCESS)
            return fail("DSQueueBuffer", r);
    }
    return true;
}

// After the frames of a finite acquisition, every buffer is queued again and
// the camera still streams, yet none comes and the stream no longer grabs.
bool consumer_session::check_acquisition_complete()
{
    GenTL::EVENT_NEW_BUFFER_DATA data{};
    std::size_t size = sizeof data;
    // A timeout is the wanted answer here. A further buffer means that more than the requested
    // frames were acquired, and another error that the stream broke.
    if (const auto r = m_api.EventGetData(m_new_buffer, &data, &size, k_quiet_ms); r != GenTL::GC_ERR_TIMEOUT)
        return fail(fmt::format("a wait after the last of {} frames to acquire answered {}", m_options.frames, r));
    const auto delivered = info<std::uint64_t>(m_api.DSGetInfo, m_stream, GenTL::STREAM_INFO_NUM_DELIVERED);
    const auto grabbing = info<GenTL::bool8_t>(m_api.DSGetInfo, m_stream, GenTL::STREAM_INFO_IS_GRABBING);
    if (!delivered || !grabbing)
        return fail("the stream's information is missing");
    // The count has to be exact, and acquire_again() makes the same comparison after its second
    // start, so the stream must count from zero with each acquisition.
    if (*delivered != static_cast<std::uint64_t>(m_options.frames) || *grabbing != 0)
        return fail(fmt::format("after {} frames to acquire: {} delivered, grabbing {}", m_options.frames,
                                *delivered, int(*grabbing)));
    std::printf("acquired %d\n", m_options.frames);
    std::fflush(stdout);
    return true;
}

// Stops the finite acquisition as consumers do, the camera first, and
// acquires as many frames once more from the buffers still queued.
bool consumer_session::acquire_again()
{
    if (!execute("AcquisitionStop"))
        return false;
    if (const auto r = m_api.DSStopAcquisition(m_stream, GenTL::ACQ_STOP_FLAGS_DEFAULT); r != GenTL::GC_ERR_SUCCESS)
        return fail("DSStopAcquisition after a complete acquisition", r);
    // Cleared here because stop() is not used: it would revoke the buffers that start() is about
    // to fill again. The parameters stay locked as well.
    m_streaming = false;
    if (!start() || !stream() || !check_acquisition_complete())
        return false;
    std::printf("acquired again\n");
    std::fflush(stdout);
    return true;
}

// Stops and closes the stream as a consumer that is done with it does, then
// opens it again as a fresh one: the closed stream's handles answer as
// unknown, and the new stream registers its event and streams at once.
bool consumer_session::close_and_reopen()
{
    // Copied before the members are cleared, as the closed handles are what the next calls are
    // tried with.
    void* closed_stream = m_stream;
    void* closed_event = m_new_buffer;
    // Besides stopping, this revokes the buffers and unlocks the parameters, which is why the lock
    // is set once more before the new buffers.
    stop(false);
    if (const auto r = m_api.DSClose(m_stream); r != GenTL::GC_ERR_SUCCESS)
        return fail("DSClose", r);
    m_stream = m_new_buffer = m_stream_error = nullptr;
    // Freed only after DSClose, when the producer has no more use for the memory.
    m_own_memory.clear();
    std::uint64_t delivered = 0;
    std::size_t size = sizeof delivered;
    GenTL::INFO_DATATYPE type = 0;
    if (const auto r = m_api.DSGetInfo(closed_stream, GenTL::STREAM_INFO_NUM_DELIVERED, &type, &delivered, &size);
        r != GenTL::GC_ERR_INVALID_HANDLE)
        return fail("DSGetInfo on the closed stream", r);
    GenTL::EVENT_NEW_BUFFER_DATA data{};
    size = sizeof data;
    // The zero timeout keeps this from waiting; the handle alone decides the answer.
    if (const auto r = m_api.EventGetData(closed_event, &data, &size, 0); r != GenTL::GC_ERR_INVALID_HANDLE)
        return fail("EventGetData on the closed stream's event", r);
    // The module events are not registered again, since they belong to the transport layer,
    // interface and device, which stayed open.
    if (!set_params_locked(1) || !prepare_buffers() || !start())
        return false;
    std::printf("reopened\n");
    std::fflush(stdout);
    return stream();
}

// Compares what the producer says about the buffer first, and only then looks at the pixels, which
// need that size and address to be right. The buffer must be out of the queue meanwhile, and the
// caller queues it again.
bool consumer_session::check_frame(void* buffer, std::uint64_t& previous_id, int index)
{
    const auto filled = info<std::size_t>(m_api.DSGetBufferInfo, m_stream, buffer, GenTL::BUFFER_INFO_SIZE_FILLED);
    const auto width = info<std::size_t>(m_api.DSGetBufferInfo, m_stream, buffer, GenTL::BUFFER_INFO_WIDTH);
    const auto height = info<std::size_t>(m_api.DSGetBufferInfo, m_stream, buffer, GenTL::BUFFER_INFO_HEIGHT);
    const auto format = info<std::uint64_t>(m_api.DSGetBufferInfo, m_stream, buffer, GenTL::BUFFER_INFO_PIXELFORMAT);
    const auto frame_id = info<std::uint64_t>(m_api.DSGetBufferInfo, m_stream, buffer, GenTL::BUFFER_INFO_FRAMEID);
    const auto base = info<void*>(m_api.DSGetBufferInfo, m_stream, buffer, GenTL::BUFFER_INFO_BASE);
    const auto incomplete = info<GenTL::bool8_t>(m_api.DSGetBufferInfo, m_stream, buffer,
                                                 GenTL::BUFFER_INFO_IS_INCOMPLETE);
    // Each item is optional, and one that does not answer fails the frame; a null base address
    // counts as missing too.
    if (!filled || !width || !height || !format || !frame_id || !base || !*base || !incomplete)
        return fail(fmt::format("frame {}: buffer information missing", index));
    const frame_report report{*filled, *width, *height, *format, *frame_id, *incomplete != 0};
    if (const auto fault = frame_fault(m_expected, report, index, previous_id); !fault.empty())
        return fail(fault);
    // Moved on only after the frame passed, so the next one is compared with the last good ID.
    previous_id = *frame_id;
    if (m_options.mode == buffer_mode::consumer) {
        std::uint32_t parts = 0;
        if (const auto r = m_api.DSGetNumBufferParts(m_stream, buffer, &parts); r != GenTL::GC_ERR_SUCCESS)
            return fail("DSGetNumBufferParts", r);
        // A part has to span the whole buffer, with the same size and address, as the frames here
        // carry one image and nothing else.
        for (std::uint32_t p = 0; p < parts; ++p) {
            const auto part_size = info<std::size_t>(m_api.DSGetBufferPartInfo, m_stream, buffer, p,
                                                     GenTL::BUFFER_PART_INFO_DATA_SIZE);
            const auto part_base = info<void*>(m_api.DSGetBufferPartInfo, m_stream, buffer, p,
                                               GenTL::BUFFER_PART_INFO_BASE);
            if (!part_size || !part_base || *part_size != *filled || *part_base != *base)
                return fail(fmt::format("frame {}: part {} information differs from the buffer's", index, p));
        }
    }
    const auto* pixels = static_cast<const std::uint8_t*>(*base);
    if (m_options.check == frame_check::counter && !matches_counter(pixels, *filled))
        return fail(fmt::format("frame {}: the counter pattern is broken", index));
    if (m_options.check == frame_check::scene)
        trace_frame(pixels, index);
    if (m_options.check == frame_check::emulated || m_options.check == frame_check::extension) {
        if (!matches_emulated(pixels, *filled))
            return fail(fmt::format("frame {}: the camera's pattern is broken", index));
        // Frames may be dropped, never repeated or reordered.
        const auto counter = emulated_counter(pixels);
        // The first frame of a stream has no predecessor, so a counter left over from an earlier
        // stream is not compared with it.
        if (index > 0 && counter <= m_previous_counter)
            return fail(fmt::format("frame {}: camera counter {} after {}", index, counter, m_previous_counter));
        m_previous_counter = counter;
    }
    return true;
}

// Waits for the next frame, shows it to `inspect` and queues it again.
bool consumer_session::next_frame(const std::function<bool(const std::uint8_t*)>& inspect)
{
    GenTL::EVENT_NEW_BUFFER_DATA data{};
    std::size_t size = sizeof data;
    if (const auto r = m_api.EventGetData(m_new_buffer, &data, &size, m_options.timeout_ms);
        r != GenTL::GC_ERR_SUCCESS)
        return fail("EventGetData", r);
    const auto base = info<void*>(m_api.DSGetBufferInfo, m_stream, data.BufferHandle, GenTL::BUFFER_INFO_BASE);
    // The verdict is kept and the buffer queued regardless. run_extension_checks() may turn down
    // up to 30 frames, and without the return of each buffer the six would soon run out. A
    // rejected frame prints nothing here; the caller words the failure.
    const bool seen = base && *base && inspect(static_cast<const std::uint8_t*>(*base));
    if (const auto r = m_api.DSQueueBuffer(m_stream, data.BufferHandle); r != GenTL::GC_ERR_SUCCESS)
        return fail("DSQueueBuffer", r);
    return seen;
}

// Writes one number to a float, integer or boolean feature, whichever the node is. Integers are
// rounded, halves away from zero, so 2.5 becomes 3, and a boolean is true for a value other than
// 0.
bool consumer_session::set_number(const char* feature, double value)
{
    auto* node = m_document->find_node(feature);
    // Starts as an error, so a node that is missing or of another type fails without a branch of
    // its own; dynamic_cast of a null pointer gives null.
    std::error_code ec = std::make_error_code(std::errc::invalid_argument);
    if (auto* real = dynamic_cast<GenICam::IFloat*>(node))
        ec = real->set_val(value, GenICam::op_flags::none);
    else if (auto* whole = dynamic_cast<GenICam::IInteger*>(node))
        ec = whole->set_val(static_cast<std::int64_t>(std::lround(value)), GenICam::op_flags::none);
    else if (auto* flag = dynamic_cast<GenICam::IBoolean*>(node))
        ec = flag->set_val(value != 0.0, GenICam::op_flags::none);
    if (ec)
        return fail(fmt::format("{} = {}: {}", feature, value, node ? ec.message() : "no such feature"));
    return true;
}

// The auto white balance stays off, and neutral settings leave the frames as
// they come.
bool consumer_session::prepare_pipeline()
{
    // The auto function goes off before the ratios are written, otherwise it would move them
    // again.
    if (!set_number("SoftwareTransformEnable", 1) || !select("BalanceWhiteAuto", "Off") || !set_number("Gamma", 1.0))
        return false;
    // BalanceRatio is one feature that stands for three values, so the selector has to be set
    // before each write.
    for (const char* channel : {"Red", "Green", "Blue"}) {
        if (!select("BalanceRatioSelector", channel) || !set_number("BalanceRatio", 1.0))
            return false;
    }
    return true;
}

// The emulated camera's frames hold a ramp, so each Bayer site averages
// near the middle untransformed. A red ratio of 2 lifts the red sites only; a
// gamma other than 1 moves every site.
bool consumer_session::run_pipeline_checks()
{
    rggb_means last;
    const auto measure = [&] {
        return next_frame([&](const std::uint8_t* pixels) {
            last = means_of(pixels, m_expected.width, m_expected.height);
            return true;
        });
    };
    // A frame already in flight when a setting changes shows the former one.
    const auto settled = [&] { return measure() && measure() && measure(); };
    // The first measurement, under the neutral settings, is the base for the comparisons that
    // follow.
    if (!settled())
        return false;
    const auto plain = last;
    if (!select("BalanceRatioSelector", "Red") || !set_number("BalanceRatio", 2.0) || !settled())
        return false;
    const auto balanced = last;
    // The larger change of the two corner sites must be the rise and the smaller one must stay
    // near nothing. A ramp over 0 to 255, doubled and clipped at 255, averages about 191 instead
    // of 127.5, a rise of some 64, well above the 30 asked for.
    const double red_rise = std::max(balanced.red - plain.red, balanced.blue - plain.blue);
    const double other = std::min(std::abs(balanced.red - plain.red), std::abs(balanced.blue - plain.blue));
    if (red_rise < 30 || other > 10 || std::abs(balanced.green - plain.green) > 10)
        return fail(fmt::format("a red ratio of 2 turned {} {} {} into {} {} {}", plain.red, plain.green, plain.blue,
                                balanced.red, balanced.green, balanced.blue));
    if (!set_number("Gamma", 2.0) || !settled())
        return false;
    // Compared with the balanced frames, as the red ratio of 2 is still set. The green sites are
    // taken because that ratio leaves them alone, so a change there comes from gamma; its
    // direction is not checked.
    if (std::abs(last.green - balanced.green) < 15)
        return fail(fmt::format("gamma 2 left the green sites at {} (before {})", last.green, balanced.green));
    std::printf("pipeline ok\n");
    return true;
}

// Gain (hundredths of the extension unit's raw value) and the frame pattern
// selector come back in bytes 7..8 and 6 of the camera's frames.
constexpr double k_xu_gain = 2.5;
// 2.5 in hundredths is 250, so the frame's bytes 7 and 8 must read 0xFA and 0x00.
constexpr std::uint32_t k_xu_gain_raw = 250;
constexpr std::uint8_t k_xu_pattern = 3;

bool consumer_session::write_extension_features()
{
    // The software gain auto function would drive Gain, and locks it.
    if (m_document->find_node("GainAuto") && !select("GainAuto", "Off"))
        return false;
    return set_number("Gain", k_xu_gain) && set_number("GPOut", k_xu_pattern);
}

bool consumer_session::run_extension_checks()
{
    // True for a frame with an intact pattern that also shows both written values. The size handed
    // on is width times height, so it holds for formats of one byte a pixel.
    const auto carries = [&](const std::uint8_t* pixels) {
        const std::uint32_t gain = pixels[7] | std::uint32_t{pixels[8]} << 8;
        return matches_emulated(pixels, m_expected.width * m_expected.height) && gain == k_xu_gain_raw &&
               pixels[6] == k_xu_pattern;
    };
    constexpr int k_settle_frames = 30;
    int frame = 0;
    // Ends at the first frame that carries the values and counts those before it; a wait that
    // fails counts as a miss as well. Reaching 30 therefore means that none did.
    while (frame < k_settle_frames && !next_frame(carries))
        ++frame;
    if (frame == k_settle_frames)
        return fail(
            fmt::format("the camera's frames never carried gain {} and pattern {}", k_xu_gain_raw, k_xu_pattern));
    // Having appeared, the values must also stay, so each of the next five frames has to carry
    // them.
    for (int i = 0; i < 5; ++i) {
        if (!next_frame(carries))
            return fail("a later frame lost the extension unit's values");
    }
    std::printf("extension ok\n");
    return true;
}

// A third of the frame period, the exposure control's upper limit, and a
// whole number of its 100 us steps. The regulator's smallest rise, a third of
// its 4 % band, moves it past the next step.
constexpr double k_tinted_start_exposure_us = 10000.0;

// Three stages on the running stream: the raw tint, its removal by white balance, and a rise of
// the exposure. Each waits for a frame or reading that meets its condition, so the frames still in
// flight after a write do no harm.
bool consumer_session::run_tinted_checks()
{
    // The camera's tint reaches the consumer unchanged with white balance off
    // and unit ratios; continuous white balance removes it.
    if (!select("BalanceWhiteAuto", "Off"))
        return false;
    for (const char* channel : {"Red", "Green", "Blue"}) {
        if (!select("BalanceRatioSelector", channel))
            return false;
        auto* ratio = dynamic_cast<GenICam::IFloat*>(m_document->find_node("BalanceRatio"));
        if (!ratio || ratio->set_val(1.0, GenICam::op_flags::none))
            return fail(fmt::format("BalanceRatio {} = 1", channel));
    }
    rggb_means last;
    // Queues the buffer again after measuring it, so up to 3000 frames can pass through the same
    // six buffers.
    const auto next = [&]() -> bool {
        GenTL::EVENT_NEW_BUFFER_DATA data{};
        std::size_t size = sizeof data;
        if (m_api.EventGetData(m_new_buffer, &data, &size, m_options.timeout_ms) != GenTL::GC_ERR_SUCCESS)
            return false;
        if (const auto base = info<void*>(m_api.DSGetBufferInfo, m_stream, data.BufferHandle, GenTL::BUFFER_INFO_BASE))
            last = means_of(static_cast<const std::uint8_t*>(*base), m_expected.width, m_expected.height);
        return m_api.DSQueueBuffer(m_stream, data.BufferHandle) == GenTL::GC_ERR_SUCCESS;
    };
    // Tests the condition after each frame and ends at the first success, so 3000 is a limit and
    // not a fixed wait. A failed wait for a frame ends it as well.
    const auto within = [&](int frames, auto&& condition) {
        for (int i = 0; i < frames; ++i) {
            if (!next())
                return false;
            if (condition())
                return true;
        }
        return false;
    };
    constexpr int k_settle_frames = 3000;
    // The exact comparison of doubles holds because the sums are of whole numbers: if each red
    // site reads 60, the sum is 60 times the sites and divides back to exactly 60.
    if (!within(k_settle_frames, [&] { return last.red == 60.0 && last.green == 120.0 && last.blue == 30.0; }))
        return fail(fmt::format("unbalanced frames are {} {} {}", last.red, last.green, last.blue));
    if (!select("BalanceWhiteAuto", "Continuous"))
        return false;
    if (!within(k_settle_frames, [&] {
            return std::abs(last.red - last.green) <= 3.0 && std::abs(last.blue - last.green) <= 3.0;
        }))
        return fail(fmt::format("balanced frames are {} {} {}", last.red, last.green, last.blue));
    auto* exposure = dynamic_cast<GenICam::IFloat*>(m_document->find_node("ExposureTime"));
    if (!exposure)
        return fail("no ExposureTime");
    // ExposureAuto is Continuous from the start, and the tinted frames never
    // get brighter: by now the regulator may hold the exposure at its upper
    // limit, the frame period. The rise is checked from a value of our own.
    if (!select("ExposureAuto", "Off") || !set_number("ExposureTime", k_tinted_start_exposure_us))
        return false;
    const auto before = exposure->get_val(GenICam::op_flags::bypass_cache);
    if (!before)
        return fail("ExposureTime does not read");
    // 10000 us is exactly 100 steps of 100 us, so the value has to come back unrounded; a
    // difference means that something else still moves the exposure.
    if (*before != k_tinted_start_exposure_us)
        return fail(fmt::format("ExposureTime reads {} after {} was written with ExposureAuto Off", *before,
                                k_tinted_start_exposure_us));
    if (!select("ExposureAuto", "Continuous"))
        return false;
    // One step up is enough. The feature itself is read, not the image, so the check does not
    // depend on how soon the camera applies the value.
    if (!within(k_settle_frames, [&] {
            const auto now = exposure->get_val(GenICam::op_flags::bypass_cache);
            return now && *now > *before;
        }))
        return fail(fmt::format("the exposure control stays at {}", *before));
    std::printf("tinted ok\n");
    return true;
}

// Streams until the device or the service goes away: an error from
// EventGetData, a remote port that no longer answers (after the service
// went) or the stream's or the device's error event ends it. Every sign of
// the loss that shows is printed.
bool consumer_session::wait_lost()
{
    // One limit for the whole wait, three times the timeout of a single frame. It is looked at
    // between the polls, so frames that keep coming cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.timeout_ms * 3);
    while (std::chrono::steady_clock::now() < deadline) {
        GenTL::EVENT_NEW_BUFFER_DATA data{};
        std::size_t size = sizeof data;
        const auto r = m_api.EventGetData(m_new_buffer, &data, &size, k_poll_ms);
        // The loss may take a while to come, so frames are queued again unchecked to keep the
        // stream going. The other signs are looked at only in a round that brought no frame.
        if (r == GenTL::GC_ERR_SUCCESS) {
            m_api.DSQueueBuffer(m_stream, data.BufferHandle);
            continue;
        }
        bool lost = false;
        // A timeout or an aborted wait is no sign of loss by itself: a stream may pause.
        if (r != GenTL::GC_ERR_TIMEOUT && r != GenTL::GC_ERR_ABORT) {
            std::printf("lost: EventGetData %d\n", r);
            lost = true;
        }
        // A service that went away answers no register access any more.
        if (m_options.until_closed) {
            // Four bytes at the document's address, which answered when the document was loaded,
            // are enough to see whether the service still responds.
            std::array<char, 4> probe{};
            std::size_t probe_size = probe.size();
            if (const auto read = m_api.GCReadPort(m_port, m_document_address, probe.data(), &probe_size);
                read != GenTL::GC_ERR_SUCCESS) {
                std::printf("lost: GCReadPort %d\n", read);
                lost = true;
            }
        }
        for (void* event : {m_stream_error, m_device_error}) {
            if (!event)
                continue;
            std::array<char, 1024> error{};
            std::size_t error_size = error.size();
            // With a zero timeout this only collects an event that is already there, so a silent
            // module does not hold up the round.
            if (m_api.EventGetData(event, error.data(), &error_size, 0) == GenTL::GC_ERR_SUCCESS) {
                GenTL::GC_ERROR code = 0;
                // The code is taken from the start of the event's data, by memcpy because a char
                // array need not be aligned for it.
                std::memcpy(&code, error.data(), sizeof code);
                std::printf("lost: error event %d\n", code);
                lost = true;
            }
        }
        // Decided at the end of the round, so that one loss can print several lines, one for each
        // sign.
        if (lost)
            return true;
    }
    return fail("the loss never reached the consumer");
}

// Does nothing unless streaming, so it may be called more than once. The results of the calls are
// not looked at, because a teardown should get as far as it can even after an error.
void consumer_session::stop(bool device_gone)
{
    if (!m_streaming)
        return;
    if (!device_gone)
        execute("AcquisitionStop");
    m_api.DSStopAcquisition(m_stream, GenTL::ACQ_STOP_FLAGS_DEFAULT);
    m_streaming = false;
    // Buffers have to leave the queues before they can be revoked, so the stream is stopped first,
    // then flushed.
    m_api.DSFlushQueue(m_stream, GenTL::ACQ_QUEUE_ALL_DISCARD);
    for (void* buffer : m_buffers) {
        void* memory = nullptr;
        void* user = nullptr;
        m_api.DSRevokeBuffer(m_stream, buffer, &memory, &user);
    }
    m_buffers.clear();
    // Last, because the parameters may change only once no announced buffer depends on the payload
    // size.
    if (!device_gone)
        set_params_locked(0);
}

// Closes children before their parents, and skips handles that are null, so it works after a
// failure at whichever point of run().
void consumer_session::close_all()
{
    if (m_streaming)
        stop(false);
    // The document points to the binding and the binding uses the device's port, so they go in
    // this order and before the device is closed.
    m_document.reset();
    m_binding.reset();
    if (m_stream)
        m_api.DSClose(m_stream);
    if (m_device)
        m_api.DevClose(m_device);
    if (m_interface)
        m_api.IFClose(m_interface);
    if (m_tl)
        m_api.TLClose(m_tl);
    if (m_initialised)
        m_api.GCCloseLib();
    // Cleared so that the destructor's call after a complete run finds nothing left to close.
    m_stream = m_device = m_interface = m_tl = nullptr;
    m_initialised = false;
}

} // namespace e2e
