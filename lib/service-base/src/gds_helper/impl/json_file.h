#pragma once
// Reading and parsing of the JSON files the settings stores and the loader
// use. Comments are allowed in every file the system reads.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace gds_helper::impl {

// Settings files are small; anything larger is refused instead of being read
// into memory (a prop-init variable may name any file, /dev/zero included).
inline constexpr std::size_t k_max_json_file_size = 16 * 1024 * 1024;

// Objects and arrays nested deeper than this (the root is level 1) are
// refused. The settings store itself writes only a few levels; a deep file
// would come back from a flush with four blanks per level on every line.
inline constexpr std::size_t k_max_json_depth = 32;

// The whole file, reached and opened as the settings file is read
// (settings_entry.h); no value when it or a folder on the way is missing or
// it cannot be opened. Throws std::system_error when reading fails,
// std::length_error when the file is too large and std::runtime_error when
// the walk may not reach it, or the entry there is planted or no regular
// file (it never blocks on a FIFO). `read`, when given, receives the fstat
// of the file read, as the walk reached it.
std::optional<std::string> read_json_file_text(const std::filesystem::path& file, struct stat* read = nullptr);

// Whether the walk that reads the file finds an entry at its path: a
// folder missing on the way, a step the walk refuses, and a link (allowed
// by the rule) to nothing or to a place the rule refuses all read as no
// file, so another user's link cannot tell that user whether a path
// behind it exists. A planted entry, or one that is no regular file, is
// there (reading it then says why it is not read).
bool json_file_exists(const std::filesystem::path& file);

// The rest of an open file. Throws std::system_error when reading fails and
// std::length_error when the file is too large.
std::string read_json_text(int fd);

// Throws std::runtime_error on malformed text and std::length_error on text
// nested deeper than k_max_json_depth. The messages say where and what kind
// of fault, never what the text holds: a file of somebody else's may have
// been read, and the message goes to the log.
nlohmann::json parse_json_text(const std::string& text);

// Levels of objects and arrays in the value (a scalar is 0, {} is 1).
// Iterative, so any depth is measured without recursion.
std::size_t json_depth(const nlohmann::json& value);

} // namespace gds_helper::impl
