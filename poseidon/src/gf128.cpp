/*
 * Multiplies and squares flat GF(2^128) elements. Each routine first forms the 256-bit carry-less
 * product as four 64-bit words, then hands them to riduci, which folds everything above x^127 back
 * using x^128 = x^7 + x^2 + x + 1.
 */
#include <poseidon2b/gf128.hpp>

#include <immintrin.h>

namespace poseidon2b::gf128 {

u128 riduci(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
    // The bits of w3 that still land past 2^128 after one fold. For example, x^255 (w3 = 1 << 63)
    // gives e = 0x43, that is x^134 + x^129 + x^128, and these fold once more into lo.
    const std::uint64_t e = (w3 >> 63) ^ (w3 >> 62) ^ (w3 >> 57);
    const std::uint64_t lo = w0 ^ w2 ^ (w2 << 1) ^ (w2 << 2) ^ (w2 << 7) ^ e ^ (e << 1) ^
                             (e << 2) ^ (e << 7);
    // w2 times 0x87 lands in bits 0-70, so its top bits reach hi through the right shifts by 63,
    // 62 and 57.
    const std::uint64_t hi =
        w1 ^ w3 ^ (w3 << 1) ^ (w3 << 2) ^ (w3 << 7) ^ (w2 >> 63) ^ (w2 >> 62) ^ (w2 >> 57);
    return u128_da(hi, lo);
}

u128 prodotto(u128 a, u128 b) {
    // 256-bit accumulator as (alto, basso); a << i is split across the two halves.
    u128 acc_basso = (b & 1) ? a : 0;
    u128 acc_alto = 0;
    for (int i = 1; i < 128; ++i) {
        if ((b >> i) & 1) {
            acc_basso ^= a << i;
            acc_alto ^= a >> (128 - i);
        }
    }
    return riduci(basso(acc_basso), alto(acc_basso), basso(acc_alto), alto(acc_alto));
}

namespace {

// Inserts a zero bit after every bit of a 32-bit value: bit i goes to bit 2i.
std::uint64_t sparpaglia32(std::uint64_t x) {
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    return x;
}

}  // namespace

// Squaring in GF(2) has no cross terms, so the square just moves each bit i to bit 2i. Each 32-bit
// quarter of x spreads into one of the four product words.
u128 quadrato(u128 x) {
    const std::uint64_t lo = basso(x), hi = alto(x);
    return riduci(sparpaglia32(lo & 0xFFFFFFFF), sparpaglia32(lo >> 32),
                  sparpaglia32(hi & 0xFFFFFFFF), sparpaglia32(hi >> 32));
}

// Compiled for pclmul alone, so a caller must check capacita().pclmul before calling it.
__attribute__((target("pclmul"))) u128 prodotto_clmul(u128 a, u128 b) {
    const __m128i va = _mm_set_epi64x(static_cast<long long>(alto(a)),
                                      static_cast<long long>(basso(a)));
    const __m128i vb = _mm_set_epi64x(static_cast<long long>(alto(b)),
                                      static_cast<long long>(basso(b)));
    const __m128i l = _mm_clmulepi64_si128(va, vb, 0x00);
    const __m128i h = _mm_clmulepi64_si128(va, vb, 0x11);
    const __m128i am = _mm_xor_si128(va, _mm_unpackhi_epi64(va, va));
    const __m128i bm = _mm_xor_si128(vb, _mm_unpackhi_epi64(vb, vb));
    // Karatsuba: (a0+a1)(b0+b1) + a0b0 + a1b1 = a0b1 + a1b0, the middle term at 2^64, which costs
    // three multiplies instead of four.
    const __m128i m = _mm_xor_si128(_mm_clmulepi64_si128(am, bm, 0x00), _mm_xor_si128(l, h));
    const __m128i basso128 = _mm_xor_si128(l, _mm_slli_si128(m, 8));
    const __m128i alto128 = _mm_xor_si128(h, _mm_srli_si128(m, 8));
    alignas(16) std::uint64_t w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), basso128);
    _mm_store_si128(reinterpret_cast<__m128i*>(w + 2), alto128);
    return riduci(w[0], w[1], w[2], w[3]);
}

}  // namespace poseidon2b::gf128
