#pragma once
// The event side of a module object: one holder per EVENT_TYPE the module
// offers. Registering makes the holder's event object and its handle;
// unregistering, or the module's end, removes the handle and closes the
// event, which ends every wait on it.
// Thread-safe: each holder guards its event with a reader-writer lock.
// Lock order: holder lock, then the handle registry's, then the event's
// queue lock. Module code raising an event copies it with held() and pushes
// on the copy after the holder lock is released.
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "gentl_producer/IEvent.h"
#include "gentl_producer/IEventSource.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

class EventSourceImpl : public IEventSource {
public:
    class event_ptr_base {
    public:
        // Enters the holder in the source's list; holders are members of the
        // module object, built in its constructor before any consumer call.
        event_ptr_base(EventSourceImpl& source, EVENT_TYPE event_type);
        virtual ~event_ptr_base() = default;

        event_ptr_base(const event_ptr_base&) = delete;
        event_ptr_base& operator=(const event_ptr_base&) = delete;

        EVENT_TYPE event_type() const noexcept { return m_event_type; }

    protected:
        friend class EventSourceImpl;

        // Called with m_mutex held for writing.
        virtual bool is_unregistered() const = 0;
        virtual std::shared_ptr<IEvent> create_event() = 0;
        virtual void reset() = 0;

        mutable std::shared_mutex m_mutex; // guards the held event

    private:
        EVENT_TYPE m_event_type;
    };

    template <class T>
    class event_ptr final : public event_ptr_base {
    public:
        using factory = std::function<std::shared_ptr<T>()>;

        event_ptr(EventSourceImpl& source, EVENT_TYPE event_type, factory make)
            : event_ptr_base(source, event_type), m_factory(std::move(make))
        {
        }

        ~event_ptr() override
        {
            std::unique_lock lock(m_mutex);
            reset();
        }

        // The registered event, or null; push on the copy, outside the lock.
        std::shared_ptr<T> held() const
        {
            std::shared_lock lock(m_mutex);
            return m_event;
        }

        // Releases a registered event as the module's end does, for a module
        // that ends while its object lives on: the handle goes, every wait on
        // the event ends, and the event type can be registered anew.
        void release()
        {
            std::unique_lock lock(m_mutex);
            reset();
        }

    protected:
        bool is_unregistered() const override { return !m_event; }

        std::shared_ptr<IEvent> create_event() override
        {
            m_event = m_factory ? m_factory() : nullptr;
            return m_event;
        }

        void reset() override
        {
            auto event = std::move(m_event);
            m_event.reset();
            release_event(event);
        }

    private:
        std::shared_ptr<T> m_event; // empty while unregistered
        factory m_factory;
    };

    EventSourceImpl() = default;
    ~EventSourceImpl() override = default;

    EventSourceImpl(const EventSourceImpl&) = delete;
    EventSourceImpl& operator=(const EventSourceImpl&) = delete;

    Error register_event(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent) override;
    Error unregister_event(EVENT_TYPE iEventID) override;

private:
    // Removes the event's handle and closes it; a consumer thread still
    // inside get_data keeps the object alive through its own reference.
    static void release_event(const std::shared_ptr<IEvent>& event);
    event_ptr_base* find_holder(EVENT_TYPE event_type) const noexcept;

    std::vector<event_ptr_base*> m_holders; // construction order; only grows
};

} // namespace GenTL::Producer
