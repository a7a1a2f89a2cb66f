#pragma once
// The sponge: rate two elements, capacity two elements seeded from a 64-bit domain tag,
// over the permutation. Input and output are tower-basis bytes; the state is flat.
#include <array>
#include <cstddef>
#include <cstdint>

#include "permutazione.hpp"
#include "tipi.hpp"

namespace poseidon2b::spugna {

using Dominio = std::array<std::uint8_t, 8>;

struct Spugna {
    permutazione::Stato stato;         // words 0-1 rate, 2-3 capacity (flat)
    std::array<std::uint8_t, 32> blocco;  // the rate block being filled (tower bytes)
    std::size_t lunghezza;             // bytes pending in blocco

    // The tag's 8 bytes read big-endian give t; the capacity words are the tower elements
    // t * 2^64 and t, in the flat basis.
    static Spugna nuova(const Dominio& tag);

    // Both permute with the one-state function of the variant chosen for this processor.
    // Absorbs one element given as its 16 little-endian tower-basis bytes.
    void assorbi(const Byte16& elemento);
    // Pads a pending half block, then returns the next 32 bytes of output.
    Digest digest();

    // The same with the one-state function given, for callers that run a variant of their
    // choosing (a search forced to one, tests comparing them).
    void assorbi(const Byte16& elemento, permutazione::FunzionePermuta permuta);
    Digest digest(permutazione::FunzionePermuta permuta);
};

// The 32 output bytes of a state whose rate words (flat) are these: each word in the tower
// basis as 16 little-endian bytes, word 0 first.
Digest uscita(u128 parola0, u128 parola1);

}  // namespace poseidon2b::spugna
