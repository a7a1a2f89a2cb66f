/*
 * Implements the state one search pass shares. registra appends found nonces under the mutex and
 * then raises the stop flag, esegui starts one Filo per index and waits for all of them, and esito
 * moves the found list out with the tries count and the time since the start.
 */
#include "passata.hpp"

#include <string>

#include "filo.hpp"
#include "invariante.hpp"

namespace zelk::passata {

void Passata::registra(std::span<const u128> nonce) {
    {
        const std::lock_guard<std::mutex> chiave(serratura_);
        trovati_.insert(trovati_.end(), nonce.begin(), nonce.end());
    }
    // The flag is raised only after the lock is released, so another thread may still append its
    // own nonces afterwards, and every recorder's nonces are kept.
    ferma_.store(true, std::memory_order_relaxed);
}

void Passata::esegui(std::size_t n, std::string_view chi,
                     const std::function<void(std::size_t)>& corpo) {
    bool avviati = true;
    {
        // Scoping the vector joins every started Filo before violazione ends the process.
        std::vector<Filo> fili(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!fili[i].avvia([&corpo, i] { corpo(i); })) {
                // The ones already running stop before their next batch; joined when the
                // vector goes.
                ferma_.store(true, std::memory_order_relaxed);
                avviati = false;
                break;
            }
        }
    }
    if (!avviati) violazione("a " + std::string(chi) + " thread could not be started");
}

EsitoRicerca Passata::esito(Orologio::time_point fine) {
    EsitoRicerca e;
    // The list is moved out, so esito is called once, after esegui.
    e.trovati = std::move(trovati_);
    e.tentativi = tentativi_.load(std::memory_order_relaxed);
    e.durata = trascorso(avvio_, fine);
    return e;
}

}  // namespace zelk::passata
