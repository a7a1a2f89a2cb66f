#pragma once
// Device search: the preparation, digest, search and comparison kernels.
#include "permutazione.cuh"

namespace p2b {

// The domain tag "POWHDR__" read as a big-endian number; the module's own copy.
constexpr u64 TAG_POW = 0x504F574844525F5Full;

// Input of k_prepara and k_digest: the sixteen fields and the two capacity words, tower basis.
struct IngressoSpugna {
    u64 parole[36];
};
static_assert(sizeof(IngressoSpugna) == 288);

// The job of the search kernels, passed by value.
struct LavoroPow {
    R4Element stato_medio[4];  // after the tag and fields 0-9
    R4Element campi_coda[5];   // fields 11-15
    unsigned char target[32];
};
static_assert(sizeof(LavoroPow) == 176);

// Launch shapes: the large path (8.0 and later) runs 1024-thread blocks, the small one 128;
// the one-nonce kernel 128 everywhere; all at most 64 registers per thread.
constexpr int BLOCCO_CERCA_SM75 = 128;
constexpr int BLOCCO_CERCA_GRANDE = 1024;
constexpr int BLOCCO_CERCA_UNO = 128;
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ == 750
#define P2B_BLOCCO_CERCA BLOCCO_CERCA_SM75
#define P2B_MIN_BLOCCHI_CERCA 8
#else
#define P2B_BLOCCO_CERCA BLOCCO_CERCA_GRANDE
#define P2B_MIN_BLOCCHI_CERCA 1
#endif

// The same bounds by the capability of the image, for the software card.
constexpr int blocco_cerca(int capacita) { return capacita == 75 ? BLOCCO_CERCA_SM75 : BLOCCO_CERCA_GRANDE; }
constexpr int blocco_cerca_uno(int) { return BLOCCO_CERCA_UNO; }

constexpr int SLOT_RISULTATI = 256;

__device__ __forceinline__ R4Element r4_campo(const u64* ingresso, int i) {
    return tower_a_r4(ingresso[2 * i], ingresso[2 * i + 1]);
}

// Sponge start and the pairs of fields 0..2*coppie-1, with the direct coefficient products.
template <class M>
__device__ void spugna_inizio(const u64* ingresso, int coppie, R4Element s[4], M mul) {
    s[0] = {0, 0};
    s[1] = {0, 0};
    s[2] = r4_campo(ingresso, 16);
    s[3] = r4_campo(ingresso, 17);
    for (int p = 0; p < coppie; ++p) {
        s[0] = r4_somma(s[0], r4_campo(ingresso, 2 * p));
        s[1] = r4_somma(s[1], r4_campo(ingresso, 2 * p + 1));
        permuta_r4(s, mul, ParzialeDiretto<M>{mul});
    }
}

template <class M>
__device__ void prepara(const u64* ingresso, R4Element* stato, R4Element* coda, M mul) {
    R4Element s[4];
    spugna_inizio(ingresso, 5, s, mul);
    for (int i = 0; i < 4; ++i) stato[i] = s[i];
    for (int i = 0; i < 5; ++i) coda[i] = r4_campo(ingresso, 11 + i);
}

P2B_INLINE __global__ void k_prepara(const u64* ingresso, R4Element* stato, R4Element* coda) {
    if (P2B_ARCH_SM75())
        prepara(ingresso, stato, coda, ProdottoSm75{});
    else
        prepara(ingresso, stato, coda, ProdottoInline{});
}

template <class M>
__device__ void digest(const u64* ingresso, unsigned char* out, M mul) {
    R4Element s[4];
    spugna_inizio(ingresso, 8, s, mul);
    const Parola128 o0 = r4_a_tower(s[0]);
    const Parola128 o1 = r4_a_tower(s[1]);
    const u64 parole[4] = {o0.lo, o0.hi, o1.lo, o1.hi};
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(parole[i / 8] >> (8 * (i % 8)));
}

P2B_INLINE __global__ void k_digest(const u64* ingresso, unsigned char* out) {
    if (P2B_ARCH_SM75())
        digest(ingresso, out, ProdottoSm75{});
    else
        digest(ingresso, out, ProdottoInline{});
}

// One nonce: the three remaining pairs from the middle state, then the lazy test.
template <class M, class P>
__device__ __forceinline__ bool prova_nonce(const LavoroPow& lavoro, R4Element r, M mul,
                                            P parziale) {
    R4Element s[4] = {lavoro.stato_medio[0], lavoro.stato_medio[1], lavoro.stato_medio[2],
                      lavoro.stato_medio[3]};
    s[0] = r4_somma(s[0], r);
    s[1] = r4_somma(s[1], lavoro.campi_coda[0]);
    permuta_r4(s, mul, parziale);
    s[0] = r4_somma(s[0], lavoro.campi_coda[1]);
    s[1] = r4_somma(s[1], lavoro.campi_coda[2]);
    permuta_r4(s, mul, parziale);
    s[0] = r4_somma(s[0], lavoro.campi_coda[3]);
    s[1] = r4_somma(s[1], lavoro.campi_coda[4]);
    permuta_r4(s, mul, parziale);
    return sotto_target_lazy(s[0], s[1], lavoro.target, P2B_R4_A_TOWER_BIT_MASK);
}

__device__ __forceinline__ u32 corsia() { return threadIdx.x & 31u; }

// The hitting lanes of `squadra` claim consecutive slots with one atomic add; a slot past
// the last stores nothing, but the counter counts every hit.
__device__ __forceinline__ void registra_colpo(u32 squadra, bool colpo, u64 n_lo, u64 n_hi,
                                               u32* contatore, u64* risultati) {
    const u32 colpi = __ballot_sync(squadra, colpo);
    if (colpi == 0) return;
    const u32 capo = static_cast<u32>(__ffs(static_cast<int>(colpi)) - 1);
    u32 base = 0;
    if (corsia() == capo) base = atomicAdd(contatore, static_cast<u32>(__popc(colpi)));
    base = __shfl_sync(squadra, base, static_cast<int>(capo));
    if (colpo) {
        const u32 slot = base + static_cast<u32>(__popc(colpi & ((1u << corsia()) - 1u)));
        if (slot < SLOT_RISULTATI) {
            risultati[2 * slot] = n_lo;
            risultati[2 * slot + 1] = n_hi;
        }
    }
}

// Trailing one bits of the 128-bit nonce plus one, at most 128: the increment's delta entry.
__device__ __forceinline__ int voce_incremento(u64 lo, u64 hi) {
    if (lo != ~0ull) return __ffsll(static_cast<long long>(~lo));
    if (hi != ~0ull) return 64 + __ffsll(static_cast<long long>(~hi));
    return 128;
}

template <bool ESAUSTIVO, class M, class P>
__device__ void cerca_corpo(const LavoroPow& lavoro, u64 inizio_lo, u64 inizio_hi, u64 per_thread,
                            u32 voluti, u32* contatore, u64* risultati, u64* tentativi, u64 g,
                            u32 squadra, M mul, P parziale) {
    const u64 salto = g * per_thread;
    u64 n_lo = inizio_lo + salto;
    u64 n_hi = inizio_hi + (n_lo < salto ? 1 : 0);
    R4Element r = tower_a_r4(n_lo, n_hi);
    u64 provati = 0;
    for (u64 i = 0; i < per_thread; ++i) {
        if (!ESAUSTIVO && (i & 63) == 0) {
            // One lane reads for the warp, so the lanes of a warp stay together.
            u32 visti = 0;
            const u32 capo = static_cast<u32>(__ffs(static_cast<int>(squadra)) - 1);
            if (corsia() == capo) visti = __ldcv(contatore);
            visti = __shfl_sync(squadra, visti, static_cast<int>(capo));
            if (visti >= voluti) break;
        }
        const bool colpo = prova_nonce(lavoro, r, mul, parziale);
        if (!ESAUSTIVO) ++provati;
        registra_colpo(squadra, colpo, n_lo, n_hi, contatore, risultati);
        const int k = voce_incremento(n_lo, n_hi);
        P2B_CONTA_LETTURA();
        const R4Element delta = P2B_R4_INCREMENT_DELTA[k];
        r.lo ^= delta.lo;
        r.hi ^= delta.hi;
        ++n_lo;
        if (n_lo == 0) ++n_hi;
    }
    if (!ESAUSTIVO) {
        // The lanes of the warp leave together with the same count: one add for all.
        const u32 capo = static_cast<u32>(__ffs(static_cast<int>(squadra)) - 1);
        if (corsia() == capo && provati != 0)
            atomicAdd(reinterpret_cast<unsigned long long*>(tentativi),
                      static_cast<unsigned long long>(provati) * static_cast<u32>(__popc(squadra)));
    }
}

template <bool ESAUSTIVO>
__global__ void __launch_bounds__(P2B_BLOCCO_CERCA, P2B_MIN_BLOCCHI_CERCA)
    k_cerca_nonce_specialized(LavoroPow lavoro, u64 inizio_lo, u64 inizio_hi, u64 per_thread,
                              u64 thread_attivi, u32 voluti, u32* contatore, u64* risultati,
                              u64* tentativi) {
    P2B_SHARED_DINAMICA(u64, tabella_sm);
    const bool grande = P2B_ARCH_GRANDE();
    if (grande) {
        // Every thread helps copy the product table, also those with no nonces.
        for (u32 i = threadIdx.x; i < static_cast<u32>(VOCI_TABELLA_PARZIALE); i += blockDim.x)
            tabella_sm[i] = P2B_R4_PARTIAL_MDS_LOOKUP[i];
        __syncthreads();
    }
    const u64 g = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    const bool lavora = g < thread_attivi && per_thread != 0;
    const u32 squadra = __ballot_sync(0xFFFFFFFFu, lavora);
    if (!lavora) return;
    if (grande)
        cerca_corpo<ESAUSTIVO>(lavoro, inizio_lo, inizio_hi, per_thread, voluti, contatore,
                               risultati, tentativi, g, squadra, ProdottoInline{},
                               ParzialeTabella{tabella_sm});
    else
        cerca_corpo<ESAUSTIVO>(lavoro, inizio_lo, inizio_hi, per_thread, voluti, contatore,
                               risultati, tentativi, g, squadra, ProdottoSm75{},
                               ParzialeDiretto<ProdottoSm75>{ProdottoSm75{}});
}

P2B_LIMITE_DI_LANCIO(limite_cerca_esaustivo, k_cerca_nonce_specialized<true>, blocco_cerca);
P2B_LIMITE_DI_LANCIO(limite_cerca_con_arresto, k_cerca_nonce_specialized<false>, blocco_cerca);

template <class M>
__device__ void cerca_uno(const LavoroPow& lavoro, u64 inizio_lo, u64 inizio_hi, u64 g,
                          u32 squadra, u32* contatore, u64* risultati, M mul) {
    const u64 n_lo = inizio_lo + g;
    const u64 n_hi = inizio_hi + (n_lo < g ? 1 : 0);
    const bool colpo =
        prova_nonce(lavoro, tower_a_r4(n_lo, n_hi), mul, ParzialeDiretto<M>{mul});
    registra_colpo(squadra, colpo, n_lo, n_hi, contatore, risultati);
}

P2B_INLINE __global__ void __launch_bounds__(BLOCCO_CERCA_UNO, 8)
    k_cerca_nonce_uno(LavoroPow lavoro, u64 inizio_lo, u64 inizio_hi, u64 conteggio,
                      u32* contatore, u64* risultati) {
    const u64 g = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    const bool lavora = g < conteggio;
    const u32 squadra = __ballot_sync(0xFFFFFFFFu, lavora);
    if (!lavora) return;
    if (P2B_ARCH_SM75())
        cerca_uno(lavoro, inizio_lo, inizio_hi, g, squadra, contatore, risultati, ProdottoSm75{});
    else
        cerca_uno(lavoro, inizio_lo, inizio_hi, g, squadra, contatore, risultati, ProdottoInline{});
}

P2B_LIMITE_DI_LANCIO(limite_cerca_uno, k_cerca_nonce_uno, blocco_cerca_uno);

// One case: final-state words 0 and 1 in the flat basis, then the target; 64 bytes.
P2B_INLINE __global__ void k_prova_confronto_lazy(const unsigned char* casi, unsigned char* out, u32 n) {
    const u64 i = static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const unsigned char* caso = casi + 64 * i;
    u64 parole[4];
    for (int w = 0; w < 4; ++w) {
        u64 v = 0;
        for (int b = 7; b >= 0; --b) v = (v << 8) | caso[8 * w + b];
        parole[w] = v;
    }
    const Parola128 w0 = {parole[0], parole[1]};
    const Parola128 w1 = {parole[2], parole[3]};
    out[i] = sotto_target_lazy(w0, w1, caso + 32, P2B_FLAT_A_TOWER_BIT_MASK) ? 1 : 0;
}

}  // namespace p2b
