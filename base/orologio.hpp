#pragma once
// The program's monotonic clock and the time elapsed on it.
#include <chrono>

namespace zelk {

using Orologio = std::chrono::steady_clock;

// a - da, zero when the clock reads earlier.
inline std::chrono::nanoseconds trascorso(Orologio::time_point da, Orologio::time_point a) {
    return a > da ? std::chrono::nanoseconds(a - da) : std::chrono::nanoseconds::zero();
}

}  // namespace zelk
