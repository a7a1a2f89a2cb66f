#pragma once
// The software card: our own declarations of the CUDA runtime subset that the GPU module uses,
// and the device built-ins its kernels call, so that the same kernel source builds with the
// host compiler and runs on the CPU. Written from the public API names and error numbers only.
//
// Notes for kernel code built against it:
//  - launch with softcard::lancia(kernel, grid, block, dynamic_shared, args...), or with
//    SOFTCARD_LANCIA(...) to have the kernel's name in the launch record;
//  - a launch runs the image that a device would pick for the card (the highest compute
//    capability set with softcard::imposta_immagini of the card's major number and a minor
//    number not above its own); kernel code reads it from softcard::capacita_immagine(), what a
//    device build reads from __CUDA_ARCH__;
//  - __launch_bounds__ says nothing here: a kernel tells the card its bound per image with
//    softcard::dichiara_limite_lancio, and a bigger block fails as on a device;
//  - a __constant__ or __device__ variable declared as softcard::Simbolo<T> has one copy per
//    card, made from the image's value and dropped by the card's reset; read it with *x, x->m
//    or x[i], copy to and from it with cudaMemcpyToSymbol / cudaMemcpyFromSymbol;
//  - dynamic shared memory is softcard::shared_dinamica() (16-byte aligned, filled with 0xCD
//    at every block start); a block that touches it past the launch's bytes, or at all when the
//    launch gave none, fails the launch with cudaErrorIllegalAddress (on x86-64; elsewhere the
//    process ends). Only AddressSanitizer builds also catch the padding up to the next 16
//    bytes, reporting the touch there;
//  - a plain or volatile read of a word that other blocks change with atomics is a data race
//    for ThreadSanitizer (blocks run on several OS threads): poll such words with __ldcv(p),
//    which is also valid CUDA;
//  - __activemask() returns the lanes that reach the same call of it (same source line)
//    together: lanes of a warp run one after another here, so they meet at each call before
//    it answers, once every live lane of the warp waits somewhere;
//  - include standard headers before this one if they must see the plain __noinline__.
// Where it is more forgiving than a device:
//  - a plain __constant__ or __device__ variable (not a softcard::Simbolo) is one copy that
//    every card sees and no reset restores;
//  - accesses to device memory and to __shared__ arrays are not bounds-checked: a kernel that
//    goes past an allocation or an array reads whatever lies there or crashes the process,
//    instead of failing with cudaErrorIllegalAddress;
//  - registers are not counted: only a declared launch bound makes a block too big.
#if defined(__CUDACC__)
#error "softcard/cuda.hpp is for the host compiler only"
#endif

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

// ---- qualifiers ----
#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
// One instance per running block: the threads of a block are fibers of one OS thread, and an
// OS thread runs one block at a time to its end, so a thread-local static is per block.
#define __shared__ static thread_local

// ---- errors, with the runtime's numbers ----
enum cudaError : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorProfilerDisabled = 5,
    cudaErrorProfilerNotInitialized = 6,
    cudaErrorProfilerAlreadyStarted = 7,
    cudaErrorProfilerAlreadyStopped = 8,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidHostPointer = 16,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorStubLibrary = 34,
    cudaErrorInsufficientDriver = 35,
    cudaErrorCallRequiresNewerDriver = 36,
    cudaErrorDevicesUnavailable = 46,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorStartupFailure = 127,
    cudaErrorInvalidKernelImage = 200,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorSymbolNotFound = 500,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorAssert = 710,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

enum cudaFuncAttribute : int {
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
    cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

struct softcard_evento_st;
typedef softcard_evento_st* cudaEvent_t;
struct softcard_flusso_st;
typedef softcard_flusso_st* cudaStream_t;  // only the default stream (0) exists

// ---- vector types ----
struct uint3 {
    unsigned int x, y, z;
};
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};
struct alignas(8) uint2 {
    unsigned int x, y;
};
struct alignas(16) uint4 {
    unsigned int x, y, z, w;
};
struct alignas(16) ulonglong2 {
    unsigned long long x, y;
};
struct alignas(16) longlong2 {
    long long x, y;
};
inline constexpr uint2 make_uint2(unsigned int x, unsigned int y) { return uint2{x, y}; }
inline constexpr uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }
inline constexpr uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) {
    return uint4{x, y, z, w};
}
inline constexpr ulonglong2 make_ulonglong2(unsigned long long x, unsigned long long y) { return ulonglong2{x, y}; }
inline constexpr longlong2 make_longlong2(long long x, long long y) { return longlong2{x, y}; }

