#pragma once
// Things waiting per user, handed out one user at a time in turn: each user
// gets its oldest one handed out before any user gets a second, so a user
// who adds many makes only itself wait. Not thread-safe: the server's comm
// thread keeps the connections waiting to be set up in one.
#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include <sys/types.h>

namespace ipc_rpc::server::impl {

template <class T>
class user_turns {
public:
    void push(uid_t user, T item)
    {
        auto& waiting = m_waiting[user];
        if (waiting.empty())
            m_turns.push_back(user);
        waiting.push_back(std::move(item));
        ++m_size;
    }

    // The oldest item of the user whose turn it is; that user's next turn
    // comes after every other waiting user's.
    std::optional<T> pop()
    {
        if (m_turns.empty())
            return std::nullopt;
        const uid_t user = m_turns.front();
        m_turns.pop_front();
        const auto found = m_waiting.find(user);
        T item = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty())
            m_waiting.erase(found);
        else
            m_turns.push_back(user);
        --m_size;
        return item;
    }

    // Drops everything waiting.
    void clear() noexcept
    {
        m_waiting.clear();
        m_turns.clear();
        m_size = 0;
    }

    bool empty() const noexcept { return m_size == 0; }
    std::size_t size() const noexcept { return m_size; }
    std::size_t waiting(uid_t user) const noexcept
    {
        const auto found = m_waiting.find(user);
        return found == m_waiting.end() ? 0 : found->second.size();
    }

private:
    std::unordered_map<uid_t, std::deque<T>> m_waiting;   // no empty queue: a user without items is erased
    std::deque<uid_t> m_turns;                            // each user with items once, the next turn first
    std::size_t m_size = 0;
};

} // namespace ipc_rpc::server::impl
