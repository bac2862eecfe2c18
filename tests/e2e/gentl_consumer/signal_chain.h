#pragma once
// A consumer's own SIGBUS handling around the producer, as applications
// that map files of their own have it: handler A, installed before the
// producer is loaded, repairs faults in the consumer's own region; handler
// C, installed after the producer installed its handler, chains to the one
// it found. The producer's handler sits between them and must stay callable
// after the producer is closed and unloaded.
#include <cstddef>

namespace e2e {

class signal_chain {
public:
    // Maps the own region (one page of a memory file) and installs A.
    // False, with the reason on stderr, when either fails.
    bool install_first();
    // Installs C over what is there now; false when that is still A (the
    // producer installed nothing in between).
    bool install_last();
    // Shrinks the region's file and touches the region: the fault travels
    // C -> the producer's handler -> A, which repairs it. True when A saw
    // exactly that one fault and the access completed.
    bool fault_in_own_region();
};

} // namespace e2e
