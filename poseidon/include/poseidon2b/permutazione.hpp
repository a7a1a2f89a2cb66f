#pragma once
// The permutation of the hash: four GF(2^128) elements, flat basis, S-box x^7, 8 full
// rounds (0-3 and 62-65) and 58 partial rounds (4-61), in the Poseidon2 layout.
#include <array>
#include <cstddef>

#include "tipi.hpp"

namespace poseidon2b::permutazione {

// Four flat elements, permuted in place.
using Stato = std::array<u128, 4>;

inline constexpr int ROUND = 66;
inline constexpr int ROUND_PIENI_INIZIALI = 4;  // rounds 0-3
inline constexpr int PRIMO_ROUND_FINALE = 62;   // rounds 62-65 are full again
inline constexpr int PAROLE = 4;
inline constexpr std::size_t NUMERO_RC = PAROLE * ROUND;

constexpr bool round_pieno(int j) { return j < ROUND_PIENI_INIZIALI || j >= PRIMO_ROUND_FINALE; }

// Stored constants, tower basis. Row-major: entry [i][j] multiplies s[j] into the new s[i].
extern const std::array<u128, 16> MDS_PIENA_TOWER;     // M_E
extern const std::array<u128, 16> MDS_PARZIALE_TOWER;  // M_I
// Round constants indexed word * 66 + round; words 1-3 are read only in full rounds.
extern const std::array<u128, NUMERO_RC> RC_TOWER;

struct VoceMds {
    u128 valore;  // flat basis
    bool uno;     // the entry is 1: the product is skipped
};

// The flat-basis constants, built once on first use and read-only afterwards.
struct Costanti {
    std::array<VoceMds, 16> mds_piena;
    std::array<VoceMds, 16> mds_parziale;
    std::array<u128, NUMERO_RC> rc;
};

const Costanti& costanti();

// valore = tower_a_flat(entry), uno = (valore == 1).
std::array<VoceMds, 16> converti_mds(const std::array<u128, 16>& tower);

// x^7 with portable arithmetic.
u128 pow7_lento(u128 x);

// The permutation with portable (bit-serial) products.
void permuta_portatile(Stato& s);

// The same permutation with carry-less multiplication; only where varianti::disponibile
// says so (see varianti.hpp).
void permuta_clmul(Stato& s);

using FunzionePermuta = void (*)(Stato&);

// Eight states side by side, word-major: g[k][j] is word k of state j. The search hashes
// eight nonces at once so that wide registers carry one word of every state.
inline constexpr std::size_t CORSIE = 8;
using Gruppo = std::array<std::array<u128, CORSIE>, PAROLE>;
using FunzionePermuta8 = void (*)(Gruppo&);

// One function per variant, each permuting the eight states independently; every variant
// gives, lane by lane, what permuta_portatile gives. Call a variant only when
// varianti::disponibile says so (see varianti.hpp).
void permuta8_portatile(Gruppo& g);
void permuta8_clmul(Gruppo& g);
void permuta8_avx512(Gruppo& g);

}  // namespace poseidon2b::permutazione
