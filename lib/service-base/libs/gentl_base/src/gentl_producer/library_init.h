#pragma once
// Initialisation of the library and the systems it opens. Exclusive mode
// (GCInitLib) allows one initialisation and one open system at a time; shared
// mode (GCInitLibShared) counts initialisations and opens a new system on
// every TLOpen. The list of open systems holds their strong references (the
// handle registry only refers to them weakly); it is emptied when the last
// initialisation is closed.
//
// Locks: the library lock guards the count and the mode flags, the
// open-systems lock the list. Every path that takes both takes the
// open-systems lock first, so a close of the library racing a system opening
// can never leave each waiting for the other.
#include <cstddef>
#include <memory>

#include <spdlog/spdlog.h>

#include "gentl_producer/ISystem.h"
#include "gentl_producer/ISystemFactory.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL {

// Called once while the library loads, by the producer's static factory,
// before any export can run: the factory behind TLOpen and GCGetInfo and the
// two loggers of the call traces. Takes no lock.
void register_system_factory(Producer::ISystemFactory& factory, std::shared_ptr<spdlog::logger> producer_logger,
                             std::shared_ptr<spdlog::logger> api_trace_logger);

// The steps behind GCInitLib, GCInitLibShared and GCCloseLib.
Error init_library_exclusive();
Error init_library_shared();
Error close_library();

// A TL_INFO query answered from the registered factory's transport-layer
// description, so GCGetInfo works before any system is open.
Error query_library_info(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);

// The step behind TLOpen, after it tested initialisation and phTL: creates a
// system through the factory, lists it, refreshes its interface list once and
// registers its handle, which is written to *phTL only on success.
Error open_system(TL_HANDLE* phTL);

// The step behind TLClose: closes the system's interfaces, drops it from the
// list and removes its handle. Always succeeds.
Error close_system(const std::shared_ptr<Producer::ISystem>& system);

} // namespace GenTL
