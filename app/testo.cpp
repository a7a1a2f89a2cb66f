/*
 * Validates and trims UTF-8 by decoding one character at a time with a strict decoder. It rejects
 * overlong forms, surrogates, values past U+10FFFF and truncated sequences. Trimming removes
 * White_Space characters from both ends and stops at the first run of bytes that does not decode.
 */
#include "testo.hpp"

#include <cstdint>

namespace zelk_worker {
namespace {

// Decodes the character starting at `i`; returns its length, or 0 when the bytes there are
// not one well-formed UTF-8 character.
std::size_t decodifica(std::string_view t, std::size_t i, char32_t& c) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(t[k]); };
    const std::uint8_t b0 = b(i);
    std::size_t n;
    char32_t minimo;
    if (b0 < 0x80) {
        c = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, c = b0 & 0x1F, minimo = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, c = b0 & 0x0F, minimo = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, c = b0 & 0x07, minimo = 0x10000;
    } else {
        return 0;
    }
    // Rejects a sequence cut short by the end of the string, such as E2 82 as the last two bytes.
    if (t.size() - i < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b(i + k) & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, but a two-byte character must be at
    // least 0x80.
    if (c < minimo || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return n;
}

// The Unicode White_Space property.
bool spazio(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool utf8_valido(std::string_view testo) {
    for (std::size_t i = 0; i < testo.size();) {
        char32_t c;
        const std::size_t n = decodifica(testo, i, c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view taglia_spazi(std::string_view testo) {
    std::size_t inizio = 0;
    while (inizio < testo.size()) {
        char32_t c;
        const std::size_t n = decodifica(testo, inizio, c);
        if (n == 0 || !spazio(c)) break;
        inizio += n;
    }
    std::size_t fine = testo.size();
    while (fine > inizio) {
        // Step back to the first byte of the last character.
        std::size_t k = fine - 1;
        while (k > inizio && (static_cast<std::uint8_t>(testo[k]) & 0xC0) == 0x80) --k;
        char32_t c;
        const std::size_t n = decodifica(testo, k, c);
        // A decoded length other than fine - k means the bytes at k are not one whole character
        // ending at fine, so trimming stops.
        if (n != fine - k || !spazio(c)) break;
        fine = k;
    }
    return testo.substr(inizio, fine - inizio);
}

}  // namespace zelk_worker
