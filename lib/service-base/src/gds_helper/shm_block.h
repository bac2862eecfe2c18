#pragma once
// Owners of named POSIX shared-memory segments. The creating side (the
// service) unlinks the name when it releases the segment; an opener only
// unmaps. Not internally locked: each owner is guarded by the object using it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "gds_helper/mapping_guard.h"
#include "gds_helper/unique_mapping.h"

namespace gds_helper {

// One mapped segment. Movable, not copyable; a moved-from segment is empty.
// The descriptor is closed once the segment is mapped: the mapping keeps the
// memory, and the name is all an unlink needs.
struct shm_segment {
    void* addr = nullptr;  // start of mapping, kept beside it for the users' convenience
    std::uint64_t size = 0;
    std::string name;      // full name, with the leading "/"
    bool owner = false;    // only the creator unlinks
    gds_helper::unique_mapping mapping;
    // Another process may shrink the object (its owner, or the group for a
    // shared one): the mapping is guarded from the moment it exists.
    gds_helper::mapping_guard guard;

    shm_segment() = default;
    shm_segment(shm_segment&& other) noexcept;
    shm_segment& operator=(shm_segment&& other) noexcept;
    shm_segment(const shm_segment&) = delete;
    shm_segment& operator=(const shm_segment&) = delete;
    ~shm_segment();

    void release() noexcept;
    // The object was shrunk under this process; its pages are zeros of our own.
    bool broken() const noexcept { return guard.broken(); }
};

// Creates a new segment exclusively, sized and mapped read-write: mode 0660
// with the shared group, or, with a client's user, 0600 and that user's from
// the moment it exists. Throws std::system_error; after shm_open succeeded
// every failure closes and unlinks before the exception leaves.
shm_segment shm_create_new(const std::string& full_name, std::uint64_t size,
                           std::optional<uid_t> client = std::nullopt);

// Maps an existing segment at its own size, or at most `at_most` bytes of
// it: the size is whatever a writer of the object made it. Throws
// std::system_error.
shm_segment shm_open_existing(const std::string& full_name,
                              std::uint64_t at_most = std::numeric_limits<std::uint64_t>::max());

class shm_block {
public:
    shm_block() noexcept = default;
    shm_block(shm_block&&) noexcept = default;
    shm_block& operator=(shm_block&&) noexcept = default;

    // Creates "/" + name; with a client's user, that user's alone (see shm_create_new).
    static std::expected<shm_block, std::error_code> create(std::uint64_t size, std::string name,
                                                            std::optional<uid_t> client = std::nullopt);
    // Opens a name exactly as the creator's name() gave it, mapping at most
    // `at_most` bytes (see shm_open_existing); never throws.
    static std::expected<shm_block, std::error_code> open(
        std::string_view full_name, std::uint64_t at_most = std::numeric_limits<std::uint64_t>::max());

    std::span<std::byte> data() const noexcept;
    std::string name() const;
    // See shm_segment::broken.
    bool broken() const noexcept { return m_segment && m_segment->broken(); }
    // Creating side: when another process shrank or grew the object, or its
    // pages were replaced after it shrank, gives the object its size back and maps
    // it again at the same address, so that every pointer into the block
    // stays valid. True when it did (the block then reads zeros where the
    // object was cut); false when nothing was wrong or it could not.
    bool restore();
    static std::size_t page_size() noexcept;

private:
    explicit shm_block(shm_segment segment);

    std::unique_ptr<shm_segment> m_segment;
};

} // namespace gds_helper
