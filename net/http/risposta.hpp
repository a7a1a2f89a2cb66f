#pragma once
// Reading one HTTP/1.1 reply: header section, a body framed by Content-Length or chunked
// coding, the UTF-8 test and the status test.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "esito.hpp"
#include "http/connessione.hpp"
#include "http/errore.hpp"

namespace zelk::http {

// At most this many bytes may arrive before the end of the header section is found.
inline constexpr std::size_t LIMITE_INTESTAZIONI = 65536;

// At most this many bytes may follow the header section: the declared length, or the chunked
// body with its framing. Replies of a pool are a few KiB; every share sender and the tip
// watcher may be reading one at the same moment, so this also bounds what they hold and
// what the JSON parser builds from it.
inline constexpr std::size_t LIMITE_CORPO = 65536;

// How long a kept-alive exchange waits for the rest of a chunked reply's trailer once the
// body is complete; a peer that takes longer only loses the connection.
inline constexpr std::chrono::milliseconds ATTESA_CODA{1000};

// The body of a status-200 reply as a text, or the error (Rete, Stato or Risposta).
// The request must already have been sent on `c`. Reading stops where the body ends: a
// chunked reply's trailer section is left unread.
Esito<std::string, ErroreHttp> leggi_risposta_http(const Connessione& c);

// A reply read off a connection that may carry another exchange.
struct RispostaLetta {
    std::string corpo;
    // The reply ended exactly where its framing says and nothing past it arrived, so the
    // next exchange on the connection starts clean.
    bool riusabile = false;
};

// Like leggi_risposta_http, but also reads and drops a chunked reply's trailer section up to
// its empty line (bounded like the headers, waiting at most ATTESA_CODA for it) and tells
// whether the connection may be kept.
Esito<RispostaLetta, ErroreHttp> leggi_risposta_da_tenere(const Connessione& c);

// The trimmed value of the first header line named `nome` (ASCII case ignored), looking
// at every line after the status line.
std::optional<std::string> intestazione(std::string_view testa, std::string_view nome);

}  // namespace zelk::http
