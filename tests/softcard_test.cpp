// The software card: kernels written here in the device dialect run on CPU fibers with the
// device's barrier, warp, atomic, memory and error semantics.
#include <softcard/controllo.hpp>
#include <softcard/cuda.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- kernels ----

// Each block reverses its slice through shared memory: needs one instance of the array per
// block and every write done before any read.
__global__ void k_inverti(const unsigned* in, unsigned* out) {
    // The array is declared once but each block gets its own instance, so blocks never see one
    // another's slice; its 1024 words cap the block size this kernel can serve.
    __shared__ unsigned tampone[1024];
    const unsigned t = threadIdx.x;
    const unsigned base = blockIdx.x * blockDim.x;
    // Each thread stores the element at its own index in the block's slice of the input, where
    // base is the slice's first index in the whole array.
    tampone[t] = in[base + t];
    // Thread t reads the word thread blockDim.x-1-t wrote, usually in another warp. Without this
    // barrier that read could run before the write and return a stale word.
    __syncthreads();
    // With 256 threads, thread 0 reads tampone[255] and thread 255 reads tampone[0], so each
    // block's slice of out is its slice of in reversed.
    out[base + t] = tampone[blockDim.x - 1 - t];
}

// Inclusive prefix sum over the block, two barriers per step.
__global__ void k_prefisso(unsigned long long* dati) {
    // One word per thread, so the test launches a single block of at most 1024 threads; dati holds
    // exactly that many words.
    __shared__ unsigned long long s[1024];
    const unsigned t = threadIdx.x;
    s[t] = dati[t];
    __syncthreads();
    // The offset doubles each step, so 1024 threads take 10 steps (1, 2, 4 … 512); after the step
    // with offset k each s[t] holds the sum of the last 2k inputs up to t.
    for (unsigned passo = 1; passo < blockDim.x; passo *= 2) {
        // The value is read into a register before anything is written, so a step only ever adds
        // sums from the previous step.
        const unsigned long long v = t >= passo ? s[t - passo] : 0;
        // Without this barrier thread t-passo could already have added to s[t-passo] before thread
        // t reads it, and that term would count twice.
        __syncthreads();
        s[t] += v;
        // The second barrier makes this step's sums visible before the next step reads them at a
        // larger offset.
        __syncthreads();
    }
    // Example: inputs 1, 2, 5 (i*i+1 for i = 0, 1, 2) come back as 1, 3, 8, which the test checks
    // against std::partial_sum.
    dati[t] = s[t];
}

__global__ void k_riduzioni_barriera(int modulo, int* out) {
    // p is 1 on threads whose index is a multiple of modulo: with 100 threads, modulo 3 gives 34
    // such threads (0, 3 … 99) and modulo 1000 gives only thread 0.
    const int p = static_cast<int>(threadIdx.x) % modulo == 0;
    // Each barrier reduction returns the same value to every thread of the block, so all 100
    // threads write the same three numbers into their own slots.
    out[threadIdx.x * 3 + 0] = __syncthreads_count(p);
    out[threadIdx.x * 3 + 1] = __syncthreads_and(p);
    out[threadIdx.x * 3 + 2] = __syncthreads_or(p);
}

__global__ void k_indici(unsigned* out) {
    // Linear block index with x varying fastest: in a 3x2x2 grid, block (1,1,1) becomes 1 + 3*(1 +
    // 2*1) = 10.
    const unsigned blocco = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    // Thread index within the block is flattened the same way, x fastest, which is the order of
    // the test's innermost loops.
    const unsigned filo = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned fili = blockDim.x * blockDim.y * blockDim.z;
    // Six words per thread, grouped by block and then by thread, so the host can walk the output
    // in one linear pass.
    unsigned* o = out + 6 * (blocco * fili + filo);
    o[0] = threadIdx.x, o[1] = threadIdx.y, o[2] = threadIdx.z;
    o[3] = blockIdx.x, o[4] = blockIdx.y, o[5] = blockIdx.z;
}

// Copies a table into dynamic shared memory and reads it back mirrored.
__global__ void k_tabella_condivisa(const unsigned long long* tabella, unsigned long long* out, unsigned parole) {
    // The size of this memory is the launch's dynamic shared byte count, not anything declared
    // here; this kernel needs parole*8 bytes.
    unsigned long long* s = softcard::shared_dinamica<unsigned long long>();
    // The stride loop lets 1024 threads copy 8192 words, eight each; thread i copies words i,
    // i+1024 and so on.
    for (unsigned i = threadIdx.x; i < parole; i += blockDim.x) s[i] = tabella[i];
    // The mirrored read below touches words copied by other threads, so every copy must finish
    // first.
    __syncthreads();
    // Each block writes its own full mirrored copy at offset blockIdx.x*parole, which is why the
    // test allocates 2*parole words for two blocks.
    for (unsigned i = threadIdx.x; i < parole; i += blockDim.x) out[blockIdx.x * parole + i] = s[parole - 1 - i];
}

// Writes every byte of the block's dynamic shared memory, so that a worker keeps a buffer of
// that size full of 0x5A.
__global__ void k_riempi_condivisa(unsigned byte) {
    // Viewed as bytes so that byte matches the launch's dynamic shared size exactly, including
    // sizes that are not multiples of a word.
    unsigned char* s = softcard::shared_dinamica<unsigned char>();
    for (unsigned i = threadIdx.x; i < byte; i += blockDim.x) s[i] = 0x5A;
}

// Reads the byte of dynamic shared memory at `posizione`, which may lie outside the launch's.
__global__ void k_leggi_condivisa(int posizione, unsigned* out) {
    // One thread per block writes the byte it read into out[blockIdx.x]; posizione may be negative
    // or past the launch's size, which is what the fault tests use.
    out[blockIdx.x] = softcard::shared_dinamica<unsigned char>()[posizione];
}

// Op selects a branch in k_warp and the matching branch in atteso_warp, so the two must keep the
// same values.
enum Op : int { BALLOT, ANY, ALL, SHFL, SHFL_UP, SHFL_DOWN, SHFL_XOR, SYNCWARP };

// Lanes outside the mask leave at once; the others take part in one warp operation.
__global__ void k_warp(int op, unsigned maschera, int parametro, int larghezza, unsigned* out) {
    // Lane within the warp: with 64 threads, threads 32–63 are lanes 0–31 of the second warp and
    // get the same results as the first.
    const unsigned corsia = threadIdx.x % 32;
    // Lanes not named by the mask return without writing, so their output stays at the zero the
    // buffer was filled with, and the test expects 0 there.
    if ((maschera >> corsia & 1u) == 0) return;
    // 100 plus the lane makes every shuffled value show which lane it came from, for example 105
    // from lane 5.
    const unsigned valore = 100 + corsia;
    // True on lanes 0, 3, 6 … 30, giving ballot and any a known pattern to check.
    const int predicato = corsia % 3 == 0;
    unsigned r = 0;
    switch (op) {
        case BALLOT: r = __ballot_sync(maschera, predicato); break;
        case ANY: r = static_cast<unsigned>(__any_sync(maschera, predicato)); break;
        // Lanes 30 and 31 fail this test, so the full mask gives 0 while the low-half mask gives
        // 1.
        case ALL: r = static_cast<unsigned>(__all_sync(maschera, corsia < 30)); break;
        case SHFL: r = __shfl_sync(maschera, valore, parametro, larghezza); break;
        case SHFL_UP: r = __shfl_up_sync(maschera, valore, static_cast<unsigned>(parametro), larghezza); break;
        case SHFL_DOWN: r = __shfl_down_sync(maschera, valore, static_cast<unsigned>(parametro), larghezza); break;
        case SHFL_XOR: r = __shfl_xor_sync(maschera, valore, parametro, larghezza); break;
        // 7 only proves the lane got past the partial warp barrier; it carries no data.
        case SYNCWARP: __syncwarp(maschera); r = 7; break;
    }
    // Global thread index, so each of the three blocks fills its own 64 words.
    out[blockIdx.x * blockDim.x + threadIdx.x] = r;
}

__global__ void k_shfl_64(unsigned long long* out) {
    // Each lane's word differs in both 32-bit halves, so a shuffle that moved only one half would
    // be caught; lane 31 holds the constant times 32.
    const unsigned long long v = 0x0123456789ABCDEFull * (threadIdx.x + 1);
    // Every lane reads lane 31, so all 32 outputs must equal 0x0123456789ABCDEF * 32.
    out[threadIdx.x] = __shfl_sync(0xFFFFFFFFu, v, 31);
}

// Each mode is a warp or barrier misuse that would stall or misbehave on a device; the card must
// end the launch with a launch failure and a diagnosis.
enum Guasto : int {
    CORSIA_USCITA,        // lane 3 has exited when the others shuffle with the full mask
    CORSIA_ALLA_BARRIERA, // lane 3 waits at a block barrier while the others shuffle with it
    MASCHERE_DIVERSE,     // the lanes disagree on the mask
    MASCHERA_SENZA_SE,    // a lane calls with a mask that does not name it
    LETTURA_FUORI,        // a lane reads from a lane outside the mask
    CORSIA_INESISTENTE,   // the mask names lanes beyond the block
    BARRIERA_MANCATA,     // thread 40 never reaches the barrier: it waits in a warp op for lane 3
    OPERAZIONI_DIVERSE,   // lanes meet in different operations
};