struct cudaDeviceProp {
    char name[256];
    std::size_t totalGlobalMem;
    std::size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    std::size_t memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    std::size_t totalConstMem;
    int major;
    int minor;
    std::size_t textureAlignment;
    int multiProcessorCount;
    int integrated;
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
    std::size_t sharedMemPerMultiprocessor;
    int regsPerMultiprocessor;
    std::size_t sharedMemPerBlockOptin;
    int pciBusID;
    int pciDeviceID;
    int pciDomainID;
};

// ---- runtime API ----
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaMalloc(void** ptr, std::size_t size);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemset(void* ptr, int value, std::size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);

namespace softcard::detail {
cudaError_t imposta_attributo(const void* kernel, cudaFuncAttribute attr, int value);
cudaError_t copia_simbolo(void* simbolo, std::size_t dimensione, const void* src, std::size_t count,
                          std::size_t offset, cudaMemcpyKind kind, bool verso_simbolo);
}  // namespace softcard::detail

template <class T>
cudaError_t cudaFuncSetAttribute(T* entry, cudaFuncAttribute attr, int value) {
    return ::softcard::detail::imposta_attributo(reinterpret_cast<const void*>(entry), attr, value);
}
template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t count, std::size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return ::softcard::detail::copia_simbolo(const_cast<void*>(static_cast<const volatile void*>(&symbol)),
                                             sizeof(T), src, count, offset, kind, true);
}
template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count, std::size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return ::softcard::detail::copia_simbolo(const_cast<void*>(static_cast<const volatile void*>(&symbol)),
                                             sizeof(T), dst, count, offset, kind, false);
}

// ---- counters that kernel code bumps (read and reset through softcard/controllo.hpp) ----
namespace softcard {
enum class Contatore : unsigned { prodotti_gf64, letture_tabella, permutazioni };
inline constexpr unsigned NUMERO_CONTATORI = 3;
}  // namespace softcard

// ---- per-thread built-ins ----
namespace softcard::detail {
struct Blocco;
struct Fibra;
struct Corrente {
    int scheda = -1;    // the card of the running launch
    int immagine = 0;   // the compute capability of the image it runs; 0 outside kernels
    uint3 thread_idx{0, 0, 0};
    uint3 block_idx{0, 0, 0};
    dim3 block_dim{1, 1, 1};
    dim3 grid_dim{1, 1, 1};
    void* shared_dinamica = nullptr;
    Blocco* blocco = nullptr;  // null outside kernels
    Fibra* fibra = nullptr;
};
// The fibers of a block share their OS thread; the scheduler sets thread_idx at every switch.
inline thread_local Corrente corrente{};
inline thread_local std::uint64_t contatori_locali[NUMERO_CONTATORI] = {};
void conta_globale(unsigned contatore, std::uint64_t n);

enum class OpWarp : unsigned char { sync, ballot, any, all, shfl, shfl_up, shfl_down, shfl_xor };
std::uint64_t operazione_warp(OpWarp op, unsigned maschera, std::uint64_t valore, int parametro, int larghezza);
enum class OpBarriera : unsigned char { semplice, conta, e, o };
int barriera(OpBarriera op, int predicato);
unsigned maschera_attiva(const char* file, int riga);

template <class T>
concept Scambiabile = std::is_arithmetic_v<T> && sizeof(T) <= 8;
template <class T>
std::uint64_t in_parola(T v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof(T));
    return b;
}
template <class T>
T da_parola(std::uint64_t b) {
    T v;
    std::memcpy(&v, &b, sizeof(T));
    return v;
}
}  // namespace softcard::detail

#define threadIdx (static_cast<const uint3&>(::softcard::detail::corrente.thread_idx))
#define blockIdx (static_cast<const uint3&>(::softcard::detail::corrente.block_idx))
#define blockDim (static_cast<const dim3&>(::softcard::detail::corrente.block_dim))
#define gridDim (static_cast<const dim3&>(::softcard::detail::corrente.grid_dim))
inline constexpr int warpSize = 32;

