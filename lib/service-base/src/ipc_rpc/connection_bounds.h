#pragma once
// How many clients the service serves at once, per user (by the peer
// credentials of the socket) and in total; root counts like any user. A
// connection of a user is served while the user holds fewer than 128 and
// either the service serves fewer than 512, its total, or the user holds
// fewer than 8 and the service fewer than 1 024, its maximum. So the users
// who filled the total keep no other user out: each other user still gets
// 8, until the maximum is reached. A connection past a bound is refused at
// once, before anything is made for it.
//
// What one connection costs the service: one socket descriptor, two receive
// threads, two call-channel segments of 69 632 bytes and four semaphores in
// /dev/shm (152 KiB), and ten memory mappings (segments, semaphores, thread
// stacks with their guard pages). At the maximum that is 1 024 descriptors
// (the service raises its soft limit, usually 1 024, to the hard limit at
// start: the rest is left for cameras, files and the socket), 2 048
// threads, 6 144 objects and 152 MiB in /dev/shm, and 10 240 of the 65 530
// mappings a process may hold by default. A consumer process needs one
// connection per open transport layer; 128 leave room for a rig that runs
// many consumers as one user, four users fill the total, and 64 more
// holding 8 each, or 128 users holding 8 each, the maximum.
// Shared by the service, which enforces it, and the producer, which names
// it when the service refused it. Plain constants; thread-safe.
#include <cstddef>

namespace ipc_rpc {

inline constexpr std::size_t k_max_connections_per_user = 128;
inline constexpr std::size_t k_max_connections = 512;
inline constexpr std::size_t k_connections_per_user_past_total = 8;
inline constexpr std::size_t k_max_connections_past_total = 1024;

struct connection_bounds {
    std::size_t per_user = k_max_connections_per_user;
    std::size_t total = k_max_connections;
    std::size_t per_user_past_total = k_connections_per_user_past_total;
    std::size_t maximum = k_max_connections_past_total;
};

} // namespace ipc_rpc
