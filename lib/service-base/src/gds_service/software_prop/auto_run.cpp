/*
 * Counts the runs of one automatic function in a private member and copies the count out to the
 * shared field; the value returned comes from the member, never the field.
 */
#include "gds_service/software_prop/auto_run.h"

#include "gds_shared/run_tagged_word.h"

namespace gds_service::software_prop {

auto_run::auto_run(std::uint32_t* published) noexcept : m_published(published)
{
    if (m_published)
        gds_shared::publish_run(*m_published, m_current);
}

void auto_run::raise() noexcept
{
    ++m_current;
    if (m_published)
        gds_shared::publish_run(*m_published, m_current);
}

std::uint32_t auto_run::current() noexcept
{
    if (m_published)
        gds_shared::publish_run(*m_published, m_current);
    return m_current;
}

} // namespace gds_service::software_prop
