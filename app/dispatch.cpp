/*
 * Maps a command line to one mode by testing flag groups in a fixed order, so version beats help,
 * help beats the benchmark, and mining is the default.
 */
#include "dispatch.hpp"

namespace zelk_worker {

Modo scegli_modo(const Argomenti& a) {
    if (presente(a, {"--version", "-V"})) return Modo::Versione;
    if (presente(a, {"--help", "--aiuto", "-h"})) return Modo::Aiuto;
    if (presente(a, {"--benchmark-gpu", "--gpu-benchmark"})) return Modo::BenchmarkGpu;
    if (presente(a, "--digest")) return Modo::Digest;
    if (presente(a, {"--self-test", "--prova-catena"})) return Modo::ProvaCatena;
    return Modo::Mining;
}

bool usa_gpu(const Argomenti& argomenti) {
    return presente(argomenti, "--gpu");
}

}  // namespace zelk_worker
