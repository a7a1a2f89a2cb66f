/*
 * Turns the share sender's notifications into console lines. Blocks and accepted shares print at
 * once, and so do refusals flagged `segnala`; all other refusals are counted in the shared
 * throttle, which releases at most one folded line per PAUSA. Job summaries come from the job's
 * atomic counters and print only when some outcome was recorded.
 */
#include "console/notizie.hpp"

#include <cstdio>
#include <type_traits>
#include <variant>

#include "console/ora.hpp"
#include "console/stato.hpp"
#include "esadecimale.hpp"
#include "rilascio/umano.hpp"
#include "secondi.hpp"
#include "utf8.hpp"

namespace zelk_worker {

namespace spd = zelk::spedizioniere;

namespace {

// 1 gives "1 share", and 0 or 2 give "0 shares" or "2 shares".
std::string plurale(std::uint64_t n, std::string_view parola) {
    std::string s = std::to_string(n);
    s += ' ';
    s += parola;
    if (n != 1) s += 's';
    return s;
}

// Seconds as a 64-bit float; 0 when negative.
double secondi(zelk::Orologio::duration d) {
    return d <= zelk::Orologio::duration::zero() ? 0.0 : zelk::in_secondi(d);
}

}  // namespace

std::optional<std::string> Rifiuti::da_dire() { return da_dire(zelk::Orologio::now()); }

// Refusals at 0, 3 and 12 s: the first is said at once, since no line was made yet; the one at 3 s
// is held as under 10 s have passed; at 12 s the line reads "2 shares rejected" with the latest
// reason.
std::optional<std::string> Rifiuti::da_dire(zelk::Orologio::time_point adesso) {
    if (quanti == 0) return std::nullopt;
    // A clock reading earlier than the last line also holds the refusal back.
    if (detto && (adesso < *detto || adesso - *detto < PAUSA)) return std::nullopt;
    std::string linea = "  [" + ora() + "] ";
    linea += std::to_string(quanti);
    linea += quanti == 1 ? " share" : " shares";
    linea += " rejected: ";
    linea += motivo ? *motivo : "unknown reason";
    // Count and reason restart after each line, so the next line covers only later refusals.
    quanti = 0;
    motivo.reset();
    detto = adesso;
    return linea;
}

spd::FunzioneNotizia funzione_notizie(std::shared_ptr<RifiutiCondivisi> rifiuti,
                                      std::function<zelk::Orologio::time_point()> orologio) {
    return [rifiuti = std::move(rifiuti), orologio = std::move(orologio)](spd::Notizia notizia) {
        std::visit(
            [&](auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, spd::Notizia::Blocco>) {
                    stato::riga(detail::riga_blocco(ora(), n.nonce));
                } else if constexpr (std::is_same_v<T, spd::Notizia::Accettata>) {
                    stato::riga("  [" + ora() + "] share accepted");
                } else if constexpr (std::is_same_v<T, spd::Notizia::Rifiutata>) {
                    std::string breve = zelk::rilascio::umano(n.motivo);
                    // An announced refusal bypasses the throttle and is not added to its count.
                    if (n.segnala) {
                        stato::riga_err("  [" + ora() + "] share rejected: " + breve);
                        return;
                    }
                    std::optional<std::string> linea;
                    {
                        std::lock_guard<std::mutex> guardia(rifiuti->serratura);
                        rifiuti->rifiuti.quanti += 1;
                        // Only the latest reason survives; earlier ones in the same fold are
                        // overwritten.
                        rifiuti->rifiuti.motivo = std::move(breve);
                        // The line is built under the lock and printed after the lock is released.
                        linea = rifiuti->rifiuti.da_dire(orologio());
                    }
                    if (linea) stato::riga_err(*linea);
                } else {
                    // Every other notification kind carries a job whose summary is printed here.
                    stampa_bilancio(*n.lavoro);
                }
            },
            notizia.valore);
    };
}

void stampa_bilancio(const spd::Lavoro& lavoro) {
    const std::string adesso_testo = ora();
    if (auto linea = detail::riga_bilancio(lavoro, zelk::Orologio::now(), adesso_testo)) {
        stato::riga(*linea);
    }
}

namespace detail {

std::string riga_blocco(std::string_view ora, zelk::u128 nonce) {
    std::string linea = "  [";
    linea += ora;
    linea += "] *** BLOCK FOUND ***  nonce ";
    linea += zelk::esadecimale_0x(nonce);
    return linea;
}

std::optional<std::string> riga_bilancio(const spd::Lavoro& lavoro,
                                         zelk::Orologio::time_point adesso, std::string_view ora) {
    // Read without a lock: once the summary is due, no share of the job is in flight.
    const std::uint64_t accettate = lavoro.accettate.load();
    const std::uint64_t scadute = lavoro.scadute.load();
    const std::uint64_t rifiutate = lavoro.rifiutate.load();
    const std::uint64_t scartate = lavoro.scartate.load();
    const std::uint64_t blocchi = lavoro.blocchi.load();
    // A job with no outcome at all produces no line.
    if (accettate == 0 && scadute == 0 && rifiutate == 0 && scartate == 0 && blocchi == 0) {
        return std::nullopt;
    }
    // The accepted count always appears, and the other parts only when nonzero: 1 accepted and 2
    // stale read "1 share accepted, 2 stale".
    std::string parti = plurale(accettate, "share") + " accepted";
    if (scadute != 0) parti += ", " + std::to_string(scadute) + " stale";
    if (scartate != 0) parti += ", " + std::to_string(scartate) + " dropped";
    if (rifiutate != 0) parti += ", " + std::to_string(rifiutate) + " rejected";
    if (blocchi != 0) parti += ", " + plurale(blocchi, "block");

    // printf rounds a half to the even neighbour, as the line wants.
    char durata[64];
    // A negative job duration shows as 0 s.
    std::snprintf(durata, sizeof durata, "%.0f", secondi(adesso - lavoro.inizio));

    std::string linea = "  [";
    linea += ora;
    linea += "] job ";
    linea += zelk::utf8::visibile(lavoro.id);  // the pool's template id
    linea += ": ";
    linea += parti;
    linea += "  (";
    linea += durata;
    linea += "s)";
    return linea;
}

}  // namespace detail
}  // namespace zelk_worker
