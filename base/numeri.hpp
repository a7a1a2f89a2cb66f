#pragma once
// Whole numbers read from text: digits in base 10 or 16, an optional "+" where the caller
// accepts one, and nothing that does not fit the type.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk {

// The value of `c` as a digit in `base` (10, or 16 with letters in either case), or -1.
constexpr int valore_cifra(char c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One or more digits in `base` and nothing else, as long as the value fits in U (an unsigned
// type, unsigned __int128 included).
template <class U>
std::optional<U> leggi_cifre(std::string_view testo, unsigned base) {
    if (testo.empty()) return std::nullopt;
    const U massimo = static_cast<U>(~U{0});
    U valore = 0;
    for (const char c : testo) {
        const int d = valore_cifra(c, base);
        if (d < 0) return std::nullopt;
        const U cifra = static_cast<U>(d);
        if (valore > (massimo - cifra) / base) return std::nullopt;
        valore = static_cast<U>(valore * base + cifra);
    }
    return valore;
}

// An optional single "+", then as leggi_cifre.
template <class U>
std::optional<U> leggi_senza_segno(std::string_view testo, unsigned base) {
    if (!testo.empty() && testo.front() == '+') testo.remove_prefix(1);
    return leggi_cifre<U>(testo, base);
}

// An optional "+", then decimal digits, fitting in 64 bits.
inline std::optional<std::uint64_t> decimale_u64(std::string_view testo) {
    return leggi_senza_segno<std::uint64_t>(testo, 10);
}

// An optional "+" or "-", then decimal digits, within the signed 32-bit range.
std::optional<std::int32_t> intero_i32(std::string_view testo);

}  // namespace zelk
