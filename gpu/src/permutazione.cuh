#pragma once
// Device permutation in the R4 basis, basis changes and the lazy target test.
#include "piattaforma.hpp"
#include "tabelle.cuh"

namespace p2b {

constexpr int ROUND = 66;
constexpr int PRIMO_PARZIALE = 4;
constexpr int PRIMO_FINALE = 62;

// 7.5 forms every R4 product through this one routine instead of inlining it.
P2B_INLINE __device__ __noinline__ u64 gf64_mul_sm75_comb16(u64 a, u64 b) {
    P2B_CONTA_PRODOTTO();
    return gf64_mul_comb16_corpo(a, b);
}

struct ProdottoSm75 {
    __device__ __forceinline__ u64 operator()(u64 a, u64 b) const {
        return gf64_mul_sm75_comb16(a, b);
    }
};

// Partial-round coefficient c times an element, with the product routine.
template <class M>
struct ParzialeDiretto {
    M mul;
    __device__ __forceinline__ R4Element operator()(int c, R4Element x) const {
        return r4_scala(P2B_R4_PARTIAL_DIAG_PLUS_ONE64[c], x, mul);
    }
};

// The same from the product table in shared memory: eight lookups per half.
struct ParzialeTabella {
    const u64* tabella;
    __device__ __forceinline__ u64 mezzo(int c, u64 x) const {
        const u64* riga = tabella + 2048 * c;
        u64 r = 0;
P2B_SROTOLA()
        for (int k = 0; k < 8; ++k) {
            P2B_CONTA_LETTURA();
            r ^= riga[256 * k + ((x >> (8 * k)) & 0xFF)];
        }
        return r;
    }
    __device__ __forceinline__ R4Element operator()(int c, R4Element x) const {
        return {mezzo(c, x.lo), mezzo(c, x.hi)};
    }
};

// M_E by the chain of additions and the scalars 2 and 4.
template <class M>
__device__ __forceinline__ void r4_mds_piena(R4Element s[4], M mul) {
    const u64 due = P2B_R4_MDS_TWO64;
    const u64 quattro = P2B_R4_MDS_FOUR64;
    const R4Element t0 = r4_somma(s[0], s[1]);
    const R4Element t1 = r4_somma(s[2], s[3]);
    const R4Element t2 = r4_somma(r4_scala(due, s[1], mul), t1);
    const R4Element t3 = r4_somma(r4_scala(due, s[3], mul), t0);
    const R4Element t4 = r4_somma(r4_scala(quattro, t1, mul), t3);
    const R4Element t5 = r4_somma(r4_scala(quattro, t0, mul), t2);
    s[0] = r4_somma(t3, t5);
    s[1] = t5;
    s[2] = r4_somma(t2, t4);
    s[3] = t4;
}

template <class P>
__device__ __forceinline__ void r4_mds_parziale(R4Element s[4], P parziale) {
    const R4Element somma = r4_somma(r4_somma(s[0], s[1]), r4_somma(s[2], s[3]));
P2B_SROTOLA()
    for (int i = 0; i < 4; ++i) s[i] = r4_somma(parziale(i, s[i]), somma);
}

template <class M>
__device__ __forceinline__ void r4_round_pieno(R4Element s[4], int r, M mul) {
P2B_SROTOLA()
    for (int k = 0; k < 4; ++k) {
        s[k].lo ^= P2B_R4_RC64[ROUND * k + r];
        s[k] = r4_pow7(s[k], mul);
    }
    r4_mds_piena(s, mul);
}

template <class M, class P>
__device__ __noinline__ void permuta_r4(R4Element s[4], M mul, P parziale) {
    r4_mds_piena(s, mul);
    P2B_NON_SROTOLARE()
    for (int r = 0; r < PRIMO_PARZIALE; ++r) r4_round_pieno(s, r, mul);
    P2B_NON_SROTOLARE()
    for (int r = PRIMO_PARZIALE; r < PRIMO_FINALE; ++r) {
        s[0].lo ^= P2B_R4_RC64[r];
        s[0] = r4_pow7(s[0], mul);
        r4_mds_parziale(s, parziale);
    }
    P2B_NON_SROTOLARE()
    for (int r = PRIMO_FINALE; r < ROUND; ++r) r4_round_pieno(s, r, mul);
}

// Basis changes by nibble tables: 32 lookups. Inlined, so the table stays in constant space.
template <class T>
__device__ __forceinline__ T per_nibble(const T (&tabella)[512], u64 lo, u64 hi) {
    T r = {0, 0};
    for (int i = 0; i < 32; ++i) {
        const u64 parola = i < 16 ? lo : hi;
        const T v = tabella[16 * i + ((parola >> (4 * (i & 15))) & 0xF)];
        r.lo ^= v.lo;
        r.hi ^= v.hi;
    }
    return r;
}

__device__ __forceinline__ R4Element tower_a_r4(u64 lo, u64 hi) {
    return per_nibble(P2B_TOWER_A_R4, lo, hi);
}

__device__ __forceinline__ Parola128 r4_a_tower(R4Element x) {
    return per_nibble(P2B_R4_A_TOWER, x.lo, x.hi);
}

__device__ __forceinline__ Parola128 tower_a_flat(Parola128 x) {
    return per_nibble(P2B_TOWER_A_FLAT, x.lo, x.hi);
}

__device__ __forceinline__ Parola128 flat_a_tower(Parola128 x) {
    return per_nibble(P2B_FLAT_A_TOWER, x.lo, x.hi);
}

// The lazy target test: digest = tower(w0) | tower(w1) << 128, compared from the top bit down,
// converting only the bits it reaches. Below is true; above and equal are false.
template <class E, class R>
__device__ __forceinline__ bool sotto_target_lazy(E w0, E w1, const unsigned char* target,
                                                  const R* righe) {
    for (int j = 127; j >= 0; --j) {
        const u32 d = parita128(w1.lo & righe[j].lo, w1.hi & righe[j].hi);
        const u32 t = (target[16 + j / 8] >> (j % 8)) & 1u;
        if (d != t) return d < t;
    }
    for (int j = 127; j >= 0; --j) {
        const u32 d = parita128(w0.lo & righe[j].lo, w0.hi & righe[j].hi);
        const u32 t = (target[j / 8] >> (j % 8)) & 1u;
        if (d != t) return d < t;
    }
    return false;
}

}  // namespace p2b
