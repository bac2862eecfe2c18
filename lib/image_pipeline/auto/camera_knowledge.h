#pragma once
// What the camera showed of its values near an automatic function's
// current one, from what became of the function's last requests: the
// request it kept back, the neighbour the last move left, the value it
// came from, and whether its values lie farther apart than the step the
// camera reports (a gain whose feature converts raw values in steps finer
// than the raw ones). The regulator plans a landing on a value only where
// it knows that value.

#include "image_pipeline/auto/camera_neighbour.h"
#include "image_pipeline/auto/camera_refusal.h"

namespace auto_alg {

struct camera_knowledge {
    camera_refusal refused;
    camera_neighbour neighbour;
    // The value before the last move (at: the one it reached), neighbour or
    // not: going back there takes the move back.
    camera_neighbour last_move;
    bool last_move_as_asked = false; // it landed within half a reported step of the request
    bool coarser_than_reported = false;

    // Whether landing on `to` from `from` takes the last move back.
    bool takes_back(double from, double to) const noexcept
    {
        return last_move.known && from == last_move.at && to == last_move.previous;
    }
};

} // namespace auto_alg
