// One search pass on every opened card at once.
#include <atomic>
#include <mutex>
#include <vector>

#include "filo.hpp"
#include "gpu/gpu.hpp"
#include "invariante.hpp"

namespace zelk::gpu {

namespace {

constexpr std::chrono::seconds PAUSA_CUDA{3};

// What the card threads of one pass share.
struct Condiviso {
    std::atomic<bool> ferma{false};
    std::atomic<std::uint64_t> tentativi{0};
    std::mutex serratura_trovati;
    std::vector<u128> trovati;
    std::mutex serratura_errore;
    std::optional<std::string> errore;

    // Only the first error of the pass is kept.
    void registra(std::int32_t scheda, const ErroreLotto& e) {
        std::lock_guard<std::mutex> g(serratura_errore);
        if (!errore) errore = "card " + std::to_string(scheda) + ": " + e.testo();
    }
};

// The loop of the card at list position `posizione` of `numero`.
void ciclo_scheda(const Ambiente& a, const Modello& modello, std::int32_t scheda, u128 inizio,
                  std::uint64_t lotto, std::size_t posizione, std::size_t numero,
                  Condiviso& c) {
    const u128 passo = u128{lotto} * numero;
    u128 da = inizio + u128{lotto} * posizione;
    const auto finito = [&] {
        return !modello.utilizzabile(a.adesso()) || c.ferma.load(std::memory_order_relaxed);
    };
    // True when the pass goes on with the next batch.
    const auto accetta = [&](const EsitoLotto& e) {
        c.tentativi.fetch_add(e.tentativi, std::memory_order_relaxed);
        if (e.trovati.empty()) return true;
        {
            std::lock_guard<std::mutex> g(c.serratura_trovati);
            c.trovati.insert(c.trovati.end(), e.trovati.begin(), e.trovati.end());
        }
        c.ferma.store(true, std::memory_order_relaxed);
        return false;
    };

    while (!finito()) {
        auto r = Gpu::un_lotto_interno(lotto, scheda, modello, da, nullptr, a);
        if (auto* e = std::get_if<EsitoLotto>(&r)) {
            if (!accetta(*e)) return;
            da += passo;
            continue;
        }
        const ErroreLotto& errore = std::get<ErroreLotto>(r);
        if (!errore.e_cuda() || finito()) {
            c.registra(scheda, errore);
            return;
        }
        // The module has reset the card: one more try after a pause.
        a.pausa(PAUSA_CUDA);
        if (finito()) return;
        auto di_nuovo = Gpu::un_lotto_interno(lotto, scheda, modello, da, nullptr, a);
        if (auto* e = std::get_if<EsitoLotto>(&di_nuovo)) {
            if (!accetta(*e)) return;
            da += passo;
            continue;
        }
        c.registra(scheda, std::get<ErroreLotto>(di_nuovo));
        return;
    }
}

}  // namespace

std::variant<EsitoRicerca, std::string> Gpu::cerca(const Modello& modello, u128 inizio) const {
    const Ambiente& a = *ambiente_;
    const auto avvio = a.adesso();
    Condiviso c;
    bool avviati = true;
    {
        std::vector<Filo> fili(schede_.size());
        for (std::size_t i = 0; i < schede_.size(); ++i) {
            const bool ok = fili[i].avvia([&, i] {
                ciclo_scheda(a, modello, schede_[i], inizio, lotto_, i, schede_.size(), c);
            });
            if (!ok) {
                // The ones already running stop before their next batch; joined below.
                c.ferma.store(true, std::memory_order_relaxed);
                avviati = false;
                break;
            }
        }
    }
    if (!avviati) violazione("a card thread could not be started");

    if (c.trovati.empty() && c.errore) return *c.errore;
    EsitoRicerca esito;
    esito.trovati = std::move(c.trovati);
    esito.tentativi = c.tentativi.load(std::memory_order_relaxed);
    const auto fine = a.adesso();
    esito.durata = fine > avvio ? std::chrono::nanoseconds(fine - avvio)
                                : std::chrono::nanoseconds::zero();
    return esito;
}

}  // namespace zelk::gpu
