#pragma once
// Reads a whole file into memory, for uploads that send a file's content in
// one piece. Thread-safe: touches only the file.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace gds_helper {

// The file's bytes (a file that shrinks while it is read gives what was
// read); otherwise the errno of the step that failed.
std::expected<std::vector<std::byte>, int> read_file_to_vector(const std::string& path);

} // namespace gds_helper
