#pragma once
// The search passes on one accepted template: stop tests, start nonces, the CPU or card
// search, re-check, statistics, hand-over, refusal and re-check reports, status line.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console/tempo.hpp"
#include "esito.hpp"
#include "pow.hpp"
#include "punta.hpp"
#include "ricerca.hpp"
#include "spedizioniere.hpp"

namespace zelk_worker {

using zelk::Punta;
using zelk::u128;

// The 128-bit linear congruential generator of start nonces.
namespace generatore {
inline constexpr u128 MOLTIPLICATORE = 0x5851F42D4C957F2DULL;
inline constexpr u128 INCREMENTO = 0x14057B7EF767814FULL;

// Advances the state once and returns the new state, the pass's start nonce.
inline u128 avanza(u128& stato) {
    stato = stato * MOLTIPLICATORE + INCREMENTO;
    return stato;
}

// The seed: nanoseconds since 1970 with the process id in bits 96 to 127.
inline u128 seme(u128 nanosecondi, std::uint32_t pid) {
    return nanosecondi ^ (static_cast<u128>(pid) << 96);
}
}  // namespace generatore

// A pass's search on the cards: a result, or an error text after which the pass runs on
// the CPU. Empty when no card is in use.
using CercaSchede = std::function<zelk::Esito<zelk::EsitoRicerca, std::string>(
    const zelk::Modello&, u128 inizio)>;

// What the passes call; the loop fills it with the real pieces, tests with fakes.
struct ServiziPassate {
    Tempo tempo;
    Uscita uscita;
    std::function<std::optional<Punta>()> punta;
    std::function<zelk::EsitoRicerca(const zelk::Modello&, u128 inizio)> cerca_cpu;
    CercaSchede cerca_schede;
    std::function<void(const std::shared_ptr<zelk::spedizioniere::Lavoro>&, u128 nonce,
                       std::uint64_t velocita, bool segnala)>
        consegna;
    // The pending refusal summary line, if one is due (takes the throttle's lock itself).
    std::function<std::optional<std::string>()> rifiuti_da_dire;
    std::shared_ptr<zelk::spedizioniere::StatisticheCondivise> statistiche;
    const zelk::pow::Schema* schema = nullptr;
    bool invio = true;  // false: dry run
};

// Loop state that lives across passes, templates and jobs.
struct StatoPassate {
    u128 generatore = 0;
    std::uint64_t ricontrolli_falliti = 0;
    std::optional<Istante> ultimo_rapporto;
    std::optional<std::string> ultimo_errore_schede;
    Istante ultimo_riepilogo{};
};

// How the passes on a template ended.
enum class FinePassate { Scaduto, Superato };

namespace passate {

// Seconds between two reports of failed re-checks.
inline constexpr std::int64_t INTERVALLO_RICONTROLLI = 10;

// Stop test on the tip reading: true when it supersedes the template; otherwise the
// reference height is set from it. `confronta_id` false ignores the reading's template id:
// the template came from another endpoint than the one the tip watcher polls, whose ids
// never match it.
bool superato(const std::optional<Punta>& lettura, const std::string& id_modello,
              std::optional<std::uint64_t>& altezza_rif, bool confronta_id = true);

// Whether the pass's nonces are announced on the console and reported at once.
bool annuncia(const std::optional<Punta>& lettura_turno, std::size_t trovati);

// Hashes per second since the loop started, truncated; 0 before any time has passed.
std::uint64_t velocita(const zelk::spedizioniere::Statistiche& s, Istante adesso);

// True when the nonce, put in the template's nonce field, hashes strictly below its target.
bool ricontrolla(const zelk::Modello& modello, const zelk::pow::Schema& schema, u128 nonce);

}  // namespace passate

// Runs passes on the template until it is used up and says how they ended.
FinePassate esegui_passate(const zelk::Modello& modello,
                           const std::shared_ptr<zelk::spedizioniere::Lavoro>& lavoro,
                           const std::optional<Punta>& lettura_turno,
                           std::optional<std::uint64_t> altezza_rif, Istante scadenza,
                           StatoPassate& stato, const ServiziPassate& servizi,
                           bool confronta_id = true);

}  // namespace zelk_worker
