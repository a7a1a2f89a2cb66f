/*
 * Builds RPC clients for pool endpoints. It walks a pool's primary endpoint and then its
 * alternatives in order, asking each for a template until one answers. Each failed endpoint
 * becomes a one-line message marked as transient or not, which the fee route uses to choose
 * between waiting and stopping.
 */
#include "mining/primo_contatto.hpp"

#include <utility>

#include "rilascio/umano.hpp"

namespace zelk_worker {

using zelk::rpc::Nodo;

FallimentoAvvio fallimento_da(std::string_view endpoint, const zelk::rpc::ErroreRpc& errore) {
    // The message joins the endpoint and the readable form of the error text with ": ". The flag
    // carries whether the error counts as transient at start-up.
    return FallimentoAvvio{std::string(endpoint) + ": " + zelk::rilascio::umano(errore.testo()),
                           errore.transitorio_all_avvio()};
}

std::shared_ptr<Nodo> client_con_regole(const std::string& endpoint, std::string_view percorso,
                                        bool usa_login, std::string_view indirizzo,
                                        std::string_view worker, std::string_view chiave,
                                        const zelk::rpc::Regolazioni& regolazioni) {
    std::string token;
    // With login, a non-empty worker name is appended after a dot, so address "addr" and worker
    // "rig" give "addr.rig". An empty worker leaves the address alone.
    if (usa_login) {
        token = std::string(indirizzo);
        if (!worker.empty()) {
            token += '.';
            token += worker;
        }
    } else {
        token = std::string(chiave);
    }
    std::string via(percorso);
    // An empty path becomes "/" and "api" becomes "/api". A path already starting with "/" is kept
    // as it is.
    if (via.empty() || via.front() != '/') via.insert(via.begin(), '/');
    return Nodo::nuovo(endpoint, std::move(token), std::move(via), regolazioni);
}

zelk::Esito<Raggiunto, std::vector<FallimentoAvvio>> primo_che_risponde_utente(
    const PoolUtente& pool, std::string_view indirizzo,
    const std::optional<std::string>& pagamento, std::string_view worker,
    std::string_view chiave, const zelk::rpc::Regolazioni& regolazioni) {
    // The primary endpoint is tried first, then the alternatives in their listed order.
    std::vector<std::string> endpoint{pool.indirizzo};
    endpoint.insert(endpoint.end(), pool.alternativi.begin(), pool.alternativi.end());
    std::vector<FallimentoAvvio> fallimenti;
    for (const std::string& e : endpoint) {
        auto nodo = client_con_regole(e, pool.percorso, pool.usa_login, indirizzo, worker, chiave,
                                      regolazioni);
        auto r = nodo->template_per(pagamento);
        // Returns on the first success, so later endpoints are never contacted and the failures
        // gathered so far are dropped.
        if (r) return Raggiunto{std::move(nodo), e};
        fallimenti.push_back(fallimento_da(e, r.errore()));
    }
    // Reached only when every endpoint failed; it gives one failure per endpoint, in the order
    // they were tried.
    return fallimenti;
}

}  // namespace zelk_worker
