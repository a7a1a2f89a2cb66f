/*
 * Counts the processors in this process's affinity mask, falling back to hardware_concurrency and
 * then to 1 when either gives nothing.
 */
#include "processori.hpp"

#include <sched.h>
#include <thread>

namespace zelk {

std::uint64_t processori_logici() {
    cpu_set_t insieme;
    CPU_ZERO(&insieme);
    if (sched_getaffinity(0, sizeof insieme, &insieme) == 0) {
        const int n = CPU_COUNT(&insieme);
        if (n > 0) return static_cast<std::uint64_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace zelk
