#pragma once
// Shared-memory segments and semaphores that a killed service (or its
// crashed clients) left in /dev/shm: nothing removes their names otherwise,
// so every crash would leave its objects there for good.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace gds_service {

// Removes the objects of this framework's naming schemes that no live
// process maps: the call channels "{service}_send_{uuid}" and
// "{service}_recv_{uuid}" with their "sent_sem" and "free_sem" semaphores,
// software-property blocks "…_shm-softprop_{uuid}", and stream channels'
// "…_semaphore_{uuid}" and "…_shared-mem_{uuid}". An object some process
// still maps (a live service, or a client that has not let go yet) stays.
// Call only while holding the single-instance lock. Returns how many were removed.
std::size_t remove_stale_shared_objects(std::string_view service_name,
                                        const std::filesystem::path& shm_dir = "/dev/shm",
                                        const std::filesystem::path& proc_dir = "/proc");

} // namespace gds_service
