#pragma once
// The run of one automatic function: raised at every write of its mode and
// published in the software-property block, where a producer's pass reads
// it when it begins and tags its requests and completion with it. The count
// that decides is the service's own, never the block's: the block is shared
// with other processes. Used under the owner's node-map lock.
#include <cstdint>

namespace gds_service::software_prop {

class auto_run {
public:
    // `published` is the block's field, or null without a block.
    explicit auto_run(std::uint32_t* published) noexcept;

    // At every write of the function's mode, before its new mode is stored.
    void raise() noexcept;
    // The run that a request or completion must carry to count. Published
    // again on every call, so that a block that was restored or written by
    // another process carries it again from the producer's next pass on.
    std::uint32_t current() noexcept;

private:
    std::uint32_t* m_published;
    std::uint32_t m_current = 0;
};

} // namespace gds_service::software_prop
