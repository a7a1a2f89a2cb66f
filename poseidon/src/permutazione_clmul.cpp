// The permutation on the carry-less multiply instruction. Same results as the portable
// variant; the linear layers use the cheap forms of the two matrices:
//   M_E s = (t6, t5, t7, t4) with t0 = s0+s1, t1 = s2+s3, t2 = 2 s1 + t1, t3 = 2 s3 + t0,
//           t4 = 4 t1 + t3, t5 = 4 t0 + t2, t6 = t3 + t5, t7 = t2 + t4;
//   M_I s = c_i s_i + (s0+s1+s2+s3) with c_i = M_I[i][i] + 1.
// On the machines we measured, vector shifts cost more than carry-less multiplies, so
// products are schoolbook (four multiplies, no operand shuffling) and the reduction folds
// the high half back with multiplies by x^7 + x^2 + x + 1 instead of shifting.
#include <immintrin.h>

#include <poseidon2b/basi.hpp>
#include <poseidon2b/permutazione.hpp>

#define P2B_CLMUL __attribute__((target("pclmul"), always_inline)) inline

namespace poseidon2b::permutazione {

namespace {

using V = __m128i;

struct CostantiClmul {
    std::array<u128, NUMERO_RC> rc;
    u128 due, quattro;
    std::array<u128, 4> diagonale_piu_uno;
};

const CostantiClmul& costanti_clmul() {
    static const CostantiClmul C = [] {
        CostantiClmul c{};
        c.rc = costanti().rc;
        c.due = basi::tower_a_flat(2);
        c.quattro = basi::tower_a_flat(4);
        for (int i = 0; i < 4; ++i)
            c.diagonale_piu_uno[i] = basi::tower_a_flat(MDS_PARZIALE_TOWER[5 * i] ^ 1);
        return c;
    }();
    return C;
}

P2B_CLMUL V carica(const u128& x) { return _mm_load_si128(reinterpret_cast<const V*>(&x)); }

P2B_CLMUL void salva(u128& x, V v) { _mm_store_si128(reinterpret_cast<V*>(&x), v); }

P2B_CLMUL V x2(V a, V b) { return _mm_xor_si128(a, b); }

// A 256-bit carry-less product, not yet reduced.
struct Largo {
    V basso, alto;
};

// x^128 = x^7 + x^2 + x + 1: the high half times 0x87 folds back. w2 * 0x87 fits below
// 2^71; w3 * 0x87 lands at 2^64 and its top 7 bits (above 2^128) fold once more.
P2B_CLMUL V riduci(Largo w) {
    const V p = _mm_set_epi64x(0, 0x87);
    const V a = _mm_clmulepi64_si128(w.alto, p, 0x01);  // w3 * p
    const V b = _mm_clmulepi64_si128(w.alto, p, 0x00);  // w2 * p
    const V c = _mm_clmulepi64_si128(a, p, 0x01);       // top of w3 * p, times p
    return x2(x2(w.basso, b), x2(_mm_slli_si128(a, 8), c));
}

P2B_CLMUL Largo prodotto_largo(V a, V b) {
    const V l = _mm_clmulepi64_si128(a, b, 0x00);
    const V h = _mm_clmulepi64_si128(a, b, 0x11);
    const V m = x2(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
    return Largo{x2(l, _mm_slli_si128(m, 8)), x2(h, _mm_srli_si128(m, 8))};
}

P2B_CLMUL V prodotto(V a, V b) { return riduci(prodotto_largo(a, b)); }

// Squaring is linear: each half multiplied by itself is its bits spread apart.
P2B_CLMUL V quadrato(V a) {
    return riduci(Largo{_mm_clmulepi64_si128(a, a, 0x00), _mm_clmulepi64_si128(a, a, 0x11)});
}

P2B_CLMUL V pow7(V x) {
    const V q2 = quadrato(x);
    const V q3 = prodotto(x, q2);
    const V q4 = quadrato(q2);
    return prodotto(q3, q4);
}

P2B_CLMUL void mds_piena(V s[4], V due, V quattro) {
    const V t0 = x2(s[0], s[1]);
    const V t1 = x2(s[2], s[3]);
    const V t2 = x2(prodotto(s[1], due), t1);
    const V t3 = x2(prodotto(s[3], due), t0);
    const V t4 = x2(prodotto(t1, quattro), t3);
    const V t5 = x2(prodotto(t0, quattro), t2);
    s[0] = x2(t3, t5);
    s[1] = t5;
    s[2] = x2(t2, t4);
    s[3] = t4;
}

P2B_CLMUL void round_pieno(V s[4], const CostantiClmul& c, int j, V due, V quattro) {
    for (int k = 0; k < PAROLE; ++k) s[k] = pow7(x2(s[k], carica(c.rc[ROUND * k + j])));
    mds_piena(s, due, quattro);
}

}  // namespace

__attribute__((target("pclmul"))) void permuta_clmul(Stato& stato) {
    const CostantiClmul& c = costanti_clmul();
    const V due = carica(c.due), quattro = carica(c.quattro);
    const V d[4] = {carica(c.diagonale_piu_uno[0]), carica(c.diagonale_piu_uno[1]),
                    carica(c.diagonale_piu_uno[2]), carica(c.diagonale_piu_uno[3])};
    V s[4] = {carica(stato[0]), carica(stato[1]), carica(stato[2]), carica(stato[3])};

    mds_piena(s, due, quattro);
    for (int j = 0; j < ROUND_PIENI_INIZIALI; ++j) round_pieno(s, c, j, due, quattro);
    for (int j = ROUND_PIENI_INIZIALI; j < PRIMO_ROUND_FINALE; ++j) {
        s[0] = pow7(x2(s[0], carica(c.rc[j])));
        const V somma = x2(x2(s[0], s[1]), x2(s[2], s[3]));
        for (int i = 0; i < 4; ++i) s[i] = x2(prodotto(s[i], d[i]), somma);
    }
    for (int j = PRIMO_ROUND_FINALE; j < ROUND; ++j) round_pieno(s, c, j, due, quattro);

    for (int k = 0; k < PAROLE; ++k) salva(stato[k], s[k]);
}

// One state at a time: the 128-bit registers hold a single element.
void permuta8_clmul(Gruppo& g) {
    for (std::size_t j = 0; j < CORSIE; ++j) {
        Stato s{g[0][j], g[1][j], g[2][j], g[3][j]};
        permuta_clmul(s);
        for (int k = 0; k < PAROLE; ++k) g[k][j] = s[k];
    }
}

}  // namespace poseidon2b::permutazione
