#include "utf8.hpp"

#include <cstdint>

#include "esadecimale.hpp"

namespace zelk::utf8 {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 with `cattivi` set to how many
// bytes the maximal invalid part covers (at least 1).
std::size_t sequenza(std::string_view s, std::size_t i, std::size_t& cattivi) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // Starting at 1 means that a bad lead byte or a lone continuation byte covers only itself.
    cattivi = 1;
    if (b0 < 0x80) return 1;
    std::size_t lunghezza = 0;
    // Only the byte right after the lead gets narrowed bounds; later bytes use the full 80-BF
    // range.
    std::uint8_t basso = 0x80, alto = 0xBF;
    // C0 and C1 could only start overlong forms. F5-FF and continuation bytes as leads fall to the
    // last branch and are invalid.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        lunghezza = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        lunghezza = 3;
        if (b0 == 0xE0) basso = 0xA0;  // no overlong forms
        if (b0 == 0xED) alto = 0x9F;   // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        lunghezza = 4;
        if (b0 == 0xF0) basso = 0x90;
        if (b0 == 0xF4) alto = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < lunghezza; ++k) {
        // A sequence cut off by the end is invalid, and `cattivi` covers the bytes already
        // accepted.
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t lo = k == 1 ? basso : 0x80;
        const std::uint8_t hi = k == 1 ? alto : 0xBF;
        if (b < lo || b > hi) return 0;
        // For E2 82 followed by 'A': k=1 passes and `cattivi` becomes 2, then 'A' fails. One
        // U+FFFD covers E2 82, and 'A' is read next.
        cattivi = k + 1;
    }
    return lunghezza;
}

bool continuazione(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

bool tra(char32_t c, char32_t a, char32_t b) { return c >= a && c <= b; }

// Common combining marks; only used to make error texts readable.
bool combinante(char32_t c) {
    return tra(c, 0x0300, 0x036F) || tra(c, 0x0483, 0x0489) || tra(c, 0x0591, 0x05BD) ||
           tra(c, 0x0610, 0x061A) || tra(c, 0x064B, 0x065F) || c == 0x0670 ||
           tra(c, 0x06D6, 0x06DC) || tra(c, 0x1AB0, 0x1AFF) || tra(c, 0x1DC0, 0x1DFF) ||
           c == 0x200C || tra(c, 0x20D0, 0x20FF) || tra(c, 0xFE00, 0xFE0F) ||
           tra(c, 0xFE20, 0xFE2F) || tra(c, 0xE0100, 0xE01EF);
}

// Control, format, separator and private-use characters and non-characters.
bool non_stampabile(char32_t c) {
    return c < 0x20 || tra(c, 0x7F, 0x9F) || c == 0xAD || tra(c, 0x0600, 0x0605) ||
           c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x180E || tra(c, 0x200B, 0x200F) ||
           tra(c, 0x2028, 0x202E) || tra(c, 0x2060, 0x206F) || tra(c, 0xE000, 0xF8FF) ||
           c == 0xFEFF || tra(c, 0xFFF9, 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
           tra(c, 0xE0000, 0xE007F) || c >= 0xF0000;
}

// Appends the escape of `c`: \t \r \n \0, otherwise \u{hex}.
void aggiungi_escape(std::string& out, char32_t c) {
    switch (c) {
        case U'\t': out += "\\t"; return;
        case U'\r': out += "\\r"; return;
        case U'\n': out += "\\n"; return;
        case U'\0': out += "\\0"; return;
        default: break;
    }
    out += "\\u{" + esadecimale(c, 1) + "}";
}

}  // namespace

// Stops at the first invalid part.
bool valido(std::string_view s) {
    std::size_t i = 0, cattivi = 0;
    while (i < s.size()) {
        const std::size_t n = sequenza(s, i, cattivi);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

Carattere prossimo(std::string_view s, std::size_t i, Sostituzione modo) {
    std::size_t cattivi = 0;
    const std::size_t n = sequenza(s, i, cattivi);
    // With ogni_byte, each byte gets its own U+FFFD, so E2 82 followed by 'A' gives two.
    if (n == 0) return {0xFFFD, modo == Sostituzione::parte_massima ? cattivi : 1};
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // The lead keeps 7, 5, 4 or 3 payload bits by length, and each continuation adds 6. For C3 A9,
    // 0x03<<6 | 0x29 = 0xE9.
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return {c, n};
}

std::string con_sostituzione(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, cattivi = 0;
    while (i < s.size()) {
        const std::size_t n = sequenza(s, i, cattivi);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += cattivi;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Expects a scalar value, as the header says. The length follows the magnitude: below 0x80 one
// byte, below 0x800 two, below 0x10000 three, and four otherwise.
void aggiungi(std::string& s, char32_t c) {
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (c >> 18)));
        s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool spazio(char32_t c) {
    return tra(c, 0x09, 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           tra(c, 0x2000, 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view taglia_inizio(std::string_view s) {
    while (!s.empty()) {
        // An invalid part decodes as U+FFFD, which is not white space, so trimming stops there.
        const Carattere c = prossimo(s, 0);
        if (!spazio(c.punto)) break;
        s.remove_prefix(c.lunghezza);
    }
    return s;
}

std::string_view taglia_fine(std::string_view s) {
    while (!s.empty()) {
        // Back to the first byte of the last character; it must end exactly at the end.
        std::size_t k = s.size() - 1;
        while (k > 0 && continuazione(s[k])) --k;
        const Carattere c = prossimo(s, k);
        // The last character must fill the bytes from k to the end. Stray continuation bytes or a
        // cut sequence decode shorter, so trimming stops rather than split a character.
        if (c.lunghezza != s.size() - k || !spazio(c.punto)) break;
        s.remove_suffix(c.lunghezza);
    }
    return s;
}

std::string_view taglia(std::string_view s) { return taglia_fine(taglia_inizio(s)); }

std::string_view primi_caratteri(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Each invalid part counts as one character because prossimo uses parte_massima. With n past
    // the end, the whole text comes back.
    for (std::size_t contati = 0; contati < n && i < s.size(); ++contati) {
        i += prossimo(s, i).lunghezza;
    }
    return s.substr(0, i);
}

std::string citato(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t da = i;
        const auto [c, n] = prossimo(s, i);
        i += n;
        // Backslash and quote get a backslash before any class is checked.
        if (c == U'\\' || c == U'"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (non_stampabile(c) || combinante(c)) {
            aggiungi_escape(out, c);
        } else {
            // Printable characters are copied as their own bytes.
            out.append(s.substr(da, i - da));
        }
    }
    out += '"';
    return out;
}

bool controllo(char32_t c) { return c <= 0x1F || tra(c, 0x7F, 0x9F); }

// Invalid parts decode as U+FFFD, which is not a control, so only real control characters count.
bool contiene_controlli(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto [c, n] = prossimo(s, i);
        if (controllo(c)) return true;
        i += n;
    }
    return false;
}

std::string visibile(std::string_view s, bool a_capo) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t da = i;
        const auto [c, n] = prossimo(s, i);
        i += n;
        // Without `a_capo`, a newline falls to non_stampabile and comes out as \n.
        if (c == U'\n' && a_capo) {
            out += '\n';
        } else if (c == 0xFFFD) {
            out += "\xEF\xBF\xBD";  // also what an invalid part becomes
        } else if (non_stampabile(c)) {
            aggiungi_escape(out, c);
        } else {
            out.append(s.substr(da, i - da));
        }
    }
    return out;
}

}  // namespace zelk::utf8
