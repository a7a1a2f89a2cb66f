#pragma once
// The submit function and the tip-poll function that the mining loop hands to the share
// sender and to the tip watcher.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json.hpp"
#include "mining/identita.hpp"
#include "rpc/nodo.hpp"
#include "spedizioniere.hpp"

namespace zelk_worker {

// Submits one share with "submitBlock" to the identity of its job, the one whose template it
// was found on, with that identity's payout address. Never fails: a refusal is Rifiutato
// with the error's display text, or Scaduto when that text speaks of a stale or expired
// share.
zelk::spedizioniere::FunzioneInvio funzione_invio(std::string worker);

// Polls the tip of `nodo`; any failure gives nothing.
std::function<std::optional<zelk::Punta>()> funzione_punta(std::shared_ptr<zelk::rpc::Nodo> nodo);

namespace detail {

// "params" of "submitBlock": each element present only when every earlier one is.
zelk::json::Valore parametri_invio(const std::string& id_lavoro, zelk::u128 nonce,
                                   const std::optional<std::string>& coinbase,
                                   std::uint64_t velocita, const std::string& worker);

// The outcome of a "submitBlock" call.
zelk::spedizioniere::EsitoInvio esito_invio(
    const zelk::Esito<zelk::json::Valore, zelk::rpc::ErroreRpc>& r);

}  // namespace detail

}  // namespace zelk_worker
