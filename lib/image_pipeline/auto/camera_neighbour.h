#pragma once
// The value an automatic function held before its last move, where the
// camera showed it has no value between that one and the new one (a camera
// that takes its value nearest to a request has none nearer to it than the
// one it took): a move back shorter than the way between the two lands on
// one of them. A gain whose feature reports a finer step than the camera's
// shows its real step this way.

#include <cmath>

namespace auto_alg {

struct camera_neighbour {
    bool known = false;
    double at = 0;       // the value the move reached
    double previous = 0; // the value it left

    // Where a request from `from` to `to` lands by this neighbour: on the
    // previous value for a move towards it past half the way, back on
    // `from` for a shorter one; `to` where the neighbour does not decide.
    double landing(double from, double to) const noexcept
    {
        if (!known || !(from == at) || !(to != from))
            return to;
        const double way = previous - from;
        const double move = to - from;
        if ((move > 0) != (way > 0) || std::abs(move) >= std::abs(way))
            return to;
        return std::abs(move) * 2.0 > std::abs(way) ? previous : from;
    }
};

} // namespace auto_alg
