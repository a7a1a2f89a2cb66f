// The search-path checks: one batch of 64 nonces holding exactly one hit, untimed and timed.
#include "cards/dati_benchmark.hpp"
#include "cards/gpu.hpp"
#include "cards/testo.hpp"
#include "esadecimale.hpp"

namespace zelk::gpu {

// Returns nullopt when the card passes, or else the text of the first failure. It loads the
// benchmark fixture and runs the same batch of N nonces from f.base twice, first untimed and then
// timed. Each run must report exactly the fixture's winner.
std::optional<std::string> Gpu::verifica_percorso_ricerca(std::int32_t scheda,
                                                          const pow::Schema& schema,
                                                          const Modello& carico) const {
    constexpr std::uint64_t N = 64;
    const auto trovata = benchmark::trova_fixture(schema, carico);
    if (!trovata) return trovata.errore();
    const benchmark::Fixture& f = *trovata;

    Modello fixture = carico;
    fixture.target = f.target;
    fixture.id = "gpu-benchmark-search-check-v1";
    const Digest digest_vincitore = schema.digest(pow::campi_con_nonce(carico.campi, 10, f.vincitore));
    // The winner is checked against the target on the CPU first, so a later mismatch comes from
    // the card and not from the fixture.
    if (!modello::sotto_il_target(digest_vincitore, fixture.target)) {
        return std::string("internal benchmark target ordering is wrong");
    }
    const std::string c = std::to_string(scheda);
    std::string atteso = "[";
    atteso += esadecimale_0x(f.vincitore);
    atteso += ']';
    const std::vector<u128> solo_vincitore = {f.vincitore};

    // A null time pointer gives the run the messages call persistent. The timed run below reuses
    // the same fixture, base and N, so both runs get identical input.
    auto persistente = un_lotto_interno(N, scheda, fixture, f.base, nullptr, *ambiente_);
    if (!persistente) {
        return "persistent search-path check on card " + c + ": " + persistente.errore().testo();
    }
    const EsitoLotto& p = *persistente;
    if (p.trovati != solo_vincitore) {
        return "persistent search-path mismatch on card " + c + ": expected " + atteso +
               ", got " + testo::elenco(p.trovati);
    }

    float millisecondi = 0.0f;
    auto cronometrato = un_lotto_interno(N, scheda, fixture, f.base, &millisecondi, *ambiente_);
    if (!cronometrato) {
        return "one-nonce search-path check on card " + c + ": " + cronometrato.errore().testo();
    }
    const EsitoLotto& t = *cronometrato;
    // The timed run must also report exactly N attempts, meaning all 64 nonces were counted even
    // though the batch contains the hit.
    if (t.trovati != solo_vincitore || t.tentativi != N) {
        return "one-nonce search-path mismatch on card " + c + ": expected " + atteso + " in " +
               std::to_string(N) + " attempts, got " + testo::elenco(t.trovati) + " in " +
               std::to_string(t.tentativi) + " attempts";
    }
    return std::nullopt;
}

}  // namespace zelk::gpu
