#pragma once
// Which implementation of the permutation this processor runs, for one state and for eight
// side by side: the one place that asks the processor, decided once, the widest the processor
// and the operating system support, the portable one always last. A variant is a pair of
// functions, so that whoever runs a variant runs it for every state it permutes.
#include <string_view>

#include "permutazione.hpp"

namespace poseidon2b::varianti {

// Widest first.
enum class Variante { avx512, clmul, portatile };

inline constexpr Variante TUTTE[] = {Variante::avx512, Variante::clmul, Variante::portatile};

std::string_view nome(Variante v);

// What the variants need of the processor and the operating system.
struct Capacita {
    bool pclmul = false;      // 64 x 64-bit carry-less multiply
    bool avx512f = false;
    bool avx512bw = false;
    bool vpclmulqdq = false;  // carry-less multiply on 512-bit registers
    bool stato_zmm = false;   // the OS saves the opmask and all 512-bit registers (XCR0)
};

// Asked of the processor once, on the first call.
const Capacita& capacita();

// The widest variant that `c` allows; pure, so that every processor can be tried in a test.
Variante scegli(const Capacita& c);

// Whether this processor and OS can run `v`.
bool disponibile(Variante v);

// scegli(capacita()), decided once.
Variante scelta();

// The functions of a variant: one state, and eight states. Running them where
// disponibile(v) is false is undefined. The widest variant permutes one state with the
// carry-less multiply, which it requires.
permutazione::FunzionePermuta permuta1(Variante v);
permutazione::FunzionePermuta8 permuta8(Variante v);

}  // namespace poseidon2b::varianti
