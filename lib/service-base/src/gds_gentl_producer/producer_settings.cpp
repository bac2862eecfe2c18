#include "gds_gentl_producer/producer_settings.h"

#include "gds_helper/property_store_map.h"

namespace gds_producer {

namespace {

// Function-local storage: the factory is a static object of another
// translation unit and may be built before any namespace-scope object here.
const gds_helper::property_store_ro*& published_chain() noexcept
{
    static const gds_helper::property_store_ro* chain = nullptr;
    return chain;
}

std::string& version_text_storage()
{
    static std::string text;
    return text;
}

} // namespace

const gds_helper::property_store_ro& producer_property_chain() noexcept
{
    static const gds_helper::property_store_map empty;
    const auto* chain = published_chain();
    return chain != nullptr ? *chain : empty;
}

std::string_view producer_version_text() noexcept
{
    return version_text_storage();
}

void publish_producer_settings(const gds_helper::property_store_ro& chain, std::string version_text)
{
    version_text_storage() = std::move(version_text);
    published_chain() = &chain;
}

} // namespace gds_producer
