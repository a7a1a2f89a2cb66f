#include "mining/ciclo.hpp"

#include <mutex>
#include <utility>

#include "commissione.hpp"
#include "utf8.hpp"

namespace zelk_worker {

using zelk::Modello;
using zelk::spedizioniere::Lavoro;
using zelk::spedizioniere::StatisticheCondivise;

namespace cicla_detail {

bool in_finestra(Istante origine, Istante adesso) {
    return secondi_interi(origine, adesso) % CICLO_COMMISSIONE >=
           CICLO_COMMISSIONE - FINESTRA_COMMISSIONE;
}

Durata pausa_dopo(const std::string& testo) {
    for (const char* frase : {"template", "non ha", "build failed", "not ready"}) {
        if (testo.find(frase) != std::string::npos) return PAUSA_BREVE;
    }
    return PAUSA_LUNGA;
}

}  // namespace cicla_detail

using namespace cicla_detail;

Ciclo::Ciclo(std::shared_ptr<const Identita> utente, RottaCommissione rotta, ServiziCiclo servizi,
             u128 seme, std::optional<Istante> ultimo_riepilogo)
    : utente_(std::move(utente)),
      rotta_(std::move(rotta)),
      corrente_(utente_),
      servizi_(std::move(servizi)) {
    passate_.generatore = seme;
    passate_.ultimo_riepilogo = ultimo_riepilogo.value_or(servizi_.passate.tempo.adesso());
}

void Ciclo::aggiungi_attesa(Istante inizio) {
    const double secondi = in_secondi(trascorso(inizio, servizi_.passate.tempo.adesso()));
    std::lock_guard<std::mutex> guardia(servizi_.passate.statistiche->serratura);
    servizi_.passate.statistiche->valori.secondi_attesa += secondi;
}

void Ciclo::turno() {
    const Istante inizio = servizi_.passate.tempo.adesso();
    segui_finestra(inizio);
    // The identity asked is the one the job belongs to, whatever the window does meanwhile.
    const std::shared_ptr<const Identita> identita = corrente_;
    const std::optional<Modello> modello = chiedi_template(*identita, inizio);
    if (!modello || !ancora_fresco(*modello, inizio)) return;
    const std::optional<Punta> lettura = prendi_lavoro(*modello, identita);
    cerca(*modello, lettura, *identita, inizio);
}

// Switches the identity that mines at the fee window's edges.
void Ciclo::segui_finestra(Istante adesso) {
    if (!rotta_.origine) return;
    const bool dentro = cicla_detail::in_finestra(*rotta_.origine, adesso);
    if (dentro == finestra_) return;
    // Leaving installs the user identity current now: a fail-over during the window may
    // have replaced it.
    corrente_ = dentro ? rotta_.identita : utente_;
    const Uscita& uscita = servizi_.passate.uscita;
    if (dentro) {
        uscita.riga(stampo() + "dev fee window (" + PERCENTUALE_COMMISSIONE + "%) on " +
                    rotta_.nome_pool + " - " + std::to_string(FINESTRA_COMMISSIONE) + " s");
    } else {
        uscita.riga(stampo() + "mining for you again");
    }
    finestra_ = dentro;
}

// The identity's template, or nothing after the failure has been reported and waited out.
std::optional<Modello> Ciclo::chiedi_template(const Identita& identita, Istante inizio) {
    auto risposta = servizi_.chiedi_template(identita);
    if (!risposta) {
        fallimento(risposta.errore(), inizio);
        return std::nullopt;
    }
    ultimo_fallimento_.reset();
    orologio_failover_.reset();
    return *std::move(risposta);
}

// False, after a short wait, for a template too close to its end to be worth a pass.
bool Ciclo::ancora_fresco(const Modello& modello, Istante inizio) {
    const Tempo& tempo = servizi_.passate.tempo;
    if (modello.utilizzabile(tempo.adesso())) return true;
    servizi_.passate.uscita.aggiorna(stampo() + "waiting for fresh work (job " + modello.id +
                                     " is stale)");
    tempo.dormi(PAUSA_STANTIO);
    aggiungi_attesa(inizio);
    return false;
}

// Counts the template and opens a job for it unless it is the current one; returns the tip
// reading taken as it arrived.
std::optional<Punta> Ciclo::prendi_lavoro(const Modello& modello,
                                          const std::shared_ptr<const Identita>& identita) {
    {
        std::lock_guard<std::mutex> guardia(servizi_.passate.statistiche->serratura);
        ++servizi_.passate.statistiche->valori.lavori_ricevuti;
    }
    const std::optional<Punta> lettura = servizi_.passate.punta();
    // A job is one template of one identity: the same id from another pool is another job.
    if (!id_lavoro_ || *id_lavoro_ != modello.id || lavoro_->destinazione != identita) {
        apri_lavoro(modello, lettura, identita);
    }
    return lettura;
}

// The search passes on the template, until it expires, is superseded or has had its time.
void Ciclo::cerca(const Modello& modello, const std::optional<Punta>& lettura,
                  const Identita& identita, Istante inizio) {
    std::optional<std::uint64_t> altezza_rif;
    if (lettura) altezza_rif = lettura->altezza;
    const std::shared_ptr<Lavoro> lavoro = lavoro_;
    aggiungi_attesa(inizio);
    const Istante scadenza = servizi_.passate.tempo.adesso() + SCADENZA_PASSATE;
    const bool stesso_endpoint = !servizi_.osservato || identita.nodo == servizi_.osservato;
    esegui_passate(modello, lavoro, lettura, altezza_rif, scadenza, passate_, servizi_.passate,
                   stesso_endpoint);
}

void Ciclo::apri_lavoro(const Modello& modello, const std::optional<Punta>& lettura,
                        const std::shared_ptr<const Identita>& identita) {
    const Tempo& tempo = servizi_.passate.tempo;
    if (lavoro_) {
        // Only a newer template from the same pool makes the old one's queued shares stale;
        // a job left at a fee-window edge is still live on its own pool, so its shares go.
        if (lavoro_->destinazione == identita) lavoro_->sostituito.store(true);
        // The summary falls to us only when nothing of the job is still queued or in flight;
        // otherwise the sender thread that finishes its last share gives it.
        if (lavoro_->chiudi()) servizi_.stampa_bilancio(*lavoro_);
        lavoro_.reset();
    }
    ++generazione_;
    const Istante adesso = tempo.adesso();
    auto nuovo = std::make_shared<Lavoro>(modello.id, adesso, generazione_, identita);

    std::string altezza = "?";
    if (lettura) {
        altezza = std::to_string(lettura->altezza);
    } else if (modello.altezza) {
        altezza = std::to_string(*modello.altezza);
    }
    const Durata eta = modello.eta(adesso);
    const std::int64_t resta =
        modello.validita > eta
            ? zelk::secondi_interi(modello.validita - eta)
            : 0;
    servizi_.passate.uscita.riga(stampo() + "new job " + zelk::utf8::visibile(modello.id) +
                                 "  height " + altezza +
                                 "  expires in " + std::to_string(resta) + "s");
    lavoro_ = std::move(nuovo);
    id_lavoro_ = modello.id;
}

void Ciclo::fallimento(const std::string& testo, Istante inizio) {
    const Tempo& tempo = servizi_.passate.tempo;
    const Uscita& uscita = servizi_.passate.uscita;

    if (!ultimo_fallimento_) {
        std::lock_guard<std::mutex> guardia(servizi_.passate.statistiche->serratura);
        ++servizi_.passate.statistiche->valori.lavori_falliti;
    }
    const bool stesso = ultimo_fallimento_ && *ultimo_fallimento_ == testo;
    const bool recente =
        ultima_riga_fallita_ &&
        secondi_interi(*ultima_riga_fallita_, tempo.adesso()) < QUIETE_RIGA_FALLITA;

    const Istante adesso = tempo.adesso();
    if (!orologio_failover_) orologio_failover_ = adesso;
    if (secondi_interi(*orologio_failover_, adesso) >= SECONDI_FAILOVER) {
        if (auto raggiunto = servizi_.riconnetti ? servizi_.riconnetti() : std::nullopt) {
            uscita.riga(stampo() + "pool moved: now mining on " + raggiunto->second);
            utente_ = std::make_shared<const Identita>(
                Identita{utente_->coinbase, std::move(raggiunto->first)});
            // During the fee window the new identity waits for the window's end.
            if (!finestra_) corrente_ = utente_;
        }
        orologio_failover_ = tempo.adesso();
    }

    const std::string breve = servizi_.umano(testo);
    if (stesso || recente) {
        uscita.aggiorna(stampo() + "waiting for work: " + breve);
    } else {
        uscita.riga_err(stampo() + "waiting for work: " + breve);
        ultima_riga_fallita_ = tempo.adesso();
    }
    ultimo_fallimento_ = testo;
    tempo.dormi(pausa_dopo(testo));
    aggiungi_attesa(inizio);
}

}  // namespace zelk_worker
