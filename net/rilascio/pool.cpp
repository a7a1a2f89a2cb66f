#include <arpa/inet.h>

#include "ascii.hpp"
#include "numeri.hpp"
#include "rilascio/pool.hpp"
#include "rilascio/spazi.hpp"
#include "utf8.hpp"

namespace zelk::rilascio {

namespace {

// True only when inet_pton reads the whole text as an address of that family. A text with an
// embedded NUL is refused first, because c_str would end it there and only the part before the NUL
// would be parsed.
bool indirizzo_ip(std::string_view host, int famiglia) {
    const std::string h(host);  // inet_pton wants a terminated text
    // Sixteen bytes hold an IPv6 address, the larger of the two families; the parsed bytes are
    // never used.
    unsigned char buf[16];
    return h.find('\0') == std::string::npos && inet_pton(famiglia, h.c_str(), buf) == 1;
}

// At most 253 bytes in all, with labels of 1 to 63 ASCII letters, digits or hyphens, none starting
// or ending with a hyphen. Because empty labels are refused, an empty host, a leading or trailing
// dot, and "a..b" all fail.
bool nome_host_valido(std::string_view host) {
    if (host.size() > 253) return false;
    std::size_t inizio = 0;
    for (;;) {
        const std::size_t punto = host.find('.', inizio);
        const std::string_view etichetta =
            host.substr(inizio, punto == std::string_view::npos ? std::string_view::npos : punto - inizio);
        if (etichetta.empty() || etichetta.size() > 63) return false;
        if (etichetta.front() == '-' || etichetta.back() == '-') return false;
        for (const char c : etichetta) {
            const bool ammesso = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ammesso) return false;  // also refuses every non-ASCII byte
        }
        // No more dots, so the label just checked was the last one.
        if (punto == std::string_view::npos) return true;
        inizio = punto + 1;
    }
}

// Both "0" and "65536" are refused; the text is accepted only if decimale_u64 reads it as a value
// from 1 to 65535.
bool porta_valida(std::string_view porta) {
    const auto valore = decimale_u64(porta);
    return valore && *valore >= 1 && *valore <= 65535;
}

// Wraps a reason so it can be returned wherever the result Esito<SceltaPool, std::string> is
// expected.
Fallimento<std::string> rifiuta(std::string motivo) {
    return {std::move(motivo)};
}

}  // namespace

// Literals are tried first, so "::1" is accepted even though its colons would fail the host-name
// rules. A bad host is reported before a bad port.
std::optional<std::string> valida_host_porta(std::string_view host, std::string_view porta) {
    const bool letterale = indirizzo_ip(host, AF_INET) || indirizzo_ip(host, AF_INET6);
    if (!letterale && !nome_host_valido(host)) return "invalid pool host name";
    if (!porta_valida(porta)) return "pool port must be a number from 1 to 65535";
    return std::nullopt;
}

Esito<SceltaPool, std::string> seleziona_pool(std::string_view valore) {
    const std::string_view v = detail::togli_spazi(valore);
    if (v.empty()) return rifiuta("pool value is empty");

    // Names are matched before any URL parsing, so "LunVeth" selects the built-in pool and is
    // never read as a host.
    for (const PoolIncorporato& p : POOL_INCORPORATI) {
        if (uguali_ascii_senza_maiuscole(v, p.nome)) return SceltaPool{SceltaPool::Incorporato{&p}};
    }

    std::string_view resto = v;
    if (const std::size_t sep = v.find("://"); sep != std::string_view::npos) {
        const std::string_view schema = v.substr(0, sep);
        if (!schema.empty() && !uguali_ascii_senza_maiuscole(schema, "http")) {
            return rifiuta("unsupported pool URL scheme '" + std::string(schema) + "'; use http://host:port");
        }
        resto = v.substr(sep + 3);
        if (resto.empty()) return rifiuta("pool URL has no host");
    }

    // The check covers the endpoint and the path together, so a '?' or '#' anywhere after the
    // scheme is refused.
    if (resto.find_first_of("?#") != std::string_view::npos) {
        return rifiuta("pool URL must not contain a query string or fragment");
    }

    std::string_view endpoint = resto;
    std::string percorso = "/";
    if (const std::size_t barra = resto.find('/'); barra != std::string_view::npos) {
        endpoint = resto.substr(0, barra);
        percorso = std::string(resto.substr(barra));
    }

    // contiene_spazio looks for Unicode white space, not only ASCII blanks.
    if (endpoint.empty() || detail::contiene_spazio(endpoint)) {
        return rifiuta("pool endpoint must be host:port without spaces");
    }
    if (endpoint.find('@') != std::string_view::npos) return rifiuta("pool URL must not contain credentials");

    std::string_view host;
    std::string_view porta;
    // The bracketed form "[::1]:3784" gives host "::1" and port "3784". The ']' must be followed
    // directly by ':', the port may hold no further colon, and the host must parse as IPv6.
    if (endpoint.front() == '[') {
        const std::size_t chiusa = endpoint.find(']');
        if (chiusa == std::string_view::npos) return rifiuta("IPv6 pool address is missing ']'");
        if (chiusa + 1 >= endpoint.size() || endpoint[chiusa + 1] != ':') {
            return rifiuta("pool endpoint is missing the port");
        }
        host = endpoint.substr(1, chiusa - 1);
        porta = endpoint.substr(chiusa + 2);
        if (porta.find(':') != std::string_view::npos || !indirizzo_ip(host, AF_INET6)) {
            return rifiuta("invalid bracketed IPv6 pool address");
        }
    } else {
        // The split is at the last colon, so a colon left in the host means an unbracketed IPv6
        // address such as "::1:80", which is refused.
        const std::size_t due_punti = endpoint.rfind(':');
        if (due_punti == std::string_view::npos) return rifiuta("pool endpoint is missing the port; use host:port");
        host = endpoint.substr(0, due_punti);
        porta = endpoint.substr(due_punti + 1);
        if (host.find(':') != std::string_view::npos) return rifiuta("IPv6 pool addresses must use [address]:port");
        if (host.empty()) return rifiuta("pool endpoint has an empty host");
    }

    // The host or port reason is passed on unchanged.
    if (auto errore = valida_host_porta(host, porta)) return rifiuta(std::move(*errore));

    // The path goes into the request line as it is: a CR or LF there would end the line
    // and start headers of the value's own, a blank would split it into other words, and a
    // byte that is not UTF-8 (a raw 8-bit CSI, say) would reach the terminal in the header.
    if (utf8::contiene_controlli(percorso)) {
        return rifiuta("pool path must not contain control characters");
    }
    if (!utf8::valido(percorso)) return rifiuta("pool path must be UTF-8 text");
    if (percorso.find(' ') != std::string::npos) return rifiuta("pool path must not contain spaces");

    // The endpoint is stored exactly as written, brackets included; the path always starts with
    // "/" because it either defaults to "/" or was cut at a slash.
    return SceltaPool{SceltaPool::Personalizzato{std::string(endpoint), std::move(percorso)}};
}

}  // namespace zelk::rilascio
