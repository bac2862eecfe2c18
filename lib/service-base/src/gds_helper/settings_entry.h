#pragma once
// The entry at the path of a JSON file the system reads (the settings file,
// the prop-init file), looked at through the held folder (held_folder.h)
// without following it, and what the read and the settings' write-back may
// do with it.
//
// What is planted and where a link may lead is entry_trust.h's rule. In a
// folder other users can write, an entry of anyone but the service's user,
// root and the folder's owner may have been put in the service's way, and
// so may a regular file or a link with more than one name, whoever owns it
// (the name proves nothing about who put it there): such an entry is
// neither read nor followed, and the write-back replaces it. Any other
// entry is never taken away: a sole regular file is read and replaced by
// the write-back's rename, a link is followed as far as the walk's rule
// allows (a link of a user who is not trusted only to that user's own
// entries; none in a folder whose entries others may rename), and anything
// else (a folder, a FIFO) fails the write-back. A followed link's target is
// reached by a walk from the link itself, so the rule holds for every
// folder on the way there and for the target. Used by one thread at a time.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

#include "gds_helper/held_folder.h"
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

    // The entry of that name in the folder, which must outlive it. An entry
    // that cannot be examined counts as absent, as a file that cannot be
    // opened always did; a folder that cannot be examined counts as open.
    static settings_entry look(const held_folder& folder, std::string_view name);

    settings_entry(settings_entry&&) noexcept = default;
    settings_entry& operator=(settings_entry&&) noexcept = default;

    bool present() const noexcept { return m_present; }
    bool is_directory() const noexcept { return m_present && S_ISDIR(m_entry.st_mode); }
    uid_t owner() const noexcept { return m_entry.st_uid; }
    // The owner is one the folder answers for (entry_trust.h): a trusted
    // user or the folder's own owner.
    bool owner_answered_for() const noexcept;
    // The entry's path as named, for messages.
    std::filesystem::path path() const { return m_folder->path_of(m_name); }
    // In a folder other users can write: an entry of a user the folder does
    // not trust, or a regular file with more than one name. Always false in
    // a folder only the service's user can write, where nothing else can
    // appear.
    bool planted() const noexcept;
    // Why the entry is not the service's, naming its owner.
    std::string not_ours_text() const;

    // Opens the file to read without blocking and without following any link
    // the rule above does not allow. Throws std::runtime_error when the entry
    // (or the file an allowed link leads to) is not planted and no regular
    // file, when it was replaced between the look and the open, and for a
    // chain of too many links.
    opened open_for_reading() const;

    // Why the write-back may not replace the entry: a trusted owner's entry
    // other than a regular file or a link (a folder, a FIFO, a device), at
    // the path or at the end of the links the read follows. Empty when it may.
    std::string kept_text() const;
    // The permission bits the write-back keeps: those of the file the read
    // reads (the entry, or the file its links lead to) when that file is the
    // service's own, without set-user-ID, set-group-ID and sticky bits.
    // Nothing for any other owner's file, whose mode is somebody else's choice.
    std::optional<mode_t> own_permissions() const;
    // An entry is there: this one, or for a link the rule follows, one at
    // the end of its links. False for a link the rule refuses on the way,
    // one to nothing and a chain of too many links.
    bool reaches_an_entry() const;
    // For a link the rule follows to a sole regular file that is not
    // planted: that file, looked at in its own held folder, where the
    // write-back replaces it and leaves the link as it is. Nothing for any
    // other entry: one not a link, a link refused, or one that leads to
    // nothing, to a planted entry or to no regular file.
    std::optional<settings_entry> followed_file() const;
    // The held folder the entry is in, and its name there.
    const held_folder& folder() const noexcept { return *m_folder; }
    const std::string& name() const noexcept { return m_name; }
    // Takes a planted folder away without following or walking it: removed
    // when empty, otherwise renamed aside whole to "<name>.planted-<uuid>".
    std::error_code take_away() const;

private:
    settings_entry() = default;
    bool is_followed_link() const noexcept;
    // The entry the trusted links from this one lead to, in its own held
    // folder. Unexpected: why nothing is read there (empty: nothing there).
    // Throws std::runtime_error for a chain of too many links.
    std::expected<settings_entry, std::string> link_target() const;
    // The entry the read reads: this one, or the end of its trusted links,
    // then held in `target`. Null when the links lead nowhere readable.
    const settings_entry* reached(std::optional<settings_entry>& target) const;
    std::expected<settings_entry, std::string> follow_once() const;
    opened open_reached() const;
    opened open_file() const;

    std::unique_ptr<held_folder> m_own_folder;  // a link target's folder, reached by its own walk
    const held_folder* m_folder = nullptr;
    std::string m_name;
    unique_fd m_entry_fd;           // O_PATH of the entry itself: a link read is the link looked at
    struct stat m_entry{};
    bool m_present = false;
};

} // namespace gds_helper
