#pragma once
// The mining loop's clock, sleeps and console, passed in so that its timing decisions
// (fee window, fail-over, throttles, summaries, back-offs) can be driven by a fake clock.
#include <chrono>
#include <functional>
#include <string>

#include "modello.hpp"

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

// a - b, zero when b is later.
inline Durata trascorso(Istante da, Istante a) {
    return a > da ? Durata(a - da) : Durata::zero();
}

// Whole seconds from `da` to `a`, zero when `a` is earlier.
inline std::int64_t secondi_interi(Istante da, Istante a) {
    return std::chrono::duration_cast<std::chrono::seconds>(trascorso(da, a)).count();
}

// Whole seconds plus nanoseconds over 10^9.
inline double in_secondi(Durata d) {
    const auto interi = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(interi.count()) + static_cast<double>((d - interi).count()) / 1e9;
}

}  // namespace zelk_worker
