#pragma once
// Copies the top-level scalar values of a JSON file (comments allowed) into a
// writable store. Keys that are empty or start with "_" or "$" are skipped,
// and so are null, object and array values. Each copied value replaces what
// the store held, so a later file overrides an earlier one key by key. A
// string read from a file of a user the process does not trust keeps that
// user and file with it (text_source): a path there leads only to that
// user's entries. A store that cannot keep it does not take such a string.
#include <filesystem>

#include "gds_helper/property_store_rw.h"

namespace gds_helper {

// True when at least one value was copied. A file that does not open gives
// false silently; a malformed one logs a warning.
bool load_property_store_from_json_file(property_store_rw& target, const std::filesystem::path& file);

} // namespace gds_helper