namespace softcard {
// Bumps a counter; inside kernels it is per OS thread and summed when the block ends.
inline void conta(Contatore c, std::uint64_t n = 1) {
    if (detail::corrente.blocco != nullptr) {
        detail::contatori_locali[static_cast<unsigned>(c)] += n;
    } else {
        detail::conta_globale(static_cast<unsigned>(c), n);
    }
}
// The compute capability (10 x major + minor) of the image the running kernel belongs to, as
// __CUDA_ARCH__ / 10 in a device build; 0 outside kernels.
inline int capacita_immagine() { return detail::corrente.immagine; }
// The running block's dynamic shared memory.
inline void* shared_dinamica() { return detail::corrente.shared_dinamica; }
template <class T>
T* shared_dinamica() {
    return static_cast<T*>(detail::corrente.shared_dinamica);
}
}  // namespace softcard

// ---- block barriers and warp operations ----
inline void __syncthreads() { ::softcard::detail::barriera(::softcard::detail::OpBarriera::semplice, 1); }
inline int __syncthreads_count(int p) { return ::softcard::detail::barriera(::softcard::detail::OpBarriera::conta, p); }
inline int __syncthreads_and(int p) { return ::softcard::detail::barriera(::softcard::detail::OpBarriera::e, p); }
inline int __syncthreads_or(int p) { return ::softcard::detail::barriera(::softcard::detail::OpBarriera::o, p); }
inline void __syncwarp(unsigned mask = 0xFFFFFFFFu) {
    ::softcard::detail::operazione_warp(::softcard::detail::OpWarp::sync, mask, 0, 0, 32);
}
inline unsigned __ballot_sync(unsigned mask, int pred) {
    return static_cast<unsigned>(
        ::softcard::detail::operazione_warp(::softcard::detail::OpWarp::ballot, mask, pred != 0, 0, 32));
}
inline int __any_sync(unsigned mask, int pred) {
    return static_cast<int>(
        ::softcard::detail::operazione_warp(::softcard::detail::OpWarp::any, mask, pred != 0, 0, 32));
}
inline int __all_sync(unsigned mask, int pred) {
    return static_cast<int>(
        ::softcard::detail::operazione_warp(::softcard::detail::OpWarp::all, mask, pred != 0, 0, 32));
}
// The source position tells which lanes meet at the same __activemask; a plain function would
// let the compiler merge the calls of two branches into one.
#define __activemask() ::softcard::detail::maschera_attiva(__FILE__, __LINE__)
template <::softcard::detail::Scambiabile T>
T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {
    using namespace ::softcard::detail;
    return da_parola<T>(operazione_warp(OpWarp::shfl, mask, in_parola(var), srcLane, width));
}
template <::softcard::detail::Scambiabile T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    using namespace ::softcard::detail;
    return da_parola<T>(operazione_warp(OpWarp::shfl_up, mask, in_parola(var), static_cast<int>(delta), width));
}
template <::softcard::detail::Scambiabile T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    using namespace ::softcard::detail;
    return da_parola<T>(operazione_warp(OpWarp::shfl_down, mask, in_parola(var), static_cast<int>(delta), width));
}
template <::softcard::detail::Scambiabile T>
T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {
    using namespace ::softcard::detail;
    return da_parola<T>(operazione_warp(OpWarp::shfl_xor, mask, in_parola(var), laneMask, width));
}

// ---- integer intrinsics ----
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned __brev(unsigned x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) |
           __brev(static_cast<unsigned>(x >> 32));
}
inline unsigned __umulhi(unsigned a, unsigned b) {
    return static_cast<unsigned>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<long long>(a) * b) >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline long long __mul64hi(long long a, long long b) {
    return static_cast<long long>((static_cast<__int128>(a) * b) >> 64);
}
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>((v << (shift & 31)) >> 32);
}
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>(v >> (shift & 31));
}
inline unsigned __funnelshift_lc(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>((v << (shift < 32 ? shift : 32)) >> 32);
}
inline unsigned __funnelshift_rc(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>(v >> (shift < 32 ? shift : 32));
}

// ---- memory ----
void __threadfence();
inline void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }
template <class T>
T __ldg(const T* p) {
    return *p;
}
// A read that other blocks' atomics may race with: an atomic load here.
template <class T>
T __ldcv(const T* p) {
    if constexpr (std::is_integral_v<T>) {
        return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_relaxed);
    } else {
        return *p;
    }
}

