/*
 * Runs the mining loop. A Ciclo turns over and over, and each turn goes like this: it picks the
 * identity (the user's, or the developer-fee route's during the fee window), asks that identity's
 * node for a template, opens a new job when the template id or its destination changes, and hands
 * the work to the passes. Failures are counted, reported with repeats folded into the status line,
 * and slept on; after SECONDI_FAILOVER seconds of failing, the user's pool is tried again through
 * the reconnect function. cicla builds the real services, shares one statistics block and one
 * refusal throttle with the share sender, and then turns the Ciclo without end.
 */
#include "cicla.hpp"

#include <unistd.h>

#include <limits>
#include <mutex>

#include "commissione.hpp"
#include "invio.hpp"
#include "notizie.hpp"
#include "ora.hpp"
#include "ricerca.hpp"
#include "rilascio/umano.hpp"
#include "stato.hpp"
#include "utf8.hpp"
#include "vedetta.hpp"

namespace zelk_worker {

using zelk::Modello;
using zelk::spedizioniere::Lavoro;
using zelk::spedizioniere::StatisticheCondivise;

namespace cicla_detail {

// True during the last FINESTRA_COMMISSIONE seconds of each CICLO_COMMISSIONE-second cycle counted
// from `origine`. With 30 and 600: at 575 s, 575 % 600 = 575 ≥ 570, so it is inside; at 1180 s the
// remainder is 580, also inside; at 600 s the remainder is 0, so it is outside.
bool in_finestra(Istante origine, Istante adesso) {
    return secondi_interi(origine, adesso) % CICLO_COMMISSIONE >=
           CICLO_COMMISSIONE - FINESTRA_COMMISSIONE;
}

// The phrases are matched as case-sensitive substrings anywhere in the error text; any match gives
// the short pause, and every other failure gets the long one.
Durata pausa_dopo(const std::string& testo) {
    for (const char* frase : {"template", "non ha", "build failed", "not ready"}) {
        if (testo.find(frase) != std::string::npos) return PAUSA_BREVE;
    }
    return PAUSA_LUNGA;
}

}  // namespace cicla_detail

using namespace cicla_detail;

// corrente_ is initialised from utente_ after utente_ has taken the moved pointer, so this relies
// on utente_ being declared before corrente_.
Ciclo::Ciclo(std::shared_ptr<const Identita> utente, RottaCommissione rotta, ServiziCiclo servizi,
             u128 seme, std::optional<Istante> ultimo_riepilogo)
    : utente_(std::move(utente)),
      rotta_(std::move(rotta)),
      corrente_(utente_),
      servizi_(std::move(servizi)) {
    passate_.generatore = seme;
    // Without a given time, the first periodic summary is counted from construction.
    passate_.ultimo_riepilogo = ultimo_riepilogo.value_or(servizi_.passate.tempo.adesso());
}

// Adds the wall time from `inizio` to the shared waiting seconds under the statistics lock. Every
// path out of turno calls this once, so the time a turn spends before its passes counts as
// waiting.
void Ciclo::aggiungi_attesa(Istante inizio) {
    const double secondi = in_secondi(trascorso(inizio, servizi_.passate.tempo.adesso()));
    std::lock_guard<std::mutex> guardia(servizi_.passate.statistiche->serratura);
    servizi_.passate.statistiche->valori.secondi_attesa += secondi;
}

void Ciclo::turno() {
    const Tempo& tempo = servizi_.passate.tempo;
    const Uscita& uscita = servizi_.passate.uscita;
    const Istante inizio = tempo.adesso();

    // Without a fee-route origin the window is never entered, and corrente_ only changes through
    // fail-over.
    if (rotta_.origine) {
        const bool dentro = cicla_detail::in_finestra(*rotta_.origine, inizio);
        // Identity and messages change only on an edge; turns inside the same state leave
        // corrente_ alone.
        if (dentro != finestra_) {
            // Leaving installs the user identity current now: a fail-over during the window
            // may have replaced it.
            corrente_ = dentro ? rotta_.identita : utente_;
            if (dentro) {
                uscita.riga(stampo() + "dev fee window (" + PERCENTUALE_COMMISSIONE + "%) on " +
                            rotta_.nome_pool + " - " + std::to_string(FINESTRA_COMMISSIONE) +
                            " s");
            } else {
                uscita.riga(stampo() + "mining for you again");
            }
            finestra_ = dentro;
        }
    }

    // A local copy fixes the identity for this turn, so the template, the job's destination and
    // the endpoint check all refer to the same one.
    const std::shared_ptr<const Identita> identita = corrente_;
    auto risposta = servizi_.chiedi_template(*identita);
    if (!risposta) {
        fallimento(risposta.errore(), inizio);
        return;
    }
    const Modello modello = *std::move(risposta);
    // A template ends a failure run: the next failure is counted as a new one and starts a fresh
    // fail-over clock.
    ultimo_fallimento_.reset();
    orologio_failover_.reset();

    // A stale template is not counted as received; the turn sleeps PAUSA_STANTIO and its time
    // counts as waiting.
    if (!modello.utilizzabile(tempo.adesso())) {
        uscita.aggiorna(stampo() + "waiting for fresh work (job " + modello.id + " is stale)");
        tempo.dormi(PAUSA_STANTIO);
        aggiungi_attesa(inizio);
        return;
    }
    {
        std::lock_guard<std::mutex> guardia(servizi_.passate.statistiche->serratura);
        ++servizi_.passate.statistiche->valori.lavori_ricevuti;
    }
    // The tip is read once per turn and serves both the new-job line and the reference height of
    // the passes.
    const std::optional<Punta> lettura = servizi_.passate.punta();
    // A job is one template of one identity: the same id from another pool is another job.
    if (!id_lavoro_ || *id_lavoro_ != modello.id || lavoro_->destinazione != identita) {
        apri_lavoro(modello, lettura, identita);
    }

    std::optional<std::uint64_t> altezza_rif;
    if (lettura) altezza_rif = lettura->altezza;
    const std::shared_ptr<Lavoro> lavoro = lavoro_;
    aggiungi_attesa(inizio);
    const Istante scadenza = tempo.adesso() + SCADENZA_PASSATE;
    // The tip watcher reads the start-up node (osservato), so this is false for any other node,
    // such as one installed by fail-over.
    const bool stesso_endpoint = !servizi_.osservato || identita->nodo == servizi_.osservato;
    esegui_passate(modello, lavoro, lettura, altezza_rif, scadenza, passate_, servizi_.passate,
                   stesso_endpoint);
}

// Closes the previous job, if any, before the new one takes its place; generazione_ grows by one
// per job, so each Lavoro gets its own number.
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

