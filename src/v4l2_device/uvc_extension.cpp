/*
 * Turns the JSON description of a camera series into uvcvideo mapping records and registers them
 * on a device node. The product id picks a file name, the searched folders are tried in order, and
 * the text of the first file taken is parsed into one record per valid mapping, all carrying the
 * file's GUID. Faults travel as messages to the caller's sinks, so a bad entry costs only itself
 * while a bad document yields an empty list. Registration comes last and works on copies of the
 * records, because the menu pointers are filled in only there.
 */
#include "v4l2_device/uvc_extension.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "gds_helper/held_folder.h"
#include "gds_helper/process_helpers.h"
#include "gds_helper/settings_entry.h"
#include "v4l2_device/product_id.h"

namespace v4l2drv {

namespace {

using json = nlohmann::json;

constexpr const char* k_env_dir = "BRUMO_GENTL_V4L2_EXTENSION_DIR";
constexpr const char* k_install_dir = "/usr/share/quarnet/brumo-gentl-driver-v4l2/uvc-extensions";
// One byte of the driver's name field is kept for the terminating zero, which leaves the 31
// characters that the messages below speak of.
constexpr std::size_t k_max_name = sizeof(uvc_xu_control_mapping::name) - 1;

// Reads hexadecimal digits after an optional "0x" up to the first other
// character; no digit reads as 0. Nothing on overflow of 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view text)
{
    if (text.starts_with("0x") || text.starts_with("0X"))
        text.remove_prefix(2);
    // from_chars leaves value alone when it finds no digit, so the initial 0 is the result for
    // "xyz"; "0x1Fg" stops at the "g" and gives 31. Callers that cannot accept 0 must test for it,
    // as read_id does.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec == std::errc::result_out_of_range)
        return std::nullopt;
    return value;
}

// The masks split the low 16 bits into ranges that do not overlap, so the order of the tests is
// free. 0xF400 leaves bits 11, 9 and 8 open: 0x9000 to 0x93FF and 0x9800 to 0x9BFF both take the
// first file. The others are single ranges: 0x9400 to 0x97FF, 0x8200 to 0x83FF and 0x8400 to
// 0x87FF. For example 0x8312 & 0xFE00 is 0x8200, which selects "usb-ext-a.json". Null means that
// the product has no file, and the search then touches no folder.
const char* file_for_product(std::uint32_t pid)
{
    if ((pid & 0xF400) == 0x9000)
        return "usb-ext-c.json";
    if ((pid & 0xFC00) == 0x9400)
        return "usb-ext-d.json";
    if ((pid & 0xFE00) == 0x8200)
        return "usb-ext-a.json";
    if ((pid & 0xFC00) == 0x8400)
        return "usb-ext-b.json";
    return nullptr;
}

// The text of an open file, at most k_max_uvc_extension_file_size bytes.
std::expected<std::string, std::string> read_small_text(int fd, const std::filesystem::path& path)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal that interrupts the read before any data arrived is no fault of the file, so
        // the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(fmt::format("'{}' cannot be read: {}", path.string(),
                                               std::error_code(errno, std::generic_category()).message()));
        if (n == 0)
            return text;
        // The bytes actually read are counted, not a size asked for beforehand, so a file that
        // grows meanwhile is still bounded. The test precedes the append: text never exceeds the
        // limit, and a file of exactly the limit is accepted.
        if (text.size() + static_cast<std::size_t>(n) > k_max_uvc_extension_file_size)
            return std::unexpected(fmt::format("UVC extension file '{}' is larger than {} bytes and is ignored",
                                               path.string(), k_max_uvc_extension_file_size));
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// Anyone who can write to a searched folder (the working folder among them)
// can put a file, a link, a FIFO or a device node there. The file is reached
// and judged as the settings file is (settings_entry.h): the folder by the
// walk of entry_trust.h, a planted entry not read, a link followed only as
// the rule allows, and nothing that is no regular file opened. Nothing: no
// entry there (or a link to nothing). Unexpected: why the entry there is
// not read.
std::expected<std::optional<std::string>, std::string> read_judged_file(const std::filesystem::path& path)
{
    try {
        const auto folder = gds_helper::held_folder::open(path, false);
        if (!folder) {
            // errno must be looked at before any other call can change it. A folder that does not
            // exist is an ordinary case of the search and counts as "no entry", without a message.
            if (errno == ENOENT)
                return std::nullopt;
            return std::unexpected(folder.error());
        }
        const auto entry = gds_helper::settings_entry::look(*folder, path.filename().string());
        if (!entry.present())
            return std::nullopt;
        auto opened = entry.open_for_reading();
        if (!opened.fd) {
            // No descriptor and no reason means that there was nothing to open, which is told
            // apart from a refusal so that the search stays silent about it.
            if (opened.not_read.empty())
                return std::nullopt;
            return std::unexpected(std::move(opened.not_read));
        }
        auto text = read_small_text(opened.fd.get(), path);
        if (!text)
            return std::unexpected(std::move(text.error()));
        return std::optional(std::move(*text));
    } catch (const std::exception& e) {
        // An exception becomes the reason for not reading this one path, so a search over several
        // folders can go on with the next.
        return std::unexpected(std::string(e.what()));
    }
}