// ---- atomics: relaxed, like the device's ----
namespace softcard::detail {
template <class T>
std::atomic_ref<T> atomico(T* p) {
    return std::atomic_ref<T>(*p);
}
template <class T, class F>
T aggiorna(T* p, F f) {
    auto a = atomico(p);
    T vecchio = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(vecchio, f(vecchio), std::memory_order_relaxed)) {
    }
    return vecchio;
}
}  // namespace softcard::detail

#define SOFTCARD_ATOMICO_INTERO(T)                                                                      \
    inline T atomicAdd(T* p, T v) { return ::softcard::detail::atomico(p).fetch_add(v, std::memory_order_relaxed); } \
    inline T atomicSub(T* p, T v) { return ::softcard::detail::atomico(p).fetch_sub(v, std::memory_order_relaxed); } \
    inline T atomicExch(T* p, T v) { return ::softcard::detail::atomico(p).exchange(v, std::memory_order_relaxed); } \
    inline T atomicAnd(T* p, T v) { return ::softcard::detail::atomico(p).fetch_and(v, std::memory_order_relaxed); } \
    inline T atomicOr(T* p, T v) { return ::softcard::detail::atomico(p).fetch_or(v, std::memory_order_relaxed); }   \
    inline T atomicXor(T* p, T v) { return ::softcard::detail::atomico(p).fetch_xor(v, std::memory_order_relaxed); } \
    inline T atomicCAS(T* p, T atteso, T nuovo) {                                                       \
        ::softcard::detail::atomico(p).compare_exchange_strong(atteso, nuovo, std::memory_order_relaxed); \
        return atteso;                                                                                  \
    }                                                                                                   \
    inline T atomicMax(T* p, T v) {                                                                     \
        return ::softcard::detail::aggiorna(p, [v](T x) { return x < v ? v : x; });                     \
    }                                                                                                   \
    inline T atomicMin(T* p, T v) {                                                                     \
        return ::softcard::detail::aggiorna(p, [v](T x) { return v < x ? v : x; });                     \
    }
SOFTCARD_ATOMICO_INTERO(int)
SOFTCARD_ATOMICO_INTERO(unsigned int)
SOFTCARD_ATOMICO_INTERO(unsigned long long)
#undef SOFTCARD_ATOMICO_INTERO
inline long long atomicMax(long long* p, long long v) {
    return ::softcard::detail::aggiorna(p, [v](long long x) { return x < v ? v : x; });
}
inline long long atomicMin(long long* p, long long v) {
    return ::softcard::detail::aggiorna(p, [v](long long x) { return v < x ? v : x; });
}
inline float atomicAdd(float* p, float v) {
    return ::softcard::detail::aggiorna(p, [v](float x) { return x + v; });
}
inline double atomicAdd(double* p, double v) {
    return ::softcard::detail::aggiorna(p, [v](double x) { return x + v; });
}
inline float atomicExch(float* p, float v) {
    return ::softcard::detail::atomico(p).exchange(v, std::memory_order_relaxed);
}
inline unsigned atomicInc(unsigned* p, unsigned limite) {
    return ::softcard::detail::aggiorna(p, [limite](unsigned x) { return x >= limite ? 0u : x + 1; });
}
inline unsigned atomicDec(unsigned* p, unsigned limite) {
    return ::softcard::detail::aggiorna(p, [limite](unsigned x) { return (x == 0 || x > limite) ? limite : x - 1; });
}

// ---- per-card variables ----
namespace softcard {
namespace detail {
// Moves on whenever copies are dropped (a reset, new cards), which empties the caches below.
inline std::atomic<std::uint64_t> epoca_copie{1};
void* copia_lenta(const void* simbolo, const void* immagine, std::size_t byte);
struct CopiaInCache {
    const void* simbolo = nullptr;
    void* copia = nullptr;
    std::uint64_t epoca = 0;
    int scheda = -1;
};
// Kernels read their tables all the time: each worker keeps the last copies it was given.
inline thread_local CopiaInCache copie_in_cache[4] = {};
inline thread_local unsigned prossima_copia = 0;
// The copy of `simbolo` on the running kernel's card, or on the calling host thread's current
// card; made from `immagine` on first use. With no card it is the image itself.
inline void* copia_della_scheda(const void* simbolo, const void* immagine, std::size_t byte) {
    if (corrente.blocco == nullptr) return copia_lenta(simbolo, immagine, byte);
    const std::uint64_t epoca = epoca_copie.load(std::memory_order_acquire);
    for (const CopiaInCache& c : copie_in_cache)
        if (c.simbolo == simbolo && c.scheda == corrente.scheda && c.epoca == epoca) return c.copia;
    void* p = copia_lenta(simbolo, immagine, byte);
    copie_in_cache[prossima_copia++ % 4] = CopiaInCache{simbolo, p, epoca, corrente.scheda};
    return p;
}
}  // namespace detail

// A __constant__ or __device__ variable with one copy per card, as on devices. An aggregate, so
// that it is initialised like the variable: Simbolo<T> x = {value};
template <class T>
struct Simbolo {
    T immagine;  // the value the image gives every card

