/*
 * Parses decimal text into an unsigned 64-bit value.
 */
#include "numeri.hpp"

#include <limits>

namespace zelk_worker {

std::optional<std::uint64_t> decimale_u64(std::string_view testo) {
    if (!testo.empty() && testo.front() == '+') testo.remove_prefix(1);
    if (testo.empty()) return std::nullopt;
    constexpr std::uint64_t massimo = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t valore = 0;
    for (const char c : testo) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t cifra = static_cast<std::uint64_t>(c - '0');
        // The overflow check runs before multiplying. For valore 1844674407370955161, digit 5
        // still fits and gives the maximum, while digit 6 is refused.
        if (valore > (massimo - cifra) / 10) return std::nullopt;
        valore = valore * 10 + cifra;
    }
    return valore;
}

}  // namespace zelk_worker
