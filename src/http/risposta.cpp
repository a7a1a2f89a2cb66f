/*
 * Reads one HTTP/1.1 reply from a connection in 4096-byte pieces. It first receives until the
 * blank line that ends the headers, then takes the status code from the second word of the first
 * line. The body is framed by chunked coding when Transfer-Encoding says so, otherwise by
 * Content-Length, and its size is capped by LIMITE_CORPO. The body must be valid UTF-8; a status
 * other than 200 turns it into an Http error. The number parser and the header lookup also serve
 * the chunk-size lines.
 */
#include "http/risposta.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "utf8.hpp"

namespace zelk::rpc {

namespace {

constexpr std::size_t PEZZO = 4096;

const std::string TROPPO_GRANDE = "HTTP body exceeds 16 MiB";

// ASCII only; other bytes pass unchanged.
char minuscola(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool uguali_senza_maiuscole(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (minuscola(a[i]) != minuscola(b[i])) return false;
    }
    return true;
}

// Digits in `base` after an optional '+', fitting 64 bits.
std::optional<std::uint64_t> numero(std::string_view s, unsigned base) {
    // A leading '+' is allowed, '-' is not; "" and "+" alone give no value.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Rejects digits the base does not allow.
        if (d >= base) return std::nullopt;
        // Overflow test before multiplying. In base 10 with v = 1844674407370955161 and d = 6,
        // (UINT64_MAX - 6) / 10 is 1844674407370955160, which v exceeds, so the value is refused.
        if (v > (UINT64_MAX - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

std::optional<std::uint16_t> stato(std::string_view testa) {
    // Only the first line counts; without a '\n', the whole text is that line.
    std::string_view riga = testa.substr(0, testa.find('\n'));
    if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
    std::vector<std::string_view> parole;
    std::size_t i = 0, inizio = std::string_view::npos;
    while (i < riga.size()) {
        const std::size_t da = i;
        const auto [c, n] = utf8::prossimo(riga, i);
        i += n;
        // Splits on Unicode white space; for "HTTP/1.1 200 OK" the words are "HTTP/1.1", "200" and
        // "OK".
        if (utf8::spazio(c)) {
            if (inizio != std::string_view::npos) parole.push_back(riga.substr(inizio, da - inizio));
            inizio = std::string_view::npos;
        } else if (inizio == std::string_view::npos) {
            inizio = da;
        }
    }
    if (inizio != std::string_view::npos) parole.push_back(riga.substr(inizio));
    if (parole.size() < 2) return std::nullopt;
    const auto v = numero(parole[1], 10);
    // Codes above 65535 do not fit the result type and are refused.
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

ErroreRpc rete(std::string testo) { return ErroreRpc::Rete{std::move(testo)}; }
ErroreRpc risposta(std::string testo) { return ErroreRpc::Risposta{std::move(testo)}; }

}  // namespace

// Starts after the first '\n', so the status line is never matched. Lines without ':' are skipped,
// and a last line with no '\n' is still examined.
std::optional<std::string> intestazione(std::string_view testa, std::string_view nome) {
    std::size_t i = testa.find('\n');
    while (i != std::string_view::npos) {
        const std::size_t inizio = i + 1;
        i = testa.find('\n', inizio);
        std::string_view riga = testa.substr(inizio, i == std::string_view::npos ? std::string_view::npos : i - inizio);
        if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
        const std::size_t due_punti = riga.find(':');
        if (due_punti == std::string_view::npos) continue;
        if (uguali_senza_maiuscole(utf8::taglia(riga.substr(0, due_punti)), nome)) {
            return std::string(utf8::taglia(riga.substr(due_punti + 1)));
        }
    }
    return std::nullopt;
}

Risultato<std::string> leggi_risposta_http(const Connessione& c) {
    std::string buffer;
    buffer.reserve(8192);

    std::size_t fine_testa = 0;
    for (;;) {
        const auto r = c.ricevi(buffer, PEZZO);
        if (r.errore) return rete("reading HTTP headers: " + errore_io_inglese(*r.errore));
        if (r.n == 0) return rete("connection closed before the HTTP headers were complete");
        // Fewer than four bytes cannot hold CR LF CR LF yet.
        if (buffer.size() < 4) continue;
        const std::size_t fine = buffer.find("\r\n\r\n");
        if (buffer.size() > LIMITE_INTESTAZIONI) return rete("HTTP headers exceed 64 KiB");
        if (fine != std::string::npos) {
            // `fine_testa` points just past the blank line; any bytes already received beyond it
            // are the start of the body.
            fine_testa = fine + 4;
            break;
        }
    }

    // Invalid bytes become U+FFFD here, so the status and header helpers always see valid UTF-8.
    const std::string testa = utf8::con_sostituzione(std::string_view(buffer).substr(0, fine_testa));
    const auto codice = stato(testa);
    if (!codice) return risposta("unreadable HTTP status line");

    bool a_pezzi = false;
    // Chunked when the value contains "chunked" anywhere, in any case; Content-Length is then not
    // read.
    if (const auto te = intestazione(testa, "transfer-encoding")) {
        std::string basso = *te;
        for (char& ch : basso) ch = minuscola(ch);
        a_pezzi = basso.find("chunked") != std::string::npos;
    }

    std::string corpo;
    if (!a_pezzi) {
        const auto cl = intestazione(testa, "content-length");
        const auto lunghezza = cl ? numero(*cl, 10) : std::nullopt;
        // Without a parsable length there is no end to wait for except the peer's timeout.
        if (!lunghezza) {
            return risposta(
                "no Content-Length and the reply is not chunked: there is no way to know where "
                "the body ends without waiting for the timeout");
        }
        if (*lunghezza > LIMITE_CORPO) return risposta(TROPPO_GRANDE);
        const std::size_t l = static_cast<std::size_t>(*lunghezza);
        // Receives until at least `l` body bytes are present; substr drops anything beyond them.
        while (buffer.size() - fine_testa < l) {
            const auto r = c.ricevi(buffer, PEZZO);
            if (r.errore) return rete("reading HTTP body: " + errore_io_inglese(*r.errore));
            if (r.n == 0) {
                return rete("truncated HTTP body: received " +
                            std::to_string(buffer.size() - fine_testa) + " of " +
                            std::to_string(l) + " declared bytes");
            }
        }
        corpo = buffer.substr(fine_testa, l);
    } else {
        // Receives more for the chunked body; an empty text means it arrived.
        auto ancora = [&](const char* se_chiusa) -> std::optional<ErroreRpc> {
            const auto r = c.ricevi(buffer, PEZZO);
            if (r.errore) return rete("reading chunked body: " + errore_io_inglese(*r.errore));
            if (r.n == 0) return rete(se_chiusa);
            // The limit counts every byte after the headers, chunk framing included.
            if (buffer.size() - fine_testa > LIMITE_CORPO) return risposta(TROPPO_GRANDE);
            return std::nullopt;
        };
        std::size_t p = fine_testa;
        for (;;) {
            std::size_t crlf;
            std::size_t da = p;
            while ((crlf = buffer.find("\r\n", da)) == std::string::npos) {
                // Only the new bytes (and the one before them) can complete the CR LF.
                da = std::max(p, buffer.empty() ? std::size_t{0} : buffer.size() - 1);
                // The search resumes near the end of the old data rather than at `p`, so a long
                // header line is not rescanned.
                if (auto e = ancora("connection closed in the middle of a chunk header")) return *e;
            }
            const std::string riga = utf8::con_sostituzione(std::string_view(buffer).substr(p, crlf - p));
            // Chunk extensions after ';' are dropped and the size is trimmed.
            // "5\r\nhello\r\n0\r\n\r\n" gives 5 at crlf 1 and inizio 3; the loop waits for 10
            // bytes, appends "hello", and p becomes 10, where "0" ends the body.
            const std::string_view prima = utf8::taglia(std::string_view(riga).substr(0, riga.find(';')));
            const auto dimensione = numero(prima, 16);
            if (!dimensione) return risposta("unreadable chunk size: " + utf8::citato(riga));
            // The zero-size chunk ends the body; nothing after it is read.
            if (*dimensione == 0) break;
            const std::size_t inizio = crlf + 2;
            // Compared before adding, so a huge size cannot overflow the position.
            if (*dimensione > LIMITE_CORPO || inizio - fine_testa + *dimensione + 2 > LIMITE_CORPO) {
                return risposta(TROPPO_GRANDE);
            }
            const std::size_t n = static_cast<std::size_t>(*dimensione);
            // Waits for the chunk data and the two bytes after it.
            while (buffer.size() < inizio + n + 2) {
                if (auto e = ancora("truncated HTTP chunk")) return *e;
            }
            corpo.append(buffer, inizio, n);
            p = inizio + n + 2;
        }
    }

    // Applies to both framings, before the status is looked at.
    if (!utf8::valido(corpo)) return risposta("body is not UTF-8");
    if (*codice != 200) {
        // The error keeps the code and at most the first 200 characters of the body.
        return ErroreRpc(ErroreRpc::Http{*codice, std::string(utf8::primi_caratteri(corpo, 200))});
    }
    return corpo;
}

}  // namespace zelk::rpc
