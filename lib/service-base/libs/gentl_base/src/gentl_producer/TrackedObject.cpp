#include "gentl_producer/TrackedObject.h"

#include "gentl_producer/ObjectTracker.h"

namespace GenTL::Producer::Util {

TrackedObject::TrackedObject(const char* type_name)
    : m_type_name(type_name)
{
    ObjectTracker::instance().add(m_type_name, this);
}

TrackedObject::TrackedObject(const TrackedObject& other)
    : TrackedObject(other.m_type_name)
{
}

TrackedObject::~TrackedObject()
{
    // Objects released by static destructors after the tracker is gone.
    if (!ObjectTracker::instance_alive())
        return;
    try {
        ObjectTracker::instance().remove(m_type_name, this);
    } catch (...) {
        // A failing lock must not end the process from a destructor; the
        // object then merely stays listed.
    }
}

} // namespace GenTL::Producer::Util
