#pragma once
// Every object a GenTL handle names derives from this first, so the handle
// (the address of this part) is the object's address. Exports resolve a
// handle to the module interface they need by a run-time type test from here.
namespace GenTL::Producer {

class IHandleTarget {
public:
    virtual ~IHandleTarget() = default;
};

} // namespace GenTL::Producer
