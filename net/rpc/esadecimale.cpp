/*
 * Decodes hexadecimal text into bytes. It accepts an optional lowercase "0x" prefix and digits in
 * either case, and refuses an odd length or any non-digit pair.
 */
#include "rpc.hpp"
#include "utf8.hpp"

namespace zelk::rpc {

namespace {

int cifra(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Esito<std::vector<std::uint8_t>, std::string> da_esadecimale(std::string_view testo) {
    // Only a lowercase "0x" is removed; "0X" stays and then fails as not hexadecimal.
    if (testo.size() >= 2 && testo[0] == '0' && testo[1] == 'x') testo.remove_prefix(2);
    if (testo.size() % 2 != 0) {
        return "odd-length hexadecimal input: " + std::to_string(testo.size()) + " characters";
    }
    std::vector<std::uint8_t> byte;
    byte.reserve(testo.size() / 2);
    for (std::size_t i = 0; i < testo.size(); i += 2) {
        const int alta = cifra(testo[i]);
        const int bassa = cifra(testo[i + 1]);
        if (alta < 0 || bassa < 0) {
            // A pair that cuts a multi-byte character shows the cut part as U+FFFD.
            const std::string coppia = utf8::con_sostituzione(testo.substr(i, 2));
            return "not hexadecimal: " + coppia;
        }
        // The first digit is the high nibble: "1F" gives 0x1F. Empty input gives an empty vector.
        byte.push_back(static_cast<std::uint8_t>((alta << 4) | bassa));
    }
    return byte;
}

}  // namespace zelk::rpc
