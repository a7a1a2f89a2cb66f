/*
 * Reads one HTTP/1.1 reply from a connection into a single growing buffer owned by a Lettore.
 * leggi first receives until the blank line that ends the header section. It then parses the
 * status code and Transfer-Encoding from a UTF-8-repaired copy of that section, and reads the body
 * either by Content-Length or by chunked coding. Both body paths append further receives to the
 * same buffer, so every position is an offset into buffer_ and fine_testa_ marks where the body
 * starts. A non-UTF-8 body gives a Risposta error and a status other than 200 gives Stato, while
 * receive failures become Rete.
 */
#include "http/risposta.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ascii.hpp"
#include "numeri.hpp"
#include "orologio.hpp"
#include "utf8.hpp"

namespace zelk::http {

namespace {

// Most bytes asked of each receive; the buffer grows by at most this much per call.
constexpr std::size_t PEZZO = 4096;

// Shared by the Content-Length and chunked paths, which both compare against LIMITE_CORPO.
const std::string TROPPO_GRANDE = "HTTP body exceeds 64 KiB";

std::optional<std::uint16_t> stato(std::string_view testa) {
    std::string_view riga = testa.substr(0, testa.find('\n'));
    if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
    std::vector<std::string_view> parole;
    std::size_t i = 0, inizio = std::string_view::npos;
    while (i < riga.size()) {
        const std::size_t da = i;
        const auto [c, n] = utf8::prossimo(riga, i);
        i += n;
        if (utf8::spazio(c)) {
            // A word ends where a blank begins; `da` is the blank's first byte, so a multi-byte
            // blank is never part of the word.
            if (inizio != std::string_view::npos) parole.push_back(riga.substr(inizio, da - inizio));
            inizio = std::string_view::npos;
        } else if (inizio == std::string_view::npos) {
            inizio = da;
        }
    }
    // The last word has no blank after it to close it.
    if (inizio != std::string_view::npos) parole.push_back(riga.substr(inizio));
    if (parole.size() < 2) return std::nullopt;
    const auto v = decimale_u64(parole[1]);
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

// Shorthands wrapping a text into the two error kinds this file builds besides Stato.
ErroreHttp rete(std::string testo) { return ErroreHttp::Rete{std::move(testo)}; }
ErroreHttp risposta(std::string testo) { return ErroreHttp::Risposta{std::move(testo)}; }

using Forse = std::optional<ErroreHttp>;

// One reply off one connection, parsed out of one growing buffer.
class Lettore {
public:
    // `tieni`: the connection may carry another exchange, so the trailer is read as well
    // and whether the reply ended cleanly is found out.
    Lettore(const Connessione& c, bool tieni) : c_(c), tieni_(tieni) { buffer_.reserve(8192); }

    Esito<RispostaLetta, ErroreHttp> leggi();

private:
    Forse testa();
    Forse per_lunghezza(std::string_view sezione, RispostaLetta& r);
    Forse a_pezzi(RispostaLetta& r);
    Forse ancora(const char* se_chiusa);
    bool coda(std::size_t p);

    // Borrowed: the Lettore is only a temporary inside the two entry functions below, so the
    // connection outlives it.
    const Connessione& c_;
    const bool tieni_;
    std::string buffer_;
    // Offset just past the header section's CR LF CR LF, where the body starts; set by testa, so
    // testa must run before either body reader.
    std::size_t fine_testa_ = 0;
};

}  // namespace

// Scans from the second line, so the status line is never matched, and skips lines without a
// colon. Name and value are trimmed with utf8::taglia, so "Content-Length :  12 " matches
// "content-length" and gives "12". A last line without LF is read up to the end of the text.
std::optional<std::string> intestazione(std::string_view testa, std::string_view nome) {
    std::size_t i = testa.find('\n');
    while (i != std::string_view::npos) {
        const std::size_t inizio = i + 1;
        i = testa.find('\n', inizio);
        std::string_view riga = testa.substr(inizio, i == std::string_view::npos ? std::string_view::npos : i - inizio);
        if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
        const std::size_t due_punti = riga.find(':');
        if (due_punti == std::string_view::npos) continue;
        if (uguali_ascii_senza_maiuscole(utf8::taglia(riga.substr(0, due_punti)), nome)) {
            return std::string(utf8::taglia(riga.substr(due_punti + 1)));
        }
    }
    return std::nullopt;
}

namespace {

// The header section: every byte up to and including the first CR LF CR LF.
Forse Lettore::testa() {
    // Each pass receives up to PEZZO bytes and searches the whole buffer again; bytes past the
    // blank line stay in buffer_ for the body readers.
    for (;;) {
        const auto r = c_.ricevi(buffer_, PEZZO);
        if (r.errore) return rete("reading HTTP headers: " + errore_io_inglese(*r.errore));
        if (r.n == 0) return rete("connection closed before the HTTP headers were complete");
        // Fewer than four bytes cannot hold CR LF CR LF.
        if (buffer_.size() < 4) continue;
        const std::size_t fine = buffer_.find("\r\n\r\n");
        // The size test comes before the found end is used, so a header section that ends only
        // past 65536 buffered bytes still fails.
        if (buffer_.size() > LIMITE_INTESTAZIONI) return rete("HTTP headers exceed 64 KiB");
        if (fine != std::string::npos) {
            fine_testa_ = fine + 4;
            return std::nullopt;
        }
    }
}

Forse Lettore::per_lunghezza(std::string_view sezione, RispostaLetta& r) {
    const auto cl = intestazione(sezione, "content-length");
    const auto lunghezza = cl ? decimale_u64(*cl) : std::nullopt;
    if (!lunghezza) {
        return risposta(
            "no Content-Length and the reply is not chunked: there is no way to know where "
            "the body ends without waiting for the timeout");
    }
    // Tested before the cast and the loop, so a huge declared length is rejected without waiting
    // for bytes that would be refused.
    if (*lunghezza > LIMITE_CORPO) return risposta(TROPPO_GRANDE);
    const std::size_t l = static_cast<std::size_t>(*lunghezza);
    // Bytes that arrived together with the headers count toward the body; e.g. with fine_testa_
    // 120, l 50 and 200 bytes buffered, no receive is needed.
    while (buffer_.size() - fine_testa_ < l) {
        const auto ricevuti = c_.ricevi(buffer_, PEZZO);
        if (ricevuti.errore) return rete("reading HTTP body: " + errore_io_inglese(*ricevuti.errore));
        if (ricevuti.n == 0) {
            return rete("truncated HTTP body: received " + std::to_string(buffer_.size() - fine_testa_) +
                        " of " + std::to_string(l) + " declared bytes");
        }
    }
    r.corpo = buffer_.substr(fine_testa_, l);
    // In that example 30 bytes arrived past the body, so the connection is not reusable; this path
    // sets the flag even when tieni_ is false, and leggi_risposta_http simply drops it.
    r.riusabile = buffer_.size() == fine_testa_ + l;
    return std::nullopt;
}

// Receives more of a chunked body.
Forse Lettore::ancora(const char* se_chiusa) {
    const auto r = c_.ricevi(buffer_, PEZZO);
    if (r.errore) return rete("reading chunked body: " + errore_io_inglese(*r.errore));
    if (r.n == 0) return rete(se_chiusa);
    return std::nullopt;
}

// Walks chunks from p: a size line up to CR LF, then n data bytes and two more, until a size of 0.
// The size is hex before any ';' extension, e.g. "1a;x=1" gives 26. Data is appended to r.corpo;
// the two bytes after it are not required to be CR LF, only recorded in pulito.
Forse Lettore::a_pezzi(RispostaLetta& r) {
    // Everything up to the end of the last size line must lie within the limit.
    auto oltre = [&](std::size_t fine) { return fine - fine_testa_ > LIMITE_CORPO; };
    bool pulito = true;  // every chunk's data was followed by CR LF
    std::size_t p = fine_testa_;
    for (;;) {
        std::size_t crlf;
        std::size_t da = p;
        while ((crlf = buffer_.find("\r\n", da)) == std::string::npos) {
            // The limit counts everything after the headers, so a size line that never ends cannot
            // grow the buffer past it.
            if (oltre(buffer_.size())) return risposta(TROPPO_GRANDE);
            // Only the new bytes (and the one before them) can complete the CR LF.
            da = std::max(p, buffer_.empty() ? std::size_t{0} : buffer_.size() - 1);
            if (auto e = ancora("connection closed in the middle of a chunk header")) return e;
        }
        if (oltre(crlf + 2)) return risposta(TROPPO_GRANDE);
        // Invalid UTF-8 in the size line is replaced so the line can be quoted in the error text.
        const std::string riga = utf8::con_sostituzione(std::string_view(buffer_).substr(p, crlf - p));
        const std::string_view prima = utf8::taglia(std::string_view(riga).substr(0, riga.find(';')));
        const auto dimensione = leggi_senza_segno<std::uint64_t>(prima, 16);
        if (!dimensione) return risposta("unreadable chunk size: " + utf8::citato(riga));
        if (*dimensione == 0) {
            // A zero size ends the body; && short-circuits, so the trailer is read only when the
            // connection is to be kept and every chunk closed with CR LF.
            r.riusabile = tieni_ && pulito && coda(crlf + 2);
            return std::nullopt;
        }
        const std::size_t inizio = crlf + 2;
        // Compared before adding, so a huge size cannot overflow the position.
        if (*dimensione > LIMITE_CORPO || oltre(inizio + static_cast<std::size_t>(*dimensione) + 2)) {
            return risposta(TROPPO_GRANDE);
        }
        const std::size_t n = static_cast<std::size_t>(*dimensione);
        // Waits for the data and its two closing bytes; e.g. size 5 at inizio 10 needs at least 17
        // buffered bytes.
        while (buffer_.size() < inizio + n + 2) {
            if (auto e = ancora("truncated HTTP chunk")) return e;
        }
        r.corpo.append(buffer_, inizio, n);
        pulito = pulito && buffer_.compare(inizio + n, 2, "\r\n") == 0;
        // The next size line starts after the two closing bytes, whatever they were.
        p = inizio + n + 2;
    }
}

// The trailer section from `p`: header lines up to an empty line, read and dropped. True
// when it ended there with nothing after it; a trailer that is too long, late or cut short
// only costs the connection, since the body is complete.
bool Lettore::coda(std::size_t p) {
    // Kept so the trailer's size is measured from where it began.
    const std::size_t inizio = p;
    // One deadline for the whole trailer, not one per receive.
    const auto scadenza = Orologio::now() + ATTESA_CODA;
    std::size_t da = p;
    for (;;) {
        const std::size_t crlf = buffer_.find("\r\n", da);
        // An empty line: the CR LF sits where the current line began. Reusable only when nothing
        // follows it in the buffer.
        if (crlf == p) return crlf + 2 == buffer_.size();
        if (crlf != std::string::npos) {
            // A trailer line ended; the next one starts after it.
            p = da = crlf + 2;
            continue;
        }
        if (buffer_.size() - inizio > LIMITE_INTESTAZIONI) return false;
        // Rounded up, so a remaining fraction of a millisecond still waits one millisecond instead
        // of giving up.
        const auto resto = std::chrono::ceil<std::chrono::milliseconds>(scadenza - Orologio::now());
        // leggibile is asked first, so the blocking ricevi is reached only when a receive would
        // return at once.
        if (resto.count() <= 0 || !c_.leggibile(resto)) return false;
        // The byte before the new ones is searched again in case it is the CR of a CR LF split
        // across receives.
        da = std::max(p, buffer_.size() - 1);
        const auto r = c_.ricevi(buffer_, PEZZO);
        if (r.errore || r.n == 0) return false;
    }
}

Esito<RispostaLetta, ErroreHttp> Lettore::leggi() {
    if (auto e = testa()) return *e;
    // The header bytes are repaired into valid UTF-8 once, and both the status and the header
    // scans read that copy.
    const std::string sezione = utf8::con_sostituzione(std::string_view(buffer_).substr(0, fine_testa_));
    const auto codice = stato(sezione);
    if (!codice) return risposta("unreadable HTTP status line");

    bool chunked = false;
    if (const auto te = intestazione(sezione, "transfer-encoding")) {
        // Any value containing "chunked" with case ignored selects chunked reading, e.g. "gzip,
        // Chunked".
        chunked = minuscolo_ascii(*te).find("chunked") != std::string::npos;
    }
    RispostaLetta r;
    if (auto e = chunked ? a_pezzi(r) : per_lunghezza(sezione, r)) return *e;

    // Tested before the status, so a non-UTF-8 error body is reported as Risposta, not Stato.
    if (!utf8::valido(r.corpo)) return risposta("body is not UTF-8");
    if (*codice != 200) {
        return ErroreHttp::Stato{*codice, std::string(utf8::primi_caratteri(r.corpo, 200))};
    }
    return r;
}

}  // namespace

// Reads with tieni false, so a chunked trailer is left unread, and returns only the body text.
Esito<std::string, ErroreHttp> leggi_risposta_http(const Connessione& c) {
    auto r = Lettore(c, false).leggi();
    if (!r) return r.errore();
    return std::move(r->corpo);
}

// Reads with tieni true, so a chunked trailer is consumed and riusabile can be true.
Esito<RispostaLetta, ErroreHttp> leggi_risposta_da_tenere(const Connessione& c) {
    return Lettore(c, true).leggi();
}

}  // namespace zelk::http
