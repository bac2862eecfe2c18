#pragma once
// How many clients the service serves at once, per user (by the peer
// credentials of the socket) and in total; root counts like any user. A
// connection past either bound is refused at once, before anything is made
// for it, so one user cannot take what the others need.
//
// What one connection costs the service: one socket descriptor, two receive
// threads, two call-channel segments of 69 632 bytes and four semaphores in
// /dev/shm (about 152 KiB), and ten memory mappings (segments, semaphores,
// thread stacks). At the total bound that is 512 descriptors (half the usual
// soft limit of 1024, the rest left for cameras, files and the socket),
// 1 024 threads, 3 072 objects and about 76 MiB in /dev/shm, and some 5 100
// of the 65 530 mappings a process may hold by default. A consumer process
// needs one connection per open transport layer; 128 leave room for a rig
// that runs many consumers as one user, and four users are needed to fill
// the service.
// Shared by the service, which enforces it, and the producer, which names
// it when the service refused it. Plain constants; thread-safe.
#include <cstddef>

namespace ipc_rpc {

inline constexpr std::size_t k_max_connections_per_user = 128;
inline constexpr std::size_t k_max_connections = 512;

struct connection_bounds {
    std::size_t per_user = k_max_connections_per_user;
    std::size_t total = k_max_connections;
};

} // namespace ipc_rpc
