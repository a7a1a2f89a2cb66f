#pragma once
// The turns of the mining loop: developer-fee window, template requests with back-off and
// fail-over, jobs, then the search passes on every accepted template. Everything it calls
// comes in `ServiziCiclo`, so tests drive it with fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console/tempo.hpp"
#include "mining/identita.hpp"
#include "mining/ingressi.hpp"
#include "mining/passate.hpp"
#include "spedizioniere.hpp"

namespace zelk_worker {

namespace cicla_detail {

inline constexpr std::int64_t SECONDI_FAILOVER = 120;
inline constexpr std::int64_t QUIETE_RIGA_FALLITA = 30;
inline constexpr Durata PAUSA_BREVE = std::chrono::milliseconds(150);
inline constexpr Durata PAUSA_LUNGA = std::chrono::seconds(3);
inline constexpr Durata PAUSA_STANTIO = std::chrono::milliseconds(300);
inline constexpr Durata SCADENZA_PASSATE = std::chrono::seconds(10);

// Whether the fee identity mines at `adesso` for a cycle counted from `origine`.
bool in_finestra(Istante origine, Istante adesso);

// The pause after a failed template request with this display text.
Durata pausa_dopo(const std::string& testo);

}  // namespace cicla_detail

// What one turn calls; the real loop fills it, tests use fakes.
struct ServiziCiclo {
    ServiziPassate passate;  // clock, console, statistics, search, hand-over
    // A template from the identity's endpoint, or the display text of the failure.
    std::function<zelk::Esito<zelk::Modello, std::string>(const Identita&)> chiedi_template;
    std::function<std::string(const std::string&)> umano;
    std::function<void(const zelk::spedizioniere::Lavoro&)> stampa_bilancio;
    FunzioneRiconnessione riconnetti;
    // The client the tip watcher polls; its template ids say nothing about templates from
    // other endpoints (the fee pool, a fallback after fail-over). Null: every template.
    std::shared_ptr<const zelk::rpc::Nodo> osservato;
};

// The loop's state across turns; one call of turno() is one template request.
class Ciclo {
public:
    // `ultimo_riepilogo`: the instant the 30 s of the first summary count from (now when
    // absent).
    Ciclo(std::shared_ptr<const Identita> utente, RottaCommissione rotta, ServiziCiclo servizi,
          u128 seme, std::optional<Istante> ultimo_riepilogo = std::nullopt);

    void turno();

    bool in_finestra() const { return finestra_; }
    const std::shared_ptr<const Identita>& utente() const { return utente_; }
    // The identity that mines now: the user's, or the fee's during the window.
    const std::shared_ptr<const Identita>& corrente() const { return corrente_; }
    std::uint64_t generazione() const { return generazione_; }
    const std::shared_ptr<zelk::spedizioniere::Lavoro>& lavoro() const { return lavoro_; }

private:
    // The steps of a turn, in order.
    void segui_finestra(Istante adesso);
    std::optional<zelk::Modello> chiedi_template(const Identita& identita, Istante inizio);
    bool ancora_fresco(const zelk::Modello& modello, Istante inizio);
    std::optional<Punta> prendi_lavoro(const zelk::Modello& modello,
                                       const std::shared_ptr<const Identita>& identita);
    void cerca(const zelk::Modello& modello, const std::optional<Punta>& lettura,
               const Identita& identita, Istante inizio);

    void fallimento(const std::string& testo, Istante inizio);
    void apri_lavoro(const zelk::Modello& modello, const std::optional<Punta>& lettura,
                     const std::shared_ptr<const Identita>& identita);
    void aggiungi_attesa(Istante inizio);
    std::string stampo() const { return "  [" + servizi_.passate.uscita.ora() + "] "; }

    std::shared_ptr<const Identita> utente_;
    RottaCommissione rotta_;
    std::shared_ptr<const Identita> corrente_;
    ServiziCiclo servizi_;

    bool finestra_ = false;
    std::shared_ptr<zelk::spedizioniere::Lavoro> lavoro_;
    std::optional<std::string> id_lavoro_;
    std::uint64_t generazione_ = 0;
    std::optional<std::string> ultimo_fallimento_;
    std::optional<Istante> orologio_failover_;
    std::optional<Istante> ultima_riga_fallita_;
    StatoPassate passate_;
};

}  // namespace zelk_worker
