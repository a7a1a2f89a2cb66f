#pragma once
// Reading a "getBlockTemplate" reply: the JSON value in, the template or the error out. It
// touches no socket and no clock, so it is tested and fuzzed on its own.
#include <cstdint>
#include <optional>

#include "esito.hpp"
#include "json.hpp"
#include "modello.hpp"
#include "rpc/errore.hpp"

namespace zelk::rpc {

// The template in `risposta`, the reply to the request with id `id`: the envelope's checks,
// then the template's members, each in its order. A JSON-RPC error object with an integer
// "code" and a string "message" is a Rifiuto; every other failure is EsitoIgnoto of a
// Risposta with the check's text. The receipt instant is the caller's to stamp: it is left
// at the clock's epoch.
Esito<Modello, ErroreRpc> modello_da_risposta(const json::Valore& risposta, std::uint64_t id);

namespace detail {
// A JSON number that is whole and from 0 to 2^64, saturated to 64 bits; anything else none.
std::optional<std::uint64_t> intero_u64(const json::Valore& v);
}  // namespace detail

}  // namespace zelk::rpc
