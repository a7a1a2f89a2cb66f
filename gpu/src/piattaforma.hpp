#pragma once
// The two ways the kernel source is built: by nvcc for the real cards, and by the host
// compiler against the software card, which runs the same kernels on the CPU for the tests.
#if defined(__CUDACC__)

#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#define P2B_LANCIA(kernel, griglia, blocco, condivisa, ...) \
    kernel<<<(griglia), (blocco), (condivisa)>>>(__VA_ARGS__)
#define P2B_SHARED_DINAMICA(tipo, nome) extern __shared__ tipo nome[]
#define P2B_CONTA(x) ((void)0)
#define P2B_CONTA_PRODOTTO() ((void)0)
#define P2B_CONTA_LETTURA() ((void)0)
#define P2B_NOTA_SCHEDA(prop) ((void)0)
#define P2B_SROTOLA() _Pragma("unroll")
// The round loops stay loops: fully unrolled, the permutation would not fit the instruction cache.
#define P2B_NON_SROTOLARE() _Pragma("unroll 1")
#define P2B_INLINE

// Compile-time architecture of the image being built: 8.0 and later share the large-path
// design; 7.5 has its own. (The host pass sees neither.)
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
#define P2B_ARCH_GRANDE() true
#define P2B_ARCH_SM75() false
#elif defined(__CUDA_ARCH__) && __CUDA_ARCH__ == 750
#define P2B_ARCH_GRANDE() false
#define P2B_ARCH_SM75() true
#else
#define P2B_ARCH_GRANDE() false
#define P2B_ARCH_SM75() false
#endif
// Whether a search kernel runs the large path (shared-memory product table).
#define P2B_PERCORSO_GRANDE() P2B_ARCH_GRANDE()

#else  // the software card

// Standard headers first: the software card's __noinline__ must not reach them.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <softcard/controllo.hpp>
#include <softcard/cuda.hpp>

// Named launches, so that the software card's record shows which kernel ran.
#define P2B_LANCIA(kernel, griglia, blocco, condivisa, ...) \
    ::softcard::lancia_nominato(#kernel, kernel, (griglia), (blocco), (condivisa), __VA_ARGS__)
#define P2B_SHARED_DINAMICA(tipo, nome) \
    tipo* const nome = static_cast<tipo*>(::softcard::shared_dinamica())
#define P2B_CONTA(x) ::softcard::conta(x)
#define P2B_CONTA_PRODOTTO() ::softcard::conta(::softcard::Contatore::prodotti_gf64)
#define P2B_CONTA_LETTURA() ::softcard::conta(::softcard::Contatore::letture_tabella)

// One software build serves every capability, so the kernels learn at run time which image
// they stand for: the host side notes the capability of the card it launches on. Module calls
// that run at the same time on cards of different capabilities may see each other's note,
// which changes only which product routine runs, never a result. What must not mix, the
// shared-memory table of the search kernels, follows from the launch itself: the driver gives
// them 1024-thread blocks exactly on the large path.
namespace p2b::soft {
inline std::atomic<int> capacita{86};
inline void nota(const cudaDeviceProp& p) { capacita.store(10 * p.major + p.minor, std::memory_order_relaxed); }
}  // namespace p2b::soft
#define P2B_NOTA_SCHEDA(prop) ::p2b::soft::nota(prop)
#define P2B_SROTOLA()
#define P2B_NON_SROTOLARE()
// Tests include the kernel headers too: in this build their functions are inline.
#define P2B_INLINE inline
#define P2B_ARCH_GRANDE() (::p2b::soft::capacita.load(std::memory_order_relaxed) >= 80)
#define P2B_ARCH_SM75() (::p2b::soft::capacita.load(std::memory_order_relaxed) == 75)
#define P2B_PERCORSO_GRANDE() (blockDim.x == 1024)

#endif

#include "aritmetica.hpp"
