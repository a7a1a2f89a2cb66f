/*
 * Builds the real Tempo from the monotonic clock and thread sleeps, skipping zero or negative
 * durations.
 */
#include "console/tempo.hpp"

#include <thread>

namespace zelk_worker {

Tempo tempo_reale() {
    return Tempo{
        [] { return zelk::Orologio::now(); },
        [](Durata d) {
            if (d > Durata::zero()) std::this_thread::sleep_for(d);
        },
    };
}

}  // namespace zelk_worker
