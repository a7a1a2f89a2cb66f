// The permutation on eight states at once, with 512-bit carry-less multiplies: word k of
// states 0-3 in one register and of states 4-7 in another, one element per 128-bit lane,
// so every multiply instruction makes four 64 x 64 products of four different states.
// Same results as the portable variant, lane by lane.
//
// The multiplier shares its issue port with every shuffle, and the two together set the
// speed: the code counts multiplies plus shuffles, not multiplies alone. Hence the flat
// basis throughout (a basis with 64-bit constants saves multiplies in the linear layers but
// needs more word moves), squarings as a multiply of each half by itself (spreading the bits
// with byte-wise affine instructions would need byte interleaves, which are shuffles), and
// folds by x^128 = x^7 + x^2 + x + 1 done with multiplies, which land in place, rather than
// with shifts. The linear layers multiply only by fixed elements c, kept as c and c * x^64
// (both reduced): a * c = a0 * c + a1 * (c x^64), four products whose sum spills past 2^128
// by one word, folded back with one multiply.
//
// The two halves are independent chains, interleaved so that the multiplier stays busy
// while the partial rounds wait on s[0].
//
// Only this file's own functions carry the wide target; everything they call is inlined
// into them, so no shared inline code is ever compiled for the wide instructions.
// GCC 12 takes the deliberately undefined source operand inside the unmasked 512-bit
// intrinsics for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <poseidon2b/basi.hpp>
#include <poseidon2b/gf128.hpp>
#include <poseidon2b/permutazione.hpp>

#define P2B_AVX512_TARGET __attribute__((target("avx512f,avx512bw,pclmul,vpclmulqdq")))
#define P2B_AVX512 P2B_AVX512_TARGET __attribute__((always_inline)) inline

namespace poseidon2b::permutazione {

namespace {

using Z = __m512i;

// A fixed multiplier: c and c * x^64, both reduced.
struct Fattore {
    u128 c, c64;
};

struct CostantiAvx512 {
    std::array<u128, NUMERO_RC> rc;
    Fattore due, quattro;
    std::array<Fattore, 4> diagonale_piu_uno;
};

Fattore fattore(u128 c) { return {c, gf128::prodotto(c, u128{1} << 64)}; }

const CostantiAvx512& costanti_avx512() {
    static const CostantiAvx512 C = [] {
        CostantiAvx512 c{};
        c.rc = costanti().rc;
        c.due = fattore(basi::tower_a_flat(2));
        c.quattro = fattore(basi::tower_a_flat(4));
        for (int i = 0; i < 4; ++i)
            c.diagonale_piu_uno[i] = fattore(basi::tower_a_flat(MDS_PARZIALE_TOWER[5 * i] ^ 1));
        return c;
    }();
    return C;
}

// A 128-bit value in every lane.
P2B_AVX512 Z ovunque(const u128& x) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&x)));
}

P2B_AVX512 Z x2(Z a, Z b) { return _mm512_xor_si512(a, b); }
P2B_AVX512 Z x3(Z a, Z b, Z c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }

// Low word of each lane moved to its high word (times x^64, within 128 bits).
P2B_AVX512 Z su(Z a) { return _mm512_unpacklo_epi64(_mm512_setzero_si512(), a); }

struct Fattore512 {
    Z c, c64;
};

P2B_AVX512 Fattore512 carica(const Fattore& f) { return {ovunque(f.c), ovunque(f.c64)}; }

// Folds a 256-bit product (basso, alto) back below 2^128; p holds 0x87 (x^7 + x^2 + x + 1)
// in the low word of each lane. alto * x^128 = alto * 0x87: its low word's product lands
// below 2^71, its high word's at 2^64 and up to 2^135, whose top bits fold once more.
P2B_AVX512 Z riduci(Z basso, Z alto, Z p) {
    const Z b = _mm512_clmulepi64_epi128(alto, p, 0x00);
    const Z a = _mm512_clmulepi64_epi128(alto, p, 0x01);
    const Z c = _mm512_clmulepi64_epi128(a, p, 0x01);
    return x2(x3(basso, b, c), su(a));
}

// The middle products' high word folds by a multiply instead of a shuffle: the multiply
// shares its unit with the shuffles, and it saves one of them.
P2B_AVX512 Z prodotto(Z a, Z b, Z p) {
    const Z l = _mm512_clmulepi64_epi128(a, b, 0x00);
    const Z h = _mm512_clmulepi64_epi128(a, b, 0x11);
    const Z m = x2(_mm512_clmulepi64_epi128(a, b, 0x01), _mm512_clmulepi64_epi128(a, b, 0x10));
    const Z h0 = _mm512_clmulepi64_epi128(h, p, 0x00);  // h0 * x^128
    const Z m1 = _mm512_clmulepi64_epi128(m, p, 0x01);  // m1 * x^128
    const Z h1 = _mm512_clmulepi64_epi128(h, p, 0x01);  // h1 * x^192, still to move up a word
    const Z sopra = _mm512_clmulepi64_epi128(h1, p, 0x01);  // its bits past 2^128
    return x3(x3(l, h0, m1), sopra, su(x2(m, h1)));
}

