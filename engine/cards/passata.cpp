// One search pass on every opened card at once.
#include <mutex>
#include <optional>
#include <string>

#include "cards/gpu.hpp"
#include "passata.hpp"

namespace zelk::gpu {

namespace {

constexpr std::chrono::seconds PAUSA_CUDA{3};

// The card threads' own addition to the pass: only the first error of the pass is kept.
struct PrimoErrore {
    std::mutex serratura;
    std::optional<std::string> testo;

    void registra(std::int32_t scheda, const ErroreLotto& e) {
        std::lock_guard<std::mutex> g(serratura);
        if (!testo) testo = "card " + std::to_string(scheda) + ": " + e.testo();
    }
};

// The loop of the card at list position `posizione` of `numero`.
void ciclo_scheda(const Ambiente& a, const Modello& modello, std::int32_t scheda, u128 inizio,
                  std::uint64_t lotto, std::size_t posizione, std::size_t numero,
                  passata::Passata& c, PrimoErrore& errori) {
    const u128 passo = u128{lotto} * numero;
    u128 da = inizio + u128{lotto} * posizione;
    const auto finito = [&] { return !modello.utilizzabile(a.adesso()) || c.fermata(); };
    // True when the pass goes on with the next batch.
    const auto accetta = [&](const EsitoLotto& e) {
        c.conta(e.tentativi);
        if (e.trovati.empty()) return true;
        c.registra(e.trovati);
        return false;
    };

    while (!finito()) {
        auto r = Gpu::un_lotto_interno(lotto, scheda, modello, da, nullptr, a);
        if (!r && r.errore().e_cuda() && !finito()) {
            // The module has reset the card: one more try after a pause.
            a.pausa(PAUSA_CUDA);
            if (finito()) return;
            r = Gpu::un_lotto_interno(lotto, scheda, modello, da, nullptr, a);
        }
        if (!r) {
            errori.registra(scheda, r.errore());
            return;
        }
        if (!accetta(*r)) return;
        da += passo;
    }
}

}  // namespace

Esito<EsitoRicerca, std::string> Gpu::cerca(const Modello& modello, u128 inizio) const {
    const Ambiente& a = *ambiente_;
    passata::Passata c(a.adesso());
    PrimoErrore errori;
    c.esegui(schede_.size(), "card", [&](std::size_t i) {
        ciclo_scheda(a, modello, schede_[i], inizio, lotto_, i, schede_.size(), c, errori);
    });
    if (!c.trovato() && errori.testo) return *errori.testo;
    return c.esito(a.adesso());
}

}  // namespace zelk::gpu
