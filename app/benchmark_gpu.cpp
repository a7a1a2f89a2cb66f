#include "benchmark_gpu.hpp"

#include <cstdio>

namespace zelk_worker {

int benchmark_gpu(const Argomenti&) {
    std::fputs("  GPU benchmark is not built yet\n", stderr);
    return 2;
}

}  // namespace zelk_worker
