#pragma once
// One search pass over a template on CPU threads.
#include <chrono>
#include <cstdint>
#include <vector>

#include "modello.hpp"
#include "pow.hpp"

namespace zelk {

// The result of one search pass, on the CPU or on the cards.
struct EsitoRicerca {
    std::vector<u128> trovati;
    std::chrono::nanoseconds durata{0};
    std::uint64_t tentativi = 0;
};

}  // namespace zelk

namespace zelk::ricerca {

inline constexpr std::uint64_t LOTTO = 512;

// Runs max(fili, 1) threads; thread i tries inizio + i, inizio + i + n, ... (mod 2^128)
// in batches of 512 until a hit or until the template's age + 1.5 s reaches its lifetime.
EsitoRicerca cerca(const Modello& modello, const pow::Schema& schema, unsigned fili, u128 inizio);

}  // namespace zelk::ricerca
