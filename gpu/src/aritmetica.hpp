#pragma once
// Field arithmetic of the GPU module, shared by the device code (nvcc and the software
// card) and by the host-side table generator: GF(2^64), the R4 basis GF(2^64)[W]/(W^2+W+z^63)
// and the flat basis GF(2)[x]/(x^128+x^7+x^2+x+1). There is no carry-less multiply on the
// device, so the 64-bit products are built from 32 x 32 -> 64 integer multiplies of operands
// whose bits are spread four apart. The software card runs these very sequences: only the
// widening multiply itself is written twice, as one PTX instruction and as its C++ twin.
#include <cstdint>

#ifndef P2B_HD
#if defined(__CUDACC__)
#define P2B_HD __host__ __device__ __forceinline__
#else
#define P2B_HD inline __attribute__((always_inline))
#endif
#endif

// The software card counts products; elsewhere these are no-ops.
#ifndef P2B_CONTA_PRODOTTO
#define P2B_CONTA_PRODOTTO()
#endif

namespace p2b {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// One R4 element: the GF(2^64) part first, then the coefficient of W.
struct R4Element {
    u64 lo;
    u64 hi;
};

// A 128-bit value as two words (a flat element, or a 128-bit carry-less product).
struct Parola128 {
    u64 lo;
    u64 hi;
};

constexpr u64 RIDUZIONE_GF64 = 0x1B;  // z^64 = z^4 + z^3 + z + 1

// The device's one primitive: 32 x 32 -> 64 widening multiply. Left to itself the compiler
// widens the masked operands first and multiplies in 64 bits, which costs several instructions.
struct MoltiplicaLargo {
    P2B_HD u64 operator()(u32 a, u32 b) const {
#if defined(__CUDA_ARCH__)
        u64 r;
        asm("mul.wide.u32 %0, %1, %2;" : "=l"(r) : "r"(a), "r"(b));
        return r;
#else
        return static_cast<u64>(a) * b;
#endif
    }
};

// Carry-less 32 x 32 -> 64: each operand split into four classes of every fourth bit, so
// that no carry of an integer product reaches the next bit of the same class. The products of
// class pairs whose classes add up to k (mod 4) hold the result's bits of class k.
template <class L = MoltiplicaLargo>
P2B_HD u64 clmul32(u32 x, u32 y, L largo = L{}) {
    const u32 x0 = x & 0x11111111u, x1 = x & 0x22222222u, x2 = x & 0x44444444u,
              x3 = x & 0x88888888u;
    const u32 y0 = y & 0x11111111u, y1 = y & 0x22222222u, y2 = y & 0x44444444u,
              y3 = y & 0x88888888u;
    const u64 z0 = largo(x0, y0) ^ largo(x1, y3) ^ largo(x2, y2) ^ largo(x3, y1);
    const u64 z1 = largo(x0, y1) ^ largo(x1, y0) ^ largo(x2, y3) ^ largo(x3, y2);
    const u64 z2 = largo(x0, y2) ^ largo(x1, y1) ^ largo(x2, y0) ^ largo(x3, y3);
    const u64 z3 = largo(x0, y3) ^ largo(x1, y2) ^ largo(x2, y1) ^ largo(x3, y0);
    return (z0 & 0x1111111111111111ull) | (z1 & 0x2222222222222222ull) |
           (z2 & 0x4444444444444444ull) | (z3 & 0x8888888888888888ull);
}

// Spreads 32 bits to 64: bit i goes to bit 2i, the carry-less square. (Squares of the classes
// by the widening multiply would do it in fewer instructions, but the search kernels then need
// more registers than their bound and spill.)
P2B_HD u64 sparpaglia32(u64 x) {
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    return x;
}

// Carry-less 64 x 64 -> 128 by Karatsuba on 32-bit halves: the device's product.
template <class L = MoltiplicaLargo>
P2B_HD Parola128 clmul64(u64 a, u64 b, L largo = L{}) {
    const u32 a0 = static_cast<u32>(a), a1 = static_cast<u32>(a >> 32);
    const u32 b0 = static_cast<u32>(b), b1 = static_cast<u32>(b >> 32);
    const u64 basso = clmul32(a0, b0, largo);
    const u64 alto = clmul32(a1, b1, largo);
    const u64 medio = clmul32(a0 ^ a1, b0 ^ b1, largo) ^ basso ^ alto;
    return {basso ^ (medio << 32), alto ^ (medio >> 32)};
}

// Carry-less 64 x 64 -> 128 by shift and add, four bits of b per step against the multiples
// of a: no multiplier at all, so that the self-test can check the product above against it.
P2B_HD Parola128 clmul64_pettine(u64 a, u64 b) {
    u64 lo[16], hi[16];
    lo[0] = 0;
    hi[0] = 0;
    lo[1] = a;
    hi[1] = 0;
    for (int v = 2; v < 16; v += 2) {
        lo[v] = lo[v / 2] << 1;
        hi[v] = (hi[v / 2] << 1) | (lo[v / 2] >> 63);
        lo[v + 1] = lo[v] ^ a;
        hi[v + 1] = hi[v];
    }
    u64 r_lo = 0, r_hi = 0;
    for (int i = 60; i >= 0; i -= 4) {
        r_hi = (r_hi << 4) | (r_lo >> 60);
        r_lo <<= 4;
        const unsigned v = static_cast<unsigned>(b >> i) & 0xF;
        r_lo ^= lo[v];
        r_hi ^= hi[v];
    }
    return {r_lo, r_hi};
}

// Reduction of hi * z^64 + lo modulo z^64 + z^4 + z^3 + z + 1, for hi below 2^63 (true of
// every carry-less product of two 64-bit words, whose degree is at most 126). hi times
// (1 + z)(1 + z^3) leaves at most the top three bits of g = hi (1 + z) above z^63; they are
// folded back the same way and fit in the low word.
P2B_HD u64 riduci_gf64(u64 lo, u64 hi) {
    const u64 g = hi ^ (hi << 1);
    const u64 fuori = g >> 61;
    const u64 f = fuori ^ (fuori << 1);
    return lo ^ g ^ (g << 3) ^ f ^ (f << 3);
}

P2B_HD u64 gf64_mul(u64 a, u64 b) {
    P2B_CONTA_PRODOTTO();
    const Parola128 p = clmul64(a, b);
    return riduci_gf64(p.lo, p.hi);
}

// Shift-and-add product, four bits of b per step against a 16-entry comb of multiples of a.
P2B_HD u64 gf64_mul_comb16_corpo(u64 a, u64 b) {
    u64 pettine[16];
    pettine[0] = 0;
    pettine[1] = a;
    for (int v = 2; v < 16; v += 2) {
        const u64 meta = pettine[v / 2];
        pettine[v] = (meta << 1) ^ ((meta >> 63) ? RIDUZIONE_GF64 : 0);
        pettine[v + 1] = pettine[v] ^ a;
    }
    u64 r = 0;
    for (int i = 60; i >= 0; i -= 4) {
        const u64 fuori = r >> 60;
        r = (r << 4) ^ fuori ^ (fuori << 1) ^ (fuori << 3) ^ (fuori << 4);
        r ^= pettine[(b >> i) & 0xF];
    }
    return r;
}

// The unreduced square of a 64-bit word.
P2B_HD Parola128 quadrato64(u64 a) { return {sparpaglia32(a & 0xFFFFFFFFull), sparpaglia32(a >> 32)}; }

P2B_HD u64 gf64_quadrato(u64 a) {
    const Parola128 q = quadrato64(a);
    return riduci_gf64(q.lo, q.hi);
}

// a * z^63 = (a << 63) + (a >> 1) z^64: the shifted word times z^4 + z^3 + z + 1, with its top
// bits folded back once more.
P2B_HD u64 gf64_per_z63(u64 a) {
    const u64 hi = a >> 1;
    const u64 h = (hi >> 60) ^ (hi >> 61);
    return (a << 63) ^ hi ^ (hi << 1) ^ (hi << 3) ^ (hi << 4) ^ h ^ (h << 1) ^ (h << 3) ^ (h << 4);
}

// The unreduced r plus c * z^63, reduced once for both.
P2B_HD u64 riduci_piu_z63(Parola128 r, u64 c) { return riduci_gf64(r.lo ^ (c << 63), r.hi ^ (c >> 1)); }

// The GF(2^64) product in registers: the search kernels' on 8.0 and later, and the host's.
struct ProdottoInline {
    P2B_HD u64 operator()(u64 a, u64 b) const { return gf64_mul(a, b); }
};

// Products in R4 are written against a product routine M (a callable u64 x u64 -> u64), so
// that the same code runs with the inline product or the separate 7.5 routine.
template <class M>
P2B_HD R4Element r4_mul(R4Element a, R4Element b, M mul) {
    const u64 p0 = mul(a.lo, b.lo);
    const u64 p1 = mul(a.hi, b.hi);
    const u64 pm = mul(a.lo ^ a.hi, b.lo ^ b.hi);
    return {p0 ^ gf64_per_z63(p1), pm ^ p0};
}

// With the inline product the three carry-less products are combined before they are reduced:
// three reductions instead of four.
P2B_HD R4Element r4_mul(R4Element a, R4Element b, ProdottoInline) {
    P2B_CONTA_PRODOTTO();
    P2B_CONTA_PRODOTTO();
    P2B_CONTA_PRODOTTO();
    const Parola128 p0 = clmul64(a.lo, b.lo);
    const Parola128 p1 = clmul64(a.hi, b.hi);
    const Parola128 pm = clmul64(a.lo ^ a.hi, b.lo ^ b.hi);
    return {riduci_piu_z63(p0, riduci_gf64(p1.lo, p1.hi)), riduci_gf64(pm.lo ^ p0.lo, pm.hi ^ p0.hi)};
}

// Squares take the image's product routine too, only to choose the same way: with the 7.5
// routine each half is reduced on its own, which keeps that image within its registers.
template <class M>
P2B_HD R4Element r4_quadrato(R4Element a, M) {
    const u64 s0 = gf64_quadrato(a.lo);
    const u64 s1 = gf64_quadrato(a.hi);
    return {s0 ^ gf64_per_z63(s1), s1};
}

P2B_HD R4Element r4_quadrato(R4Element a, ProdottoInline) {
    const u64 s1 = gf64_quadrato(a.hi);
    return {riduci_piu_z63(quadrato64(a.lo), s1), s1};
}

template <class M>
P2B_HD R4Element r4_scala(u64 c, R4Element a, M mul) {
    return {mul(c, a.lo), mul(c, a.hi)};
}

P2B_HD R4Element r4_somma(R4Element a, R4Element b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }

template <class M>
P2B_HD R4Element r4_pow7(R4Element x, M mul) {
    const R4Element x2 = r4_quadrato(x, mul);
    const R4Element x3 = r4_mul(x, x2, mul);
    const R4Element x4 = r4_quadrato(x2, mul);
    return r4_mul(x3, x4, mul);
}

// Flat basis: reduction of the 256-bit product w0..w3 modulo x^128 + x^7 + x^2 + x + 1.
P2B_HD Parola128 riduci_flat(u64 w0, u64 w1, u64 w2, u64 w3) {
    const u64 e = (w3 >> 63) ^ (w3 >> 62) ^ (w3 >> 57);
    const u64 lo = w0 ^ w2 ^ (w2 << 1) ^ (w2 << 2) ^ (w2 << 7) ^ e ^ (e << 1) ^ (e << 2) ^ (e << 7);
    const u64 hi = w1 ^ w3 ^ (w3 << 1) ^ (w3 << 2) ^ (w3 << 7) ^ (w2 >> 63) ^ (w2 >> 62) ^
                   (w2 >> 57);
    return {lo, hi};
}

// Flat product from the four half products, formed by shift and add.
P2B_HD Parola128 flat_mul_quattro(Parola128 a, Parola128 b) {
    const Parola128 ll = clmul64_pettine(a.lo, b.lo);
    const Parola128 lh = clmul64_pettine(a.lo, b.hi);
    const Parola128 hl = clmul64_pettine(a.hi, b.lo);
    const Parola128 hh = clmul64_pettine(a.hi, b.hi);
    const Parola128 m = {lh.lo ^ hl.lo, lh.hi ^ hl.hi};
    return riduci_flat(ll.lo, ll.hi ^ m.lo, hh.lo ^ m.hi, hh.hi);
}

// Flat product by Karatsuba from three half products, with the device's product.
template <class L = MoltiplicaLargo>
P2B_HD Parola128 flat_mul(Parola128 a, Parola128 b, L largo = L{}) {
    const Parola128 l = clmul64(a.lo, b.lo, largo);
    const Parola128 h = clmul64(a.hi, b.hi, largo);
    Parola128 m = clmul64(a.lo ^ a.hi, b.lo ^ b.hi, largo);
    m.lo ^= l.lo ^ h.lo;
    m.hi ^= l.hi ^ h.hi;
    return riduci_flat(l.lo, l.hi ^ m.lo, h.lo ^ m.hi, h.hi);
}

P2B_HD Parola128 flat_quadrato(Parola128 a) {
    const Parola128 basso = quadrato64(a.lo), alto = quadrato64(a.hi);
    return riduci_flat(basso.lo, basso.hi, alto.lo, alto.hi);
}

P2B_HD Parola128 flat_somma(Parola128 a, Parola128 b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }

P2B_HD Parola128 flat_pow7(Parola128 x) {
    const Parola128 x2 = flat_quadrato(x);
    const Parola128 x3 = flat_mul(x, x2);
    const Parola128 x4 = flat_quadrato(x2);
    return flat_mul(x3, x4);
}

// Parity of the 128-bit AND of a value and a row mask: one converted bit.
P2B_HD u32 parita128(u64 lo, u64 hi) {
#if defined(__CUDA_ARCH__)
    return static_cast<u32>(__popcll(lo ^ hi) & 1);
#else
    return static_cast<u32>(__builtin_popcountll(lo ^ hi) & 1);
#endif
}

// The per-thread xorshift generator of the self-tests.
P2B_HD u64 xorshift_prossimo(u64& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

}  // namespace p2b
