/*
 * Registers and unregisters a module's events by type. Each call finds the holder for the type and
 * keeps its lock from the check to the change, so two threads cannot both register one type. The
 * holder's factory makes the event, and the consumer gets it as a handle from HandleMap.
 */
#include "gentl_producer/EventSourceImpl.h"

#include "gentl_producer/HandleMap.h"

namespace GenTL::Producer {

EventSourceImpl::event_ptr_base::event_ptr_base(EventSourceImpl& source, EVENT_TYPE event_type)
    : m_event_type(event_type)
{
    source.m_holders.push_back(this);
}

EventSourceImpl::event_ptr_base* EventSourceImpl::find_holder(EVENT_TYPE event_type) const noexcept
{
    for (auto* holder : m_holders)
        if (holder->event_type() == event_type)
            return holder;
    return nullptr;
}

void EventSourceImpl::release_event(const std::shared_ptr<IEvent>& event)
{
    if (!event)
        return;
    // The handle goes before the close, so a consumer cannot look up an event that has already
    // been closed.
    HandleMap::instance().remove(static_cast<IHandleTarget*>(event.get()));
    event->close();
}

Error EventSourceImpl::register_event(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent)
{
    if (phEvent == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "phEvent == nullptr"};
    auto* holder = find_holder(iEventID);
    if (holder == nullptr)
        return {GC_ERR_NOT_IMPLEMENTED, {}};
    std::unique_lock lock(holder->m_mutex);
    if (!holder->is_unregistered())
        return {GC_ERR_RESOURCE_IN_USE, {}};
    auto event = holder->create_event();
    // Reached when the holder has no factory or its factory returned null; the holder then stays
    // unregistered.
    if (!event)
        return {GC_ERR_RESOURCE_IN_USE, {}};
    *phEvent = HandleMap::instance().add("Event", event, handle_kind_event);
    return {};
}

Error EventSourceImpl::unregister_event(EVENT_TYPE iEventID)
{
    auto* holder = find_holder(iEventID);
    if (holder == nullptr)
        return {GC_ERR_NOT_IMPLEMENTED, {}};
    std::unique_lock lock(holder->m_mutex);
    if (holder->is_unregistered())
        return {GC_ERR_NOT_INITIALIZED, "Event was not registered previously"};
    holder->reset();
    return {};
}

} // namespace GenTL::Producer
