// The local self-test with a stand-in search: stage templates, texts, re-check and exit codes.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "offline/prova_catena.hpp"

namespace zelk_worker {
namespace {

using namespace std::chrono_literals;
using zelk::u128;

// Every stage template, nonce_per and the real-search test hash with this one schema, so a nonce
// chosen here is judged by the same digest the self-test re-checks with.
const zelk::pow::Schema& schema() { return zelk::pow::schema(); }

// A nonce whose digest for the stage's template is below (or not below) its target.
u128 nonce_per(const zelk::Modello& m, bool valido) {
    // Scans upward from 0 and returns the first nonce whose below-target result equals valido.
    // There is no upper bound, so it relies on such a nonce existing for the template it is given.
    for (u128 n = 0;; ++n) {
        // Puts n into the field at the template's nonce index, which is 10 for the self-test
        // templates.
        const auto campi = zelk::pow::campi_con_nonce(m.campi, m.indice_nonce, n);
        if (zelk::modello::sotto_il_target(schema().digest(campi), m.target) == valido) return n;
    }
}

// One search request as the self-test made it: the template, the thread count and the starting
// nonce, kept so tests can check what was passed on.
struct Chiamata {
    zelk::Modello modello;
    unsigned fili;
    u128 inizio;
};

// One run of the self-test: its exit code, its output, and the searches it asked for.
struct Collaudo {
    int codice;
    std::string uscita;
    std::string errori;
    std::vector<Chiamata> chiamate;
};

// Runs the self-test; `risposta` decides what each stage's search returns.
template <typename F>
Collaudo esegui(std::uint64_t fili, F risposta) {
    Collaudo e;
    std::ostringstream uscita, errori;
    // Output and errors go to string streams so the exact text can be compared.
    e.codice = prova_catena(fili, schema(), uscita, errori,
                            [&](const zelk::Modello& m, const zelk::pow::Schema&, unsigned n,
                                u128 inizio) {
                                // Recorded before asking risposta, so its second argument is the
                                // 1-based stage number: 1 for the first search, 2 for the second.
                                e.chiamate.push_back({m, n, inizio});
                                return risposta(m, static_cast<int>(e.chiamate.size()));
                            });
    e.uscita = uscita.str();
    e.errori = errori.str();
    return e;
}

// Printed first on every run that can write. A run stopped by a bad nonce shows TESTA and the
// stage lines but never CODA.
const std::string TESTA =
    "  LOCAL CHECK - no node needed\n"
    "  ------------------------------\n";
const std::string CODA =
    "\n"
    "  The chain holds: template -> search -> nonce -> re-check.\n"
    "  What it does NOT prove: that the digest is the Lunveth one.\n"
    "  See zelk/src/pow.\n"
    "\n";

// Stage z's target has z bytes of 0x00 at the end and 0xFF elsewhere: for z = 2, bytes 30 and 31
// are zero and bytes 0 to 29 are 0xFF.
TEST(ModelloDiProva, ThreeStagesOfRisingDifficulty) {
    // One 128-bit value, built from two 64-bit halves, fills every field, the nonce slot at index
    // 10 included.
    const u128 campo = poseidon2b::u128_da(0x0f1e2d3c4b5a6978ULL, 0x8796a5b4c3d2e1f0ULL);
    for (int z = 1; z <= 3; ++z) {
        const auto prima = zelk::Orologio::now();
        const zelk::Modello m = modello_di_prova(z);
        EXPECT_EQ(m.id, "prova-" + std::to_string(z));
        for (const auto c : m.campi) EXPECT_TRUE(c == campo);
        EXPECT_EQ(m.indice_nonce, 10u);
        EXPECT_EQ(m.validita, std::chrono::nanoseconds(20s));
        EXPECT_FALSE(m.altezza.has_value());
        // The receive time is taken while the template is built, so it is not earlier than the
        // clock read just before.
        EXPECT_GE(m.ricevuto, prima);
        for (int i = 0; i < 32; ++i) EXPECT_EQ(m.target[i], i >= 32 - z ? 0x00 : 0xFF) << z << " " << i;
    }
}

// A search that returns nothing counts as a miss, not an error. All three stages run, each reports
// 0 H/s for the default-constructed result, and the exit code is 0.
TEST(ProvaCatena, NothingFoundIsNotAFailure) {
    const auto e = esegui(3, [](const zelk::Modello&, int) { return zelk::EsitoRicerca{}; });
    EXPECT_EQ(e.codice, 0);
    EXPECT_EQ(e.errori, "");
    EXPECT_EQ(e.uscita,
              TESTA +
                  "  target with 1 zero byte(s) (1 in 256) ... not found before the deadline (0 H/s)\n"
                  "  target with 2 zero byte(s) (1 in 65536) ... not found before the deadline (0 H/s)\n"
                  "  target with 3 zero byte(s) (1 in 16777216) ... not found before the deadline (0 H/s)\n" +
                  CODA);
    ASSERT_EQ(e.chiamate.size(), 3u);
    for (int z = 1; z <= 3; ++z) {
        const auto& c = e.chiamate[z - 1];
        EXPECT_EQ(c.modello.id, "prova-" + std::to_string(z));
        // The thread count given to prova_catena reaches every search unchanged, and every stage
        // starts at nonce 0x1234.
        EXPECT_EQ(c.fili, 3u);
        EXPECT_TRUE(c.inizio == 0x1234);
    }
}

// Stage 1: 1536 tries in 1.5 s gives 1024 H/s, printed as 1.50 s, and its valid nonce re-checks
// ok. Stage 2 has the same tries but zero duration, and its rate is reported as 0 H/s instead of
// dividing by zero. Stage 3 again gives 1024 H/s even though nothing was found.
TEST(ProvaCatena, FoundNoncesAreReCheckedAndReported) {
    const auto e = esegui(2, [](const zelk::Modello& m, int z) {
        zelk::EsitoRicerca r;
        r.durata = 1500ms;
        r.tentativi = 1536;
        if (z == 1) r.trovati = {nonce_per(m, true)};
        if (z == 2) r.durata = 0ns;
        return r;
    });
    EXPECT_EQ(e.codice, 0);
    EXPECT_EQ(e.errori, "");
    EXPECT_EQ(e.uscita,
              TESTA +
                  "  target with 1 zero byte(s) (1 in 256) ... found after 1536 tries in 1.50 s (1024 H/s) - re-check: ok\n"
                  "  target with 2 zero byte(s) (1 in 65536) ... not found before the deadline (0 H/s)\n"
                  "  target with 3 zero byte(s) (1 in 16777216) ... not found before the deadline (1024 H/s)\n" +
                  CODA);
}

// Stage 1 returns a valid nonce followed by an invalid one, yet the re-check says ok, so only the
// first is verified. 1024 tries in 2 s give 512 H/s.
TEST(ProvaCatena, OnlyTheFirstNonceIsChecked) {
    const auto e = esegui(2, [](const zelk::Modello& m, int z) {
        zelk::EsitoRicerca r;
        r.durata = 2s;
        r.tentativi = 1024;
        if (z == 1) r.trovati = {nonce_per(m, true), nonce_per(m, false)};
        return r;
    });
    EXPECT_EQ(e.codice, 0);
    EXPECT_NE(e.uscita.find("found after 1024 tries in 2.00 s (512 H/s) - re-check: ok\n"),
              std::string::npos);
}

// 512 tries in 0.25 s give 2048 H/s. Stage 2's nonce fails the re-check, so its line ends in
// FAILED, the error goes to the error stream, the exit code is 1, stage 3 is never searched and
// CODA is not printed.
TEST(ProvaCatena, ANonceThatDoesNotVerifyStopsWithExitOne) {
    const auto e = esegui(4, [](const zelk::Modello& m, int z) {
        zelk::EsitoRicerca r;
        r.durata = 250ms;
        r.tentativi = 512;
        if (z == 2) r.trovati = {nonce_per(m, false)};
        return r;
    });
    EXPECT_EQ(e.codice, 1);
    EXPECT_EQ(e.uscita,
              TESTA +
                  "  target with 1 zero byte(s) (1 in 256) ... not found before the deadline (2048 H/s)\n"
                  "  target with 2 zero byte(s) (1 in 65536) ... found after 512 tries in 0.25 s (2048 H/s) - re-check: FAILED\n");
    EXPECT_EQ(e.errori, "  ERROR: the worker returned a nonce that does not verify. Stopping.\n");
    EXPECT_EQ(e.chiamate.size(), 2u);
}

// A thread count of 0 passes through as 0, and 2^32 is clamped to the largest unsigned value
// rather than wrapped.
TEST(ProvaCatena, ThreadCountIsPassedOnWithoutWrapping) {
    const auto nulla = [](const zelk::Modello&, int) { return zelk::EsitoRicerca{}; };
    EXPECT_EQ(esegui(0, nulla).chiamate.front().fili, 0u);
    EXPECT_EQ(esegui(std::uint64_t{1} << 32, nulla).chiamate.front().fili,
              std::numeric_limits<unsigned>::max());
}

// If writing the output fails, the run ends with exit 1 before any search and writes nothing to
// the error stream.
TEST(ProvaCatena, OutputThatCannotBeWrittenStopsBeforeAnySearch) {
    std::ostream rotta(nullptr);  // every write fails
    std::ostringstream errori;
    int ricerche = 0;
    const int codice = prova_catena(2, schema(), rotta, errori,
                                    [&](const zelk::Modello&, const zelk::pow::Schema&, unsigned,
                                        u128) {
                                        ++ricerche;
                                        return zelk::EsitoRicerca{};
                                    });
    EXPECT_EQ(codice, 1);
    EXPECT_EQ(ricerche, 0);
    EXPECT_EQ(errori.str(), "");
}

TEST(ProvaCatena, RealSearchFindsTheEasyStages) {
    // Stage 1 with the real search: whatever it returns must re-check.
    const zelk::Modello m = modello_di_prova(1);
    // This is the real search with 2 threads from NONCE_INIZIALE_PROVA. The test requires at least
    // one hit and an attempt count that is a multiple of 512.
    const auto r = zelk::ricerca::cerca(m, schema(), 2, NONCE_INIZIALE_PROVA);
    ASSERT_FALSE(r.trovati.empty());
    EXPECT_EQ(r.tentativi % 512, 0u);
    for (const u128 n : r.trovati) {
        // Index 10 is the nonce index the template test checks, so every returned nonce is hashed
        // the way the self-test re-checks it.
        EXPECT_TRUE(zelk::modello::sotto_il_target(
            schema().digest(zelk::pow::campi_con_nonce(m.campi, 10, n)), m.target));
    }
}

}  // namespace
}  // namespace zelk_worker
