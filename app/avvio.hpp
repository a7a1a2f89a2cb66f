#pragma once
// Mining start-up: pool choice and header, payout check, cards, first contact with the
// user's pool, the developer-fee route, then the hand-over to the mining loop.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "identita.hpp"
#include "opzioni.hpp"
#include "passate.hpp"
#include "pow.hpp"
#include "preparazione.hpp"
#include "rilascio.hpp"
#include "rpc.hpp"
#include "tempo.hpp"

namespace zelk_worker {

using zelk::rilascio::PoolIncorporato;

// The built-in developer-fee payout address.
inline constexpr std::string_view INDIRIZZO_COMMISSIONE =
    "o1qvx7k2mlt9s4h0c3rdz8ew5uyj6pfna2g7tkq0vx9c8r4mzd3lwe6hsu5t";

// The fee window: this many seconds at the end of every cycle.
inline constexpr std::int64_t FINESTRA_COMMISSIONE = 30;
inline constexpr std::int64_t CICLO_COMMISSIONE = 600;

// The user's pool as chosen at start-up; never changed afterwards.
struct PoolUtente {
    std::string nome;
    std::string indirizzo;  // "host:port" exactly as given
    std::vector<std::string> alternativi;
    std::string percorso;
    std::optional<std::string> pagina;
    std::optional<std::string> commissione;
    const PoolIncorporato* incorporato = nullptr;  // the built-in record, if it is one
    bool usa_login = false;
};

PoolUtente pool_da_incorporato(const PoolIncorporato& p);
PoolUtente pool_da_scelta(const zelk::rilascio::SceltaPool& scelta);

// One failed start-up attempt at one endpoint.
struct FallimentoAvvio {
    std::string messaggio;  // "endpoint: short reason"
    bool transitorio = false;
};

FallimentoAvvio fallimento_da(std::string_view endpoint, const zelk::rpc::ErroreRpc& errore);

// A client and the endpoint text it talks to.
using Raggiunto = std::pair<std::shared_ptr<zelk::rpc::Nodo>, std::string>;

// Tries the user's pool endpoints once, primary first; callable from any thread.
using FunzioneRiconnessione = std::function<std::optional<Raggiunto>()>;

// A new client for one endpoint: the token is "address.worker" (or the address alone) for a
// pool that takes the payout address as its login, otherwise the key; the path gets a
// leading "/" when it lacks one.
std::shared_ptr<zelk::rpc::Nodo> client_con_regole(const std::string& endpoint,
                                                   std::string_view percorso, bool usa_login,
                                                   std::string_view indirizzo,
                                                   std::string_view worker, std::string_view chiave,
                                                   const zelk::rpc::Regolazioni& regolazioni = {});

// The first endpoint of the pool that returns a template, or one failure per endpoint.
std::variant<Raggiunto, std::vector<FallimentoAvvio>> primo_che_risponde_utente(
    const PoolUtente& pool, std::string_view indirizzo,
    const std::optional<std::string>& pagamento, std::string_view worker,
    std::string_view chiave, const zelk::rpc::Regolazioni& regolazioni = {});

// The next start-up wait: doubled, and 30 once the doubled value exceeds 29.
inline std::uint64_t prossima_attesa(std::uint64_t secondi) {
    const std::uint64_t doppio = secondi * 2;
    return doppio > 29 ? 30 : doppio;
}

// True for a payout address start-up accepts: at least 22 bytes, beginning with "o1".
bool indirizzo_valido(std::string_view indirizzo);

// --devices as mining reads it: pieces split at ",", trimmed, unreadable ones dropped.
std::vector<std::int32_t> elenco_schede(std::string_view testo);

// The opened cards as the loop uses them.
struct Schede {
    std::vector<std::int32_t> numeri;
    CercaSchede cerca;
};

// Opens the cards for --gpu, or says why it cannot.
using ApriSchede = std::function<zelk::Esito<Schede, std::string>(
    std::optional<std::uint64_t> lotto, std::optional<std::vector<std::int32_t>> elenco)>;

// What this release does with --gpu.
zelk::Esito<Schede, std::string> apri_schede_reali(
    std::optional<std::uint64_t> lotto, std::optional<std::vector<std::int32_t>> elenco);

struct RottaCommissione;
struct IngressiCiclo;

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
