#pragma once
// How many processors this process may run on.
#include <cstdint>

namespace zelk {

// Logical processors available to this process (its affinity mask), or the machine's count
// when that cannot be had, and at least 1.
std::uint64_t processori_logici();

}  // namespace zelk
