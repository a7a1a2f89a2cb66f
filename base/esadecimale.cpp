/*
 * Encodes bytes and 128-bit values as lower-case hexadecimal, and decodes hexadecimal text back to
 * bytes. A decoding failure returns an English reason: either the odd length or the first pair
 * that is not two digits.
 */
#include "esadecimale.hpp"

#include "numeri.hpp"
#include "utf8.hpp"

namespace zelk {

namespace {

constexpr char CIFRE[] = "0123456789abcdef";

}  // namespace

std::string esadecimale(std::span<const std::uint8_t> byte) {
    std::string t;
    t.reserve(2 * byte.size());
    for (const std::uint8_t b : byte) {
        t += CIFRE[b >> 4];
        t += CIFRE[b & 0xF];
    }
    return t;
}

// Digits are made least significant first and inserted at the front, so zero still gives "0". A
// value needing more than `cifre` digits is never cut.
std::string esadecimale(unsigned __int128 x, std::size_t cifre) {
    std::string t;
    do {
        t.insert(t.begin(), CIFRE[static_cast<unsigned>(x & 0xF)]);
        x >>= 4;
    } while (x != 0);
    if (t.size() < cifre) t.insert(0, cifre - t.size(), '0');
    return t;
}

std::string esadecimale_0x(unsigned __int128 x) { return "0x" + esadecimale(x, 32); }

std::string esadecimale_le(unsigned __int128 x) {
    std::uint8_t byte[16];
    // Byte i takes bits 8i to 8i+7, so 0x0102 gives a text that starts "0201".
    for (std::size_t i = 0; i < 16; ++i) byte[i] = static_cast<std::uint8_t>(x >> (8 * i));
    return esadecimale(byte);
}

Esito<std::vector<std::uint8_t>, std::string> da_esadecimale(std::string_view testo) {
    // Only a lower-case "0x" is removed, so "0X12" fails when the pair "0X" is read.
    if (testo.size() >= 2 && testo[0] == '0' && testo[1] == 'x') testo.remove_prefix(2);
    if (testo.size() % 2 != 0) {
        return "odd-length hexadecimal input: " + std::to_string(testo.size()) + " characters";
    }
    std::vector<std::uint8_t> byte;
    byte.reserve(testo.size() / 2);
    for (std::size_t i = 0; i < testo.size(); i += 2) {
        // Digits are accepted in either case, while the output of the encoders is always lower
        // case.
        const int alta = valore_cifra(testo[i], 16);
        const int bassa = valore_cifra(testo[i + 1], 16);
        if (alta < 0 || bassa < 0) {
            // A pair that cuts a multi-byte character shows the cut part as U+FFFD.
            return "not hexadecimal: " + utf8::con_sostituzione(testo.substr(i, 2));
        }
        byte.push_back(static_cast<std::uint8_t>((alta << 4) | bassa));
    }
    return byte;
}

}  // namespace zelk
