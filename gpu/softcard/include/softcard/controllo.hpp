#pragma once
// Control of the software card for tests: virtual cards, injected faults, the record of
// launches, kernel counters, leak checks and a full reset between tests.
#include <softcard/cuda.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace softcard {

// One virtual card; the fields carry the names of the device properties they set.
struct SchedaVirtuale {
    std::string name = "softcard";
    int major = 8;
    int minor = 6;
    int multiProcessorCount = 2;
    int maxThreadsPerBlock = 1024;
    std::size_t sharedMemPerBlock = 49152;
    std::size_t sharedMemPerBlockOptin = 101376;
    std::array<int, 3> maxGridSize = {2147483647, 65535, 65535};
    std::size_t totalGlobalMem = std::size_t{4} << 30;
};

// Replaces the cards (any number, 0 included); frees what the old ones held.
void configura_schede(const std::vector<SchedaVirtuale>& schede);
std::vector<SchedaVirtuale> schede();

// cudaGetDeviceCount (and every call that needs a card) fails with this error; cudaSuccess clears it.
void imposta_errore_conteggio(cudaError_t errore);

// Compute capabilities (10 x major + minor) the kernels were "built" for; a card runs an image of
// its own major number and a minor number not above its own, otherwise launches fail with
// cudaErrorNoKernelImageForDevice. Default: 75, 80, 86, 89, 90, 120.
void imposta_immagini(const std::vector<int>& capacita);

enum class Chiamata : unsigned {
    cudaGetDeviceCount,
    cudaSetDevice,
    cudaGetDevice,
    cudaGetDeviceProperties,
    cudaFuncSetAttribute,
    cudaMalloc,
    cudaFree,
    cudaMemset,
    cudaMemcpy,
    cudaMemcpyToSymbol,
    cudaMemcpyFromSymbol,
    cudaMemGetInfo,
    cudaGetLastError,
    cudaPeekAtLastError,
    cudaDeviceSynchronize,
    cudaDeviceReset,
    cudaEventCreate,
    cudaEventRecord,
    cudaEventSynchronize,
    cudaEventElapsedTime,
    cudaEventDestroy,
    lancio,  // a kernel launch: the error is reported by the next cudaGetLastError
};
inline constexpr unsigned NUMERO_CHIAMATE = static_cast<unsigned>(Chiamata::lancio) + 1;

// The n-th use of `chiamata` from now on (n >= 1, all host threads together) fails once with
// `errore`, doing nothing else. Several faults may be armed at once.
void guasta(Chiamata chiamata, unsigned n, cudaError_t errore);
void togli_guasti();
// Uses of each call since the last reset, counted whether they succeeded or not.
std::uint64_t chiamate(Chiamata chiamata);

struct Lancio {
    const void* kernel = nullptr;
    std::string nome;  // the kernel's name when launched with SOFTCARD_LANCIA, else empty
    dim3 griglia;
    dim3 blocco;
    std::size_t shared_dinamica = 0;
    int scheda = 0;
    cudaError_t errore = cudaSuccess;  // the launch's own result
    bool eseguito = false;
    int immagine = 0;  // compute capability of the image the card picked; 0 when none fits
};
std::vector<Lancio> lanci();
void azzera_lanci();
// When on, valid launches are recorded and not run (for plans too big to execute here).
void solo_registrazione(bool attiva);

std::uint64_t contatore(Contatore c);
void azzera_contatori();

struct Allocazione {
    int scheda;
    const void* indirizzo;
    std::size_t byte;
};
std::vector<Allocazione> allocazioni_vive();
std::size_t eventi_vivi();
// The card of every cudaDeviceReset, in order.
std::vector<int> reset_eseguiti();
// The reason the last kernel failed on the card (a warp mask naming a lane that never came,
// a barrier some threads never reached, ...), empty when none failed.
std::string ultimo_guasto_kernel();

// Clock of the events, in nanoseconds; an empty function restores the monotonic clock.
void imposta_orologio(std::function<std::int64_t()> orologio);

// Everything back to the start: one default card, no faults, records, counters, allocations,
// events, errors or per-thread state (the current card of every thread is 0 again).
void azzera();

}  // namespace softcard
