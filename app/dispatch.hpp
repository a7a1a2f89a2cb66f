#pragma once
// Which mode a command line selects; earlier tests win.
#include "opzioni.hpp"

namespace zelk_worker {

enum class Modo { Versione, Aiuto, BenchmarkGpu, Digest, ProvaCatena, Mining };

// Version, help, GPU benchmark, digest, self-test, otherwise mining.
Modo scegli_modo(const Argomenti& argomenti);

// Whether --gpu asks for the GPU banner (and, in mining, the cards).
bool usa_gpu(const Argomenti& argomenti);

}  // namespace zelk_worker
