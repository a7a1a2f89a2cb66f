#pragma once
// What the runtime half of the software card needs from the half that runs grids.
#include <softcard/cuda.hpp>

#include <string>

namespace softcard::detail {

struct EsitoGriglia {
    bool riuscita = true;
    cudaError_t errore = cudaSuccess;  // what a failed block leaves on the card until its reset
    std::string diagnosi;              // why a block failed
};

// Runs every block of the grid (blocks in parallel on the worker threads, the threads of a
// block as fibers of one worker) and returns when all have ended or one has failed.
// Kernel code sees the card and the image's capability through softcard::detail::corrente.
EsitoGriglia esegui_griglia(const Invocazione& invocazione, dim3 griglia, dim3 blocco, std::size_t shared,
                            int scheda, int immagine);

// Adds the calling worker's kernel counters into the global ones.
void versa_contatori();

}  // namespace softcard::detail
