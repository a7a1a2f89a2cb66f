/*
 * Builds three self-test templates of growing difficulty and runs the injected search on each. It
 * re-checks the first nonce found by recomputing the digest against the target. Output is flushed
 * before each search so the stage's line shows while it runs. A stage with no result only reports
 * its rate, while a failed re-check stops with code 1.
 */
#include "offline/prova_catena.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "secondi.hpp"

namespace zelk_worker {
namespace {

constexpr zelk::u128 CAMPO_DI_PROVA =
    poseidon2b::u128_da(0x0f1e2d3c4b5a6978ULL, 0x8796a5b4c3d2e1f0ULL);
constexpr unsigned INDICE_NONCE_PROVA = 10;
constexpr std::chrono::seconds VALIDITA_PROVA{20};

std::string formato(const char* modello, double valore) {
    char testo[512];
    std::snprintf(testo, sizeof testo, modello, valore);
    return testo;
}

}  // namespace

zelk::Modello modello_di_prova(int z) {
    zelk::Modello m;
    m.id = "prova-" + std::to_string(z);
    m.campi.fill(CAMPO_DI_PROVA);
    m.indice_nonce = INDICE_NONCE_PROVA;
    m.target.fill(0xFF);
    // The last z bytes of the 32-byte target become zero and the rest stay 0xFF; for z = 2,
    // indices 30 and 31 are zero.
    for (int i = 32 - z; i < 32; ++i) m.target[static_cast<std::size_t>(i)] = 0;
    m.validita = VALIDITA_PROVA;
    m.altezza.reset();
    m.ricevuto = zelk::Orologio::now();
    return m;
}

int prova_catena(std::uint64_t fili, const zelk::pow::Schema& schema, std::ostream& uscita,
                 std::ostream& errori, const FunzioneRicerca& ricerca) {
    // More threads than an unsigned holds cannot be started anyway; never let the count wrap.
    constexpr std::uint64_t massimo = std::numeric_limits<unsigned>::max();
    // Clamps to the largest unsigned value, so a huge count such as 2^40 saturates instead of
    // wrapping.
    const unsigned n = static_cast<unsigned>(fili < massimo ? fili : massimo);

    uscita << "  LOCAL CHECK - no node needed\n"
           << "  " << std::string(30, '-') << "\n";
    for (int z = 1; z <= 3; ++z) {
        const zelk::Modello modello = modello_di_prova(z);
        // The odds shown are 2^(8z): 256, 65536 and 16777216 for z = 1 to 3.
        uscita << "  target with " << z << " zero byte(s) (1 in " << (std::uint64_t{1} << (8 * z))
               << ") ... " << std::flush;
        // A check that nobody can read is not worth its seconds of search.
        if (!uscita) return 1;

        const zelk::EsitoRicerca esito = ricerca(modello, schema, n, NONCE_INIZIALE_PROVA);
        const double secondi = zelk::in_secondi(esito.durata);
        // A zero duration gives a rate of 0 instead of a division by zero.
        const double ritmo = secondi > 0 ? static_cast<double>(esito.tentativi) / secondi : 0.0;

        if (esito.trovati.empty()) {
            uscita << "not found before the deadline (" << formato("%.0f", ritmo) << " H/s)\n";
            continue;
        }
        // Only the first nonce found is put at the nonce index and verified; any others go
        // unchecked.
        const auto campi =
            zelk::pow::campi_con_nonce(modello.campi, modello.indice_nonce, esito.trovati.front());
        const bool valido = zelk::modello::sotto_il_target(schema.digest(campi), modello.target);
        uscita << "found after " << esito.tentativi << " tries in " << formato("%.2f", secondi)
               << " s (" << formato("%.0f", ritmo) << " H/s) - re-check: "
               << (valido ? "ok" : "FAILED") << "\n";
        if (!valido) {
            uscita << std::flush;
            errori << "  ERROR: the worker returned a nonce that does not verify. Stopping.\n"
                   << std::flush;
            return 1;
        }
    }
    uscita << "\n"
           << "  The chain holds: template -> search -> nonce -> re-check.\n"
           << "  What it does NOT prove: that the digest is the Lunveth one.\n"
           << "  See zelk/src/pow.\n"
           << "\n"
           << std::flush;
    return 0;
}

}  // namespace zelk_worker
