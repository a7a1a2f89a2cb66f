#pragma once
// Clients for a pool's endpoints and one pass over them until one gives a template, as
// first contact, the developer-fee route and the reconnect function use them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "esito.hpp"
#include "mining/ingressi.hpp"
#include "rpc/nodo.hpp"

namespace zelk_worker {

// One failed start-up attempt at one endpoint.
struct FallimentoAvvio {
    std::string messaggio;  // "endpoint: short reason"
    bool transitorio = false;
};

FallimentoAvvio fallimento_da(std::string_view endpoint, const zelk::rpc::ErroreRpc& errore);

// A new client for one endpoint: the token is "address.worker" (or the address alone) for a
// pool that takes the payout address as its login, otherwise the key; the path gets a
// leading "/" when it lacks one.
std::shared_ptr<zelk::rpc::Nodo> client_con_regole(const std::string& endpoint,
                                                   std::string_view percorso, bool usa_login,
                                                   std::string_view indirizzo,
                                                   std::string_view worker, std::string_view chiave,
                                                   const zelk::rpc::Regolazioni& regolazioni = {});

// The first endpoint of the pool that returns a template, or one failure per endpoint.
zelk::Esito<Raggiunto, std::vector<FallimentoAvvio>> primo_che_risponde_utente(
    const PoolUtente& pool, std::string_view indirizzo,
    const std::optional<std::string>& pagamento, std::string_view worker,
    std::string_view chiave, const zelk::rpc::Regolazioni& regolazioni = {});

// The next start-up wait: doubled, and 30 once the doubled value exceeds 29.
inline std::uint64_t prossima_attesa(std::uint64_t secondi) {
    const std::uint64_t doppio = secondi * 2;
    return doppio > 29 ? 30 : doppio;
}

}  // namespace zelk_worker