__global__ void k_guasto(int modo, unsigned* out) {
    // Lane within the warp; every mode acts on lanes, and BARRIERA_MANCATA also uses the thread
    // index to reach the second warp.
    const unsigned c = threadIdx.x % 32;
    unsigned v = c;
    switch (modo) {
        case CORSIA_USCITA:
            // Lane 3 leaves before the shuffle while the full mask still names it, so the other 31
            // lanes wait for a lane that can never arrive.
            if (c == 3) return;
            v = __shfl_sync(0xFFFFFFFFu, v, 0);
            break;
        case CORSIA_ALLA_BARRIERA:
            // Lane 3 waits at the block barrier while the others wait in a shuffle that names it,
            // so neither side can proceed.
            if (c == 3) {
                __syncthreads();
            } else {
                v = __shfl_sync(0xFFFFFFFFu, v, 0);
                __syncthreads();
            }
            break;
        // Lanes 0–15 pass the full mask and lanes 16–31 another one; the expected diagnosis names
        // lane 0's mask.
        case MASCHERE_DIVERSE: v = __ballot_sync(c < 16 ? 0xFFFFFFFFu : 0xFFFF0001u, 1); break;
        // Only lane 0 is named by mask 0x1, yet every lane calls, so lanes 1–31 call with a mask
        // that leaves them out.
        case MASCHERA_SENZA_SE: v = __ballot_sync(0x1u, 1); break;
        // Lanes 0–15 use mask 0x0000FFFF and read from lane 20, which that mask does not name;
        // lanes 16–31 pass the full mask.
        case LETTURA_FUORI: v = __shfl_sync(0x0000FFFFu | (c < 16 ? 0u : 0xFFFF0000u), v, 20); break;
        // The test launches 20 threads for this mode, so the full mask names lanes 20–31, which
        // the block does not have.
        case CORSIA_INESISTENTE: v = __ballot_sync(0xFFFFFFFFu, 1); break;
        case BARRIERA_MANCATA:
            // Thread 40 is lane 8 of the second warp; its mask 0x101 names lanes 0 and 8, but lane
            // 0 of that warp (thread 32) goes straight to the barrier.
            if (threadIdx.x == 40) {
                v = __shfl_sync(0x00000101u, v, 0);  // lane 0 of warp 1 is at the barrier
            }
            __syncthreads();
            break;
        case OPERAZIONI_DIVERSE:
            // Even lanes enter a ballot and odd lanes an any vote with the same mask, so the lanes
            // meet in different operations.
            v = c % 2 == 0 ? __ballot_sync(0xFFFFFFFFu, 1) : static_cast<unsigned>(__any_sync(0xFFFFFFFFu, 1));
            break;
    }
    // Reached only where the card lets the threads through; the test expects the launch to fail in
    // every mode.
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

// Warp-aggregated slot claims, the way a search kernel hands out result slots: the lanes with a
// hit elect a leader that makes one atomic add for all of them.
__global__ void k_slot(unsigned soglia, unsigned* contatore, unsigned* slot, unsigned quanti_slot,
                       unsigned long long* atomiche) {
    // Global thread index, which is also the value stored in a claimed slot.
    const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned corsia = threadIdx.x % 32;
    // A multiplicative hash of g; its low 8 bits are compared with soglia out of 256, so soglia 0
    // gives no hits and 256 gives a hit on every thread.
    const unsigned h = (g * 2654435761u) >> 16;
    if ((h & 0xFF) < soglia) {
        // The lanes that entered this branch together, which are exactly the warp's lanes with a
        // hit.
        const unsigned gruppo = __activemask();
        // __ffs is 1-based, so subtracting 1 gives the lowest lane of the group; the group is
        // never empty because the calling lane is in it.
        const unsigned capo = static_cast<unsigned>(__ffs(static_cast<int>(gruppo)) - 1);
        unsigned base = 0;
        if (corsia == capo) {
            // The leader reserves one slot per group member with a single add and gets back the
            // first of them; atomiche counts these adds, one per warp with hits.
            base = atomicAdd(contatore, static_cast<unsigned>(__popc(gruppo)));
            atomicAdd(&atomiche[0], 1ull);
        }
        // Every member takes the leader's base; base is 0 in the others, so this broadcast is what
        // gives them the reserved range.
        base = __shfl_sync(gruppo, base, static_cast<int>(capo));
        // Rank within the group, the count of group lanes below this one: for group 0b1011, lane 3
        // masks to 0b0011 and takes slot base+2.
        const unsigned mio = base + static_cast<unsigned>(__popc(gruppo & ((1u << corsia) - 1)));
        // Hits past the last slot are still counted in contatore but store nothing, so the counter
        // can exceed quanti_slot.
        if (mio < quanti_slot) slot[mio] = g;
    }
}

__global__ void k_atomiche(unsigned long long* somma, unsigned* massimo, unsigned* giro, int* differenza,
                           unsigned* bit, unsigned* cas) {
    const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
    // The sum of 0 … n-1 is n(n-1)/2, which needs the 64-bit counter for large grids.
    atomicAdd(somma, static_cast<unsigned long long>(g));
    // The maximum of a scrambled value per thread, which the host recomputes by brute force.
    atomicMax(massimo, (g * 7919u) % 100003u);
    // atomicInc with limit 99 wraps to 0 after reaching 99, so after n increments the counter
    // holds n mod 100.
    atomicInc(giro, 99u);
    atomicSub(differenza, 2);
    // Any 32 consecutive threads set all 32 bits, so the result is 0xFFFFFFFF.
    atomicOr(bit, 1u << (g % 32));
    // a CAS loop that adds 3
    unsigned vecchio = __ldcv(cas);  // other blocks change it with atomics
    for (;;) {
        // The swap succeeds only if the word still holds the guess; otherwise it returns the
        // current value and writes nothing.
        const unsigned visto = atomicCAS(cas, vecchio, vecchio + 3);
        if (visto == vecchio) break;
        // Retrying with the value just seen means each thread eventually adds exactly 3, so the
        // total is 3n.
        vecchio = visto;
    }
}

__global__ void k_conta(unsigned per_filo) {
    // Each thread bumps one counter per_filo times, one unit at a time.
    for (unsigned i = 0; i < per_filo; ++i) softcard::conta(softcard::Contatore::prodotti_gf64);
    // Here one call adds 8, so the total is 8 per thread.
    softcard::conta(softcard::Contatore::letture_tabella, 8);
}

__global__ void k_scrivi(unsigned* out, unsigned valore) { out[blockIdx.x * blockDim.x + threadIdx.x] = valore; }

__global__ void k_vuoto() {}

// 16 words of constant memory, written by the host through cudaMemcpyToSymbol and read by
// k_leggi_costanti.
__constant__ unsigned long long COSTANTI[16];

// One thread per word, so the test launches 16 threads.
__global__ void k_leggi_costanti(unsigned long long* out) { out[threadIdx.x] = COSTANTI[threadIdx.x]; }

// A variable with one copy per card.
softcard::Simbolo<unsigned long long[4]> PER_SCHEDA = {{11, 22, 33, 44}};

// Indexes the copy of the card the launch runs on, not the image's value.
__global__ void k_leggi_per_scheda(unsigned long long* out) { out[threadIdx.x] = PER_SCHEDA[threadIdx.x]; }

// Every thread writes the capability of the image the launch runs, such as 86; the test compares
// it with the image the card should pick.
__global__ void k_immagine(int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = softcard::capacita_immagine(); }

// Declares 64 threads on the 7.5 image and 256 on the others, as __launch_bounds__ would.
__global__ void k_limitato() {}
// Evaluated during static initialisation, so the bound exists before any test; the lambda maps a
// capability written as major*10+minor to the largest block allowed.
const bool LIMITE_DICHIARATO =
    softcard::dichiara_limite_lancio(softcard::identita(k_limitato), [](int c) { return c == 75 ? 64 : 256; });

// Tight loop with a warp vote every step: the switching cost of fibers.
__global__ void k_molti_voti(unsigned passi, unsigned* out) {
    unsigned acc = 0;
    // (threadIdx.x + i) % 2 is true on exactly 16 of the 32 lanes at every step, so acc ends at
    // 16*passi on every thread.
    for (unsigned i = 0; i < passi; ++i) acc += __popc(__ballot_sync(0xFFFFFFFFu, (threadIdx.x + i) % 2));
    out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// Lanes split into two branches, each asking __activemask at its own call: each branch sees
// exactly its own lanes, and a shuffle within that group works.
__global__ void k_gruppi(unsigned* maschere, unsigned* capi) {
    // Lane within the warp; the branch splits every warp by lane, not by thread index.
    const unsigned corsia = threadIdx.x % 32;
    const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
    unsigned m = 0;
    // Lanes 1, 5, 9 … 29 take this branch; the other 24 lanes take the other one.
    if (corsia % 4 == 1) {
        // Both branches make the same call, and each must see only the lanes that made that call
        // with it.
        m = __activemask();
    } else {
        m = __activemask();
    }
    maschere[g] = m;
    // The group's lowest lane is the shuffle's source: lane 1 for the group 0x22222222 and lane 0
    // for its complement.
    capi[g] = __shfl_sync(m, corsia, __ffs(static_cast<int>(m)) - 1);
}

// Threads past `vivi` leave before the barrier; the others still meet there.
__global__ void k_uscita_prima_della_barriera(unsigned vivi, unsigned* out) {
    // One word per block: thread 0 zeroes it and the first barrier orders that before any add.
    __shared__ unsigned somma;
    if (threadIdx.x == 0) somma = 0;
    __syncthreads();
    // Threads past vivi leave here; the second barrier must then release with only the vivi
    // threads still present.
    if (threadIdx.x >= vivi) return;
    atomicAdd(&somma, 1u);
    __syncthreads();
    // After the barrier every live thread sees all vivi adds, so each writes vivi; exited threads
    // leave 0.
    out[blockIdx.x * blockDim.x + threadIdx.x] = somma;
}

// ---- helpers ----

template <class T>
T* buffer_dispositivo(std::size_t n) {
    // On failure the expectation records an error and nullptr comes back, so later steps in the
    // test fail instead of writing through a bad pointer.
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
    // Device memory is written directly from the host here; the zero fill lets tests expect 0 in
    // every element a kernel does not write.
    if (p != nullptr) std::memset(p, 0, n * sizeof(T));
    return static_cast<T*>(p);
}

// Copies n elements of device memory back to a host vector; a failed copy is recorded as a test
// failure and leaves the vector value-initialised.
template <class T>
std::vector<T> leggi(const T* d, std::size_t n) {
    std::vector<T> v(n);
    EXPECT_EQ(cudaMemcpy(v.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
}

class SchedaSoftware : public ::testing::Test {
protected:
    // Resetting before and after each test keeps card layouts, armed faults, launch logs and
    // counters from leaking between tests.
    void SetUp() override { softcard::azzera(); }
    void TearDown() override { softcard::azzera(); }
};

// ---- barriers and shared memory ----

TEST_F(SchedaSoftware, BarrieraOrdinaLeScrittureInMemoriaCondivisaDiOgniBlocco) {
    constexpr unsigned blocchi = 24, fili = 256;
    std::vector<unsigned> ingresso(blocchi * fili);
    // Distinct values from 1000 upward, so a wrong pairing of reads and writes cannot go
    // unnoticed.
    std::iota(ingresso.begin(), ingresso.end(), 1000u);
    unsigned* in = buffer_dispositivo<unsigned>(ingresso.size());
    unsigned* out = buffer_dispositivo<unsigned>(ingresso.size());
    ASSERT_EQ(cudaMemcpy(in, ingresso.data(), ingresso.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    softcard::lancia(k_inverti, dim3(blocchi), dim3(fili), 0, in, out);
    // A configuration error would show up here, before synchronising; an execution fault shows up
    // only at the synchronise below.
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto r = leggi(out, ingresso.size());
    for (unsigned b = 0; b < blocchi; ++b) {
        // Thread t of block b must hold the input element fili-1-t of the same block.
        for (unsigned t = 0; t < fili; ++t) ASSERT_EQ(r[b * fili + t], ingresso[b * fili + fili - 1 - t]) << b << " " << t;
    }
}

TEST_F(SchedaSoftware, SommaPrefissaSuMilleVentiquattroFiliConBarriereRipetute) {
    std::vector<unsigned long long> v(1024);
    // i*i+1 keeps each input distinct and nonzero; the full sum stays well inside 64 bits.
    for (unsigned i = 0; i < v.size(); ++i) v[i] = i * i + 1;
    auto* d = buffer_dispositivo<unsigned long long>(v.size());
    ASSERT_EQ(cudaMemcpy(d, v.data(), v.size() * 8, cudaMemcpyHostToDevice), cudaSuccess);
    softcard::lancia(k_prefisso, dim3(1), dim3(1024), 0, d);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::partial_sum(v.begin(), v.end(), v.begin());
    EXPECT_EQ(leggi(d, v.size()), v);
}

TEST_F(SchedaSoftware, BarrieraConConteggioEOOppureReduceIPredicati) {
    struct Caso {
        int modulo;
        int conto, tutti, qualcuno;
    };
    // modulo 1 makes all 100 threads true (count 100, and 1, or 1); modulo 3 gives 34; modulo 1000
    // only thread 0, so and is 0 but or is 1.
    const Caso casi[] = {{1, 100, 1, 1}, {3, 34, 0, 1}, {1000, 1, 0, 1}};
    for (const Caso& c : casi) {
        // Three ints per thread for count, and, or.
        int* out = buffer_dispositivo<int>(300);
        softcard::lancia(k_riduzioni_barriera, dim3(1), dim3(100), 0, c.modulo, out);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const auto r = leggi(out, 300);
        for (unsigned t = 0; t < 100; ++t) {
            EXPECT_EQ(r[t * 3 + 0], c.conto) << c.modulo;
            EXPECT_EQ(r[t * 3 + 1], c.tutti) << c.modulo;
            EXPECT_EQ(r[t * 3 + 2], c.qualcuno) << c.modulo;
        }
        cudaFree(out);
    }
}

TEST_F(SchedaSoftware, IndiciDiFiloEBloccoInTreDimensioni) {
    const dim3 griglia(3, 2, 2), blocco(4, 2, 3);
    // 3*2*2 = 12 blocks of 4*2*3 = 24 threads, with six words written by each thread.
    const unsigned totale = 12 * 24;
    unsigned* out = buffer_dispositivo<unsigned>(6 * totale);
    softcard::lancia(k_indici, griglia, blocco, 0, out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto r = leggi(out, 6 * totale);
    unsigned i = 0;
    // z is the outermost loop and x the innermost, matching the kernel's linear index, so i walks
    // the output in order.
    for (unsigned bz = 0; bz < 2; ++bz)
        for (unsigned by = 0; by < 2; ++by)
            for (unsigned bx = 0; bx < 3; ++bx)
                for (unsigned tz = 0; tz < 3; ++tz)
                    for (unsigned ty = 0; ty < 2; ++ty)
                        for (unsigned tx = 0; tx < 4; ++tx, ++i) {
                            const std::vector<unsigned> atteso = {tx, ty, tz, bx, by, bz};
                            ASSERT_EQ(std::vector<unsigned>(r.begin() + 6 * i, r.begin() + 6 * i + 6), atteso) << i;
                        }
}

// ---- dynamic shared memory ----

TEST_F(SchedaSoftware, MemoriaCondivisaDinamicaOltreIlLimiteRichiedeLAttributo) {
    // 8192 words of 8 bytes is 64 KiB, more than the 49152 bytes a block gets without the
    // attribute.
    constexpr unsigned parole = 8192;  // 64 KiB
    std::vector<unsigned long long> tabella(parole);
    for (unsigned i = 0; i < parole; ++i) tabella[i] = 0x9E3779B97F4A7C15ull * (i + 1);
    auto* t = buffer_dispositivo<unsigned long long>(parole);
    auto* out = buffer_dispositivo<unsigned long long>(2 * parole);
    ASSERT_EQ(cudaMemcpy(t, tabella.data(), parole * 8, cudaMemcpyHostToDevice), cudaSuccess);

    softcard::lancia(k_tabella_condivisa, dim3(2), dim3(1024), parole * 8, t, out, parole);
    // Over the default limit the launch is refused with invalid value before anything runs.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Reading the error cleared it, unlike the sticky faults from a running kernel.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // a launch error is not sticky
    ASSERT_EQ(softcard::lanci().size(), 1u);
    // The refused launch is still logged, marked as not executed.
    EXPECT_FALSE(softcard::lanci()[0].eseguito);

    // Raises this kernel's dynamic shared limit to 64 KiB, within the default card's opt-in of
    // 101376 bytes.
    ASSERT_EQ(cudaFuncSetAttribute(k_tabella_condivisa, cudaFuncAttributeMaxDynamicSharedMemorySize, 65536),
              cudaSuccess);
    softcard::lancia(k_tabella_condivisa, dim3(2), dim3(1024), parole * 8, t, out, parole);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::reverse(tabella.begin(), tabella.end());
    const auto r = leggi(out, 2 * parole);
    // Both blocks must produce the full mirrored table, so each had its own 64 KiB.
    EXPECT_EQ(std::vector<unsigned long long>(r.begin(), r.begin() + parole), tabella);
    EXPECT_EQ(std::vector<unsigned long long>(r.begin() + parole, r.end()), tabella);
    // one byte more than the attribute allows
    softcard::lancia(k_tabella_condivisa, dim3(1), dim3(32), 65537, t, out, 1u);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(SchedaSoftware, AttributoDellaMemoriaCondivisaLimitatoDaOptin) {
    struct Caso {
        std::size_t optin;
        int richiesta;
        cudaError_t atteso;
    };
    // The attribute is accepted only up to the card's opt-in and never when negative: optin 65535
    // refuses 65536, and optin 101376 refuses 101377.
    const Caso casi[] = {
        {101376, 65536, cudaSuccess},      {65536, 65536, cudaSuccess}, {65535, 65536, cudaErrorInvalidValue},
        {49152, 65536, cudaErrorInvalidValue}, {101376, 101377, cudaErrorInvalidValue}, {101376, -1, cudaErrorInvalidValue},
    };
    for (const Caso& c : casi) {
        softcard::SchedaVirtuale s;
        s.sharedMemPerBlockOptin = c.optin;
        // A fresh one-card layout for each case, so an attribute accepted in one case cannot carry
        // into the next.
        softcard::configura_schede({s});
        EXPECT_EQ(cudaFuncSetAttribute(k_tabella_condivisa, cudaFuncAttributeMaxDynamicSharedMemorySize, c.richiesta),
                  c.atteso)
            << c.optin << " " << c.richiesta;
        // Clears the error a refused attribute left, so the check below sees only the launch's own
        // error.
        cudaGetLastError();
        // k_vuoto never got the attribute, so 65536 bytes exceeds its default limit on every case.
        softcard::lancia(k_vuoto, dim3(1), dim3(1), 65536);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the attribute belongs to another kernel";
    }
}

// As on a device, a block that touches dynamic shared memory past what its launch gave fails
// the launch with an illegal address, sticky until the card's reset: also where an earlier,
// larger launch on the same workers left its bytes, and when the launch gave none.
TEST_F(SchedaSoftware, MemoriaCondivisaDinamicaOltreIlLancioEUnIndirizzoIllegale) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "a touch past the launch's dynamic shared memory becomes a launch error on x86-64 only";
#endif
    struct Caso {
        const char* nome;
        unsigned prima;  // bytes of the earlier launch
        unsigned byte;   // bytes of the launch that reads
        int posizione;   // the byte it reads
    };
    // A size is padded up to a multiple of 16, so 100 bytes become 112 and byte 112 is the first
    // past the padding; a launch given 0 bytes owns none.
    const Caso casi[] = {
        {"the first byte past 256, after 32 KiB", 32768, 256, 256},
        {"a byte far past 256, after 32 KiB", 32768, 256, 20000},
        {"the first byte past the padding of 100, after 32 KiB", 32768, 100, 112},
        {"the first byte of a launch with none, after 32 KiB", 32768, 0, 0},
        {"a byte of a launch with none, after one with none", 0, 0, 5},
    };
    // 32 blocks make every worker run blocks of both launches, so leftover bytes of the first
    // launch sit where the second reads.
    constexpr unsigned blocchi = 32;  // enough that every worker runs blocks of both launches
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        // Clears the sticky fault and log of the previous case.
        softcard::azzera();
        // The first launch is given c.prima bytes and fills them all, leaving them on the workers
        // that ran it.
        softcard::lancia(k_riempi_condivisa, dim3(blocchi), dim3(64), c.prima, c.prima);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        unsigned* out = buffer_dispositivo<unsigned>(blocchi);
        // One thread per block reads a byte at or past the end of what this launch was given.
        softcard::lancia(k_leggi_condivisa, dim3(blocchi), dim3(1), c.byte, c.posizione, out);
        const cudaError_t e = cudaDeviceSynchronize();
        // If the read went through, the message shows what block 0 found there.
        ASSERT_EQ(e, cudaErrorIllegalAddress)
            << (e == cudaSuccess ? "block 0 read " + std::to_string(leggi(out, 1)[0]) : "");
        // The diagnosis must name both the byte touched and the launch's size.
        EXPECT_NE(softcard::ultimo_guasto_kernel().find("at byte " + std::to_string(c.posizione) + ", past the " +
                                                        std::to_string(c.byte) + " bytes"),
                  std::string::npos)
            << softcard::ultimo_guasto_kernel();
        // The fault is sticky: two reads in a row both return it.
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
        // The card's reset clears the sticky fault so the same workers can run again.
        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        // The same workers run a launch that is given the byte: it reads the fill.
        out = buffer_dispositivo<unsigned>(blocchi);
        // Giving posizione+1 bytes puts the byte inside the launch, so the same read must now
        // succeed.
        softcard::lancia(k_leggi_condivisa, dim3(blocchi), dim3(1), c.posizione + 1u, c.posizione, out);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << softcard::ultimo_guasto_kernel();
        // Every block must read 0xCD from the byte its launch now owns.
        for (unsigned v : leggi(out, blocchi)) EXPECT_EQ(v, 0xCDu);
    }
}

// The padding that keeps dynamic shared memory 16-byte aligned, and what an earlier, larger
// launch left below the bytes of a smaller one, are marked for AddressSanitizer, which reports
// a touch there.
TEST_F(SchedaSoftware, MemoriaCondivisaDinamicaFuoriDalLancioSegnalataDaAddressSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only AddressSanitizer builds mark the padding past a launch's dynamic shared memory and the "
                    "bytes below it; elsewhere a touch there is not caught";
#else
    // The threadsafe style runs the statement in a fresh process rather than a plain fork, since
    // worker threads already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Caso {
        const char* nome;
        unsigned byte;
        int posizione;
    };
    // The padding of 100 covers bytes 100–111 and that of 1 covers 1–15; -1 is the byte just below
    // the start.
    const Caso casi[] = {
        {"the first byte of the padding of 100", 100, 100},
        {"the last byte of the padding of 100", 100, 111},
        {"the last byte of the padding of 1", 1, 15},
        {"the byte below the start of 256", 256, -1},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        // The child must die with an AddressSanitizer report; exit codes 0 and 3 only tell a
        // missed report from a failed synchronise.
        EXPECT_DEATH(
            {
                softcard::lancia(k_riempi_condivisa, dim3(32), dim3(64), 32768, 32768u);
                unsigned* out = nullptr;
                cudaMalloc(reinterpret_cast<void**>(&out), 32 * 4);
                softcard::lancia(k_leggi_condivisa, dim3(32), dim3(1), c.byte, c.posizione, out);
                std::_Exit(cudaDeviceSynchronize() == cudaSuccess ? 0 : 3);
            },
            "AddressSanitizer: use-after-poison");
    }
#endif
}

// ---- warp votes and shuffles ----

// The device's definition of each operation, written independently of the card.
unsigned atteso_warp(int op, unsigned maschera, int par, int larg, unsigned corsia) {
    auto valore = [](unsigned l) { return 100 + l; };
    // First lane of the lane's sub-group of width larg, a power of two: for width 8, lane 13 gives
    // 13 & ~7 = 8.
    const unsigned base = corsia & ~static_cast<unsigned>(larg - 1);
    switch (op) {
        case BALLOT: {
            unsigned r = 0;
            for (unsigned l = 0; l < 32; ++l)
                if ((maschera >> l & 1u) && l % 3 == 0) r |= 1u << l;
            return r;
        }
        case ANY: {
            for (unsigned l = 0; l < 32; ++l)
                if ((maschera >> l & 1u) && l % 3 == 0) return 1;
            return 0;
        }
        case ALL: {
            for (unsigned l = 0; l < 32; ++l)
                if ((maschera >> l & 1u) && !(l < 30)) return 0;
            return 1;
        }
        // The source lane is taken modulo the width within the sub-group: 37 with width 32 becomes
        // lane 5, giving 105.
        case SHFL: return valore(base + (static_cast<unsigned>(par) % static_cast<unsigned>(larg)));
        case SHFL_UP: {
            // Source is the lane par below; a source before the sub-group's start keeps the lane's
            // own value, so with width 4 and shift 3 lane 6 keeps 106.
            const int s = static_cast<int>(corsia) - par;
            return s < static_cast<int>(base) ? valore(corsia) : valore(static_cast<unsigned>(s));
        }
        case SHFL_DOWN: {
            // Source is the lane par above; past the sub-group's end the lane keeps its own value,
            // so down 16 leaves lanes 16–31 unchanged.
            const unsigned s = corsia + static_cast<unsigned>(par);
            return s >= base + static_cast<unsigned>(larg) ? valore(corsia) : valore(s);
        }
        case SHFL_XOR: {
            // With width 16, xor 16 sends lane 3 to 19, which lies past its sub-group, so lane 3
            // keeps 103.
            const unsigned s = corsia ^ static_cast<unsigned>(par);
            return s >= base + static_cast<unsigned>(larg) ? valore(corsia) : valore(s);
        }
        case SYNCWARP: return 7;
    }
    // Not reached for any Op value; it only gives the function a return on every path.
    return 0;
}

TEST_F(SchedaSoftware, VotiEScambiDiWarpConMaschereIntereEParziali) {
    struct Caso {
        const char* nome;
        int op;
        unsigned maschera;
        int parametro;
        int larghezza;
    };
    // Each case pairs an operation with a mask, parameter and width; for example the high-half
    // mask with width 16 makes every lane of 16–31 read lane 16, giving 116.
    const Caso casi[] = {
        {"ballot full", BALLOT, 0xFFFFFFFFu, 0, 32},
        {"ballot even lanes", BALLOT, 0x55555555u, 0, 32},
        {"ballot one lane", BALLOT, 0x00000200u, 0, 32},
        {"any full", ANY, 0xFFFFFFFFu, 0, 32},
        {"any without multiples of 3", ANY, 0x00000006u, 0, 32},
        {"all full (30, 31 fail)", ALL, 0xFFFFFFFFu, 0, 32},
        {"all low half", ALL, 0x0000FFFFu, 0, 32},
        {"shfl broadcast lane 5", SHFL, 0xFFFFFFFFu, 5, 32},
        {"shfl lane 37 wraps to 5", SHFL, 0xFFFFFFFFu, 37, 32},
        {"shfl width 8 lane 3", SHFL, 0xFFFFFFFFu, 3, 8},
        {"shfl high half from lane 16", SHFL, 0xFFFF0000u, 0, 16},
        {"shfl up 1", SHFL_UP, 0xFFFFFFFFu, 1, 32},
        {"shfl up 3 width 4", SHFL_UP, 0xFFFFFFFFu, 3, 4},
        {"shfl down 2 width 8", SHFL_DOWN, 0xFFFFFFFFu, 2, 8},
        {"shfl down 16", SHFL_DOWN, 0xFFFFFFFFu, 16, 32},
        {"shfl xor 1", SHFL_XOR, 0xFFFFFFFFu, 1, 32},
        {"shfl xor 16 width 16 keeps own", SHFL_XOR, 0xFFFFFFFFu, 16, 16},
        {"shfl xor 4 in lanes 0-7", SHFL_XOR, 0x000000FFu, 4, 32},
        {"syncwarp partial", SYNCWARP, 0x0F0F0F0Fu, 0, 32},
    };
    // Two warps per block check that lanes restart at 0 in the second warp, and three blocks that
    // blocks do not share results.
    constexpr unsigned fili = 64, blocchi = 3;  // two warps per block
    for (const Caso& c : casi) {
        unsigned* out = buffer_dispositivo<unsigned>(blocchi * fili);
        softcard::lancia(k_warp, dim3(blocchi), dim3(fili), 0, c.op, c.maschera, c.parametro, c.larghezza, out);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.nome << ": " << softcard::ultimo_guasto_kernel();
        const auto r = leggi(out, blocchi * fili);
        for (unsigned t = 0; t < blocchi * fili; ++t) {
            const unsigned corsia = t % 32;
            // Lanes outside the mask never write, so zero is expected there instead of the
            // operation's result.
            const unsigned atteso =
                (c.maschera >> corsia & 1u) ? atteso_warp(c.op, c.maschera, c.parametro, c.larghezza, corsia) : 0;
            EXPECT_EQ(r[t], atteso) << c.nome << ", thread " << t;
        }
        cudaFree(out);
    }
}

TEST_F(SchedaSoftware, ScambioDiParoleA64Bit) {
    auto* out = buffer_dispositivo<unsigned long long>(32);
    softcard::lancia(k_shfl_64, dim3(1), dim3(32), 0, out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Every lane, lane 31 included, must return lane 31's full 64-bit word.
    for (unsigned long long v : leggi(out, 32)) EXPECT_EQ(v, 0x0123456789ABCDEFull * 32);
}

TEST_F(SchedaSoftware, CorsiaMancanteOMascheraSbagliataEUnErroreDiLancioNonUnoStallo) {
    struct Caso {
        const char* nome;
        int modo;
        unsigned fili;
        const char* motivo;  // part of the diagnosis
    };
    // motivo is a piece of the card's diagnosis text that each mode must produce.
    const Caso casi[] = {
        {"lane exited", CORSIA_USCITA, 32, "exited"},
        {"lane waits at a block barrier", CORSIA_ALLA_BARRIERA, 32, "never arrive"},
        {"masks disagree", MASCHERE_DIVERSE, 32, "while lane 0 is in __ballot_sync with mask 0xffffffff"},
        {"mask without the caller", MASCHERA_SENZA_SE, 32, "does not name it"},
        {"read outside the mask", LETTURA_FUORI, 32, "does not name"},
        {"lanes the block lacks", CORSIA_INESISTENTE, 20, "does not have"},
        {"barrier never reached", BARRIERA_MANCATA, 64, "barrier"},
        {"different operations", OPERAZIONI_DIVERSE, 32, "__any_sync"},
    };
    for (const Caso& c : casi) {
        softcard::azzera();
        // 4 blocks of up to 64 threads, the largest launch among the cases.
        unsigned* out = buffer_dispositivo<unsigned>(4 * 64);
        softcard::lancia(k_guasto, dim3(4), dim3(c.fili), 0, c.modo, out);
        // Each mode ends as a launch failure at synchronise rather than hanging the test.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << c.nome;
        EXPECT_NE(softcard::ultimo_guasto_kernel().find(c.motivo), std::string::npos)
            << c.nome << ": " << softcard::ultimo_guasto_kernel();
        // sticky until the card is reset, and cudaGetLastError cannot clear it
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << c.nome;
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << c.nome;
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorLaunchFailure) << c.nome;
        // Only the card's reset clears it, after which the last error is clean again.
        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.nome;
        // the same worker threads run a correct kernel afterwards
        unsigned* ok = buffer_dispositivo<unsigned>(64 * 4);
        // The same workers that hit the fault must then run a correct kernel to the end.
        softcard::lancia(k_scrivi, dim3(4), dim3(64), 0, ok, 5u);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.nome;
        for (unsigned v : leggi(ok, 256)) ASSERT_EQ(v, 5u) << c.nome;
    }
}

TEST_F(SchedaSoftware, ActivemaskDaLeCorsieGiunteInsiemeAllaStessaChiamata) {
    // 96 threads are three warps per block, each split the same way.
    constexpr unsigned blocchi = 4, fili = 96;
    auto* maschere = buffer_dispositivo<unsigned>(blocchi * fili);
    auto* capi = buffer_dispositivo<unsigned>(blocchi * fili);
    softcard::lancia(k_gruppi, dim3(blocchi), dim3(fili), 0, maschere, capi);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << softcard::ultimo_guasto_kernel();
    const auto m = leggi(maschere, blocchi * fili);
    const auto c = leggi(capi, blocchi * fili);
    for (unsigned g = 0; g < blocchi * fili; ++g) {
        // Lanes with lane % 4 == 1 took the first branch in the kernel.
        const bool primo = g % 32 % 4 == 1;
        // 0x22222222 sets bits 1, 5, 9 … 29, exactly those lanes; the others must see the
        // complement.
        EXPECT_EQ(m[g], primo ? 0x22222222u : ~0x22222222u) << g;
        // The leader is lane 1 for the first group and lane 0 for the rest.
        EXPECT_EQ(c[g], primo ? 1u : 0u) << g;
    }
}

TEST_F(SchedaSoftware, FiliUscitiNonTrattengonoLaBarriera) {
    struct Caso {
        unsigned fili, vivi;
    };
    // 1024 threads with 33 live leave only lane 0 alive in the second warp; 64 with 64 has no
    // thread leaving.
    const Caso casi[] = {{64, 64}, {64, 1}, {256, 100}, {1024, 33}};
    for (const Caso& c : casi) {
        auto* out = buffer_dispositivo<unsigned>(2 * c.fili);
        softcard::lancia(k_uscita_prima_della_barriera, dim3(2), dim3(c.fili), 0, c.vivi, out);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.fili << " " << softcard::ultimo_guasto_kernel();
        const auto r = leggi(out, 2 * c.fili);
        // Live threads read the count vivi; threads that left wrote nothing and stay 0.
        for (unsigned t = 0; t < 2 * c.fili; ++t) EXPECT_EQ(r[t], t % c.fili < c.vivi ? c.vivi : 0u) << t;
        cudaFree(out);
    }
}

TEST_F(SchedaSoftware, PiuThreadDelHostLancianoSuSchedeDiverseInsieme) {
    softcard::SchedaVirtuale s;
    // Three identical cards, one for each host thread below.
    softcard::configura_schede({s, s, s});
    std::vector<std::thread> fili;
    for (int scheda = 0; scheda < 3; ++scheda) {
        fili.emplace_back([scheda] {
            // Each host thread picks its own card; the choice belongs to that thread.
            ASSERT_EQ(cudaSetDevice(scheda), cudaSuccess);
            for (unsigned giro = 0; giro < 5; ++giro) {
                unsigned* out = nullptr;
                ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 8 * 64 * 4), cudaSuccess);
                // The value encodes card and round, so a launch landing on the wrong card or
                // overwriting another round's buffer would show.
                const unsigned valore = 100u * static_cast<unsigned>(scheda) + giro;
                softcard::lancia(k_scrivi, dim3(8), dim3(64), 0, out, valore);
                ASSERT_EQ(cudaGetLastError(), cudaSuccess);
                std::vector<unsigned> h(8 * 64);
                ASSERT_EQ(cudaMemcpy(h.data(), out, h.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
                for (unsigned v : h) ASSERT_EQ(v, valore);
                ASSERT_EQ(cudaFree(out), cudaSuccess);
            }
        });
    }
    for (auto& f : fili) f.join();
    // Every buffer allocated by the three threads was freed.
    EXPECT_TRUE(softcard::allocazioni_vive().empty());
    std::vector<int> per_scheda(3, 0);
    // The launch log records each launch's card; each card must have exactly five.
    for (const auto& l : softcard::lanci()) ++per_scheda.at(static_cast<std::size_t>(l.scheda));
    EXPECT_EQ(per_scheda, (std::vector<int>{5, 5, 5}));
}

TEST_F(SchedaSoftware, SlotAssegnatiConUnaSolaSommaAtomicaPerWarp) {
    struct Caso {
        unsigned soglia;  // out of 256
        unsigned blocchi;
    };
    // soglia 0 gives no hits; 256 gives a hit on all 1024 threads of 8 blocks, far more than the
    // 256 slots; 128 with 33 blocks gives a partial pattern.
    const Caso casi[] = {{0, 4}, {40, 16}, {256, 8}, {128, 33}};
    for (const Caso& c : casi) {
        const unsigned fili = 128, totale = c.blocchi * fili, quanti_slot = 256;
        auto* contatore = buffer_dispositivo<unsigned>(1);
        auto* slot = buffer_dispositivo<unsigned>(quanti_slot);
        auto* atomiche = buffer_dispositivo<unsigned long long>(1);
        // Slots start as all ones, so an unclaimed slot reads ~0u.
        ASSERT_EQ(cudaMemset(slot, 0xFF, quanti_slot * 4), cudaSuccess);
        softcard::lancia(k_slot, dim3(c.blocchi), dim3(fili), 0, c.soglia, contatore, slot, quanti_slot, atomiche);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << softcard::ultimo_guasto_kernel();

        std::vector<unsigned> colpi;
        unsigned warp_con_colpi = 0;
        // With 128 threads per block, each run of 32 consecutive g is one warp, so the host can
        // recount hits and warps with hits.
        for (unsigned w = 0; w < totale / 32; ++w) {
            bool qualcuno = false;
            for (unsigned g = w * 32; g < w * 32 + 32; ++g) {
                if ((((g * 2654435761u) >> 16) & 0xFF) < c.soglia) colpi.push_back(g), qualcuno = true;
            }
            warp_con_colpi += qualcuno;
        }
        EXPECT_EQ(leggi(contatore, 1)[0], colpi.size()) << c.soglia;
        // One add per warp with hits proves each warp's hits formed a single group.
        EXPECT_EQ(leggi(atomiche, 1)[0], warp_con_colpi) << "one atomic add per warp";
        auto r = leggi(slot, quanti_slot);
        const std::size_t pieni = std::min<std::size_t>(colpi.size(), quanti_slot);
        // Slots past the filled ones must still hold the all-ones fill.
        EXPECT_TRUE(std::all_of(r.begin() + static_cast<long>(pieni), r.end(), [](unsigned v) { return v == ~0u; }));
        r.resize(pieni);
        std::sort(r.begin(), r.end());
        EXPECT_TRUE(std::adjacent_find(r.begin(), r.end()) == r.end()) << "a slot claimed twice";
        // colpi is built in ascending g order, so when every hit fits the sorted slots must equal
        // it.
        if (colpi.size() <= quanti_slot) {
            EXPECT_EQ(r, colpi);
        }
        // When hits overflow, every stored index must still be a real hit.
        for (unsigned v : r) EXPECT_TRUE(std::binary_search(colpi.begin(), colpi.end(), v));
        cudaFree(contatore), cudaFree(slot), cudaFree(atomiche);
    }
}

TEST_F(SchedaSoftware, AtomicheTraBlocchiInParallelo) {
    // 64 blocks of 256 threads give n = 16384.
    constexpr unsigned blocchi = 64, fili = 256, n = blocchi * fili;
    auto* somma = buffer_dispositivo<unsigned long long>(1);
    auto* massimo = buffer_dispositivo<unsigned>(1);
    auto* giro = buffer_dispositivo<unsigned>(1);
    auto* differenza = buffer_dispositivo<int>(1);
    auto* bit = buffer_dispositivo<unsigned>(1);
    auto* cas = buffer_dispositivo<unsigned>(1);
    softcard::lancia(k_atomiche, dim3(blocchi), dim3(fili), 0, somma, massimo, giro, differenza, bit, cas);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    unsigned atteso_massimo = 0;
    for (unsigned g = 0; g < n; ++g) atteso_massimo = std::max(atteso_massimo, (g * 7919u) % 100003u);
    // 16384*16383/2 = 134209536.
    EXPECT_EQ(leggi(somma, 1)[0], std::uint64_t{n} * (n - 1) / 2);
    EXPECT_EQ(leggi(massimo, 1)[0], atteso_massimo);
    // 16384 mod 100 = 84 after the wrapping increments.
    EXPECT_EQ(leggi(giro, 1)[0], n % 100);
    // Every thread subtracted 2, giving -32768.
    EXPECT_EQ(leggi(differenza, 1)[0], -2 * static_cast<int>(n));
    EXPECT_EQ(leggi(bit, 1)[0], 0xFFFFFFFFu);
    // 3 * 16384 = 49152 from the CAS loop.
    EXPECT_EQ(leggi(cas, 1)[0], 3 * n);
}

TEST_F(SchedaSoftware, ContatoriDeiKernelSommatiSuTuttiIBlocchi) {
    softcard::lancia(k_conta, dim3(10), dim3(96), 0, 5u);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // 10 blocks * 96 threads * 5 = 4800, totalled across all blocks.
    EXPECT_EQ(softcard::contatore(softcard::Contatore::prodotti_gf64), 10u * 96 * 5);
    // 960 threads adding 8 each gives 7680.
    EXPECT_EQ(softcard::contatore(softcard::Contatore::letture_tabella), 10u * 96 * 8);
    // Zeroing the counters affects only the counters; the check below shows the total back at 0.
    softcard::azzera_contatori();
    EXPECT_EQ(softcard::contatore(softcard::Contatore::prodotti_gf64), 0u);
}

TEST_F(SchedaSoftware, BloccoDiMilleVentiquattroFiliConMoltiVoti) {
    constexpr unsigned passi = 200;
    auto* out = buffer_dispositivo<unsigned>(2 * 1024);
    softcard::lancia(k_molti_voti, dim3(2), dim3(1024), 0, passi, out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // 16 odd lanes per step over 200 steps gives 3200 on each of the 2048 threads.
    for (unsigned v : leggi(out, 2048)) ASSERT_EQ(v, 16 * passi);
}

// ---- cards, errors and faults ----

TEST_F(SchedaSoftware, ConteggioDelleSchedeCheFallisce) {
    struct Caso {
        cudaError_t errore;
        const char* testo;
    };
    const Caso casi[] = {
        {cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"},
        {cudaErrorNoDevice, "no CUDA-capable device is detected"},
        {cudaErrorInitializationError, "initialization error"},
        {static_cast<cudaError_t>(7), "profiler already started"},
        {static_cast<cudaError_t>(12345), "unrecognized error code"},
    };
    for (const Caso& c : casi) {
        softcard::azzera();
        // Makes the device count fail with the case's error.
        softcard::imposta_errore_conteggio(c.errore);
        int n = 99;
        EXPECT_EQ(cudaGetDeviceCount(&n), c.errore);
        // The count is set to 0 on failure, overwriting the 99.
        EXPECT_EQ(n, 0);
        EXPECT_STREQ(cudaGetErrorString(c.errore), c.testo);
        // Selecting a card fails with the same error, since no card is counted.
        EXPECT_EQ(cudaSetDevice(0), c.errore);
        EXPECT_EQ(cudaGetLastError(), c.errore);
        // The last error is cleared once it has been read.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

TEST_F(SchedaSoftware, SchedeVirtualiConfigurabiliESelezione) {
    // With no configuration, one card with these properties is present.
    int n = -1;
    ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    EXPECT_EQ(n, 1);
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.major, 8);
    EXPECT_EQ(p.minor, 6);
    EXPECT_EQ(p.multiProcessorCount, 2);
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    EXPECT_EQ(p.sharedMemPerBlock, 49152u);
    EXPECT_EQ(p.sharedMemPerBlockOptin, 101376u);
    EXPECT_EQ(p.maxGridSize[0], 2147483647);
    EXPECT_EQ(p.maxGridSize[1], 65535);
    EXPECT_EQ(p.warpSize, 32);

    softcard::SchedaVirtuale a, b;
    b.name = "piccola";
    b.major = 7;
    b.minor = 5;
    b.multiProcessorCount = 40;
    b.sharedMemPerBlockOptin = 65536;
    // Three cards where only the middle one differs, so ordinal 1 must show the second card's
    // properties.
    softcard::configura_schede({a, b, a});
    ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    EXPECT_EQ(n, 3);
    ASSERT_EQ(cudaGetDeviceProperties(&p, 1), cudaSuccess);
    EXPECT_STREQ(p.name, "piccola");
    EXPECT_EQ(p.major * 10 + p.minor, 75);
    EXPECT_EQ(p.multiProcessorCount, 40);
    // Ordinals run 0–2, so 3 is invalid, as is -1.
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDevice), "invalid device ordinal");
    EXPECT_EQ(cudaGetDeviceProperties(&p, 3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    int d = -1;
    ASSERT_EQ(cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 1);
    // The last error still holds the invalid device from the failed calls, despite the later
    // successes.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    // the current card belongs to the host thread
    std::thread([] {
        int altra = -1;
        EXPECT_EQ(cudaGetDevice(&altra), cudaSuccess);
        EXPECT_EQ(altra, 0);
        EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
    }).join();
    // The other thread's failed cudaSetDevice(7) does not reach this thread's last error.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the other thread's error is its own";

    // An empty layout leaves no cards, so even ordinal 0 is invalid.
    softcard::configura_schede({});
    ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorInvalidDevice);
}

TEST_F(SchedaSoftware, ConfigurazioniDiLancioNonValide) {
    softcard::SchedaVirtuale s;
    // Grid limits 100x10x5 and 512 threads per block, so each case can sit just inside or outside
    // one limit.
    s.maxGridSize = {100, 10, 5};
    s.maxThreadsPerBlock = 512;
    softcard::configura_schede({s});
    struct Caso {
        dim3 griglia, blocco;
        cudaError_t atteso;
    };
    // 100x10x5 with 512 exactly at the limits passes; 16x16x4 is 1024 threads over 512; any zero
    // dimension is refused.
    const Caso casi[] = {
        {dim3(100, 10, 5), dim3(512), cudaSuccess},
        {dim3(1), dim3(513), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(16, 16, 4), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(8, 8, 65), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), cudaErrorInvalidConfiguration},
        {dim3(0), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(101), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(1, 11), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(1, 1, 6), dim3(32), cudaErrorInvalidConfiguration},
    };
    // Only the launches are recorded; the configuration is still checked and k_vuoto never runs.
    softcard::solo_registrazione(true);
    for (const Caso& c : casi) {
        softcard::lancia(k_vuoto, c.griglia, c.blocco, 0);
        EXPECT_EQ(cudaGetLastError(), c.atteso) << c.griglia.x << "x" << c.griglia.y << "x" << c.griglia.z << " / "
                                                << c.blocco.x << "x" << c.blocco.y << "x" << c.blocco.z;
    }
    // Configuration errors are cleared by reading them and do not stick to the card.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "configuration errors are not sticky";
}

TEST_F(SchedaSoftware, SchedaSenzaImmagineFallisceAlLancio) {
    struct Caso {
        int major, minor;
        cudaError_t atteso;
    };
    // With the default images, 7.0, 7.2 and 10.0 find no image, while 7.5, 8.7 and 12.1 do.
    const Caso casi[] = {{7, 0, cudaErrorNoKernelImageForDevice}, {7, 2, cudaErrorNoKernelImageForDevice},
                         {7, 5, cudaSuccess},  {8, 7, cudaSuccess},
                         {10, 0, cudaErrorNoKernelImageForDevice}, {12, 1, cudaSuccess}};
    for (const Caso& c : casi) {
        softcard::SchedaVirtuale s;
        s.major = c.major;
        s.minor = c.minor;
        softcard::configura_schede({s});
        softcard::lancia(k_vuoto, dim3(1), dim3(1), 0);
        EXPECT_EQ(cudaGetLastError(), c.atteso) << c.major << "." << c.minor;
    }
    EXPECT_STREQ(cudaGetErrorString(cudaErrorNoKernelImageForDevice),
                 "no kernel image is available for execution on the device");
}

// A launch runs the image a device would pick: the highest built for the card's major number
// whose minor number is not above the card's. Kernels read its capability.
TEST_F(SchedaSoftware, OgniLancioEsegueLImmagineCheLaSchedaSceglierebbe) {
    struct Caso {
        int major, minor;
        std::vector<int> immagini;
        int attesa;  // 0: no image fits
    };
    // The six images built.
    const std::vector<int> sei = {75, 80, 86, 89, 90, 120};
    // For 8.7 the highest 8.x image with minor at most 7 is 86; for 9.0 with only {80} nothing
    // fits because the major number differs.
    const Caso casi[] = {
        {7, 5, sei, 75},  {8, 0, sei, 80},   {8, 6, sei, 86},   {8, 7, sei, 86}, {8, 9, sei, 89},
        {9, 0, sei, 90},  {12, 0, sei, 120}, {12, 1, sei, 120}, {7, 0, sei, 0},  {10, 0, sei, 0},
        {8, 6, {80}, 80}, {8, 9, {86, 80}, 86}, {9, 0, {80}, 0},
    };
    // Outside any kernel the capability reads 0.
    EXPECT_EQ(softcard::capacita_immagine(), 0) << "outside kernels";
    for (const Caso& c : casi) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        softcard::azzera();
        softcard::SchedaVirtuale s;
        s.major = c.major;
        s.minor = c.minor;
        softcard::configura_schede({s});
        // Set after the card layout, so the launch below sees this list of images.
        softcard::imposta_immagini(c.immagini);
        int* out = buffer_dispositivo<int>(64);
        softcard::lancia(k_immagine, dim3(2), dim3(32), 0, out);
        ASSERT_EQ(cudaGetLastError(), c.attesa ? cudaSuccess : cudaErrorNoKernelImageForDevice);
        ASSERT_EQ(softcard::lanci().size(), 1u);
        // The log records the chosen image, or 0 when none fits.
        EXPECT_EQ(softcard::lanci()[0].immagine, c.attesa);
        // Each of the 64 threads wrote the capability it ran under.
        if (c.attesa) { EXPECT_EQ(leggi(out, 64), std::vector<int>(64, c.attesa)); }
    }
}

// A declared launch bound holds per image, like __launch_bounds__ on a device: a bigger block
// is refused with the too-many-resources error, which is the launch's alone.
TEST_F(SchedaSoftware, IlLimiteDiLancioDichiaratoValePerImmagine) {
    // Registration happened in LIMITE_DICHIARATO's initialiser before any test.
    ASSERT_TRUE(LIMITE_DICHIARATO);
    struct Caso {
        int major, minor;
        dim3 blocco;
        cudaError_t atteso;
    };
    // On 7.5 the bound is 64, so 65 and 16x8 = 128 are refused; elsewhere it is 256, so 64x4
    // passes and 1024 is refused on 12.0.
    const Caso casi[] = {
        {7, 5, dim3(64), cudaSuccess},
        {7, 5, dim3(65), cudaErrorLaunchOutOfResources},
        {7, 5, dim3(16, 8), cudaErrorLaunchOutOfResources},
        {8, 6, dim3(256), cudaSuccess},
        {8, 6, dim3(64, 4), cudaSuccess},
        {8, 6, dim3(257), cudaErrorLaunchOutOfResources},
        {12, 0, dim3(1024), cudaErrorLaunchOutOfResources},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + ", " + std::to_string(c.blocco.x) +
                     "x" + std::to_string(c.blocco.y));
        softcard::azzera();
        softcard::SchedaVirtuale s;
        s.major = c.major;
        s.minor = c.minor;
        softcard::configura_schede({s});
        softcard::lancia(k_limitato, dim3(3), c.blocco, 0);
        EXPECT_EQ(cudaGetLastError(), c.atteso);
        // The refusal does not stick to the card, so synchronise succeeds.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "not sticky";
        // The refused launch is logged as not executed.
        EXPECT_EQ(softcard::lanci()[0].eseguito, c.atteso == cudaSuccess);
        // A kernel that declares nothing is bound by the card alone.
        softcard::lancia(k_vuoto, dim3(1), dim3(1024), 0);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

// A Simbolo is a variable of each card: each card starts from the image's value, a copy to one
// card is seen by that card's kernels only, and the card's reset brings the image's value back.
// Kernels on two cards read their own copies at the same time.
TEST_F(SchedaSoftware, LeVariabiliPerSchedaSonoDiOgniSchedaEIlResetLeRipristina) {
    softcard::SchedaVirtuale s;
    softcard::configura_schede({s, s});
    const std::vector<unsigned long long> immagine = {11, 22, 33, 44};
    // Selects the card, reads the four words through a kernel and frees the buffer, returning the
    // copy that card holds.
    const auto leggi_da = [&](int scheda) {
        EXPECT_EQ(cudaSetDevice(scheda), cudaSuccess);
        auto* out = buffer_dispositivo<unsigned long long>(4);
        softcard::lancia(k_leggi_per_scheda, dim3(1), dim3(4), 0, out);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        const std::vector<unsigned long long> v = leggi(out, 4);
        EXPECT_EQ(cudaFree(out), cudaSuccess);
        return v;
    };
    EXPECT_EQ(leggi_da(0), immagine);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    const unsigned long long nuovi[2] = {7, 8};
    // A 16-byte offset is element 2, so elements 2 and 3 of card 1's copy become 7 and 8.
    ASSERT_EQ(cudaMemcpyToSymbol(PER_SCHEDA, nuovi, sizeof nuovi, 16), cudaSuccess);
    // Offset 24 plus 16 bytes reaches byte 40, past the 32-byte variable, so the copy is refused.
    EXPECT_EQ(cudaMemcpyToSymbol(PER_SCHEDA, nuovi, sizeof nuovi, 24), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    const std::vector<unsigned long long> cambiata = {11, 22, 7, 8};
    EXPECT_EQ(leggi_da(1), cambiata);
    EXPECT_EQ(leggi_da(0), immagine);
    unsigned long long letto = 0;
    // The last read left card 0 current, so this reads card 0's element 3.
    ASSERT_EQ(cudaMemcpyFromSymbol(&letto, PER_SCHEDA, 8, 24), cudaSuccess);
    EXPECT_EQ(letto, 44u) << "card 0's copy";
    // The image's own value stays as declared.
    EXPECT_EQ(PER_SCHEDA.immagine[2], 33u) << "the image is untouched";

    std::vector<unsigned long long> insieme[2];
    std::thread fili[2];
    // Each thread selects its card inside leggi_da, so the two kernels run on different cards at
    // the same time.
    for (int c = 0; c < 2; ++c) fili[c] = std::thread([&, c] { insieme[c] = leggi_da(c); });
    for (auto& f : fili) f.join();
    EXPECT_EQ(insieme[0], immagine);
    EXPECT_EQ(insieme[1], cambiata);

    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    // Resetting card 1 drops its copy, so it starts again from the image.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(leggi_da(1), immagine);
    // Card 1 is current, so this changes only card 1's copy before the full reset.
    ASSERT_EQ(cudaMemcpyToSymbol(PER_SCHEDA, nuovi, 8), cudaSuccess);
    softcard::azzera();
    EXPECT_EQ(leggi_da(0), immagine) << "a full reset drops every copy";
}

TEST_F(SchedaSoftware, GuastoIniettatoAllaEnnesimaChiamata) {
    // The third call to cudaMalloc returns the error; the others run normally.
    softcard::guasta(softcard::Chiamata::cudaMalloc, 3, cudaErrorMemoryAllocation);
    void* p[4] = {};
    EXPECT_EQ(cudaMalloc(&p[0], 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[1], 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[2], 8), cudaErrorMemoryAllocation);
    // The failed allocation leaves the pointer null.
    EXPECT_EQ(p[2], nullptr);
    EXPECT_EQ(cudaMalloc(&p[3], 8), cudaSuccess);
    // The failed call is still counted, so four calls in all.
    EXPECT_EQ(softcard::chiamate(softcard::Chiamata::cudaMalloc), 4u);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // This includes p[2], which is null, and freeing null succeeds.
    for (void* q : p) EXPECT_EQ(cudaFree(q), cudaSuccess);

    struct Caso {
        softcard::Chiamata chiamata;
        cudaError_t errore;
    };
    // Each fault is armed for the first call and must be returned both directly and as the last
    // error.
    const Caso casi[] = {{softcard::Chiamata::cudaDeviceSynchronize, cudaErrorLaunchFailure},
                         {softcard::Chiamata::cudaMemcpy, cudaErrorIllegalAddress},
                         {softcard::Chiamata::cudaSetDevice, cudaErrorDevicesUnavailable},
                         {softcard::Chiamata::cudaEventCreate, static_cast<cudaError_t>(4242)}};
    for (const Caso& c : casi) {
        softcard::guasta(c.chiamata, 1, c.errore);
        unsigned x = 0;
        cudaEvent_t e = nullptr;
        cudaError_t r = cudaSuccess;
        switch (c.chiamata) {
            case softcard::Chiamata::cudaDeviceSynchronize: r = cudaDeviceSynchronize(); break;
            // Host-to-host copies between host buffers still go through the armed fault.
            case softcard::Chiamata::cudaMemcpy: r = cudaMemcpy(&x, &x, 4, cudaMemcpyHostToHost); break;
            case softcard::Chiamata::cudaSetDevice: r = cudaSetDevice(0); break;
            case softcard::Chiamata::cudaEventCreate: r = cudaEventCreate(&e); break;
            default: break;
        }
        EXPECT_EQ(r, c.errore);
        EXPECT_EQ(cudaGetLastError(), c.errore);
    }
    // The failed event creation left no live event.
    EXPECT_EQ(softcard::eventi_vivi(), 0u);

    // a failing launch runs nothing and is reported by the next cudaGetLastError
    unsigned* out = buffer_dispositivo<unsigned>(32);
    // The second launch is refused before running.
    softcard::guasta(softcard::Chiamata::lancio, 2, cudaErrorLaunchOutOfResources);
    softcard::lancia(k_scrivi, dim3(1), dim3(32), 0, out, 1u);
    // The first launch runs and reports no error.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    softcard::lancia(k_scrivi, dim3(1), dim3(32), 0, out, 2u);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    // A refused launch does not stick to the card.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Only the first launch wrote, so every word is 1.
    for (unsigned v : leggi(out, 32)) EXPECT_EQ(v, 1u);
    const auto l = softcard::lanci();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].errore, cudaErrorLaunchOutOfResources);
    EXPECT_FALSE(l[1].eseguito);
}

TEST_F(SchedaSoftware, RegistroDeiLanciSenzaEsecuzione) {
    softcard::SchedaVirtuale s;
    softcard::configura_schede({s, s});
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    unsigned* out = buffer_dispositivo<unsigned>(1);
    softcard::solo_registrazione(true);
    // The macro also records the kernel's name, which the plain call below leaves empty; a grid of
    // 131072 blocks is fine because nothing runs.
    SOFTCARD_LANCIA(k_scrivi, dim3(131072), dim3(128), 0, out, 9u);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    softcard::lancia(k_vuoto, dim3(2), dim3(1024), 1024);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Record-only mode ran neither launch, so the buffer keeps its zero.
    EXPECT_EQ(leggi(out, 1)[0], 0u) << "nothing ran";
    const auto l = softcard::lanci();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].kernel, softcard::identita(k_scrivi));
    EXPECT_EQ(l[0].nome, "k_scrivi");
    EXPECT_EQ(l[0].griglia.x, 131072u);
    EXPECT_EQ(l[0].blocco.x, 128u);
    EXPECT_EQ(l[0].shared_dinamica, 0u);
    // The launch is logged with the current card, selected above.
    EXPECT_EQ(l[0].scheda, 1);
    EXPECT_FALSE(l[0].eseguito);
    EXPECT_EQ(l[1].kernel, softcard::identita(k_vuoto));
    EXPECT_EQ(l[1].nome, "");
    EXPECT_EQ(l[1].shared_dinamica, 1024u);
    softcard::azzera_lanci();
    EXPECT_TRUE(softcard::lanci().empty());
    // Turning recording-only off makes the next launch run and be logged as executed.
    softcard::solo_registrazione(false);
    softcard::lancia(k_scrivi, dim3(1), dim3(1), 0, out, 9u);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(leggi(out, 1)[0], 9u);
    EXPECT_TRUE(softcard::lanci().at(0).eseguito);
}

// ---- memory ----

TEST_F(SchedaSoftware, MemoriaLiberaEAllocazioniVive) {
    softcard::SchedaVirtuale s;
    // 8 MiB of global memory.
    s.totalGlobalMem = 8 << 20;
    softcard::configura_schede({s});
    std::size_t libera = 0, totale = 0;
    ASSERT_EQ(cudaMemGetInfo(&libera, &totale), cudaSuccess);
    EXPECT_EQ(totale, 8u << 20);
    EXPECT_EQ(libera, totale);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 1 << 20), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 100), cudaSuccess);
    // Allocations are aligned to 256 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
    ASSERT_EQ(cudaMemGetInfo(&libera, &totale), cudaSuccess);
    // Free memory drops by exactly the bytes asked for: 8388608 - 1048576 - 100 = 7339932.
    EXPECT_EQ(libera, (8u << 20) - (1u << 20) - 100);
    auto vive = softcard::allocazioni_vive();
    ASSERT_EQ(vive.size(), 2u);
    void* troppo = nullptr;
    // 7 MiB is 7340032 bytes, 100 more than what is free, so the allocation fails.
    EXPECT_EQ(cudaMalloc(&troppo, 7 << 20), cudaErrorMemoryAllocation);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    ASSERT_EQ(cudaFree(a), cudaSuccess);
    // A second free of the same pointer is refused.
    EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "freed twice";
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    vive = softcard::allocazioni_vive();
    ASSERT_EQ(vive.size(), 1u);
    EXPECT_EQ(vive[0].indirizzo, b);
    EXPECT_EQ(vive[0].byte, 100u);
    ASSERT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_TRUE(softcard::allocazioni_vive().empty());
}

