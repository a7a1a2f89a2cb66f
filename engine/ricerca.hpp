#pragma once
// One search pass over a template on CPU threads.
#include <cstdint>

#include <poseidon2b/intermedio.hpp>
#include <poseidon2b/permutazione.hpp>
#include <poseidon2b/varianti.hpp>

#include "modello.hpp"
#include "passata.hpp"
#include "pow.hpp"

namespace zelk::ricerca {

inline constexpr std::uint64_t LOTTO = 512;

// The only nonce index with the fast path: the hash library's prepared sponge.
inline constexpr unsigned INDICE_VELOCE = poseidon2b::intermedio::VARIABILE;

// Runs max(fili, 1) threads; thread i tries inizio + i, inizio + i + n, ... (mod 2^128)
// in batches of 512 until a hit or until the template's age + 1.5 s reaches its lifetime.
// Every nonce returned is below the target; at most one per thread; tentativi is a
// multiple of 512. Every permutation of the pass is of the widest variant the processor has;
// on the fast path a thread hashes eight of its nonces at a time and takes them in order:
// the results are those of the one-at-a-time loop.
EsitoRicerca cerca(const Modello& modello, const pow::Schema& schema, unsigned fili, u128 inizio);

namespace detail {
// cerca with a given permutation variant instead of the one chosen for the processor, so
// that tests and benchmarks can run each; every permutation of the pass is of that variant.
// A variant the processor lacks ends the process as a violated invariant (status 101)
// instead of faulting on an unknown instruction.
EsitoRicerca cerca_con(const Modello& modello, const pow::Schema& schema, unsigned fili,
                       u128 inizio, poseidon2b::varianti::Variante variante);

// The permutations a pass runs: one state at a time (the fast path's prepared state, the
// general path) and eight at a time (the fast path's nonces).
struct Permutazioni {
    poseidon2b::permutazione::FunzionePermuta uno;
    poseidon2b::permutazione::FunzionePermuta8 otto;
};

// cerca_con with the functions given as they are, unchecked: for tests that watch them.
EsitoRicerca cerca_con(const Modello& modello, const pow::Schema& schema, unsigned fili,
                       u128 inizio, const Permutazioni& permutazioni);
}  // namespace detail

}  // namespace zelk::ricerca
