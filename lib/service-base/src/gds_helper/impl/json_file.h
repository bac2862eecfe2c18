#pragma once
// Reading and parsing of the JSON files the settings stores and the loader
// use. Comments are allowed in every file the system reads.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gds_helper::impl {

// Settings files are small; anything larger is refused instead of being read
// into memory (a prop-init variable may name any file, /dev/zero included).
inline constexpr std::size_t k_max_json_file_size = 16 * 1024 * 1024;

// The whole file; no value when it cannot be opened. Throws std::system_error
// when reading fails, std::length_error when the file is too large and
// std::runtime_error when the path is not a regular file (never blocks on a FIFO).
std::optional<std::string> read_json_file_text(const std::filesystem::path& file);

// Throws the library's parse error (a std::exception) on malformed text.
nlohmann::json parse_json_text(const std::string& text);

} // namespace gds_helper::impl
