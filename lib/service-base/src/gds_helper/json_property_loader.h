#pragma once
// Copies the top-level scalar values of a JSON file (comments allowed) into a
// writable store. Keys that are empty or start with "_" or "$" are skipped,
// and so are null, object and array values. Each copied value replaces what
// the store held, so a later file overrides an earlier one key by key.
//
// A key whose value names a file or folder for this process to write (the
// path keys, path_keys.h) is taken only from a file whose paths it may take
// (may_name_paths in entry_trust.h). From any other file the path keys are
// left out, the rest is copied, and one warning, in the log and on standard
// error whatever the level, names the file, its owner, its mode and the keys
// left out, and ends in the reader's own ways to give a path instead.
#include <filesystem>
#include <string_view>

#include "gds_helper/path_keys.h"
#include "gds_helper/property_store_rw.h"

namespace gds_helper {

// True when at least one value was copied. A file that does not open gives
// false silently; a malformed one logs a warning. `paths_remedy`: the
// sentence that ends the warning for paths left out, telling how this
// process takes a path instead (the service: its command line).
bool load_property_store_from_json_file(property_store_rw& target, const std::filesystem::path& file,
                                        std::string_view paths_remedy);

} // namespace gds_helper
