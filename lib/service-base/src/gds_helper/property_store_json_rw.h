#pragma once
// Writable store over a JSON document read from a file; nested objects are
// child stores sharing the root's document. Sets change only the document in
// memory; flush_back writes the whole document back to the file. A child
// store is valid while its key and its ancestors' keys stay in the document.
// Not thread-safe: a store and its children are used by one thread at a time.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "gds_helper/property_store_rw.h"

namespace gds_helper {

class held_folder;
class settings_entry;

class property_store_json_rw final : public property_store_rw {
public:
    // The file's folder is reached by a walk that follows no link of a user
    // it does not trust (held_folder.h) and held for the store's lifetime:
    // every later read, write-back and clean-up goes through it, wherever
    // that folder is moved. Missing or unreadable file: a store over a null
    // document (the file is not created yet); so also, with a warning, when
    // the walk to the folder is refused, for an entry that is not the
    // service's in a folder other users can write, for a link that is not
    // to be followed and for a trusted owner's entry that the write-back
    // cannot replace (a folder, a FIFO: its flush then fails; see
    // settings_entry). A file that is there but cannot be read (it does not
    // parse, is too large or nested too deep, was replaced while it was
    // opened, lies behind too many links): a warning that says where, never
    // what the file holds, and a store over a null document whose flush
    // keeps the file as it is and fails, naming the path and why. Both
    // remove the temporaries that flushes of killed writers left beside it.
    static std::unique_ptr<property_store_json_rw> open_or_create(const std::filesystem::path& file);
    // As open_or_create, but a file that does not open, or cannot be read,
    // gives an empty pointer.
    static std::unique_ptr<property_store_json_rw> open(const std::filesystem::path& file);

    // A member of the wrong JSON type answers std::errc::wrong_protocol_type and logs a warning.
    std::error_code get_string(std::string_view key, std::string& out) const override;
    // Booleans give 1/0, unsigned integers their bits as signed, floating
    // numbers are truncated toward zero (std::errc::result_out_of_range when that does not fit).
    std::error_code get_int64(std::string_view key, std::int64_t& out) const override;
    std::error_code get_double(std::string_view key, double& out) const override;
    std::shared_ptr<property_store_ro> get_child(std::string_view key) const override;
    bool has_key(std::string_view key) const override;

    // A null value becomes an object first; a value that is neither null nor
    // an object is left alone and the set answers std::errc::wrong_protocol_type.
    std::error_code set_string(std::string_view key, std::string_view value) override;
    std::error_code set_int64(std::string_view key, std::int64_t value) override;
    std::error_code set_double(std::string_view key, double value) override;
    std::error_code erase(std::string_view key) override;
    // Empty when the member exists and is not an object, or this store's
    // value is neither null nor an object.
    std::shared_ptr<property_store_rw> get_or_create_child(std::string_view key) override;
    // Writes through a temporary file in the held folder, a rename and an
    // fsync of the folder, so a crash never leaves a truncated file; a folder
    // missing at the load is made now, by the same walk. The write-back
    // counts only when the path then holds the very file written (the same
    // device and inode): a temporary swapped before the rename, or a file
    // put at the path right after, fails it. The new file keeps the
    // permission bits of the file the read reads when that is the service's
    // own (through a followed link, or with several names where it is read;
    // never a set-ID or sticky bit) and otherwise gets those of any new
    // file. In a folder other users can write, an entry there that is not
    // the service's is replaced with a warning naming its owner; a trusted
    // owner's entry that is no regular file (a folder, a FIFO) fails the
    // write-back. Where a link the rule follows leads to the settings file
    // (a sole regular file, not planted), that file is written, through its
    // own held folder, and the link stays. A held folder moved away or
    // replaced since the load is said once, and written into all the same.
    // Failures are logged.
    void flush_back() override;
    // flush_back for callers that must know: why the file was not written
    // (for a file the load could not read, that and why).
    std::expected<void, std::string> flush();

    const std::filesystem::path& file() const noexcept { return m_file; }

private:
    struct file_place;      // the file's held folder, shared by the root and all its children

    property_store_json_rw(std::filesystem::path file, std::shared_ptr<file_place> place,
                           std::shared_ptr<nlohmann::json> document, nlohmann::json* current) noexcept;

    static std::unique_ptr<property_store_json_rw> load(const std::filesystem::path& file, bool create_missing);

    const nlohmann::json* find_member(std::string_view key) const;
    bool make_object() const;      // null becomes an object; false when not an object
    template <class T>
    std::error_code set_member(std::string_view key, T&& value);

    std::expected<const held_folder*, std::string> held_folder_for_flush() const;
    std::expected<void, std::string> write_back(const std::string& text) const;
    // The temporary in the entry's held folder, renamed over the entry.
    std::expected<void, std::string> write_at(const settings_entry& entry, const std::string& text) const;
    // Logs the cause as an error and hands it back.
    std::unexpected<std::string> flush_failed(std::string cause) const;

    std::filesystem::path m_file;
    std::shared_ptr<file_place> m_place;
    std::shared_ptr<nlohmann::json> m_document;     // shared by the root and all its children
    nlohmann::json* m_current;                      // points into *m_document
};

} // namespace gds_helper
