#include "gds_helper/impl/json_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/held_folder.h"
#include "gds_helper/settings_entry.h"

namespace gds_helper::impl {

namespace {

[[noreturn]] void throw_too_large()
{
    throw std::length_error("file is larger than 16 MiB");
}

// Line and column of the byte the parser stopped at (counted from 1, as the
// library counts them); a fault at the end of the text sits past its last byte.
std::string syntax_error_text(const std::string& text, std::size_t byte)
{
    const std::size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
    const auto before = std::string_view(text).substr(0, end);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const auto line_start = before.rfind('\n');
    const std::size_t column = end - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return fmt::format("a JSON syntax error at line {}, column {}", line, column);
}

// Builds a JSON document from the library's parse events, refusing objects
// and arrays nested deeper than a bound as they open. The library's own
// depth-checking route, a parse with a callback, looks through the whole
// parent for a discarded value after every object it closes: a file of n
// objects in one array or object costs it n² steps. Here every event costs
// a constant, so a file is read in time linear in its size.
// One parse per builder.
class json_dom_builder final : public nlohmann::json_sax<nlohmann::json> {
public:
    using json = nlohmann::json;

    // Where and what kind of fault stopped the parse.
    struct fault {
        std::size_t byte = 0;      // bytes read when the parser stopped, as the library counts them
        bool syntax = true;        // false: a number too large for any JSON number type
    };

    // Containers opening at more than max_depth levels (the root is level 1)
    // throw std::length_error.
    explicit json_dom_builder(std::size_t max_depth) noexcept : m_max_depth(max_depth) {}

    bool null() override;
    bool boolean(bool value) override;
    bool number_integer(number_integer_t value) override;
    bool number_unsigned(number_unsigned_t value) override;
    bool number_float(number_float_t value, const string_t& text) override;
    bool string(string_t& value) override;
    bool binary(binary_t& value) override;
    bool start_object(std::size_t elements) override;
    bool key(string_t& name) override;
    bool end_object() override;
    bool start_array(std::size_t elements) override;
    bool end_array() override;
    bool parse_error(std::size_t position, const std::string& last_token, const json::exception& error) override;

    // The document, once the parse has succeeded.
    json take() { return std::move(m_root); }
    // Set once the parser has reported a fault.
    const std::optional<fault>& failure() const noexcept { return m_failure; }

private:
    // Stores the value where the parser is: the root, the end of the open
    // array or the slot of the key just read. Returns where it went.
    json* place(json&& value);
    void open(json::value_t type);

    std::size_t m_max_depth;
    json m_root;
    std::vector<json*> m_open;     // the open containers, outermost first; each is the last value of its parent
    json* m_slot = nullptr;        // the member of the innermost open object whose key came last
    std::optional<fault> m_failure;
};

json_dom_builder::json* json_dom_builder::place(json&& value)
{
    if (m_open.empty()) {
        m_root = std::move(value);
        return &m_root;
    }
    json& parent = *m_open.back();
    if (parent.is_array()) {
        // Growing the array moves its elements, none of which is open.
        parent.push_back(std::move(value));
        return &parent.back();
    }
    // An object's members never move: the slot stays valid.
    *m_slot = std::move(value);
    return m_slot;
}

void json_dom_builder::open(json::value_t type)
{
    if (m_open.size() >= m_max_depth)
        throw std::length_error(fmt::format("nested deeper than {} levels", m_max_depth));
    m_open.push_back(place(json(type)));
}

bool json_dom_builder::null()
{
    place(json(nullptr));
    return true;
}

bool json_dom_builder::boolean(bool value)
{
    place(json(value));
    return true;
}

bool json_dom_builder::number_integer(number_integer_t value)
{
    place(json(value));
    return true;
}

bool json_dom_builder::number_unsigned(number_unsigned_t value)
{
    place(json(value));
    return true;
}

bool json_dom_builder::number_float(number_float_t value, const string_t&)
{
    place(json(value));
    return true;
}

bool json_dom_builder::string(string_t& value)
{
    place(json(std::move(value)));
    return true;
}

bool json_dom_builder::binary(binary_t& value)
{
    // JSON text never holds one; only the library's binary formats do.
    place(json::binary(std::move(value)));
    return true;
}

bool json_dom_builder::start_object(std::size_t)
{
    open(json::value_t::object);
    return true;
}

bool json_dom_builder::key(string_t& name)
{
    // A repeated name takes the later value, as the library's own parse does.
    m_slot = &(*m_open.back())[std::move(name)];
    return true;
}

bool json_dom_builder::end_object()
{
    m_open.pop_back();
    return true;
}

bool json_dom_builder::start_array(std::size_t)
{
    open(json::value_t::array);
    return true;
}

bool json_dom_builder::end_array()
{
    m_open.pop_back();
    return true;
}

bool json_dom_builder::parse_error(std::size_t position, const std::string&, const json::exception& error)
{
    // Syntax faults are the library's parse_error; the only other kind a
    // JSON text can raise is a number out of range.
    m_failure = fault{position, dynamic_cast<const json::parse_error*>(&error) != nullptr};
    return false;
}

} // namespace

std::optional<std::string> read_json_file_text(const std::filesystem::path& file, struct stat* read)
{
    // The settings file's rule for the files named by an operator or a
    // consumer's environment: the same walk, the same judgement of a link,
    // of another user's entry and of what is no regular file, and an open
    // that never follows a link or blocks.
    auto folder = held_folder::open(file, false);
    if (!folder) {
        if (errno == ENOENT)
            return std::nullopt;
        throw std::runtime_error(folder.error());
    }
    auto opened = settings_entry::look(*folder, file.filename().string()).open_for_reading();
    if (!opened.fd) {
        if (!opened.not_read.empty())
            throw std::runtime_error(opened.not_read);
        return std::nullopt;
    }
    if (read != nullptr && ::fstat(opened.fd.get(), read) != 0)
        throw std::system_error(errno, std::system_category(), "Failed to examine file");
    return read_json_text(opened.fd.get());
}

bool json_file_exists(const std::filesystem::path& file)
{
    try {
        const auto folder = held_folder::open(file, false);
        if (!folder)
            return false;
        return settings_entry::look(*folder, file.filename().string()).reaches_an_entry();
    } catch (const std::exception&) {
        return false;
    }
}

std::string read_json_text(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > k_max_json_file_size)
        throw_too_large();

    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::system_category(), "Failed to read file");
        }
        if (got == 0)
            return text;
        if (static_cast<std::size_t>(got) > k_max_json_file_size - text.size())
            throw_too_large();
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

nlohmann::json parse_json_text(const std::string& text)
{
    json_dom_builder builder(k_max_json_depth);
    if (nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/true))
        return builder.take();
    const auto failure = builder.failure().value_or(json_dom_builder::fault{});
    // The library's own messages quote the text it last read.
    if (failure.syntax)
        throw std::runtime_error(syntax_error_text(text, failure.byte));
    throw std::runtime_error("a JSON number out of range");
}

std::size_t json_depth(const nlohmann::json& value)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [current, above] = pending.back();
        pending.pop_back();
        if (!current->is_structured())
            continue;
        deepest = std::max(deepest, above + 1);
        for (const auto& child : *current)
            pending.emplace_back(&child, above + 1);
    }
    return deepest;
}

} // namespace gds_helper::impl
