#pragma once
// What a module document's header names: the module's maker, its model and
// the name shown to users.
#include <string>

namespace GenTL::Producer::Util {

struct DocumentIdentity {
    std::string vendor_name;
    std::string model_name;
    std::string display_name;

    bool operator==(const DocumentIdentity&) const = default;
};

} // namespace GenTL::Producer::Util
