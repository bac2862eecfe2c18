#pragma once
// The entry at the settings file's path, looked at without following it.
// In a folder other users can write, whatever lies at the path may have been
// put in the service's way: only the service's own sole file is read there,
// and only such a file passes its permission bits on to the file that
// replaces it. A link at the path is followed only when it belongs to the
// service's user or to the folder's owner: the kernel applies that rule with
// fs.protected_symlinks, which a machine may have switched off. Used by one
// thread at a time.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "gds_helper/unique_fd.h"

namespace gds_helper {

class settings_entry {
public:
    // What a read found: the open file; or no descriptor, with the reason
    // when an entry was there that is not the service's to read (empty when
    // nothing was there or it could not be opened).
    struct opened {
        unique_fd fd = unique_fd();
        std::string not_read = {};
    };

    // A path that cannot be examined counts as absent, as a file that cannot
    // be opened always did; a folder that cannot be examined counts as open.
    static settings_entry look(const std::filesystem::path& file);

    bool present() const noexcept { return m_present; }
    bool is_directory() const noexcept { return m_present && S_ISDIR(m_entry.st_mode); }
    uid_t owner() const noexcept { return m_entry.st_uid; }
    // In a folder other users can write: anything at the path other than
    // the service's own sole file or a link it may follow. Always false in a
    // folder only the service's user can write, where nothing else can appear.
    bool planted() const noexcept;
    // The permission bits the file replacing this entry keeps: those of the
    // service's own sole file, without set-user-ID, set-group-ID and sticky
    // bits. Nothing for any other entry, whose mode is somebody else's choice.
    std::optional<mode_t> own_permissions() const noexcept;
    // Why the entry is not the service's, naming its owner.
    std::string not_ours_text() const;

    // Opens the file to read without blocking and without following any link
    // the rule above does not allow. Throws std::runtime_error when the entry
    // (or the file an allowed link leads to) is not a regular file in a
    // folder only the service's user can write, when it was replaced between
    // the look and the open, and for a chain of too many links.
    opened open_for_reading() const;

private:
    settings_entry() = default;
    bool is_followed_link() const noexcept;
    opened open_for_reading(int links_followed) const;
    opened open_link_target(int links_followed) const;
    opened open_file() const;

    std::filesystem::path m_file;
    unique_fd m_entry_fd;           // O_PATH of the entry itself: a link read is the link looked at
    struct stat m_entry{};
    bool m_present = false;
    bool m_open_folder = true;
    std::optional<uid_t> m_folder_owner;
};

} // namespace gds_helper
