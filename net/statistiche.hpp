#pragma once
// The run statistics: counted by the mining loop and the share sender threads, read by the
// status line and the summaries.
#include <cstdint>
#include <mutex>
#include <optional>

#include "orologio.hpp"

namespace zelk::spedizioniere {

// The run statistics, owned by the mining loop and written by the sender threads too.
struct Statistiche {
    std::uint64_t lavori_ricevuti = 0;
    std::uint64_t lavori_scaduti = 0;
    std::uint64_t lavori_falliti = 0;
    std::uint64_t lavori_superati = 0;
    std::uint64_t trovate = 0;
    std::uint64_t accettate = 0;
    std::uint64_t rifiutate = 0;
    std::uint64_t scadute = 0;
    std::uint64_t scartate = 0;
    std::uint64_t blocchi = 0;
    std::uint64_t tentativi = 0;
    double secondi_attesa = 0.0;
    double secondi_ricerca = 0.0;
    std::optional<Orologio::time_point> avvio;
};

// The statistics record behind its mutex, shared by reference counting.
struct StatisticheCondivise {
    mutable std::mutex serratura;
    Statistiche valori;

    // A copy taken under the lock.
    Statistiche istantanea() const {
        std::lock_guard<std::mutex> guardia(serratura);
        return valori;
    }
};

}  // namespace zelk::spedizioniere
