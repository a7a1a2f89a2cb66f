#pragma once
// The local self-test: template -> search -> nonce -> re-check, on three fixed templates.
#include <cstdint>
#include <functional>
#include <ostream>

#include "ricerca.hpp"

namespace zelk_worker {

inline constexpr zelk::u128 NONCE_INIZIALE_PROVA = 0x1234;

// The search a stage runs; `zelk::ricerca::cerca` outside tests.
using FunzioneRicerca = std::function<zelk::EsitoRicerca(
    const zelk::Modello&, const zelk::pow::Schema&, unsigned fili, zelk::u128 inizio)>;

// Stage z (1 to 3): sixteen equal fields, nonce at index 10, the top z target bytes zero,
// 20 s of lifetime from now.
zelk::Modello modello_di_prova(int z);

// Runs the three stages; returns the exit code (0, or 1 when a nonce fails its re-check or
// `uscita` has failed before a stage).
int prova_catena(std::uint64_t fili, const zelk::pow::Schema& schema, std::ostream& uscita,
                 std::ostream& errori, const FunzioneRicerca& ricerca = zelk::ricerca::cerca);

}  // namespace zelk_worker
