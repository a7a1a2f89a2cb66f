/*
 * Recognises Unicode white space in UTF-8 text and builds trimming, searching, lower-casing and
 * comparison on that test. spazio_in is the core: it gives the byte length of the white-space
 * character at an offset, or 0. The two trimming functions call it repeatedly at each end, and
 * contiene_spazio calls it at every offset. minuscolo and uguale_ascii_senza_maiuscole do not use
 * it. minuscolo folds ASCII letters plus two fixed multi-byte sequences, while the comparison
 * folds ASCII letters only. Nothing is shared between calls.
 */
#include "rilascio/spazi.hpp"

namespace zelk::rilascio::detail {

namespace {

unsigned char byte(std::string_view t, std::size_t i) {
    return static_cast<unsigned char>(t[i]);
}

char minuscola_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Returns 1, 2 or 3 for a white-space character starting at byte i, and 0 otherwise; 0 also covers
// i at or past the end and a sequence cut short by the end. Example: for "a\xC2\xA0" at i = 1,
// resto is 2, b0 is 0xC2 and b1 is 0xA0, so the result is 2.
std::size_t spazio_in(std::string_view t, std::size_t i) {
    if (i >= t.size()) return 0;
    const std::size_t resto = t.size() - i;
    const unsigned char b0 = byte(t, i);
    // 0x09 to 0x0D are tab, line feed, vertical tab, form feed and carriage return.
    if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2 && resto >= 2) {
        const unsigned char b1 = byte(t, i + 1);
        return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    }
    // Every remaining white-space form takes three bytes, so a shorter tail cannot be one and is
    // not read past.
    if (resto < 3) return 0;
    const unsigned char b1 = byte(t, i + 1);
    const unsigned char b2 = byte(t, i + 2);
    if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
    if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
    if (b0 == 0xE2) {
        if (b1 == 0x80) {
            // U+2000..U+200A, U+2028, U+2029, U+202F
            return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
        }
        if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;  // U+205F
    }
    return 0;
}

std::string_view togli_spazi_iniziali(std::string_view t) {
    // Each pass strips one whole character from the front; the loop stops at the first non-space,
    // or on empty input, where spazio_in returns 0.
    for (std::size_t n = spazio_in(t, 0); n != 0; n = spazio_in(t, 0)) t.remove_prefix(n);
    return t;
}

std::string_view togli_spazi_finali(std::string_view t) {
    for (;;) {
        std::size_t n = 0;
        // A white-space character is at most 3 bytes, so only the last 1 to 3 bytes are tried.
        // Example: ending in "\xE3\x80\x80", length 1 sees a lone 0x80 and gets 0, length 2 has
        // resto 2 and no match, and length 3 gets 3, so 3 bytes are removed.
        for (std::size_t lunghezza = 1; lunghezza <= 3 && lunghezza <= t.size(); ++lunghezza) {
            if (spazio_in(t, t.size() - lunghezza) == lunghezza) {
                n = lunghezza;
                break;
            }
        }
        if (n == 0) return t;
        t.remove_suffix(n);
    }
}

std::string_view togli_spazi(std::string_view t) {
    return togli_spazi_finali(togli_spazi_iniziali(t));
}

bool contiene_spazio(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (spazio_in(t, i) != 0) return true;
    }
    return false;
}

std::string minuscolo(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        // substr near the end yields fewer bytes, so the comparison fails instead of reading past.
        // The skip of 2, plus the loop's ++i, consumes all 3 bytes of the sign.
        if (t.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
            out.push_back('k');
            i += 2;
        } else if (t.substr(i, 2) == "\xC4\xB0") {  // CAPITAL I WITH DOT ABOVE
            // This sequence grows from 2 bytes to 3, so the output can be longer than the input;
            // the reserve is only a starting size.
            out += "i\xCC\x87";
            i += 1;
        } else {
            // Every other byte, including non-ASCII bytes, is copied unchanged apart from A-Z.
            out.push_back(minuscola_ascii(t[i]));
        }
    }
    return out;
}

// Folds only ASCII letters byte by byte; the two extra sequences minuscolo handles are compared as
// they are, and strings of different lengths never match.
bool uguale_ascii_senza_maiuscole(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (minuscola_ascii(a[i]) != minuscola_ascii(b[i])) return false;
    }
    return true;
}

}  // namespace zelk::rilascio::detail
