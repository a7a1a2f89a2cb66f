// The device's GF(2^64) product and the R4 S-box alone, each in a kernel of its own next to a
// kernel that moves the same words without computing, so that the difference of their
// machine code is the cost of the computation. Built by costo_dispositivo, never linked.
#include "permutazione.cuh"

namespace p2b {

extern "C" __global__ void k_solo_base(const u64* in, u64* out) {
    const unsigned i = threadIdx.x;
    out[i] = in[2 * i] ^ in[2 * i + 1];
}

// The product that the search kernels inline on 8.0 and later.
extern "C" __global__ void k_solo_prodotto(const u64* in, u64* out) {
    const unsigned i = threadIdx.x;
    out[i] = ProdottoInline{}(in[2 * i], in[2 * i + 1]);
}

// The body of the separate 7.5 routine.
extern "C" __global__ void k_solo_prodotto_sm75(const u64* in, u64* out) {
    const unsigned i = threadIdx.x;
    out[i] = gf64_mul_comb16_corpo(in[2 * i], in[2 * i + 1]);
}

extern "C" __global__ void k_solo_base_r4(const u64* in, u64* out) {
    const unsigned i = threadIdx.x;
    out[2 * i] = in[2 * i];
    out[2 * i + 1] = in[2 * i + 1];
}

// x^7 in R4 with the inline product: the S-box of every round.
extern "C" __global__ void k_solo_sbox(const u64* in, u64* out) {
    const unsigned i = threadIdx.x;
    const R4Element y = r4_pow7(R4Element{in[2 * i], in[2 * i + 1]}, ProdottoInline{});
    out[2 * i] = y.lo;
    out[2 * i + 1] = y.hi;
}

}  // namespace p2b
