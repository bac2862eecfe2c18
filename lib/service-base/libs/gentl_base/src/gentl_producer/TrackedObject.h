#pragma once
// Base of every module object and buffer: counts the object in the library's
// object tracker for as long as it lives. `type_name` must be a string
// literal (the tracker keys by its address).
namespace GenTL::Producer::Util {

class TrackedObject {
public:
    explicit TrackedObject(const char* type_name);
    virtual ~TrackedObject();

    // Copies are distinct objects: each one is tracked on its own.
    TrackedObject(const TrackedObject& other);
    TrackedObject& operator=(const TrackedObject&) noexcept { return *this; }

    const char* type_name() const noexcept { return m_type_name; }

private:
    const char* m_type_name;
};

} // namespace GenTL::Producer::Util