    // The height shown prefers the tip reading, then the template's own height, else "?".
    std::string altezza = "?";
    if (lettura) {
        altezza = std::to_string(lettura->altezza);
    } else if (modello.altezza) {
        altezza = std::to_string(*modello.altezza);
    }
    const Durata eta = modello.eta(adesso);
    // Time left is clamped at zero: validity 60 s with age 45 s shows 15, and with age 70 s shows
    // 0.
    const std::int64_t resta =
        modello.validita > eta
            ? zelk::secondi_interi(modello.validita - eta)
            : 0;
    servizi_.passate.uscita.riga(stampo() + "new job " + zelk::utf8::visibile(modello.id) +
                                 "  height " + altezza +
                                 "  expires in " + std::to_string(resta) + "s");
    // lavoro_ and id_lavoro_ change together, so the next turn's comparison sees this job.
    lavoro_ = std::move(nuovo);
    id_lavoro_ = modello.id;
}

void Ciclo::fallimento(const std::string& testo, Istante inizio) {
    const Tempo& tempo = servizi_.passate.tempo;
    const Uscita& uscita = servizi_.passate.uscita;

    // ultimo_fallimento_ is cleared only by a received template, so a run of consecutive failures
    // counts as one failed job.
    if (!ultimo_fallimento_) {
        std::lock_guard<std::mutex> guardia(servizi_.passate.statistiche->serratura);
        ++servizi_.passate.statistiche->valori.lavori_falliti;
    }
    // A failure is quiet (status line only) when its text repeats the previous one or an error
    // line was printed less than QUIETE_RIGA_FALLITA seconds ago.
    const bool stesso = ultimo_fallimento_ && *ultimo_fallimento_ == testo;
    const bool recente =
        ultima_riga_fallita_ &&
        secondi_interi(*ultima_riga_fallita_, tempo.adesso()) < QUIETE_RIGA_FALLITA;

    const Istante adesso = tempo.adesso();
    if (!orologio_failover_) orologio_failover_ = adesso;
    // Reconnection is tried once every SECONDI_FAILOVER seconds of continued failure; the clock
    // restarts whether or not it succeeded.
    if (secondi_interi(*orologio_failover_, adesso) >= SECONDI_FAILOVER) {
        if (auto raggiunto = servizi_.riconnetti ? servizi_.riconnetti() : std::nullopt) {
            uscita.riga(stampo() + "pool moved: now mining on " + raggiunto->second);
            // The new user identity keeps the payout coinbase and swaps only the node.
            utente_ = std::make_shared<const Identita>(
                Identita{utente_->coinbase, std::move(raggiunto->first)});
            // During the fee window the new identity waits for the window's end.
            if (!finestra_) corrente_ = utente_;
        }
        orologio_failover_ = tempo.adesso();
    }

    const std::string breve = servizi_.umano(testo);
    // Only a printed error line restarts the quiet period; updates in place do not.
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

namespace zelk_worker {

namespace {

// The nonce generator's seed: the wall clock's nanoseconds since 1970 (1 before that) with
// the process id in the top bits.
u128 seme_reale() {
    const auto da_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock reading at or before 1970 gives 1 instead of a non-positive count.
    const u128 n = da_1970.count() > 0 ? static_cast<u128>(da_1970.count()) : 1;
    return generatore::seme(n, static_cast<std::uint32_t>(::getpid()));
}

// Up to about 2 s for a first tip reading; the reading itself is not used.
void attendi_prima_punta(const zelk::vedetta::Vedetta& vedetta, const Tempo& tempo) {
    const Istante t0 = tempo.adesso();
    // Polls every 20 ms while there is no reading and at most one whole second has passed, so the
    // wait ends by the time two whole seconds have elapsed.
    while (!vedetta.punta() && secondi_interi(t0, tempo.adesso()) <= 1) {
        tempo.dormi(std::chrono::milliseconds(20));
    }
}

// The passes' real pieces: the console, the tip watcher, the CPU threads or the cards, the
// share sender and the refusal throttle. The watcher and the sender outlive the loop.
ServiziPassate servizi_passate(const IngressiCiclo& in, const Tempo& tempo,
                               const zelk::vedetta::Vedetta& vedetta,
                               zelk::spedizioniere::Spedizioniere& spedizioniere,
                               std::shared_ptr<RifiutiCondivisi> rifiuti,
                               std::shared_ptr<StatisticheCondivise> statistiche) {
    // Thread counts above what `unsigned` holds are clamped to its maximum.
    const unsigned fili = in.fili > std::numeric_limits<unsigned>::max()
                              ? std::numeric_limits<unsigned>::max()
                              : static_cast<unsigned>(in.fili);
    // The search lambda keeps a reference to this schema, as the tip and send lambdas do to the
    // watcher and sender, so those objects must stay alive while the loop runs.
    const zelk::pow::Schema& schema = *in.schema;

    ServiziPassate s;
    s.tempo = tempo;
    s.uscita = {[] { return ora(); },
                [](const std::string& t) { stato::riga(t); },
                [](const std::string& t) { stato::riga_err(t); },
                [](const std::string& t) { stato::aggiorna(t); }};
    s.punta = [&vedetta] { return vedetta.punta(); };
    s.cerca_cpu = [&schema, fili](const Modello& m, u128 inizio) {
        return zelk::ricerca::cerca(m, schema, fili, inizio);
    };
    // Without opened cards, cerca_schede stays empty.
    if (in.schede) s.cerca_schede = in.schede->cerca;
    s.consegna = [&spedizioniere](const std::shared_ptr<Lavoro>& lavoro, u128 nonce,
                                  std::uint64_t velocita, bool segnala) {
        spedizioniere.consegna(lavoro, nonce, velocita, segnala);
    };
    // Takes the same lock as the notification function, which also reads and resets this throttle.
    s.rifiuti_da_dire = [rifiuti = std::move(rifiuti)]() {
        std::lock_guard<std::mutex> guardia(rifiuti->serratura);
        return rifiuti->rifiuti.da_dire();
    };
    s.statistiche = std::move(statistiche);
    s.schema = &schema;
    s.invio = in.invio;
    return s;
}

}  // namespace

void cicla(IngressiCiclo in) {
    const Tempo tempo = tempo_reale();
    // The start time set here gives the summary's clock line its base.
    auto statistiche = std::make_shared<StatisticheCondivise>();
    statistiche->valori.avvio = tempo.adesso();
    const u128 seme = seme_reale();
    const Istante ultimo_riepilogo = tempo.adesso();

    auto rifiuti = std::make_shared<RifiutiCondivisi>();
    auto notizie = funzione_notizie(rifiuti);
    auto utente = std::make_shared<const Identita>(Identita{in.coinbase, in.nodo});
    auto invio = funzione_invio(in.worker);

    // One sender for every job; its notifications feed the shared refusal throttle and the
    // console.
    auto spedizioniere = zelk::spedizioniere::Spedizioniere::nuovo(
        static_cast<std::size_t>(in.in_volo), std::move(invio), std::move(notizie), statistiche);
    const auto vedetta =
        zelk::vedetta::Vedetta::nuova(funzione_punta(in.nodo), std::chrono::milliseconds(500));

    attendi_prima_punta(vedetta, tempo);

    ServiziCiclo s;
    s.passate = servizi_passate(in, tempo, vedetta, spedizioniere, rifiuti, statistiche);
    // A node error becomes its text, which fallimento uses both for the console line and to choose
    // the pause.
    s.chiedi_template = [](const Identita& i) -> zelk::Esito<Modello, std::string> {
        auto r = i.nodo->template_per(i.coinbase);
        if (r) return std::move(*r);
        return r.errore().testo();
    };
    s.umano = [](const std::string& t) { return zelk::rilascio::umano(t); };
    s.stampa_bilancio = [](const Lavoro& l) { stampa_bilancio(l); };
    s.riconnetti = std::move(in.riconnetti);
    // The start-up node is the one the tip watcher reads; turno compares each identity's node
    // against it.
    s.osservato = in.nodo;

    Ciclo ciclo(std::move(utente), std::move(in.rotta), std::move(s), seme, ultimo_riepilogo);
    for (;;) ciclo.turno();
}

}  // namespace zelk_worker