TEST_F(SchedaSoftware, CopieControllanoDirezioneELimitiDelBuffer) {
    unsigned char host[64] = {};
    auto* d = buffer_dispositivo<unsigned char>(32);
    struct Caso {
        void* dst;
        const void* src;
        std::size_t n;
        cudaMemcpyKind kind;
        cudaError_t atteso;
    };
    // d+16 with 17 bytes overruns the 32-byte buffer by one; a host pointer where a device one is
    // expected is refused; zero bytes succeed.
    const Caso casi[] = {
        {d, host, 32, cudaMemcpyHostToDevice, cudaSuccess},
        {d, host, 33, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {d + 16, host, 17, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {host, d, 32, cudaMemcpyDeviceToHost, cudaSuccess},
        {host, host + 8, 8, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {d, d + 16, 16, cudaMemcpyDeviceToDevice, cudaSuccess},
        {d, host, 8, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
        {nullptr, host, 8, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {d, host, 8, static_cast<cudaMemcpyKind>(9), cudaErrorInvalidMemcpyDirection},
        {d, host, 0, cudaMemcpyHostToDevice, cudaSuccess},
    };
    for (const Caso& c : casi) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.n, c.kind), c.atteso) << c.n << " " << c.kind;
        // Each refused copy sets the last error, which is cleared before the next case.
        cudaGetLastError();
    }
    EXPECT_EQ(cudaMemset(d, 0x5A, 32), cudaSuccess);
    // Setting 33 bytes overruns the buffer, and a host pointer is not a device buffer.
    EXPECT_EQ(cudaMemset(d, 0, 33), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(host, 0, 8), cudaErrorInvalidValue);
    EXPECT_EQ(leggi(d, 32), std::vector<unsigned char>(32, 0x5A));
}

TEST_F(SchedaSoftware, CopieVersoEDaUnSimboloConScostamento) {
    std::vector<unsigned long long> v(16);
    std::iota(v.begin(), v.end(), 1ull);
    // Writes all 16 words, 128 bytes.
    ASSERT_EQ(cudaMemcpyToSymbol(COSTANTI, v.data(), sizeof(COSTANTI)), cudaSuccess);
    const unsigned long long due[2] = {77, 88};
    // Offset 112 is element 14 and two words end exactly at byte 128.
    ASSERT_EQ(cudaMemcpyToSymbol(COSTANTI, due, sizeof due, 14 * 8), cudaSuccess);
    // Offset 120 plus 16 bytes reaches byte 136, past the end.
    EXPECT_EQ(cudaMemcpyToSymbol(COSTANTI, due, sizeof due, 15 * 8), cudaErrorInvalidValue);
    // Copies to a symbol must go host to device.
    EXPECT_EQ(cudaMemcpyToSymbol(COSTANTI, due, 8, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection);
    auto* out = buffer_dispositivo<unsigned long long>(16);
    softcard::lancia(k_leggi_costanti, dim3(1), dim3(16), 0, out);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    v[14] = 77, v[15] = 88;
    EXPECT_EQ(leggi(out, 16), v);
    unsigned long long uno = 0;
    // Reads element 15 back from the host side.
    ASSERT_EQ(cudaMemcpyFromSymbol(&uno, COSTANTI, 8, 15 * 8), cudaSuccess);
    EXPECT_EQ(uno, 88u);
}

// ---- events ----

TEST_F(SchedaSoftware, EventiMisuranoMillisecondiDalloroOrologio) {
    // The clock counts nanoseconds: advancing it by 2,500,000 gives an elapsed 2.5 ms.
    std::int64_t adesso = 1'000'000'000;
    softcard::imposta_orologio([&adesso] { return adesso; });
    cudaEvent_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
    EXPECT_EQ(softcard::eventi_vivi(), 2u);
    float ms = -1;
    // Neither event has been recorded yet.
    EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle) << "never recorded";
    ASSERT_EQ(cudaEventRecord(a, 0), cudaSuccess);
    adesso += 2'500'000;
    ASSERT_EQ(cudaEventRecord(b), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(b), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
    EXPECT_FLOAT_EQ(ms, 2.5f);
    EXPECT_EQ(cudaEventElapsedTime(nullptr, a, b), cudaErrorInvalidValue);
    ASSERT_EQ(cudaEventDestroy(a), cudaSuccess);
    // A destroyed event is no longer a valid handle for destroy or synchronise.
    EXPECT_EQ(cudaEventDestroy(a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventSynchronize(a), cudaErrorInvalidResourceHandle);
    ASSERT_EQ(cudaEventDestroy(b), cudaSuccess);
    EXPECT_EQ(softcard::eventi_vivi(), 0u);

    // Null brings back the real clock, whose elapsed time can only be checked as nonnegative.
    softcard::imposta_orologio(nullptr);
    ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(a), cudaSuccess);
    softcard::lancia(k_molti_voti, dim3(1), dim3(64), 0, 10u, buffer_dispositivo<unsigned>(64));
    ASSERT_EQ(cudaEventRecord(b), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
    EXPECT_GE(ms, 0.0f);
}

// ---- reset ----

TEST_F(SchedaSoftware, ResetDellaSchedaLiberaTuttoSoloSuQuellaScheda) {
    softcard::SchedaVirtuale s;
    softcard::configura_schede({s, s});
    void* sull_altra = nullptr;
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&sull_altra, 64), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    // The attribute is set on card 0, which is current.
    ASSERT_EQ(cudaFuncSetAttribute(k_vuoto, cudaFuncAttributeMaxDynamicSharedMemorySize, 65536), cudaSuccess);
    softcard::lancia(k_vuoto, dim3(1), dim3(1), 65536);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);

    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    // Only card 0 was reset.
    EXPECT_EQ(softcard::reset_eseguiti(), std::vector<int>{0});
    const auto vive = softcard::allocazioni_vive();
    ASSERT_EQ(vive.size(), 1u);
    // Card 1's allocation survives the reset of card 0.
    EXPECT_EQ(vive[0].scheda, 1);
    // The event made before the reset is gone.
    EXPECT_EQ(softcard::eventi_vivi(), 0u);
    std::size_t libera = 0, totale = 0;
    ASSERT_EQ(cudaMemGetInfo(&libera, &totale), cudaSuccess);
    // All of card 0's memory is free again.
    EXPECT_EQ(libera, totale);
    softcard::lancia(k_vuoto, dim3(1), dim3(1), 65536);
    // The raised limit on k_vuoto went with the reset, so 65536 bytes is refused again.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the attribute went with the reset";
    int d = -1;
    ASSERT_EQ(cudaGetDevice(&d), cudaSuccess);
    // The thread keeps its current card across the reset.
    EXPECT_EQ(d, 0) << "the thread keeps its card";
}

TEST_F(SchedaSoftware, AzzeramentoCompletoTraUnTestELAltro) {
    softcard::SchedaVirtuale s;
    softcard::configura_schede({s, s});
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 10), cudaSuccess);
    // Armed so that the next cudaFree would fail, unless azzera clears it.
    softcard::guasta(softcard::Chiamata::cudaFree, 1, cudaErrorUnknown);
    softcard::imposta_errore_conteggio(cudaErrorNoDevice);
    softcard::solo_registrazione(true);
    // azzera undoes every setting above: the layout returns to one card and the thread to card 0.
    softcard::azzera();
    int n = 0, d = -1;
    ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 0);
    EXPECT_TRUE(softcard::allocazioni_vive().empty());
    // The call counts restart from zero.
    EXPECT_EQ(softcard::chiamate(softcard::Chiamata::cudaMalloc), 0u);
    ASSERT_EQ(cudaMalloc(&p, 10), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess) << "the armed fault is gone";
}

// Not under the sanitizers: their runtimes are not fork-safe while other threads run, and the
// child can hang inside them (seen under load with ASan).
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// A child made by fork (a death test) has none of the parent's worker threads: it starts its own.
TEST_F(SchedaSoftware, KernelInUnFiglioDopoFork) {
    // The fast style forks without running the binary again, so the child inherits the parent's
    // memory but none of its threads.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Starts the parent's worker threads before the fork.
    softcard::lancia(k_vuoto, dim3(4), dim3(32), 0);  // the workers exist in the parent
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The child must launch on new workers of its own and exit 0 only if all 64 words are 3.
    EXPECT_EXIT(
        {
            unsigned* out = nullptr;
            cudaMalloc(reinterpret_cast<void**>(&out), 64 * 4);
            softcard::lancia(k_scrivi, dim3(2), dim3(32), 0, out, 3u);
            unsigned h[64] = {};
            cudaMemcpy(h, out, sizeof h, cudaMemcpyDeviceToHost);
            // _exit: the parent's worker threads are gone in the child, so their memory looks
            // leaked to an exit-time leak check, which may also hang on them.
            ::_exit(std::all_of(std::begin(h), std::end(h), [](unsigned v) { return v == 3; }) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
