// Raw bytes through the same parser that reads every reply body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.hpp"

namespace {

using zelk::json::Valore;

// Returns whether t is well-formed UTF-8. It rejects the lead bytes 0x80 to 0xC1 and any above
// 0xF4, truncated sequences, overlong three- and four-byte forms, code points above 0x10FFFF, and
// surrogates.
bool utf8_valido(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
        const auto b = static_cast<unsigned char>(t[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // A sequence with n continuation bytes needs n bytes after position i. For example, with a
        // size of 2, i at 0 and n of 2, the remaining 2 is not more than n, so the input is
        // rejected.
        if (t.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(t[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Two-byte forms need no range test here, because a lead byte of at least 0xC2 already
        // gives cp of at least 0x80.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

bool numeri_finiti(const Valore& v) {
    // x - x is 0 for a finite x but NaN for an infinity or a NaN, so this fails exactly on
    // non-finite numbers.
    if (const double* x = v.come_numero()) return *x - *x == 0.0;
    if (const auto* l = v.come_lista()) {
        for (const Valore& e : *l) {
            if (!numeri_finiti(e)) return false;
        }
    }
    if (const auto* o = v.come_oggetto()) {
        for (const auto& [k, e] : *o) {
            if (!numeri_finiti(e)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t n) {
    const std::string_view testo(reinterpret_cast<const char*>(dati), n);

    auto r = zelk::json::leggi(testo);
    if (!r) {
        if (r.errore().empty()) std::abort();
    } else {
        std::string scritto;
        zelk::json::scrivi_in(*r, scritto);
        // What the writer produces from valid text reads back to the same value and text.
        if (utf8_valido(testo) && numeri_finiti(*r)) {
            const auto di_nuovo = zelk::json::leggi(scritto);
            if (!di_nuovo || !(*di_nuovo == *r)) std::abort();
            std::string riscritto;
            zelk::json::scrivi_in(*di_nuovo, riscritto);
            // Writing the reread value must produce byte-identical text, so the writer's output is
            // a fixed point.
            if (riscritto != scritto) std::abort();
        }
    }

    // The position interface from an arbitrary start, as callers may use it.
    if (n > 0) {
        // The first byte chooses a start offset, always below n.
        std::size_t p = dati[0] % n;
        const std::size_t prima = p;
        const auto v = zelk::json::valore(testo, p);
        // On success p must have moved forward and stay within the text. On failure it must be
        // left where it was.
        if (v ? p <= prima || p > n : p != prima) std::abort();
    }
    return 0;
}
