#pragma once
// Device self-tests: each checks the device arithmetic against a second, independent device
// computation of the same thing. The host side is in autoprova.inc.
#include "permutazione.cuh"

#if !defined(__CUDACC__)
#include <atomic>
#endif

namespace p2b {

#if !defined(__CUDACC__)
// Faults the tests of the software build can inject, to see the self-tests report them.
namespace guasti {
inline std::atomic<u64> autoprova_thread{0};   // k_autoprova threads (bit g) whose pair goes wrong
inline std::atomic<int> autoprova_coppia{-1};  // ... at this pair index
inline std::atomic<bool> tabella_condivisa{false};  // one entry of the shared product table wrong
}  // namespace guasti
#endif

// The edge values 0, 1, all ones and 2^63.
P2B_HD u64 bordo(int i) { return i == 0 ? 0 : i == 1 ? 1 : i == 2 ? ~0ull : 1ull << 63; }

// The operands of pair p of a k_autoprova thread: the generator always advances; the first
// four pairs take edge values instead (0 with 2^63, 1 with all ones, and the reverse).
P2B_HD void operandi_autoprova(u64& seme, int p, u64& a, u64& b) {
    a = xorshift_prossimo(seme);
    b = xorshift_prossimo(seme);
    if (p < 4) {
        a = bordo(p);
        b = bordo(3 - p);
    }
}

// The state of test t of a permutation self-test: all zero for a thread's first test, then
// four words drawn from its generator, each low half first.
template <class T>
__device__ __forceinline__ void stato_di_prova(int t, u64& seme, T s[4]) {
    for (int k = 0; k < 4; ++k) {
        s[k].lo = 0;
        s[k].hi = 0;
    }
    if (t == 0) return;
    for (int k = 0; k < 4; ++k) {
        s[k].lo = xorshift_prossimo(seme);
        s[k].hi = xorshift_prossimo(seme);
    }
}

P2B_HD u64 seme_autoprova(u64 g) { return (g * 16777619ull) ^ 0x9E3779B97F4A7C15ull; }

// One pair: A x B in the flat basis from four half products formed by shift and add, and by
// Karatsuba from three of the device's products, whose widening multiply is `largo`. The two
// share no multiplier, so a fault in the device's product shows as a difference.
template <class L = MoltiplicaLargo>
P2B_HD bool coppia_discorde(u64 a, u64 b, L largo = L{}) {
    const Parola128 x = {a, b};
    const Parola128 y = {b ^ 0x0123456789ABCDEFull, a ^ 0xFEDCBA9876543210ull};
    const Parola128 quattro = flat_mul_quattro(x, y);
    const Parola128 karatsuba = flat_mul(x, y, largo);
    return quattro.lo != karatsuba.lo || quattro.hi != karatsuba.hi;
}

P2B_INLINE __global__ void k_autoprova(u64* discordanze, u64* primo_a, u64* primo_b, int coppie) {
    const u64 g = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    u64 seme = seme_autoprova(g);
    u64 contate = 0;
    for (int p = 0; p < coppie; ++p) {
        u64 a, b;
        operandi_autoprova(seme, p, a, b);
        bool discorde = coppia_discorde(a, b);
#if !defined(__CUDACC__)
        if (g < 64 && ((guasti::autoprova_thread.load() >> g) & 1) && guasti::autoprova_coppia.load() == p)
            discorde = true;
#endif
        if (discorde) {
            if (contate == 0) {
                primo_a[g] = a;
                primo_b[g] = b;
            }
            ++contate;
        }
    }
    discordanze[g] = contate;
}

// The flat permutation, with the linear layers in fast form or as plain matrix products.
P2B_INLINE __device__ void flat_mds_piena_veloce(Parola128 s[4]) {
    const Parola128 due = P2B_MDS_DUE;
    const Parola128 quattro = P2B_MDS_PIENA[4];
    const Parola128 t0 = flat_somma(s[0], s[1]);
    const Parola128 t1 = flat_somma(s[2], s[3]);
    const Parola128 t2 = flat_somma(flat_mul(due, s[1]), t1);
    const Parola128 t3 = flat_somma(flat_mul(due, s[3]), t0);
    const Parola128 t4 = flat_somma(flat_mul(quattro, t1), t3);
    const Parola128 t5 = flat_somma(flat_mul(quattro, t0), t2);
    s[0] = flat_somma(t3, t5);
    s[1] = t5;
    s[2] = flat_somma(t2, t4);
    s[3] = t4;
}

P2B_INLINE __device__ void flat_mds_parziale_veloce(Parola128 s[4]) {
    const Parola128 somma = flat_somma(flat_somma(s[0], s[1]), flat_somma(s[2], s[3]));
    for (int i = 0; i < 4; ++i) s[i] = flat_somma(flat_mul(P2B_MDS_PARZIALE_DIAG_PIU_UNO[i], s[i]), somma);
}

P2B_INLINE __device__ void flat_matrice(Parola128 s[4], const Parola128* m, const u32* uno) {
    Parola128 nuovo[4];
    for (int i = 0; i < 4; ++i) {
        nuovo[i] = {0, 0};
        for (int j = 0; j < 4; ++j)
            nuovo[i] = flat_somma(nuovo[i], uno[4 * i + j] ? s[j] : flat_mul(m[4 * i + j], s[j]));
    }
    for (int i = 0; i < 4; ++i) s[i] = nuovo[i];
}

template <bool VELOCE>
__device__ __noinline__ void permuta_flat(Parola128 s[4]) {
    const auto piena = [&]() {
        if (VELOCE)
            flat_mds_piena_veloce(s);
        else
            flat_matrice(s, P2B_MDS_PIENA, P2B_MDS_PIENA_UNO);
    };
    piena();
    P2B_NON_SROTOLARE()
    for (int r = 0; r < ROUND; ++r) {
        if (r < PRIMO_PARZIALE || r >= PRIMO_FINALE) {
            for (int k = 0; k < 4; ++k) s[k] = flat_pow7(flat_somma(s[k], P2B_RC[ROUND * k + r]));
            piena();
        } else {
            s[0] = flat_pow7(flat_somma(s[0], P2B_RC[r]));
            if (VELOCE)
                flat_mds_parziale_veloce(s);
            else
                flat_matrice(s, P2B_MDS_PARZIALE, P2B_MDS_PARZIALE_UNO);
        }
    }
}

P2B_INLINE __global__ void k_confronta_permutazioni(u64* discordanze, u64* primo, int prove) {
    const u64 g = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    u64 seme = (g * 0x9E3779B1ull) ^ 0x243F6A8885A308D3ull;
    u64 contate = 0;
    for (int t = 0; t < prove; ++t) {
        Parola128 a[4];
        stato_di_prova(t, seme, a);
        Parola128 b[4] = {a[0], a[1], a[2], a[3]};
        permuta_flat<true>(a);
        permuta_flat<false>(b);
        for (int k = 0; k < 4; ++k)
            if (a[k].lo != b[k].lo || a[k].hi != b[k].hi) {
                if (contate == 0) primo[g] = 16 * static_cast<u64>(t) + static_cast<u64>(k);
                ++contate;
                break;
            }
    }
    discordanze[g] = contate;
}

template <class M>
__device__ u64 confronta_r4_flat(u64 seme, int prove, M mul) {
    u64 contate = 0;
    for (int t = 0; t < prove; ++t) {
        Parola128 torre[4];
        stato_di_prova(t, seme, torre);
        Parola128 f[4];
        R4Element r[4];
        for (int k = 0; k < 4; ++k) {
            f[k] = tower_a_flat(torre[k]);
            r[k] = tower_a_r4(torre[k].lo, torre[k].hi);
        }
        permuta_flat<true>(f);
        permuta_r4(r, mul, ParzialeDiretto<M>{mul});
        for (int k = 0; k < 4; ++k) {
            const Parola128 da_flat = flat_a_tower(f[k]);
            const Parola128 da_r4 = r4_a_tower(r[k]);
            if (da_flat.lo != da_r4.lo || da_flat.hi != da_r4.hi) ++contate;
        }
    }
    return contate;
}

P2B_INLINE __global__ void k_compare_r4_with_flat(u64* discordanze, int prove) {
    const u64 g = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    const u64 seme = (g * 0x9E3779B97F4A7C15ull) ^ 0x6A09E667F3BCC909ull;
    discordanze[g] = P2B_ARCH_SM75() ? confronta_r4_flat(seme, prove, ProdottoSm75{})
                                      : confronta_r4_flat(seme, prove, ProdottoInline{});
}

P2B_INLINE __global__ void k_compare_r4_table_with_r4(u64* discordanze, int prove) {
    P2B_SHARED_DINAMICA(u64, tabella_sm);
    for (u32 i = threadIdx.x; i < static_cast<u32>(VOCI_TABELLA_PARZIALE); i += blockDim.x) {
        u64 v = P2B_R4_PARTIAL_MDS_LOOKUP[i];
#if !defined(__CUDACC__)
        if (i == 2048 + 256 + 7 && guasti::tabella_condivisa.load()) v ^= 1;
#endif
        tabella_sm[i] = v;
    }
    __syncthreads();
    const u64 g = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    u64 seme = (g * 0x9E3779B97F4A7C15ull) ^ 0x243F6A8885A308D3ull;
    u64 contate = 0;
    for (int t = 0; t < prove; ++t) {
        R4Element a[4];
        stato_di_prova(t, seme, a);
        R4Element b[4] = {a[0], a[1], a[2], a[3]};
        permuta_r4(a, ProdottoInline{}, ParzialeTabella{tabella_sm});
        permuta_r4(b, ProdottoInline{}, ParzialeDiretto<ProdottoInline>{ProdottoInline{}});
        for (int k = 0; k < 4; ++k)
            if (a[k].lo != b[k].lo || a[k].hi != b[k].hi) ++contate;
    }
    discordanze[g] = contate;
}

}  // namespace p2b