// The elements of an array, or the values of an object in key order; null
// has none. Anything else is not a list.
std::optional<std::vector<const json*>> list_items(const json& value)
{
    // The pointers refer to elements inside value, so the document must outlive the list and stay
    // unchanged while it is in use.
    std::vector<const json*> items;
    // An explicit null is therefore a valid empty list, whereas a missing member is turned into
    // "not a list" by the callers.
    if (value.is_null())
        return items;
    if (!value.is_array() && !value.is_object())
        return std::nullopt;
    for (const auto& item : value)
        items.push_back(&item);
    return items;
}

const json* member(const json& object, const char* key)
{
    // find gives end() for a value that is no object, so that case reads as a missing member too.
    // The pointer returned borrows from object.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_field(const json& object, const char* key)
{
    const json* value = member(object, key);
    // Nothing is converted: a selector written as the number 5 instead of "5" counts as missing.
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// A JSON number (floats truncated toward zero) or a boolean as 0 or 1.
std::optional<std::int64_t> number_field(const json& object, const char* key)
{
    const json* value = member(object, key);
    if (value == nullptr)
        return std::nullopt;
    if (value->is_boolean())
        return value->get<bool>() ? 1 : 0;
    // This test has to come before is_number_integer, which is also true for unsigned values. A
    // value above the int64 range turns negative in the cast, so 18446744073709551615 becomes -1
    // and fails the 8-bit range check of the bit fields.
    if (value->is_number_unsigned())
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    if (value->is_number_float()) {
        // 7.9 becomes 7 and -7.9 becomes -7. The upper bound is 2^63, which int64 cannot hold,
        // hence "<" there and ">=" at the lower bound. The negated form of the test also turns
        // away NaN, for which every comparison is false.
        const double number = std::trunc(value->get<double>());
        // Outside int64 the conversion would be undefined.
        if (!(number >= -9.2233720368547758e18 && number < 9.2233720368547758e18))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// At most N - 1 bytes are copied over a zeroed field, so the last byte stays zero and the name is
// always terminated. With N of 32 a text of 40 bytes keeps its first 31.
template <std::size_t N>
void copy_name(const std::string& text, std::uint8_t (&target)[N])
{
    std::memset(target, 0, N);
    std::memcpy(target, text.data(), std::min(text.size(), N - 1));
}

// The comparison is exact and case-sensitive. An unknown word falls back to raw and keeps the
// mapping, unlike an unknown V4L2 type, which drops it.
std::uint32_t uvc_data_type(const std::string& text)
{
    static constexpr std::pair<std::string_view, std::uint32_t> k_types[] = {
        {"raw", UVC_CTRL_DATA_TYPE_RAW},         {"signed", UVC_CTRL_DATA_TYPE_SIGNED},
        {"unsigned", UVC_CTRL_DATA_TYPE_UNSIGNED}, {"boolean", UVC_CTRL_DATA_TYPE_BOOLEAN},
        {"enum", UVC_CTRL_DATA_TYPE_ENUM},       {"bitmask", UVC_CTRL_DATA_TYPE_BITMASK},
    };
    for (const auto& [name, code] : k_types)
        if (name == text)
            return code;
    return UVC_CTRL_DATA_TYPE_RAW;
}

// Nothing for an unknown word: there is no neutral control type to fall back to, and read()
// refuses the mapping.
std::optional<std::uint32_t> v4l2_control_type(const std::string& text)
{
    static constexpr std::pair<std::string_view, std::uint32_t> k_types[] = {
        {"integer", V4L2_CTRL_TYPE_INTEGER}, {"boolean", V4L2_CTRL_TYPE_BOOLEAN},
        {"menu", V4L2_CTRL_TYPE_MENU},       {"button", V4L2_CTRL_TYPE_BUTTON},
        {"string", V4L2_CTRL_TYPE_STRING},   {"bitmask", V4L2_CTRL_TYPE_BITMASK},
    };
    for (const auto& [name, code] : k_types)
        if (name == text)
            return code;
    return std::nullopt;
}

// Where the reports of one file go: its notes, and the warnings about
// entries refused because a value does not fit the driver's record.
struct parse_reports {
    // Called without a test, so it must hold a target; an empty std::function would throw. As both
    // sinks are references and the name is a view, the caller's objects must outlive this record.
    const message_sink& report;
    // May be empty; fits_in_8_bits then uses report.
    const message_sink& warn;
    std::string_view file_name;
};

// Builds one driver record from one JSON item. It keeps references to the item, the GUID and the
// reports, so it must not outlive the parse call that creates it. The checks run in a fixed order
// and the first fault ends the reading, so a dropped mapping is reported for one fault, not for
// all it has.
class mapping_reader {
public:
    mapping_reader(const json& item, const uuid_t& guid, const parse_reports& reports)
        : m_item(item), m_guid(guid), m_reports(reports)
    {
    }

    std::optional<uvc_extension_mapping> read()
    {
        if (!m_item.is_object()) {
            m_reports.report("A mapping is not a JSON object and is ignored.");
            return std::nullopt;
        }
        const auto name = string_field(m_item, "name");
        // Set before any field is checked, because the fault messages take the mapping's name from
        // here. It stays empty when the name is missing, which is reported only after the id has
        // been accepted.
        m_name = name.value_or("");
        uvc_extension_mapping result;
        auto& record = result.mapping;
        if (!read_id(record.id))
            return std::nullopt;
        if (!name)
            return field_fault("name");
        // A name that is too long is only reported: the mapping stays, and copy_name shortens the
        // name in the record.
        if (m_name.size() > k_max_name)
            m_reports.report("V4L2 name is to long! " + m_name + " will be cut off. Reduce to 31 Characters or less.");
        copy_name(m_name, record.name);

        const auto selector = string_field(m_item, "selector");
        const auto size_bits = number_field(m_item, "size_bits");
        const auto offset_bits = number_field(m_item, "offset_bits");
        const auto uvc_type = string_field(m_item, "uvc_type");
        const auto v4l2_type_text = string_field(m_item, "v4l2_type");
        if (!selector)
            return field_fault("selector");
        if (!size_bits)
            return field_fault("size_bits");
        if (!offset_bits)
            return field_fault("offset_bits");
        if (!uvc_type)
            return field_fault("uvc_type");
        if (!v4l2_type_text)
            return field_fault("v4l2_type");
        // The range is tested on the 64-bit values before they are narrowed below. When both
        // fields are out of range only size_bits is reported, since the second test is then
        // skipped.
        if (!fits_in_8_bits("size_bits", *size_bits) || !fits_in_8_bits("offset_bits", *offset_bits))
            return std::nullopt;
        const auto selector_value = parse_hex(*selector);
        record.selector = selector_value && *selector_value <= 0xFF ? static_cast<std::uint8_t>(*selector_value) : 0;
        record.size = static_cast<std::uint8_t>(*size_bits);
        record.offset = static_cast<std::uint8_t>(*offset_bits);
        record.data_type = uvc_data_type(*uvc_type);
        const auto v4l2_type = v4l2_control_type(*v4l2_type_text);
        if (!v4l2_type) {
            m_reports.report("v4l2_type for '" + m_name + "' does not make sense.");
            return std::nullopt;
        }
        record.v4l2_type = *v4l2_type;
        // "entries" is looked at for menu controls alone; for other types it may be absent or
        // malformed without effect.
        if (record.v4l2_type == V4L2_CTRL_TYPE_MENU && !read_menu(result.menu))
            return std::nullopt;
        // The bytes go in just as uuid_parse produced them, in text order and without a swap. The
        // file must therefore spell the GUID so that these bytes match the camera's unit.
        std::memcpy(record.entity, m_guid, sizeof record.entity);
        return result;
    }

private:
    // Cut to 8 bits, 4294967295 would become 255: a mapping the driver
    // accepts but that describes other bits than the file meant.
    bool fits_in_8_bits(const char* key, std::int64_t value) const
    {
        if (value >= 0 && value <= 0xFF)
            return true;
        // A sink to warn is optional, but the refusal must reach someone, so report stands in for
        // it.
        const auto& sink = m_reports.warn ? m_reports.warn : m_reports.report;
        sink(fmt::format("Mapping '{}' in '{}' has {} {}, which does not fit in 8 bits, and is ignored.", m_name,
                         m_reports.file_name, key, value));
        return false;
    }

    // Returns nullopt so that read() can report and give up in one statement. read_id and
    // read_menu ignore the result and return false, after which read() adds no second message.
    std::nullopt_t field_fault(const char* key)
    {
        m_reports.report("Mapping '" + m_name + "' has no valid field '" + key + "' and is ignored.");
        return std::nullopt;
    }

    bool read_id(std::uint32_t& id)
    {
        const auto text = string_field(m_item, "id");
        if (!text) {
            field_fault("id");
            return false;
        }
        // A control id has 32 bits; a wider value is as wrong as 0.
        const auto value = parse_hex(*text);
        // 0 covers both a written zero and a text without hexadecimal digits, as parse_hex gives 0
        // for either. "0x100000000" is refused here rather than cut to 0 by the cast below.
        if (!value || *value == 0 || *value > 0xFFFFFFFF) {
            m_reports.report("Could not convert id field to valid u8 for " + m_name);
            return false;
        }
        id = static_cast<std::uint32_t>(*value);
        return true;
    }

    // One entry without a valid value or text drops the whole mapping. Entries added before the
    // fault do no harm, because read() then discards the result they were added to. An empty list
    // is accepted and gives an empty menu.
    bool read_menu(std::vector<uvc_menu_info>& menu)
    {
        const json* entries = member(m_item, "entries");
        const auto items = entries ? list_items(*entries) : std::nullopt;
        if (!items) {
            field_fault("entries");
            return false;
        }
        for (const json* item : *items) {
            const auto value = item->is_object() ? number_field(*item, "value") : std::nullopt;
            const auto entry = item->is_object() ? string_field(*item, "entry") : std::nullopt;
            if (!value || !entry) {
                field_fault("entries");
                return false;
            }
            // As with the control's name, a long text is reported but kept, and copy_name cuts it
            // to 31 bytes.
            if (entry->size() > k_max_name)
                m_reports.report("Menu Entry '" + *entry + "' is too long. Reduce to 31 Characters or less.");
            uvc_menu_info info{};
            info.value = static_cast<std::uint32_t>(*value);
            copy_name(*entry, info.name);
            menu.push_back(info);
        }
        return true;
    }

    const json& m_item;
    const uuid_t& m_guid;
    const parse_reports& m_reports;
    std::string m_name;
};

} // namespace

// The order is the precedence: the first folder with a file that is taken hides the files of that
// name in later folders.
std::vector<std::string> uvc_extension_search_dirs()
{
    std::vector<std::string> dirs;
    std::error_code ec;
    // Without a working directory the search goes on with the other folders.
    if (auto cwd = std::filesystem::current_path(ec); !ec)
        dirs.push_back(cwd.string());
    if (auto env = gds_helper::get_env(k_env_dir))
        dirs.push_back(*env);
    dirs.emplace_back(k_install_dir);
    return dirs;
}

std::string find_uvc_extension_file(std::string_view product_id)
{
    const auto dirs = uvc_extension_search_dirs();
    return find_uvc_extension_file(product_id, dirs);
}

std::string find_uvc_extension_file(std::string_view product_id, std::span<const std::string> dirs)
{
    // Goes through the real read, not a mere look for the file, so the path named here is one that
    // passed the same checks. The empty sink keeps refusals silent, and the text read is dropped.
    const auto found = read_uvc_extension_file(product_id, dirs, {});
    return found ? found->path : std::string();
}

std::optional<uvc_extension_file> read_uvc_extension_file(std::string_view product_id,
                                                          std::span<const std::string> dirs,
                                                          const message_sink& report)
{
    const char* file = file_for_product(parse_product_id(product_id));
    if (file == nullptr)
        return std::nullopt;
    for (const auto& dir : dirs) {
        std::string path = dir + "/" + file;
        auto text = read_judged_file(path);
        // Three results are told apart: a text ends the search, a refused entry is reported when
        // there is a sink, and a missing one is passed over in silence. An empty file still counts
        // as a text and ends the search; only the parser rejects it later.
        if (text && *text)
            return uvc_extension_file{std::move(path), std::move(**text)};
        if (!text && report)
            report(fmt::format("UVC extension file '{}' is not taken ({}); the search goes on.", path,
                               text.error()));
    }
    return std::nullopt;
}

std::vector<uvc_extension_mapping> parse_uvc_extension_file(const std::filesystem::path& path,
                                                            const message_sink& report, const message_sink& warn)
{
    const auto text = read_judged_file(path);
    if (!text) {
        report(text.error() + "; the file is not read.");
        return {};
    }
    // A missing file is no fault: the list is empty and nothing is reported.
    if (!*text)
        return {};
    // The path goes along only so that warnings can name the file.
    return parse_uvc_extension_text(**text, report, warn, path.string());
}

std::vector<uvc_extension_mapping> parse_uvc_extension_text(std::string_view text, const message_sink& report,
                                                            const message_sink& warn, std::string_view file_name)
{
    json doc;
    try {
        // The arguments ask for no callback, for exceptions on errors, and for comments in the
        // file to be skipped. parse_error derives from json::exception, so its handler has to
        // stand first to be reached and give the byte position.
        doc = json::parse(text, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
        report(std::string(e.what()) + " - This occurred around byte " + std::to_string(e.byte));
        return {};
    } catch (const json::exception& e) {
        // A number too large for any JSON number type.
        report(e.what());
        return {};
    }
    if (!doc.is_object()) {
        report("The UVC extension file holds no JSON object.");
        return {};
    }
    const auto guid_text = string_field(doc, "guid");
    // uuid_parse takes the 36-character form with hyphens and returns 0 on success. It fills the
    // one GUID that each mapping of the file copies into its record.
    uuid_t guid{};
    // An invalid GUID would make every registration of the file fail in the driver.
    if (!guid_text || uuid_parse(guid_text->c_str(), guid) != 0) {
        report("The UVC extension file has no valid field 'guid'.");
        return {};
    }
    const json* mappings = member(doc, "mappings");
    const auto items = mappings ? list_items(*mappings) : std::nullopt;
    if (!items) {
        report("The UVC extension file has no valid field 'mappings'.");
        return {};
    }
    // Lives on this frame until the loop ends, since each reader holds a reference to it.
    const parse_reports reports{report, warn, file_name};
    std::vector<uvc_extension_mapping> result;
    // A dropped mapping leaves no gap and does not stop the loop. If "mappings" is an object, its
    // values come in key order, not in the order written.
    for (const json* item : *items)
        if (auto mapping = mapping_reader(*item, guid, reports).read())
            result.push_back(std::move(*mapping));
    return result;
}

namespace {

std::string guid_text(const std::uint8_t (&bytes)[16])
{
    // 36 characters of text and the terminating zero that uuid_unparse_lower writes.
    char text[37] = {};
    uuid_unparse_lower(bytes, text);
    return text;
}

// The GUID with its first three groups byte-swapped: how a UVC descriptor
// stores a GUID that is written out in text order, and the reverse.
std::string swapped_guid_text(const std::uint8_t (&bytes)[16])
{
    std::uint8_t swapped[16];
    std::memcpy(swapped, bytes, sizeof swapped);
    // The groups have 4, 2 and 2 bytes: 00 11 22 33 44 55 66 77 becomes 33 22 11 00 55 44 77 66,
    // and the last 8 bytes stay. Swapping twice restores the input, so one function serves both
    // directions.
    std::reverse(swapped, swapped + 4);
    std::reverse(swapped + 4, swapped + 6);
    std::reverse(swapped + 6, swapped + 8);
    return guid_text(swapped);
}

// ENOENT: the camera has no unit of that GUID, or not that selector. Both
// byte orders are named, since a file that wrote the GUID in the other
// order than the descriptor fails exactly like this.
void report_missing_unit(const uvc_xu_control_mapping& record, const std::string& name, const message_sink& error)
{
    if (!error)
        return;
    error(fmt::format("The camera has no extension-unit control {} for '{}' in unit {} (the GUID in the other byte "
                      "order: {}).",
                      record.selector, name, guid_text(record.entity), swapped_guid_text(record.entity)));
}

} // namespace

void map_uvc_extension_controls(device_node& node, std::span<const uvc_extension_mapping> mappings,
                                const message_sink& report, const message_sink& error)
{
    for (const auto& mapping : mappings) {
        // The mappings are const and may be registered again for another node, so the menu pointer
        // and count are set on a copy. The pointer refers to the caller's menu, which outlives the
        // request.
        uvc_xu_control_mapping record = mapping.mapping;
        if (record.v4l2_type == V4L2_CTRL_TYPE_MENU) {
            // The driver only reads the menu; its pointer type is not const.
            record.menu_info = const_cast<uvc_menu_info*>(mapping.menu.data());
            record.menu_count = static_cast<std::uint32_t>(mapping.menu.size());
        }
        if (node.ioctl(UVCIOC_CTRL_MAP, &record))
            continue;
        // Saved at once, because building the message below may change errno.
        const int err = errno;
        // The length is bounded by the field, so the name is read correctly even if a record built
        // elsewhere has no terminating zero.
        const auto name = std::string(reinterpret_cast<const char*>(record.name),
                                      ::strnlen(reinterpret_cast<const char*>(record.name), sizeof record.name));
        report("Error while mapping '" + name + "': errno: " + std::to_string(err) + " - "
               + std::system_category().message(err));
        // Told in addition to the message above, since the errno text alone does not show which
        // unit was looked for.
        if (err == ENOENT)
            report_missing_unit(record, name, error);
    }
}

// The request number encodes the size of the record: 0x60 in its upper half is the 96 bytes
// checked next. A kernel header with another layout thus stops the build instead of sending a
// request that the driver does not know.
static_assert(UVCIOC_CTRL_MAP == 0xC0607520);
static_assert(sizeof(uvc_xu_control_mapping) == 96);

} // namespace v4l2drv
