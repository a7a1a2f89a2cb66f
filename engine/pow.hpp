#pragma once
// What is hashed for the proof of work: sixteen fields under the "POWHDR__" tag.
#include <array>
#include <cstddef>
#include <cstdint>

#include <poseidon2b/permutazione.hpp>

#include "modello.hpp"

namespace zelk::pow {

using Campi = std::array<u128, 16>;

struct Schema {
    // Review stamp: when and against what this schema was last checked. Never read.
    const char* revisione;
    std::array<std::uint8_t, 8> dominio;

    // The 32-byte proof-of-work digest of sixteen tower-basis fields: the sponge with this
    // tag absorbs campi[0] .. campi[15] as 16 little-endian bytes each. Thread-safe.
    Digest digest(const Campi& campi) const;
    // The same with a given one-state permutation (the variant a search was told to run).
    Digest digest(const Campi& campi, poseidon2b::permutazione::FunzionePermuta permuta) const;
};

// The one schema the program uses.
const Schema& schema();

// A copy of `campi` with field `indice` replaced by the nonce; an index of 16 or
// more is a violated invariant and ends the process.
Campi campi_con_nonce(const Campi& campi, std::size_t indice, u128 nonce);

}  // namespace zelk::pow
