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

// A launch names its kernel for the software card's record; nvcc has no use for the name.
#define P2B_LANCIA_NOMINATO(nome, kernel, griglia, blocco, condivisa, ...) \
    kernel<<<(griglia), (blocco), (condivisa)>>>(__VA_ARGS__)
#define P2B_SHARED_DINAMICA(tipo, nome) extern __shared__ tipo nome[]
#define P2B_CONTA(x) ((void)0)
#define P2B_CONTA_PRODOTTO() ((void)0)
#define P2B_CONTA_LETTURA() ((void)0)
// nvcc reads launch bounds from __launch_bounds__ alone.
#define P2B_LIMITE_DI_LANCIO(nome, kernel, limite) static_assert(true, "")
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

#else  // the software card

// Standard headers first: the software card's __noinline__ must not reach them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <softcard/controllo.hpp>
#include <softcard/cuda.hpp>

// Named launches, so that the software card's record shows which kernel ran.
#define P2B_LANCIA_NOMINATO(nome, kernel, griglia, blocco, condivisa, ...) \
    ::softcard::lancia_nominato((nome), kernel, (griglia), (blocco), (condivisa), __VA_ARGS__)
#define P2B_SHARED_DINAMICA(tipo, nome) \
    tipo* const nome = static_cast<tipo*>(::softcard::shared_dinamica())
#define P2B_CONTA(x) ::softcard::conta(x)
#define P2B_CONTA_PRODOTTO() ::softcard::conta(::softcard::Contatore::prodotti_gf64)
#define P2B_CONTA_LETTURA() ::softcard::conta(::softcard::Contatore::letture_tabella)

#define P2B_SROTOLA()
#define P2B_NON_SROTOLARE()
// Tests include the kernel headers too: in this build their functions are inline.
#define P2B_INLINE inline
// One software build serves every capability: a kernel learns from the card which image a
// device would have run, and so takes the path of that image.
#define P2B_ARCH_GRANDE() (::softcard::capacita_immagine() >= 80)
#define P2B_ARCH_SM75() (::softcard::capacita_immagine() == 75)
// The card enforces the bounds that __launch_bounds__ gives nvcc: `limite` maps an image's
// capability to the most threads per block.
#define P2B_LIMITE_DI_LANCIO(nome, kernel, limite) \
    inline const bool nome = ::softcard::dichiara_limite_lancio(::softcard::identita(kernel), limite)

#endif

#define P2B_LANCIA(kernel, griglia, blocco, condivisa, ...) \
    P2B_LANCIA_NOMINATO(#kernel, kernel, griglia, blocco, condivisa, __VA_ARGS__)

#include "aritmetica.hpp"
