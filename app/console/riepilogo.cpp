/*
 * Formats the mining statistics: a one-line status after every pass and, every INTERVALLO seconds,
 * a multi-line summary block. fine_passata builds both texts under the statistics lock and prints
 * them after releasing it.
 */
#include "console/riepilogo.hpp"

#include <cstdio>
#include <mutex>
#include <optional>

namespace zelk_worker::riepilogo {

namespace {

std::string fisso(double x, int cifre) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", cifre, x);
    return buf;
}

std::string n(std::uint64_t x) { return std::to_string(x); }

}  // namespace

double mhs(const zelk::spedizioniere::Statistiche& s) {
    // The negated test also returns 0 for NaN: 30,000,000 attempts over 10 s of searching give
    // 3.00.
    if (!(s.secondi_ricerca > 0.0)) return 0.0;
    return static_cast<double>(s.tentativi) / s.secondi_ricerca / 1'000'000.0;
}

std::string testo_stato(const zelk::spedizioniere::Statistiche& s, bool invio,
                        std::string_view ora) {
    std::string t = "  [";
    t += ora;
    t += "] " + fisso(mhs(s), 2) + " MH/s | ";
    // When shares are not sent (the dry run), only the found count is shown.
    if (invio) {
        t += "blocks " + n(s.blocchi) + " | shares " + n(s.accettate) + " accepted, " +
             n(s.scadute) + " stale";
    } else {
        t += "shares " + n(s.trovate) + " found (dry run)";
    }
    return t;
}

std::string corpo(const zelk::spedizioniere::Statistiche& s, Istante adesso) {
    const double velocita = mhs(s);
    // The accepted share is a share of found shares, and 0 when none were found.
    const double accettate_pc =
        s.trovate > 0 ? static_cast<double>(s.accettate) * 100.0 / static_cast<double>(s.trovate)
                      : 0.0;
    const double somma = s.secondi_attesa + s.secondi_ricerca;
    // The idle share counts waiting against waiting plus searching, and is 0 when both are zero.
    const double inattivo_pc = somma > 0.0 ? s.secondi_attesa * 100.0 / somma : 0.0;
    std::string orologio;
    if (s.avvio) {
        const double muro = in_secondi(trascorso(*s.avvio, adesso));
        // The clock line appears only when a start time is known and some time has passed since
        // it.
        if (muro > 0.0) {
            orologio = "\n  clock   " + fisso(muro, 1) + "s since start, " +
                       fisso(s.secondi_ricerca * 100.0 / muro, 0) + "% of it spent searching";
        }
    }
    return "hashrate " + fisso(velocita, 2) + " MH/s (" + fisso(velocita * 3.0, 1) +
           " Mperm/s, 3 permutations per hash)\n  shares  " + n(s.trovate) + " found, " +
           n(s.accettate) + " accepted, " + n(s.scadute) + " stale, " + n(s.rifiutate) +
           " rejected, " + n(s.scartate) + " dropped (" + fisso(accettate_pc, 1) +
           "% accepted)\n  blocks  " + n(s.blocchi) + "\n  jobs    " + n(s.lavori_ricevuti) +
           " received, " + n(s.lavori_scaduti) + " expired, " + n(s.lavori_superati) +
           " superseded, " + n(s.lavori_falliti) + " failed\n  time    " +
           fisso(s.secondi_ricerca, 1) + "s searching, " + fisso(s.secondi_attesa, 1) +
           "s waiting for work (" + fisso(inattivo_pc, 0) + "% idle)" + orologio;
}

std::string riga(std::string_view ora, std::string_view corpo) {
    std::string t = "\n  --- ";
    t += ora;
    t += " ---\n  ";
    t += corpo;
    t += "\n";
    return t;
}

void fine_passata(zelk::spedizioniere::StatisticheCondivise& statistiche, bool invio,
                  Istante& ultimo, const Tempo& tempo, const Uscita& uscita) {
    const std::string ora = uscita.ora();
    std::string stato;
    std::optional<std::string> testo_corpo;
    {
        std::lock_guard<std::mutex> guardia(statistiche.serratura);
        const Istante adesso = tempo.adesso();
        // Due once the whole seconds since the last summary reach INTERVALLO.
        const bool dovuto = secondi_interi(ultimo, adesso) >= INTERVALLO;
        stato = testo_stato(statistiche.valori, invio, ora);
        if (dovuto) testo_corpo = corpo(statistiche.valori, adesso);
    }
    uscita.aggiorna(stato);
    if (testo_corpo) {
        // The block takes a fresh time stamp, and `ultimo` moves only when a block is printed.
        uscita.riga(riga(uscita.ora(), *testo_corpo));
        ultimo = tempo.adesso();
    }
}

}  // namespace zelk_worker::riepilogo
