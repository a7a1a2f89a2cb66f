#pragma once
// One search pass over a template on CPU threads.
#include <array>
#include <cstdint>

#include <poseidon2b/permutazione.hpp>
#include <poseidon2b/varianti.hpp>

#include "modello.hpp"
#include "passata.hpp"
#include "pow.hpp"

namespace zelk::ricerca {

inline constexpr std::uint64_t LOTTO = 512;

// The only nonce index with the fast path.
inline constexpr unsigned INDICE_VELOCE = 10;

// Runs max(fili, 1) threads; thread i tries inizio + i, inizio + i + n, ... (mod 2^128)
// in batches of 512 until a hit or until the template's age + 1.5 s reaches its lifetime.
// Every nonce returned is below the target; at most one per thread; tentativi is a
// multiple of 512. Every permutation of the pass is of the widest variant the processor has;
// on the fast path a thread hashes eight of its nonces at a time and takes them in order:
// the results are those of the one-at-a-time loop.
EsitoRicerca cerca(const Modello& modello, const pow::Schema& schema, unsigned fili, u128 inizio);

// The nonce-independent part of the proof-of-work sponge when the nonce is field 10:
// the flat state after fields 0-9, and fields 11-15 already in the flat basis.
struct Intermedio {
    poseidon2b::permutazione::Stato stato;
    std::array<u128, 5> coda;
};

Intermedio intermedio(const pow::Campi& campi, const pow::Schema& schema,
                      poseidon2b::permutazione::FunzionePermuta permuta);

// The proof-of-work digest with `nonce` in field 10, from the prepared state: three
// permutations instead of nine. Equals Schema::digest(campi_con_nonce(campi, 10, nonce)).
Digest digest_veloce(const Intermedio& im, u128 nonce,
                     poseidon2b::permutazione::FunzionePermuta permuta);

// The same for eight nonces at once, with an eight-state permutation: digest j belongs to
// nonce j.
using Nonce8 = std::array<u128, poseidon2b::permutazione::CORSIE>;
std::array<Digest, poseidon2b::permutazione::CORSIE> digest_veloce8(
    const Intermedio& im, const Nonce8& nonce, poseidon2b::permutazione::FunzionePermuta8 permuta);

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
