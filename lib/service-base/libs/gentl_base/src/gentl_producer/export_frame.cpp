#include "gentl_producer/export_frame.h"

#include <exception>
#include <new>

namespace GenTL {

Error error_from_current_exception() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return {GC_ERR_OUT_OF_MEMORY, {}};
    } catch (const std::exception& e) {
        try {
            return {GC_ERR_ERROR, e.what()};
        } catch (...) {
            return {GC_ERR_ERROR, {}};  // no memory left for the text: the default text stands in
        }
    } catch (...) {
        return {GC_ERR_ERROR, {}};
    }
}

} // namespace GenTL
