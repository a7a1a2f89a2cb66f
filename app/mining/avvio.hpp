#pragma once
// Mining start-up: pool choice and header, payout check, cards, first contact with the
// user's pool, the developer-fee route, then the hand-over to the mining loop.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/tempo.hpp"
#include "mining/ingressi.hpp"
#include "mining/preparazione.hpp"
#include "opzioni.hpp"
#include "pow.hpp"
#include "rilascio/pool.hpp"
#include "rpc/nodo.hpp"

namespace zelk_worker {

PoolUtente pool_da_incorporato(const PoolIncorporato& p);
PoolUtente pool_da_scelta(const zelk::rilascio::SceltaPool& scelta);

// True for a payout address start-up accepts: at least 22 bytes, beginning with "o1".
bool indirizzo_valido(std::string_view indirizzo);

// --devices as mining reads it: pieces split at ",", trimmed, unreadable ones dropped.
std::vector<std::int32_t> elenco_schede(std::string_view testo);

// Opens the cards for --gpu, or says why it cannot.
using ApriSchede = std::function<zelk::Esito<Schede, std::string>(
    std::optional<std::uint64_t> lotto, std::optional<std::vector<std::int32_t>> elenco)>;

// What this release does with --gpu.
zelk::Esito<Schede, std::string> apri_schede_reali(
    std::optional<std::uint64_t> lotto, std::optional<std::vector<std::int32_t>> elenco);

// Everything start-up talks to; the defaults are the real ones.
struct AmbienteAvvio {
    std::ostream* out = nullptr;  // standard output when null
    std::ostream* err = nullptr;  // standard error when null
    Tempo tempo = tempo_reale();
    std::span<const PoolIncorporato> pool_commissione;  // the built-in table when empty
    zelk::rpc::Regolazioni regolazioni;
    ApriSchede apri_schede = apri_schede_reali;
    // Enters the mining loop; the real one never returns.
    std::function<void(IngressiCiclo)> cicla;
};

// Mining start-up; returns only with the exit code of a failed start-up (2, 3 or 4), or
// when an injected loop returns (then 0).
int avvia_mining(const Argomenti& argomenti, const Preparazione& preparazione,
                 const zelk::pow::Schema& schema, AmbienteAvvio ambiente = {});

}  // namespace zelk_worker
