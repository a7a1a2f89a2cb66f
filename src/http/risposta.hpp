#pragma once
// Reading one HTTP/1.1 reply: header section, a body framed by Content-Length or chunked
// coding, the UTF-8 test and the status test.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/connessione.hpp"
#include "rpc/errore.hpp"

namespace zelk::rpc {

// At most this many bytes may arrive before the end of the header section is found.
inline constexpr std::size_t LIMITE_INTESTAZIONI = 65536;

// At most this many bytes may follow the header section (the declared length, or the
// chunked body with its framing). Replies of a node are a few KiB; this only stops a
// peer from growing the buffer without end.
inline constexpr std::size_t LIMITE_CORPO = 16u << 20;

// The body of a status-200 reply as a text, or the error (Rete, Http or Risposta).
// The request must already have been sent on `c`.
Risultato<std::string> leggi_risposta_http(const Connessione& c);

// The trimmed value of the first header line named `nome` (ASCII case ignored), looking
// at every line after the status line.
std::optional<std::string> intestazione(std::string_view testa, std::string_view nome);

}  // namespace zelk::rpc
