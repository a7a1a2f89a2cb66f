#pragma once
// The sponge over sixteen elements of which only element 10 changes from one digest to the
// next (the proof-of-work nonce): the elements before it are absorbed once, the ones after it
// converted once, so that each digest costs three permutations instead of nine.
#include <array>
#include <cstddef>

#include "permutazione.hpp"
#include "spugna.hpp"
#include "tipi.hpp"

namespace poseidon2b::intermedio {

inline constexpr std::size_t ELEMENTI = 16;
inline constexpr std::size_t VARIABILE = 10;  // at the start of a block: 10 is even

using Elementi = std::array<u128, ELEMENTI>;  // tower basis

struct Intermedio {
    permutazione::Stato stato;  // the sponge after elements 0-9 (flat)
    std::array<u128, ELEMENTI - VARIABILE - 1> coda;  // elements 11-15, flat
};

// The sponge with `tag` after elements 0-9, and elements 11-15 in the flat basis. Element 10
// is never read.
Intermedio prepara(const spugna::Dominio& tag, const Elementi& elementi,
                   permutazione::FunzionePermuta permuta);

// The digest of the sixteen elements with `x` as element 10: what the sponge gives.
Digest digest(const Intermedio& im, u128 x, permutazione::FunzionePermuta permuta);

// The same for eight values of element 10 side by side. stato_finale8 stops at the state
// whose rate words give the digests (spugna::uscita), lane j belonging to x[j], for callers
// that look at a word before converting the rest.
using Valori8 = std::array<u128, permutazione::CORSIE>;
permutazione::Gruppo stato_finale8(const Intermedio& im, const Valori8& x,
                                   permutazione::FunzionePermuta8 permuta);
std::array<Digest, permutazione::CORSIE> digest8(const Intermedio& im, const Valori8& x,
                                                 permutazione::FunzionePermuta8 permuta);

}  // namespace poseidon2b::intermedio
