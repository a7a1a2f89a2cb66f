/*
 * Parses JSON text into Valore trees by recursive descent and writes Valore trees back as compact
 * JSON. Every parse routine takes the text and a byte position by reference, advances the position
 * past what it consumed and returns either a value or an English error text. leggi, valore and
 * testo are the entry points, and valore_a dispatches on the first non-blank byte to the string,
 * list, object, literal or number reader. Lists and objects pass a depth counter down, so nesting
 * stops at PROFONDITA_MASSIMA. Writing walks the variant with a visitor, one call level per
 * nesting level.
 */
#include "json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "esadecimale.hpp"
#include "numeri.hpp"
#include "utf8.hpp"

namespace zelk::json {

// The map's std::less<> comparator lets the string_view key be looked up without building a
// std::string.
const Valore* Valore::campo(std::string_view chiave) const {
    const Oggetto* o = come_oggetto();
    if (o == nullptr) return nullptr;
    const auto it = o->find(chiave);
    return it == o->end() ? nullptr : &it->second;
}

// Reuses the const lookup; the const_cast only removes the const that the call itself added, since
// *this is not const here.
Valore* Valore::campo(std::string_view chiave) {
    return const_cast<Valore*>(std::as_const(*this).campo(chiave));
}

// Equal only when both hold the same alternative with equal contents, recursing through lists and
// objects.
bool operator==(const Valore& a, const Valore& b) {
    return a.dato_ == b.dato_;
}

namespace {

// The parser's error text; a string is also what a JSON string reads as.
using Errore = Fallimento<std::string>;

// Only the four JSON whitespace bytes; other Unicode blanks are not skipped.
bool vuoto(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void salta_vuoti(std::string_view t, std::size_t& p) {
    while (p < t.size() && vuoto(t[p])) ++p;
}

// A byte shown as the character whose code point is the byte's value, in UTF-8.
std::string come_carattere(unsigned char b) {
    std::string s;
    utf8::aggiungi(s, b);
    return s;
}

// Bytes that may belong to a number run. The run is collected greedily and its form checked
// afterwards, so "1-2" is one run that then fails the form test.
bool carattere_numerico(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool cifra(char c) {
    return c >= '0' && c <= '9';
}

// Reads a number run that has already passed `forma_numerica`: sign, digits with at
// most one point, optional exponent. Out-of-range values saturate to infinity or zero.
double converti_numero(std::string_view run) {
    bool negativo = false;
    std::string_view corpo = run;
    // The sign is stripped because std::from_chars does not accept a leading '+'; a '-' is applied
    // again at the end.
    if (!corpo.empty() && (corpo[0] == '+' || corpo[0] == '-')) {
        negativo = corpo[0] == '-';
        corpo.remove_prefix(1);
    }
    double x = 0.0;
    const auto [fine, ec] =
        std::from_chars(corpo.data(), corpo.data() + corpo.size(), x, std::chars_format::general);
    // from_chars reports out of range for magnitudes both too large and too small, and leaves x
    // unchanged, so the magnitude is estimated by hand.
    if (ec == std::errc::result_out_of_range) {
        // The order of magnitude decides between overflow and underflow: the value lies
        // in [10^k, 10^(k+1)) with k = (digits before the point) - (leading zeros) - 1 + exponent.
        std::int64_t prima = 0;
        std::int64_t zeri = 0;
        bool punto = false;
        bool nonzero_visto = false;
        std::size_t i = 0;
        for (; i < corpo.size() && (cifra(corpo[i]) || corpo[i] == '.'); ++i) {
            if (corpo[i] == '.') {
                punto = true;
                continue;
            }
            // prima counts integer-part digits; zeri counts the zeros before the first nonzero
            // digit, on either side of the point.
            if (!punto) ++prima;
            if (!nonzero_visto) {
                if (corpo[i] == '0') {
                    ++zeri;
                } else {
                    nonzero_visto = true;
                }
            }
        }
        std::int64_t esponente = 0;
        if (i < corpo.size()) {  // 'e' or 'E'
            ++i;
            bool esp_negativo = false;
            if (i < corpo.size() && (corpo[i] == '+' || corpo[i] == '-')) {
                esp_negativo = corpo[i] == '-';
                ++i;
            }
            for (; i < corpo.size(); ++i) {
                // Accumulation stops once the counter reaches 10^9, so a very long exponent cannot
                // overflow it and still reads as huge.
                if (esponente < 1'000'000'000) esponente = esponente * 10 + (corpo[i] - '0');
            }
            if (esp_negativo) esponente = -esponente;
        }
        // E.g. "1e400": prima 1, zeri 0, esponente 400, k 400, giving infinity; "0.001e-400":
        // prima 1, zeri 3, k = 1-3-1-400 = -403, giving zero.
        const std::int64_t k = prima - zeri - 1 + esponente;
        x = k > 0 ? HUGE_VAL : 0.0;
    }
    (void)fine;
    return negativo ? -x : x;
}

// The accepted number form: [+-] digits with at most one '.', at least one digit,
// then optionally [eE] [+-] at least one digit. Leading zeros are fine.
bool forma_numerica(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t cifre = 0;
    bool punto = false;
    for (; i < s.size(); ++i) {
        if (cifra(s[i])) {
            ++cifre;
        } else if (s[i] == '.' && !punto) {
            punto = true;
        } else {
            break;
        }
    }
    // A run like "." or "-e5" has no digit and fails.
    if (cifre == 0) return false;
    if (i == s.size()) return true;
    // A second point stops the digit loop here, so "1.2.3" fails.
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t cifre_esp = 0;
    for (; i < s.size() && cifra(s[i]); ++i) ++cifre_esp;
    // The exponent needs a digit and must end the run, so "1e" and "1e+" fail.
    return cifre_esp > 0 && i == s.size();
}

// Reached for every byte valore_a does not otherwise recognise; a byte outside the number set
// gives an empty run, which fails the form test. The form is looser than JSON: "+1", "01", ".5"
// and "1." are read.
Esito<Valore, std::string> numero(std::string_view t, std::size_t& p) {
    const std::size_t inizio = p;
    while (p < t.size() && carattere_numerico(t[p])) ++p;
    const std::string_view run = t.substr(inizio, p - inizio);
    if (!forma_numerica(run)) return Errore{"invalid number: " + std::string(run)};
    return Valore(converti_numero(run));
}

// Called only on 't', 'f' or 'n', so the default branch means "null" and v stays the default null
// value. Only the exact word is matched, so "nullx" reads as null followed by trailing text.
Esito<Valore, std::string> letterale(std::string_view t, std::size_t& p) {
    std::string_view parola;
    Valore v;
    switch (t[p]) {
        case 't': parola = "true"; v = Valore(true); break;
        case 'f': parola = "false"; v = Valore(false); break;
        default: parola = "null"; break;
    }
    if (t.substr(p, parola.size()) != parola) {
        return Errore{"expected '" + std::string(parola) + "' at position " + std::to_string(p)};
    }
    p += parola.size();
    return v;
}

// Declared ahead because lists and objects recurse into it.
Esito<Valore, std::string> valore_a(std::string_view t, std::size_t& p, std::size_t profondita);

std::string errore_profondita() {
    return "nesting deeper than " + std::to_string(PROFONDITA_MASSIMA) + " levels";
}

// The depth test is at entry and a top-level list is at depth 0, so 128 nested levels are accepted
// and the 129th fails.
Esito<Valore, std::string> lista(std::string_view t, std::size_t& p, std::size_t profondita) {
    if (profondita >= PROFONDITA_MASSIMA) return Errore{errore_profondita()};
    ++p;  // '['
    Valore::Lista elementi;
    salta_vuoti(t, p);
    // An empty list is handled before the loop, so a trailing comma as in "[1,]" sends ']' to
    // valore_a, which fails on it as a number.
    if (p < t.size() && t[p] == ']') {
        ++p;
        return Esito<Valore, std::string>(std::in_place, std::move(elementi));
    }
    for (;;) {
        Esito<Valore, std::string> e = valore_a(t, p, profondita + 1);
        if (!e) return e;
        elementi.push_back(std::move(*e));
        salta_vuoti(t, p);
        if (p >= t.size()) return Errore{"unterminated array"};
        // The separator is consumed before it is tested, so the error can name the byte found.
        const char c = t[p++];
        if (c == ']') return Esito<Valore, std::string>(std::in_place, std::move(elementi));
        if (c != ',') {
            return Errore{"expected ',' or ']', found '" + come_carattere(static_cast<unsigned char>(c)) + "'"};
        }
    }
}

Esito<Valore, std::string> oggetto(std::string_view t, std::size_t& p, std::size_t profondita) {
    if (profondita >= PROFONDITA_MASSIMA) return Errore{errore_profondita()};
    ++p;  // '{'
    Valore::Oggetto membri;
    salta_vuoti(t, p);
    if (p < t.size() && t[p] == '}') {
        ++p;
        return Esito<Valore, std::string>(std::in_place, std::move(membri));
    }
    for (;;) {
        // Blanks are skipped again because after a comma the loop restarts at the member name.
        salta_vuoti(t, p);
        if (p >= t.size() || t[p] != '"') return Errore{"expected object field name"};
        Esito<std::string, std::string> chiave = testo(t, p);
        if (!chiave) return Errore{chiave.errore()};
        salta_vuoti(t, p);
        if (p >= t.size() || t[p] != ':') return Errore{"expected ':'"};
        ++p;
        Esito<Valore, std::string> v = valore_a(t, p, profondita + 1);
        if (!v) return v;
        // A repeated key keeps its last value, e.g. {"a":1,"a":2} reads as {"a":2}.
        membri.insert_or_assign(std::move(*chiave), std::move(*v));
        salta_vuoti(t, p);
        if (p >= t.size()) return Errore{"unterminated object"};
        const char c = t[p++];
        if (c == '}') return Esito<Valore, std::string>(std::in_place, std::move(membri));
        if (c != ',') {
            return Errore{"expected ',' or '}', found '" + come_carattere(static_cast<unsigned char>(c)) + "'"};
        }
    }
}

Esito<Valore, std::string> valore_a(std::string_view t, std::size_t& p, std::size_t profondita) {
    salta_vuoti(t, p);
    if (p >= t.size()) return Errore{"unexpected end of input"};
    switch (t[p]) {
        case '"': {
            Esito<std::string, std::string> s = testo(t, p);
            if (!s) return Errore{s.errore()};
            return Valore(std::move(*s));
        }
        case '[': return lista(t, p, profondita);
        case '{': return oggetto(t, p, profondita);
        case 't':
        case 'f':
        case 'n': return letterale(t, p);
        default: return numero(t, p);
    }
}

}  // namespace

// Copies each run between quotes and backslashes in one append; raw control bytes and invalid
// UTF-8 pass through unchanged. posizione is written only on success, so a failure leaves it at
// the opening quote.
Esito<std::string, std::string> testo(std::string_view t, std::size_t& posizione) {
    std::size_t p = posizione;
    if (p >= t.size() || t[p] != '"') {
        return Errore{"expected '\"' at position " + std::to_string(p)};
    }
    ++p;
    std::string s;
    for (;;) {
        const std::size_t fine_run = t.find_first_of("\"\\", p);
        if (fine_run == std::string_view::npos) return Errore{"unterminated string"};
        s.append(t.substr(p, fine_run - p));
        p = fine_run;
        if (t[p] == '"') {
            posizione = p + 1;
            return s;
        }
        // A backslash.
        if (p + 1 >= t.size()) return Errore{"truncated escape sequence"};
        const char e = t[p + 1];
        p += 2;
        switch (e) {
            case '"': s.push_back('"'); break;
            case '/': s.push_back('/'); break;
            case '\\': s.push_back('\\'); break;
            case 'b': s.push_back('\b'); break;
            case 'f': s.push_back('\f'); break;
            case 'n': s.push_back('\n'); break;
            case 'r': s.push_back('\r'); break;
            case 't': s.push_back('\t'); break;
            case 'u': {
                if (t.size() - p < 4) return Errore{"truncated \\u escape"};
                // The four bytes must be whole characters: the byte after them may not
                // continue a multi-byte sequence.
                if (t.size() - p > 4 && (static_cast<unsigned char>(t[p + 4]) & 0xC0) == 0x80) {
                    return Errore{"invalid \\u escape"};
                }
                const auto letto = leggi_cifre<std::uint32_t>(t.substr(p, 4), 16);
                if (!letto) return Errore{"non-hexadecimal \\u escape"};
                const std::uint32_t cp = *letto;
                // Surrogate halves are rejected rather than paired, so a character above U+FFFF
                // cannot be written as two escapes.
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    return Errore{"invalid Unicode code point in \\u escape"};
                }
                utf8::aggiungi(s, cp);
                p += 4;
                break;
            }
            default:
                return Errore{"unknown escape sequence \\" +
                              come_carattere(static_cast<unsigned char>(e))};
        }
    }
}

// Works on a copy of the position so a failure leaves posizione unchanged; unlike leggi, text may
// follow the value.
Esito<Valore, std::string> valore(std::string_view t, std::size_t& posizione) {
    std::size_t p = posizione;
    Esito<Valore, std::string> v = valore_a(t, p, 0);
    if (v) posizione = p;
    return v;
}

Esito<Valore, std::string> leggi(std::string_view t) {
    std::size_t p = 0;
    Esito<Valore, std::string> v = valore_a(t, p, 0);
    if (!v) return v;
    salta_vuoti(t, p);
    // E.g. "1 2": the value ends at 1, blanks are skipped to 2, and the error names position 2.
    if (p < t.size()) return Errore{"unexpected trailing characters at position " + std::to_string(p)};
    return v;
}

namespace {

// Magnitudes below 9e15 with no fraction are written through int64, which holds them exactly. NaN
// and infinity fail that first comparison and are written as the words NaN and inf.
void scrivi_numero(double x, std::string& out) {
    if (std::fabs(x) < 9e15 && x - std::trunc(x) == 0.0) {
        out += std::to_string(static_cast<std::int64_t>(x));  // -0.0 gives "0"
        return;
    }
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::signbit(x)) {
        out.push_back('-');
        x = -x;
    }
    if (std::isinf(x)) {
        out += "inf";
        return;
    }
    // The shortest digits that read back to x, laid out without an exponent.
    char buf[64];
    // Shortest scientific form, e.g. 0.000123 gives "1.23e-04", so cifre is "123" and esponente is
    // -4.
    const auto [fine, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    (void)ec;  // 64 bytes always suffice
    const std::string_view sci(buf, static_cast<std::size_t>(fine - buf));
    const std::size_t e_pos = sci.find('e');
    std::string cifre;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') cifre.push_back(c);
    }
    int esponente = 0;
    std::string_view esp = sci.substr(e_pos + 1);
    // from_chars does not accept a leading '+', so it is dropped from the exponent.
    if (!esp.empty() && esp[0] == '+') esp.remove_prefix(1);
    std::from_chars(esp.data(), esp.data() + esp.size(), esponente);
    const long n = static_cast<long>(cifre.size());
    const long intere = esponente + 1;  // digits before the decimal point
    if (intere >= n) {
        out += cifre;
        // Reached only for magnitudes of 9e15 and above, e.g. 1.5e20: cifre "15", intere 21, so 19
        // zeros follow.
        out.append(static_cast<std::size_t>(intere - n), '0');
    } else if (intere <= 0) {
        // E.g. 0.05: cifre "5", esponente -2, intere -1, giving "0." then one zero then "5".
        out += "0.";
        out.append(static_cast<std::size_t>(-intere), '0');
        out += cifre;
    } else {
        // E.g. 12.5: cifre "125", intere 2, giving "12", ".", "5".
        out.append(cifre, 0, static_cast<std::size_t>(intere));
        out.push_back('.');
        out.append(cifre, static_cast<std::size_t>(intere));
    }
}

}  // namespace

void scrivi_testo(std::string_view s, std::string& out) {
    out.push_back('"');
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20) {
                    out += "\\u";
                    out += esadecimale(b, 4);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Recurses once per nesting level, like the parser; object members come out in the map's byte
// order of keys, not in the order they were read.
void scrivi_in(const Valore& v, std::string& out) {
    struct Scrittore {
        std::string& out;
        void operator()(Valore::Nullo) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(double x) const { scrivi_numero(x, out); }
        void operator()(const std::string& s) const { scrivi_testo(s, out); }
        void operator()(const Valore::Lista& l) const {
            out.push_back('[');
            bool primo = true;
            for (const Valore& e : l) {
                if (!primo) out.push_back(',');
                primo = false;
                scrivi_in(e, out);
            }
            out.push_back(']');
        }
        void operator()(const Valore::Oggetto& o) const {
            out.push_back('{');
            bool primo = true;
            for (const auto& [k, e] : o) {
                if (!primo) out.push_back(',');
                primo = false;
                scrivi_testo(k, out);
                out.push_back(':');
                scrivi_in(e, out);
            }
            out.push_back('}');
        }
    };
    std::visit(Scrittore{out}, v.variante());
}

}  // namespace zelk::json
