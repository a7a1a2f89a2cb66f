/*
 * Lowers A-Z in a copy, or compares two texts byte by byte after lowering A-Z, so every other byte
 * must match exactly.
 */
#include "ascii.hpp"

#include <cstddef>

namespace zelk {

std::string minuscolo_ascii(std::string_view t) {
    std::string r(t);
    for (char& c : r) c = minuscola_ascii(c);
    return r;
}

bool uguali_ascii_senza_maiuscole(std::string_view a, std::string_view b) {
    // Lowering never changes a length, so texts of different sizes can never match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (minuscola_ascii(a[i]) != minuscola_ascii(b[i])) return false;
    }
    return true;
}

}  // namespace zelk
