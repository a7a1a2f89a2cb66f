#pragma once
// A violated internal invariant ends the process with status 101 after a report.
#include <string_view>

namespace zelk {

inline constexpr int STATO_INVARIANTE = 101;

[[noreturn]] void violazione(std::string_view cosa);

inline void invariante(bool vale, std::string_view cosa) {
    if (!vale) violazione(cosa);
}

}  // namespace zelk
