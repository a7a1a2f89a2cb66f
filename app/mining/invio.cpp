/*
 * Builds the two closures the mining loop hands out: the share submitter and the tip poller. The
 * submitter reads the identity stored on the share's job, calls "submitBlock" through that
 * identity's client with positional parameters built by parametri_invio, and turns the reply into
 * an EsitoInvio with esito_invio. The tip poller wraps the client's punta call and drops any
 * error.
 */
#include "mining/invio.hpp"

#include <array>
#include <string_view>

#include "ascii.hpp"
#include "esadecimale.hpp"
#include "invariante.hpp"

namespace zelk_worker {

namespace detail {

// The list is cut at the first missing element: with no coinbase the result is just [id, nonce]
// even when a rate and a worker are given; with a coinbase but a rate of 0 it is [id, nonce,
// coinbase] and the worker is dropped.
zelk::json::Valore parametri_invio(const std::string& id_lavoro, zelk::u128 nonce,
                                   const std::optional<std::string>& coinbase,
                                   std::uint64_t velocita, const std::string& worker) {
    zelk::json::Valore::Lista p;
    p.emplace_back(id_lavoro);
    p.emplace_back(zelk::esadecimale_le(nonce));
    // Positional parameters: never one without all those before it.
    if (coinbase) {
        p.emplace_back(*coinbase);
        if (velocita != 0) {
            p.emplace_back(velocita);
            if (!worker.empty()) p.emplace_back(worker);
        }
    }
    return zelk::json::Valore(std::move(p));
}

zelk::spedizioniere::EsitoInvio esito_invio(
    const zelk::Esito<zelk::json::Valore, zelk::rpc::ErroreRpc>& r) {
    using zelk::spedizioniere::EsitoInvio;
    if (r) {
        const zelk::json::Valore* blocco = r->campo("block");
        // Only a "block" field that is a boolean true marks the share as a block; a missing field
        // or one of another type counts as false.
        const bool vero = blocco != nullptr && blocco->come_bool() != nullptr && *blocco->come_bool();
        return EsitoInvio::Accettato{vero};
    }
    std::string testo = r.errore().testo();
    // The match is on lowercased text, so "Share EXPIRED" also gives Scaduto, while Rifiutato
    // keeps the text with its original case.
    const std::string basso = zelk::minuscolo_ascii(testo);
    static constexpr std::array<std::string_view, 4> SCADUTA = {"scaduto", "sostituito", "stale",
                                                               "expired"};
    for (std::string_view parola : SCADUTA) {
        if (basso.find(parola) != std::string::npos) return EsitoInvio::Scaduto{};
    }
    return EsitoInvio::Rifiutato{std::move(testo)};
}

}  // namespace detail

zelk::spedizioniere::FunzioneInvio funzione_invio(std::string worker) {
    // The worker name is moved into the closure once and reused by every call.
    return [worker = std::move(worker)](const zelk::spedizioniere::Lavoro& lavoro,
                                        zelk::u128 nonce, std::uint64_t velocita) {
        // Not the identity mining now: across a fee-window edge that is the other pool, where
        // the share could only be stale and would pay the wrong address.
        const Identita* identita = lavoro.destinazione.get();
        zelk::invariante(identita != nullptr && identita->nodo != nullptr,
                         "a share whose job has no identity");
        auto r = identita->nodo->chiama(
            std::string(zelk::rpc::PREFISSO_METODO) + "submitBlock",
            detail::parametri_invio(lavoro.id, nonce, identita->coinbase, velocita, worker));
        return detail::esito_invio(r);
    };
}

std::function<std::optional<zelk::Punta>()> funzione_punta(std::shared_ptr<zelk::rpc::Nodo> nodo) {
    return [nodo = std::move(nodo)]() -> std::optional<zelk::Punta> {
        auto r = nodo->punta();
        // Every kind of failure collapses to nothing, so callers cannot tell one error from
        // another.
        if (!r) return std::nullopt;
        return std::move(*r);
    };
}

}  // namespace zelk_worker
