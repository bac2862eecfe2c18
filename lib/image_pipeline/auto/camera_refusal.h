#pragma once
// A request of an automatic function that the camera kept back: the value
// rounded back to where it was. A move the same way no longer than that one
// would be rounded back again, so the regulator hands it to the next
// function instead of asking for it pass after pass.

#include <cmath>
#include <cstdint>

namespace auto_alg {

struct camera_refusal {
    std::int8_t direction = 0; // +1 up, -1 down; 0 for none
    double reach = 0;          // how far the refused request went

    bool blocks(double from, double to) const noexcept
    {
        if (direction == 0 || !(to != from))
            return false;
        const std::int8_t way = to > from ? 1 : -1;
        // A hair of slack for the float values the regulator works in.
        return way == direction && std::abs(to - from) <= reach * (1.0 + 1e-6);
    }
};

} // namespace auto_alg