    T& operator*() const {
        return *static_cast<T*>(detail::copia_della_scheda(this, &immagine, sizeof(T)));
    }
    T* operator->() const { return &**this; }
    template <class I>
    decltype(auto) operator[](I i) const {
        return (**this)[i];
    }
};
}  // namespace softcard

namespace softcard::detail {
cudaError_t copia_simbolo_scheda(const void* simbolo, const void* immagine, std::size_t dimensione,
                                 const void* buffer, std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                                 bool verso_simbolo);
}  // namespace softcard::detail

template <class T>
cudaError_t cudaMemcpyToSymbol(const softcard::Simbolo<T>& symbol, const void* src, std::size_t count,
                               std::size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return ::softcard::detail::copia_simbolo_scheda(&symbol, &symbol.immagine, sizeof(T), src, count, offset, kind,
                                                    true);
}
template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const softcard::Simbolo<T>& symbol, std::size_t count,
                                 std::size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return ::softcard::detail::copia_simbolo_scheda(&symbol, &symbol.immagine, sizeof(T), dst, count, offset, kind,
                                                    false);
}

// ---- kernel launch ----
namespace softcard {
namespace detail {
struct Invocazione {
    void (*chiama)(const void* dati);
    const void* dati;
};
void lancia_grezzo(const void* kernel, const char* nome, dim3 griglia, dim3 blocco, std::size_t shared_dinamica,
                   const Invocazione& invocazione);
}  // namespace detail

// Validates the configuration against the current card, records the launch and runs the grid
// before returning; errors are reported by cudaGetLastError and the next calls, as on a device.
// Every simulated thread receives its own copy of the arguments, converted to the parameter types.
template <class... P, class... A>
void lancia_nominato(const char* nome, void (*kernel)(P...), dim3 griglia, dim3 blocco, std::size_t shared,
                     A&&... argomenti) {
    static_assert(sizeof...(P) == sizeof...(A), "wrong number of kernel arguments");
    struct Pacco {
        void (*k)(P...);
        std::tuple<std::decay_t<P>...> a;
    };
    const Pacco pacco{kernel, std::tuple<std::decay_t<P>...>(std::forward<A>(argomenti)...)};
    const detail::Invocazione inv{[](const void* d) {
                                      const Pacco* p = static_cast<const Pacco*>(d);
                                      std::apply(p->k, p->a);
                                  },
                                  &pacco};
    detail::lancia_grezzo(reinterpret_cast<const void*>(kernel), nome, griglia, blocco, shared, inv);
}
template <class... P, class... A>
void lancia(void (*kernel)(P...), dim3 griglia, dim3 blocco, std::size_t shared, A&&... argomenti) {
    lancia_nominato(nullptr, kernel, griglia, blocco, shared, std::forward<A>(argomenti)...);
}

template <class... P>
const void* identita(void (*kernel)(P...)) {
    return reinterpret_cast<const void*>(kernel);
}

// What __launch_bounds__ tells nvcc, told to the card: the most threads per block that `kernel`
// may be launched with on an image of compute capability `capacita`. A bigger block fails with
// cudaErrorLaunchOutOfResources, as on a device. Returns true, so that it can initialise a
// variable next to the kernel.
bool dichiara_limite_lancio(const void* kernel, int (*limite)(int capacita));
}  // namespace softcard

#define SOFTCARD_LANCIA(kernel, griglia, blocco, shared, ...) \
    ::softcard::lancia_nominato(#kernel, kernel, (griglia), (blocco), (shared)__VA_OPT__(, ) __VA_ARGS__)
