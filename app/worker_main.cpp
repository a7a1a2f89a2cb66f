/*
 * Runs the mode picked from the command line. Version, help, GPU benchmark and digest produce
 * their result at once and return through dopo_la_scrittura. Chain test and mining share a
 * preparation step and a banner. The banner is the GPU one, or the CPU one with the processor
 * count, threads and in-flight count from that preparation. The chain test then runs once, while
 * mining hands control to avvia_mining.
 */
#include "worker_main.hpp"

#include <iostream>
#include <unistd.h>

#include "console/flussi.hpp"
#include "dispatch.hpp"
#include "mining/avvio.hpp"
#include "mining/preparazione.hpp"
#include "offline/aiuto.hpp"
#include "offline/banner.hpp"
#include "offline/benchmark_gpu.hpp"
#include "offline/modo_digest.hpp"
#include "offline/prova_catena.hpp"
#include "processori.hpp"

namespace zelk_worker {

int main(const Argomenti& argomenti) {
    const Modo modo = scegli_modo(argomenti);
    switch (modo) {
        case Modo::Versione:
            std::cout << riga_versione();
            return dopo_la_scrittura(0);
        case Modo::Aiuto:
            std::cout << testo_aiuto();
            return dopo_la_scrittura(0);
        case Modo::BenchmarkGpu:
            // Its failures end with 2, and so does a result that could not be written.
            return dopo_la_scrittura(benchmark_gpu(argomenti), 2);
        case Modo::Digest:
            return dopo_la_scrittura(
                modo_digest(STDIN_FILENO, std::cout, std::cerr, zelk::pow::schema()));
        // Both modes leave the switch for the shared preparation below.
        case Modo::ProvaCatena:
        case Modo::Mining:
            break;
    }

    // Preparation comes before the banner because the CPU banner prints its thread and in-flight
    // counts.
    const Preparazione preparazione = prepara(argomenti);
    std::cout << (usa_gpu(argomenti)
                      ? banner_gpu()
                      : banner_cpu(zelk::processori_logici(), preparazione.fili, preparazione.in_volo))
              << std::flush;
    const zelk::pow::Schema& schema = zelk::pow::schema();

    if (modo == Modo::ProvaCatena) {
        // Nothing to run for when not even the banner could be shown.
        if (!std::cout) return dopo_la_scrittura(1);
        return dopo_la_scrittura(prova_catena(preparazione.fili, schema, std::cout, std::cerr));
    }
    return avvia_mining(argomenti, preparazione, schema);
}

}  // namespace zelk_worker
