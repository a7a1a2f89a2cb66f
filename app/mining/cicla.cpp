/*
 * Builds the real mining loop and runs it forever. cicla creates the shared statistics and the
 * refusal throttle, the share sender that uses them, and a tip watcher polling the node every 500
 * ms. It waits briefly for a first tip, then wires these into the passes' services together with
 * the template, reconnect and balance functions. Finally it turns the Ciclo without end. The
 * sender and watcher are locals of cicla, so they live as long as the loop.
 */
#include "mining/cicla.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "console/notizie.hpp"
#include "console/ora.hpp"
#include "console/stato.hpp"
#include "mining/ciclo.hpp"
#include "mining/invio.hpp"
#include "ricerca.hpp"
#include "rilascio/umano.hpp"
#include "vedetta.hpp"

namespace zelk_worker {

using zelk::Modello;
using zelk::spedizioniere::Lavoro;
using zelk::spedizioniere::StatisticheCondivise;

namespace {

// The nonce generator's seed: the wall clock's nanoseconds since 1970 (1 before that) with
// the process id in the top bits.
u128 seme_reale() {
    const auto da_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock reading at or before 1970 gives a non-positive count, which becomes 1; for example
    // -5 ns is replaced by 1.
    const u128 n = da_1970.count() > 0 ? static_cast<u128>(da_1970.count()) : 1;
    return generatore::seme(n, static_cast<std::uint32_t>(::getpid()));
}

// Up to about 2 s for a first tip reading; the reading itself is not used.
void attendi_prima_punta(const zelk::vedetta::Vedetta& vedetta, const Tempo& tempo) {
    const Istante t0 = tempo.adesso();
    // Polls every 20 ms while no tip has been read and at most 1 whole second has passed, so the
    // wait ends once 2 whole seconds are reached, or at once when a tip is there.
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
    // Clamps the thread count to unsigned; for example a request for 2^40 threads becomes the
    // unsigned maximum.
    const unsigned fili = in.fili > std::numeric_limits<unsigned>::max()
                              ? std::numeric_limits<unsigned>::max()
                              : static_cast<unsigned>(in.fili);
    const zelk::pow::Schema& schema = *in.schema;

    ServiziPassate s;
    s.tempo = tempo;
    // Every line and the status line go through the stato console, so they share its lock with the
    // share sender's lines.
    s.uscita = {[] { return ora(); },
                [](const std::string& t) { stato::riga(t); },
                [](const std::string& t) { stato::riga_err(t); },
                [](const std::string& t) { stato::aggiorna(t); }};
    // Captured by reference, so vedetta and spedizioniere must outlive the services; cicla's
    // locals do.
    s.punta = [&vedetta] { return vedetta.punta(); };
    s.cerca_cpu = [&schema, fili](const Modello& m, u128 inizio) {
        return zelk::ricerca::cerca(m, schema, fili, inizio);
    };
    // Without cards, cerca_schede stays empty.
    if (in.schede) s.cerca_schede = in.schede->cerca;
    s.consegna = [&spedizioniere](const std::shared_ptr<Lavoro>& lavoro, u128 nonce,
                                  std::uint64_t velocita, bool segnala) {
        spedizioniere.consegna(lavoro, nonce, velocita, segnala);
    };
    // The throttle is shared with the news function; its lock is held only while asking whether a
    // refusal is due to be told.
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
    auto statistiche = std::make_shared<StatisticheCondivise>();
    // Set before any pass, so the summary's average covers all time since the loop started.
    statistiche->valori.avvio = tempo.adesso();
    const u128 seme = seme_reale();
    // Counted from the loop's start, so the first summary comes 30 s in.
    const Istante ultimo_riepilogo = tempo.adesso();

    auto rifiuti = std::make_shared<RifiutiCondivisi>();
    auto notizie = funzione_notizie(rifiuti);
    auto utente = std::make_shared<const Identita>(Identita{in.coinbase, in.nodo});
    auto invio = funzione_invio(in.worker);

    auto spedizioniere = zelk::spedizioniere::Spedizioniere::nuovo(
        static_cast<std::size_t>(in.in_volo), std::move(invio), std::move(notizie), statistiche);
    const auto vedetta =
        zelk::vedetta::Vedetta::nuova(funzione_punta(in.nodo), std::chrono::milliseconds(500));

    attendi_prima_punta(vedetta, tempo);

    ServiziCiclo s;
    s.passate = servizi_passate(in, tempo, vedetta, spedizioniere, rifiuti, statistiche);
    s.chiedi_template = [](const Identita& i) -> zelk::Esito<Modello, std::string> {
        auto r = i.nodo->template_per(i.coinbase);
        if (r) return std::move(*r);
        return r.errore().testo();
    };
    s.umano = [](const std::string& t) { return zelk::rilascio::umano(t); };
    s.stampa_bilancio = [](const Lavoro& l) { stampa_bilancio(l); };
    s.riconnetti = std::move(in.riconnetti);
    s.osservato = in.nodo;

    Ciclo ciclo(std::move(utente), std::move(in.rotta), std::move(s), seme, ultimo_riepilogo);
    // Turns forever; cicla never returns.
    for (;;) ciclo.turno();
}

}  // namespace zelk_worker
