#pragma once
// The R4 basis on the host: the isomorphism rho from the tower basis, fixed by the R4 images
// of the five tower generators, and its inverse. Used to generate the device tables and by
// the tests that check them.
#include <array>

#include <poseidon2b/tipi.hpp>

#include "aritmetica.hpp"

namespace p2b {

using poseidon2b::u128;

// R4 images of the tower generators y, u1, u2, u3, u4 (tower bits 1, 8, 16, 32, 64), as
// 128-bit values lo + 2^64 hi.
inline constexpr std::array<u128, 5> GENERATORI_R4 = {
    poseidon2b::u128_da(0, 0x033ce8beddc8a656),
    poseidon2b::u128_da(0, 0xe301b28cbcf19872),
    poseidon2b::u128_da(0, 0xef369fbbb3bd406e),
    poseidon2b::u128_da(0, 0xbf6038aa457ce224),
    poseidon2b::u128_da(1, 0x730fe978b2b07cac),
};

inline R4Element r4_da(u128 x) { return {static_cast<u64>(x), static_cast<u64>(x >> 64)}; }
inline u128 r4_a_u128(R4Element x) { return poseidon2b::u128_da(x.hi, x.lo); }

// The R4 product with the inline GF(2^64) product.
inline u128 prodotto_r4(u128 a, u128 b) {
    return r4_a_u128(r4_mul(r4_da(a), r4_da(b), [](u64 x, u64 y) { return gf64_mul(x, y); }));
}

struct ImmaginiR4 {
    std::array<u128, 128> diretta;  // entry i: rho(tower bit i)
    std::array<u128, 128> inversa;  // entry i: rho^-1(R4 bit i)
};

// Inverts a GF(2)-linear map of 128 bits given by its bit images (Gauss-Jordan on the
// augmented rows). The map is an isomorphism, so a pivot is always found.
inline std::array<u128, 128> inverti_lineare(const std::array<u128, 128>& immagini) {
    // Row i: image of bit i | bit i of the identity. Reducing the left side to the
    // identity leaves on the right, in row j, the preimage of bit j.
    std::array<u128, 128> sinistra = immagini;
    std::array<u128, 128> destra{};
    for (int i = 0; i < 128; ++i) destra[i] = u128{1} << i;
    for (int col = 0; col < 128; ++col) {
        int perno = col;
        while (perno < 128 && !((sinistra[perno] >> col) & 1)) ++perno;
        if (perno == 128) return {};
        std::swap(sinistra[perno], sinistra[col]);
        std::swap(destra[perno], destra[col]);
        for (int r = 0; r < 128; ++r)
            if (r != col && ((sinistra[r] >> col) & 1)) {
                sinistra[r] ^= sinistra[col];
                destra[r] ^= destra[col];
            }
    }
    return destra;
}

inline ImmaginiR4 immagini_r4() {
    ImmaginiR4 m{};
    std::array<u128, 8> y{};
    y[0] = 1;
    for (int k = 1; k < 8; ++k) y[k] = prodotto_r4(y[k - 1], GENERATORI_R4[0]);
    for (int j = 0; j < 16; ++j) {
        u128 u = 1;
        for (int s = 0; s < 4; ++s)
            if ((j >> s) & 1) u = prodotto_r4(u, GENERATORI_R4[1 + s]);
        for (int k = 0; k < 8; ++k) m.diretta[8 * j + k] = prodotto_r4(y[k], u);
    }
    m.inversa = inverti_lineare(m.diretta);
    return m;
}

// Applies a linear map given by its bit images.
inline u128 applica_immagini(const std::array<u128, 128>& immagini, u128 x) {
    u128 r = 0;
    for (int i = 0; i < 128; ++i)
        if ((x >> i) & 1) r ^= immagini[i];
    return r;
}

}  // namespace p2b
