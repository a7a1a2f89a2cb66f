#include "rilascio/spazi.hpp"
#include "rilascio/umano.hpp"
#include "utf8.hpp"

namespace zelk::rilascio {

namespace {

using detail::minuscolo;
using detail::togli_spazi;

// Trim, drop every colon at the start, trim again.
std::string_view pulisci(std::string_view t) {
    t = togli_spazi(t);
    while (!t.empty() && t.front() == ':') t.remove_prefix(1);
    return togli_spazi(t);
}

// Layers that the client and the peers wrap around a message: at most this many
// are peeled, each pass taking one opening and one numeric code.
constexpr int PASSATE_MASSIME = 6;

// A code such as "(-32601)" is cut only when its ")" is this close to the "(-".
constexpr std::size_t DISTANZA_CODICE = 10;

}  // namespace

std::string umano(std::string_view testo) {
    std::string lavoro(togli_spazi(testo));
    for (int passata = 0; passata < PASSATE_MASSIME; ++passata) {
        const std::string inizio = lavoro;

        const std::string basso = minuscolo(lavoro);
        for (const std::string_view prefisso : PREFISSI_ERRORE) {
            if (basso.starts_with(prefisso)) {
                const std::size_t due_punti = lavoro.find(':');
                if (due_punti != std::string::npos) {
                    lavoro = std::string(togli_spazi(std::string_view(lavoro).substr(due_punti + 1)));
                }
                break;
            }
        }

        const std::size_t apre = lavoro.find("(-");
        const std::size_t chiude = lavoro.find(')');
        if (apre != std::string::npos && chiude != std::string::npos && chiude > apre &&
            chiude - apre <= DISTANZA_CODICE) {
            const std::string_view tutto(lavoro);
            const std::string_view sinistra = detail::togli_spazi_finali(tutto.substr(0, apre));
            std::string_view destra = tutto.substr(chiude + 1);
            while (!destra.empty() && destra.front() == ':') destra.remove_prefix(1);
            destra = detail::togli_spazi_iniziali(destra);
            lavoro = std::string(pulisci(std::string(sinistra) + std::string(destra)));
        }

        if (lavoro == inizio) break;
    }

    const std::string risultato(pulisci(lavoro));
    const std::string basso = minuscolo(risultato);
    for (const MessaggioUmano& m : MESSAGGI_UMANI) {
        if (basso.find(m.chiave) != std::string::npos) return std::string(m.messaggio);
    }
    if (risultato.empty()) return "the pool did not explain why";
    // The pool's own words reach the console: never a byte that could drive the terminal.
    return utf8::visibile(risultato);
}

}  // namespace zelk::rilascio
