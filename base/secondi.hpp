#pragma once
// Durations in seconds, as the program counts and prints them.
#include <chrono>
#include <cstdint>

namespace zelk {

// Whole seconds of `d`, rounded toward zero.
inline std::int64_t secondi_interi(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Seconds as a 64-bit float: the whole seconds plus the nanoseconds left over 10^9.
inline double in_secondi(std::chrono::nanoseconds d) {
    const auto interi = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(interi.count()) + static_cast<double>((d - interi).count()) / 1e9;
}

}  // namespace zelk
