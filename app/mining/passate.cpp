/*
 * Runs the search passes on one template until it expires, reaches its deadline or is superseded
 * by a new tip reading. Each pass takes a start nonce from the generator in StatoPassate, searches
 * on the cards or else the CPU, re-verifies every found nonce against the schema and target, and
 * hands the verified ones to the share sender. Counters shared with other threads change only
 * under the statistics mutex. StatoPassate persists across calls and carries the generator, the
 * pending re-check failures, the last card error and the summary timer.
 */
#include "mining/passate.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "console/riepilogo.hpp"
#include "esadecimale.hpp"

namespace zelk_worker {

using zelk::EsitoRicerca;
using zelk::Modello;
using zelk::spedizioniere::Lavoro;

namespace passate {

bool superato(const std::optional<Punta>& lettura, const std::string& id_modello,
              std::optional<std::uint64_t>& altezza_rif, bool confronta_id) {
    // With no reading there is nothing to compare, so the search goes on.
    if (!lettura) return false;
    const bool altra_altezza = altezza_rif && *altezza_rif != lettura->altezza;
    const bool altro_id = confronta_id && lettura->id && *lettura->id != id_modello;
    if (altra_altezza || altro_id) return true;
    // The reference moves with each unchanged reading; with no reference yet, a reading of height
    // 100 sets it to 100 and returns false, and a later reading of 101 then returns true.
    altezza_rif = lettura->altezza;
    return false;
}

bool annuncia(const std::optional<Punta>& lettura_turno, std::size_t trovati) {
    // Announced only when exactly one nonce was found and the turn's reading gave no template id;
    // a pass that finds 2 prints nothing.
    return (!lettura_turno || !lettura_turno->id) && trovati == 1;
}

std::uint64_t velocita(const zelk::spedizioniere::Statistiche& s, Istante adesso) {
    const double trascorsi = s.avvio ? in_secondi(trascorso(*s.avvio, adesso))
                                     : s.secondi_ricerca + s.secondi_attesa;
    // A zero or NaN elapsed time fails this test and gives 0. Example: 600 attempts over 2 s gives
    // 300.
    if (!(trascorsi > 0.0)) return 0;
    const double v = static_cast<double>(s.tentativi) / trascorsi;
    // 2^64 as a double; anything at or above it saturates.
    if (!(v < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

bool ricontrolla(const Modello& modello, const zelk::pow::Schema& schema, u128 nonce) {
    // The nonce is written into the template fields at its index before hashing, so the digest is
    // the one the share will claim.
    const auto campi = zelk::pow::campi_con_nonce(modello.campi, modello.indice_nonce, nonce);
    return zelk::modello::sotto_il_target(schema.digest(campi), modello.target);
}

}  // namespace passate

namespace {

// The re-check: the nonces that pass, in the search's order; the others are counted failed.
std::vector<u128> verifica(const Modello& modello, const EsitoRicerca& esito, StatoPassate& stato,
                           const ServiziPassate& s) {
    std::vector<u128> verificati;
    for (const u128 nonce : esito.trovati) {
        if (passate::ricontrolla(modello, *s.schema, nonce)) {
            verificati.push_back(nonce);
        } else {
            // Failures are kept in the state so riporta_ricontrolli can report them in batches
            // across passes.
            ++stato.ricontrolli_falliti;
        }
    }
    return verificati;
}

// Counts the pass in the run statistics; gives the hash rate handed over with its shares.
std::uint64_t conta_passata(const EsitoRicerca& esito, const ServiziPassate& s) {
    // The lock covers both the sums and the rate, so the rate is computed on totals that include
    // this pass.
    std::lock_guard<std::mutex> guardia(s.statistiche->serratura);
    auto& v = s.statistiche->valori;
    v.tentativi += esito.tentativi;
    v.secondi_ricerca += in_secondi(esito.durata);
    // This counts every found nonce, including those that failed the re-check.
    v.trovate += esito.trovati.size();
    return passate::velocita(v, s.tempo.adesso());
}

// Announces the verified nonces when the rule says so and hands them over (not in a dry run).
void consegna_verificati(const std::vector<u128>& verificati, bool annuncio,
                         std::uint64_t velocita, const std::shared_ptr<Lavoro>& lavoro,
                         const ServiziPassate& s) {
    for (const u128 nonce : verificati) {
        if (annuncio) {
            s.uscita.riga("  [" + s.uscita.ora() + "] share " + zelk::esadecimale_0x(nonce));
        }
        // In a dry run nothing is handed over, and the dry-run note is printed only for announced
        // shares.
        if (s.invio) {
            s.consegna(lavoro, nonce, velocita, annuncio);
        } else if (annuncio) {
            s.uscita.riga("           (dry run: not submitted)");
        }
    }
}

// The failed re-checks since the last report, at most one line every 10 s.
void riporta_ricontrolli(StatoPassate& stato, const ServiziPassate& s) {
    // With nothing pending, the report timer is left untouched.
    if (stato.ricontrolli_falliti == 0) return;
    const Istante adesso = s.tempo.adesso();
    if (!stato.ultimo_rapporto ||
        secondi_interi(*stato.ultimo_rapporto, adesso) >= passate::INTERVALLO_RICONTROLLI) {
        const std::string riga =
            "  [" + s.uscita.ora() + "] " + std::to_string(stato.ricontrolli_falliti) +
            " share(s) failed local re-verification - not submitted (possible hardware "
            "issue)";
        // The counter is cleared only when a line is printed, so failures keep adding up until the
        // interval has passed.
        stato.ricontrolli_falliti = 0;
        stato.ultimo_rapporto = adesso;
        s.uscita.riga_err(riga);
    }
}

// One pass, once the stop tests let it run: a fresh start nonce, the search on the cards (on
// the CPU when they fail), the re-check and hand-over of what it found, then the refusal and
// re-check reports, the status line and the periodic summary.
void una_passata(const Modello& modello, const std::shared_ptr<Lavoro>& lavoro,
                 const std::optional<Punta>& lettura_turno, StatoPassate& stato,
                 const ServiziPassate& s) {
    // Advancing the generator kept in the state gives each pass a new start nonce.
    const u128 inizio = generatore::avanza(stato.generatore);

    std::optional<EsitoRicerca> esito;
    if (s.cerca_schede) {
        auto r = s.cerca_schede(modello, inizio);
        if (r) {
            stato.ultimo_errore_schede.reset();
            esito = std::move(*r);
        } else {
            const std::string& testo = r.errore();
            // The same error text is printed only once; a success clears it, so the error is
            // printed again if it comes back after a recovery.
            if (stato.ultimo_errore_schede != testo) {
                s.uscita.riga_err("  [" + s.uscita.ora() + "] GPU error: " + testo +
                                  " - continuing on CPU");
                stato.ultimo_errore_schede = testo;
            }
        }
    }
    // The CPU runs the pass when there are no cards or they failed.
    if (!esito) esito = s.cerca_cpu(modello, inizio);

    const std::vector<u128> verificati = verifica(modello, *esito, stato, s);
    const std::uint64_t velocita = conta_passata(*esito, s);
    // The rule uses the raw found count, not the number verified.
    const bool annuncio = passate::annuncia(lettura_turno, esito->trovati.size());
    consegna_verificati(verificati, annuncio, velocita, lavoro, s);

    if (s.rifiuti_da_dire) {
        if (auto riga = s.rifiuti_da_dire()) s.uscita.riga_err(*riga);
    }
    riporta_ricontrolli(stato, s);
    riepilogo::fine_passata(*s.statistiche, s.invio, stato.ultimo_riepilogo, s.tempo, s.uscita);
}

}  // namespace

// Expiry is tested before the tip, so a template that is both expired and superseded counts as
// expired, and each exit adds to exactly one counter. The tests run only between passes, so a pass
// already started always finishes.
FinePassate esegui_passate(const Modello& modello, const std::shared_ptr<Lavoro>& lavoro,
                           const std::optional<Punta>& lettura_turno,
                           std::optional<std::uint64_t> altezza_rif, Istante scadenza,
                           StatoPassate& stato, const ServiziPassate& servizi,
                           bool confronta_id) {
    for (;;) {
        const Istante adesso = servizi.tempo.adesso();
        if (!modello.utilizzabile(adesso) || adesso >= scadenza) {
            std::lock_guard<std::mutex> guardia(servizi.statistiche->serratura);
            ++servizi.statistiche->valori.lavori_scaduti;
            return FinePassate::Scaduto;
        }
        // The tip is polled fresh before every pass, while altezza_rif, taken by value, tracks the
        // readings across this call's iterations.
        if (passate::superato(servizi.punta(), modello.id, altezza_rif, confronta_id)) {
            std::lock_guard<std::mutex> guardia(servizi.statistiche->serratura);
            ++servizi.statistiche->valori.lavori_superati;
            return FinePassate::Superato;
        }
        una_passata(modello, lavoro, lettura_turno, stato, servizi);
    }
}

}  // namespace zelk_worker