P2B_AVX512 Z quadrato(Z a, Z p) {
    return riduci(_mm512_clmulepi64_epi128(a, a, 0x00), _mm512_clmulepi64_epi128(a, a, 0x11), p);
}

// a * c for a fixed c: a0 * c + a1 * (c x^64); the part at 2^64 spills one word past 2^128.
P2B_AVX512 Z per_fattore(Z a, const Fattore512& f, Z p) {
    const Z basso = x2(_mm512_clmulepi64_epi128(a, f.c, 0x00), _mm512_clmulepi64_epi128(a, f.c64, 0x01));
    const Z medio = x2(_mm512_clmulepi64_epi128(a, f.c, 0x10), _mm512_clmulepi64_epi128(a, f.c64, 0x11));
    return x3(basso, su(medio), _mm512_clmulepi64_epi128(medio, p, 0x01));
}

P2B_AVX512 Z pow7(Z x, Z p) {
    const Z q2 = quadrato(x, p);
    const Z q3 = prodotto(x, q2, p);
    const Z q4 = quadrato(q2, p);
    return prodotto(q3, q4, p);
}

// s[k][h]: word k of states 4h .. 4h + 3.
using Stato8 = Z[PAROLE][2];

// M_E s = (t6, t5, t7, t4) with t0 = s0+s1, t1 = s2+s3, t2 = 2 s1 + t1, t3 = 2 s3 + t0,
// t4 = 4 t1 + t3, t5 = 4 t0 + t2, t6 = t3 + t5, t7 = t2 + t4.
P2B_AVX512 void mds_piena(Stato8& s, const Fattore512& due, const Fattore512& quattro, Z p) {
    for (int h = 0; h < 2; ++h) {
        const Z t0 = x2(s[0][h], s[1][h]);
        const Z t1 = x2(s[2][h], s[3][h]);
        const Z t2 = x2(per_fattore(s[1][h], due, p), t1);
        const Z t3 = x2(per_fattore(s[3][h], due, p), t0);
        const Z t4 = x2(per_fattore(t1, quattro, p), t3);
        const Z t5 = x2(per_fattore(t0, quattro, p), t2);
        s[0][h] = x2(t3, t5);
        s[1][h] = t5;
        s[2][h] = x2(t2, t4);
        s[3][h] = t4;
    }
}

P2B_AVX512 void round_pieno(Stato8& s, const CostantiAvx512& c, int j, const Fattore512& due,
                            const Fattore512& quattro, Z p) {
    for (int k = 0; k < PAROLE; ++k) {
        const Z rc = ovunque(c.rc[ROUND * k + j]);
        for (int h = 0; h < 2; ++h) s[k][h] = pow7(x2(s[k][h], rc), p);
    }
    mds_piena(s, due, quattro, p);
}

}  // namespace

P2B_AVX512_TARGET void permuta8_avx512(Gruppo& g) {
    const CostantiAvx512& c = costanti_avx512();
    const Z p = _mm512_set_epi64(0, 0x87, 0, 0x87, 0, 0x87, 0, 0x87);
    const Fattore512 due = carica(c.due), quattro = carica(c.quattro);
    const Fattore512 d[4] = {carica(c.diagonale_piu_uno[0]), carica(c.diagonale_piu_uno[1]),
                             carica(c.diagonale_piu_uno[2]), carica(c.diagonale_piu_uno[3])};
    Stato8 s;
    for (int k = 0; k < PAROLE; ++k)
        for (int h = 0; h < 2; ++h) s[k][h] = _mm512_loadu_si512(&g[k][4 * h]);

    mds_piena(s, due, quattro, p);
    for (int j = 0; j < ROUND_PIENI_INIZIALI; ++j) round_pieno(s, c, j, due, quattro, p);
    for (int j = ROUND_PIENI_INIZIALI; j < PRIMO_ROUND_FINALE; ++j) {
        // M_I s = c_i s_i + (s0+s1+s2+s3) with c_i = M_I[i][i] + 1.
        const Z rc = ovunque(c.rc[j]);
        for (int h = 0; h < 2; ++h) {
            s[0][h] = pow7(x2(s[0][h], rc), p);
            const Z somma = x2(x3(s[0][h], s[1][h], s[2][h]), s[3][h]);
            for (int i = 0; i < 4; ++i) s[i][h] = x2(per_fattore(s[i][h], d[i], p), somma);
        }
    }
    for (int j = PRIMO_ROUND_FINALE; j < ROUND; ++j) round_pieno(s, c, j, due, quattro, p);

    for (int k = 0; k < PAROLE; ++k)
        for (int h = 0; h < 2; ++h) _mm512_storeu_si512(&g[k][4 * h], s[k][h]);
}

}  // namespace poseidon2b::permutazione
