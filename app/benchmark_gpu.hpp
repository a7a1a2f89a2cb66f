#pragma once
// The offline GPU benchmark mode.
#include "opzioni.hpp"

namespace zelk_worker {

// Runs the benchmark on the cards the arguments select; returns the exit code.
int benchmark_gpu(const Argomenti& argomenti);

}  // namespace zelk_worker
