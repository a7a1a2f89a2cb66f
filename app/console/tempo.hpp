#pragma once
// The mining loop's clock, sleeps and console, passed in so that its timing decisions
// (fee window, fail-over, throttles, summaries, back-offs) can be driven by a fake clock.
#include <chrono>
#include <functional>
#include <string>

#include "orologio.hpp"
#include "secondi.hpp"

namespace zelk_worker {

using Istante = zelk::Orologio::time_point;
using Durata = std::chrono::nanoseconds;

struct Tempo {
    std::function<Istante()> adesso;
    std::function<void(Durata)> dormi;
};

// The monotonic clock and real sleeps.
Tempo tempo_reale();

// Where the loop's lines go: the time stamp, a line on standard output, a line on standard
// error, the status line.
struct Uscita {
    std::function<std::string()> ora;
    std::function<void(const std::string&)> riga;
    std::function<void(const std::string&)> riga_err;
    std::function<void(const std::string&)> aggiorna;
};

// The elapsed-time and seconds helpers every layer uses.
using zelk::in_secondi;
using zelk::trascorso;

// Whole seconds from `da` to `a`, zero when `a` is earlier.
inline std::int64_t secondi_interi(Istante da, Istante a) {
    return zelk::secondi_interi(trascorso(da, a));
}

}  // namespace zelk_worker
