/*
 * Passes trimming and white-space tests through to the utf8 helpers, and lower-cases text for
 * phrase matching. Two multi-byte sequences are replaced whole, and every other byte is lowered
 * one by one with minuscola_ascii.
 */
#include "rilascio/spazi.hpp"

#include "ascii.hpp"
#include "utf8.hpp"

namespace zelk::rilascio::detail {

// Gives 0 past the end, so callers may probe any index.
std::size_t spazio_in(std::string_view t, std::size_t i) {
    if (i >= t.size()) return 0;
    const utf8::Carattere c = utf8::prossimo(t, i);
    return utf8::spazio(c.punto) ? c.lunghezza : 0;
}

std::string_view togli_spazi_iniziali(std::string_view t) { return utf8::taglia_inizio(t); }

std::string_view togli_spazi_finali(std::string_view t) { return utf8::taglia_fine(t); }

std::string_view togli_spazi(std::string_view t) { return utf8::taglia(t); }

// Probes every byte offset, not only character starts, and stops at the first white space found.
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
        // A matched sequence is replaced whole and i skips its remaining bytes, so no part of it
        // reaches minuscola_ascii.
        if (t.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
            out.push_back('k');
            i += 2;
        } else if (t.substr(i, 2) == "\xC4\xB0") {  // CAPITAL I WITH DOT ABOVE
            out += "i\xCC\x87";
            i += 1;
        } else {
            out.push_back(minuscola_ascii(t[i]));
        }
    }
    return out;
}

}  // namespace zelk::rilascio::detail
