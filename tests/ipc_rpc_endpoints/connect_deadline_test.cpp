// The client's connect has one bound for the whole connect, however late
// its comm thread gets going: on a loaded machine that thread may first run
// long after the caller's wait began, and the caller, having given up,
// waits for it to end.
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "endpoint_fixtures.h"
#include "interposed_socket_calls.h"
#include "interposed_thread_name.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/server/rpc_server.h"

namespace {

using ipc_rpc::client::client_instance;
using ipc_rpc::server::service::service_instance;
using steady = std::chrono::steady_clock;

bool on_comm_thread()
{
    std::array<char, 16> name{};
    return ::pthread_getname_np(::pthread_self(), name.data(), name.size()) == 0 &&
           std::string(name.data()) == "clt-ipccon";
}

// Where the comm thread is held up: as it gets going (before it names
// itself), or when it asks for its socket, inside the connect.
enum class late_at { starting, asking_for_its_socket };

struct late_case {
    const char* name;
    late_at where;
    friend void PrintTo(const late_case& c, std::ostream* os) { *os << c.name; }
};

// What the comm thread asked of its socket, as the interposed calls saw it.
class comm_thread_watch {
public:
    // The comm thread goes on `delay` after it reached `where`.
    comm_thread_watch(late_at where, std::chrono::milliseconds delay)
    {
        if (where == late_at::starting)
            interposed_thread_name::set_hook([delay](std::string_view name) {
                if (name == "clt-ipccon")
                    std::this_thread::sleep_for(delay);
            });
        interposed_socket::set_socket_hook([this, where, delay](int domain, int) {
            if (domain != AF_UNIX || !on_comm_thread())
                return;
            {
                std::lock_guard lock(m_mutex);
                m_socket_asked = steady::now();
            }
            if (where == late_at::asking_for_its_socket)
                std::this_thread::sleep_for(delay);
        });
        interposed_socket::set_setsockopt_hook([this](int level, int name, const void* value, socklen_t size) {
            if (level != SOL_SOCKET || name != SO_SNDTIMEO || size != sizeof(timeval) || !on_comm_thread())
                return;
            const auto* wait = static_cast<const timeval*>(value);
            if (wait->tv_sec == 0 && wait->tv_usec == 0)
                return;   // the wait taken off once connected
            std::lock_guard lock(m_mutex);
            m_connect_wait_ends.push_back(steady::now() + std::chrono::seconds(wait->tv_sec) +
                                          std::chrono::microseconds(wait->tv_usec));
        });
    }
    comm_thread_watch(const comm_thread_watch&) = delete;
    comm_thread_watch& operator=(const comm_thread_watch&) = delete;
    ~comm_thread_watch()
    {
        interposed_socket::reset_hooks();
        interposed_thread_name::reset_hook();
    }

    std::optional<steady::time_point> socket_asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_socket_asked;
    }
    // Until when each connect the comm thread began would wait for room.
    std::vector<steady::time_point> connect_wait_ends() const
    {
        std::lock_guard lock(m_mutex);
        return m_connect_wait_ends;
    }

private:
    mutable std::mutex m_mutex;   // guards the two below
    std::optional<steady::time_point> m_socket_asked;
    std::vector<steady::time_point> m_connect_wait_ends;
};

class ClientConnectDeadline : public testing::TestWithParam<late_case> {};

TEST_P(ClientConnectDeadline, ACommThreadGoingPastTheCallersBoundMakesNoConnect)
{
    const temp_dir dir;
    const auto id = make_test_id(dir);
    auto server = service_instance::create();
    ASSERT_EQ(server->start(id, {}, false), std::error_code());

    client_instance client;
    std::optional<steady::time_point> socket_asked;
    std::vector<steady::time_point> wait_ends;
    {
        const comm_thread_watch watch(GetParam().where,
                                      std::chrono::milliseconds(client_instance::k_connect_timeout) * 3 / 2);
        const auto connection = client.connect("late", id, {}, nullptr, nullptr);
        ASSERT_FALSE(connection.has_value());
        EXPECT_EQ(connection.error(), std::make_error_code(std::errc::timed_out));
        socket_asked = watch.socket_asked();
        wait_ends = watch.connect_wait_ends();
    }
    ASSERT_TRUE(socket_asked.has_value());
    // The caller's bound began before its comm thread asked for a socket.
    const auto bound_end = *socket_asked + client_instance::k_connect_timeout;
    for (const auto end : wait_ends)
        EXPECT_TRUE(end <= bound_end) << "a connect waited "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(end - bound_end).count()
                                  << " ms past the caller's bound";
    EXPECT_TRUE(wait_ends.empty()) << "the comm thread connected after the caller had given up";
}

// A bound of the comm thread's own, begun when it gets to its connect, is
// caught only by the thread being late before that.
const late_case k_late_cases[] = {
    {"starting", late_at::starting},
    {"asking_for_its_socket", late_at::asking_for_its_socket},
};

INSTANTIATE_TEST_SUITE_P(Late, ClientConnectDeadline, testing::ValuesIn(k_late_cases),
                         [](const testing::TestParamInfo<late_case>& info) { return std::string(info.param.name); });

} // namespace
