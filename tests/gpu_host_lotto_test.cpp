// One batch on one card: the work message, the hits wanted, the status mapping, the
// response and the warning about nonces beyond the response's slots.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <softcard/controllo.hpp>

#include "cards/gpu.hpp"
#include "pow.hpp"
#include "support/gpu_finta.hpp"
#include "support/scheda_soft.hpp"

namespace {

using zelk::Digest;
using zelk::Modello;
using zelk::u128;
using zelk::gpu::ErroreLotto;
using zelk::gpu::EsitoLotto;
using zelk::gpu::Gpu;
using zelk_test::MessaggioLetto;

// All 128 bits set; used as a nonce so that a value with the top bit set must come back through
// the response unchanged.
constexpr u128 MAX128 = ~u128{0};

// Gives every field its own high word (a multiple of 0x1111111111111111) and low word (0xA0 + i),
// and the target bytes 0, 7, 14 and so on, so a field moved, dropped or truncated on its way into
// the message changes the comparison.
Modello modello_prova() {
    Modello m;
    for (std::size_t i = 0; i < 16; ++i) {
        m.campi[i] = poseidon2b::u128_da(0x1111111111111111ULL * (i + 1), 0xA0 + i);
    }
    for (std::size_t i = 0; i < 32; ++i) m.target[i] = static_cast<std::uint8_t>(i * 7);
    return m;
}

// Writes h least significant byte first into bytes 24 to 31 and leaves the rest zero, so h is the
// top 64 bits of a digest read as a 256-bit little-endian number; h = 2^56, for example, sets only
// byte 31, to 1.
Digest con_alto(std::uint64_t h) {
    Digest d{};
    for (int i = 0; i < 8; ++i) d[static_cast<std::size_t>(24 + i)] = static_cast<std::uint8_t>(h >> (8 * i));
    return d;
}

// Turns a batch result into "(ok)" or the error's own text, so a failed equality shows the error
// message itself.
std::string testo(const zelk::Esito<EsitoLotto, ErroreLotto>& r) {
    return r ? "(ok)" : r.errore().testo();
}

// Clears the software card state on both sides of each test, so configured faults, recorded resets
// and launches never carry over from one test to the next.
class Lotto : public ::testing::Test {
protected:
    void SetUp() override { softcard::azzera(); }
    void TearDown() override { softcard::azzera(); }
};

TEST_F(Lotto, IlMessaggioPortaIlModelloCampoPerCampo) {
    auto a = zelk_test::ambiente_finto();
    std::vector<MessaggioLetto> visti;
    std::vector<std::int32_t> schede;
    // Records the card and decodes the message bytes, then returns status 0, so the batch reports
    // success whatever the response holds.
    a->modulo.cerca_buf_dev = [&](std::int32_t c, const std::uint8_t* m, std::uint8_t*) {
        schede.push_back(c);
        visti.emplace_back(m);
        return 0;
    };
    Modello m = modello_prova();
    // 266 is 256 + 10, so the decoded index must be 10.
    m.indice_nonce = 10 + 256;  // only the low byte travels
    const u128 inizio = poseidon2b::u128_da(0x0102030405060708ULL, 0x090a0b0c0d0e0f10ULL);
    // 12345 nonces on card 3 from the 128-bit start, with no time pointer.
    ASSERT_EQ(testo(Gpu::un_lotto_interno(12345, 3, m, inizio, nullptr, *a)), "(ok)");
    ASSERT_EQ(visti.size(), 1u);
    EXPECT_EQ(schede[0], 3);
    EXPECT_EQ(visti[0].campi, m.campi);
    EXPECT_EQ(visti[0].indice_nonce, 10u);
    EXPECT_EQ(visti[0].target, m.target);
    EXPECT_TRUE(visti[0].inizio == inizio);
    EXPECT_EQ(visti[0].conteggio, 12345u);
}

TEST_F(Lotto, ColpiVolutiSecondoIlTargetEIlConteggio) {
    struct Caso {
        std::uint64_t alto;
        std::uint64_t conteggio;
        std::uint32_t voluti;
    };
    // The cases fit an expected hit count of conteggio × (alto + 1) / 2^64 set against one
    // quarter: with alto = 2^56 − 1 and 64 nonces it is 64 × 2^56 / 2^64 = 0.25, so 256 hits are
    // wanted; with alto = 2^56 − 256 it falls just short, and one is wanted.
    const std::vector<Caso> casi = {
        // Zero target: 1 for every batch below 2^62 nonces.
        {0, 1, 1},
        {0, (std::uint64_t{1} << 62) - 1024, 1},
        // 2^62 - 1 is 2^62 once converted to a double.
        {0, (std::uint64_t{1} << 62) - 1, 256},
        {0, std::uint64_t{1} << 62, 256},
        // Top 64 bits all ones: 256 for every batch of at least one nonce.
        {~std::uint64_t{0}, 1, 256},
        {~std::uint64_t{0}, 0, 1},
        // Exactly a quarter of a hit expected is 256; just below is 1.
        {(std::uint64_t{1} << 56) - 1, 64, 256},
        {(std::uint64_t{1} << 56) - 256, 64, 1},
    };
    auto a = zelk_test::ambiente_finto();
    std::uint32_t visto = 0;
    // Keeps the max_risultati the batch wrote into its message, so each case checks both the
    // function and the message it feeds.
    a->modulo.cerca_buf_dev = [&](std::int32_t, const std::uint8_t* m, std::uint8_t*) {
        visto = MessaggioLetto(m).max_risultati;
        return 0;
    };
    for (const auto& c : casi) {
        EXPECT_EQ(zelk::gpu::colpi_voluti(con_alto(c.alto), c.conteggio), c.voluti)
            << c.alto << " " << c.conteggio;
        Modello m = modello_prova();
        m.target = con_alto(c.alto);
        // The result is ignored: only the hit count sent to the module matters here.
        Gpu::un_lotto_interno(c.conteggio, 0, m, 0, nullptr, *a);
        EXPECT_EQ(visto, c.voluti) << c.alto << " " << c.conteggio;
    }
}

TEST_F(Lotto, GliStatiDelModuloDiventanoErrori) {
    struct Caso {
        int stato;
        std::string testo;
        bool cuda;
    };
    // Status 2 quotes the template's index (11 here). Status 3 names the card that cannot be
    // selected. A status of 1000 and above is a CUDA error numbered status − 1000, with the card
    // reset. Every other value, negative ones included, is reported as a plain error number.
    const std::vector<Caso> casi = {
        {2, "the node asked for the nonce at index 11 instead of 10: the protocol changed, "
            "stopping instead of mining on an old rule", false},
        {3, "card 5 cannot be selected", false},
        {1, "card 5 returned error 1", false},
        {4, "card 5 returned error 4", false},
        {999, "card 5 returned error 999", false},
        {-3, "card 5 returned error -3", false},
        {1000, "NVIDIA/CUDA runtime error 0; the card was reset", true},
        {1002, "NVIDIA/CUDA out of memory; the card was reset", true},
        {1700, "NVIDIA/CUDA runtime error 700; the card was reset", true},
        {1801, "NVIDIA/CUDA runtime error 801; the card was reset", true},
    };
    Modello m = modello_prova();
    m.indice_nonce = 11;
    for (const auto& c : casi) {
        // The same mapping must hold through the plain entry and through the timed one; which is
        // used depends on whether a time pointer is passed.
        for (const bool cronometrato : {false, true}) {
            auto a = zelk_test::ambiente_finto();
            const auto stato = c.stato;
            // Both entries return the case's status without touching the response.
            a->modulo.cerca_buf_dev = [stato](std::int32_t, const std::uint8_t*, std::uint8_t*) { return stato; };
            a->modulo.cerca_buf_dev_timed = [stato](std::int32_t, const std::uint8_t*, std::uint8_t*,
                                                    float*) { return stato; };
            float ms = 0;
            const auto r = Gpu::un_lotto_interno(64, 5, m, 0, cronometrato ? &ms : nullptr, *a);
            ASSERT_FALSE(r.ok()) << c.stato;
            EXPECT_EQ(testo(r), c.testo);
            EXPECT_EQ(r.errore().e_cuda(), c.cuda);
        }
    }
    // Built directly, CUDA error 2 gives the out-of-memory text, and a message error keeps its
    // text as given.
    EXPECT_EQ(ErroreLotto::cuda(2).testo(), "NVIDIA/CUDA out of memory; the card was reset");
    EXPECT_EQ(ErroreLotto::messaggio("as is").testo(), "as is");
}

TEST_F(Lotto, LaRispostaDaINonceNellOrdineDegliSlotEITentativi) {
    auto a = zelk_test::ambiente_finto();
    a->modulo.cerca_buf_dev = [](std::int32_t, const std::uint8_t*, std::uint8_t* r) {
        // Three found, three stored, 777 tries, and slots 9, MAX128 and 4; found equal to stored
        // means no warning.
        zelk_test::scrivi_risposta(r, 3, 3, 777, {9, MAX128, 4});
        return 0;
    };
    testing::internal::CaptureStderr();
    const auto r = Gpu::un_lotto_interno(1000, 0, modello_prova(), 0, nullptr, *a);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok());
    // The nonces come back in slot order, not sorted.
    EXPECT_EQ(r->trovati, (std::vector<u128>{9, MAX128, 4}));
    EXPECT_EQ(r->tentativi, 777u);
}

TEST_F(Lotto, PiuColpiDegliSlotDannoUnAvvisoEI256Consegnati) {
    auto a = zelk_test::ambiente_finto();
    std::vector<u128> nonce;
    // 256 distinct nonces 0, 3, ..., 765, one per slot.
    for (u128 i = 0; i < 256; ++i) nonce.push_back(i * 3);
    a->modulo.cerca_buf_dev = [&](std::int32_t, const std::uint8_t*, std::uint8_t* r) {
        // 300 found but only 256 stored: 300 − 256 = 44 is the undelivered count the warning
        // quotes.
        zelk_test::scrivi_risposta(r, 300, 256, 5000, nonce);
        return 0;
    };
    testing::internal::CaptureStderr();
    const auto r = Gpu::un_lotto_interno(5000, 2, modello_prova(), 0, nullptr, *a);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  card 2: 300 valid nonces in one launch, but the response has only 256 slots: "
              "44 not delivered. Raise P2B_MAX_NONCE.\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->trovati, nonce);

    // A response claiming more stored slots than exist delivers only the 256 slots.
    a->modulo.cerca_buf_dev = [&](std::int32_t, const std::uint8_t*, std::uint8_t* r) {
        // A stored count of 4000 is far beyond the slot count, so only the 256 slots may be read.
        zelk_test::scrivi_risposta(r, 5, 4000, 1, nonce);
        return 0;
    };
    const auto r2 = Gpu::un_lotto_interno(5000, 2, modello_prova(), 0, nullptr, *a);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->trovati.size(), 256u);
}

TEST_F(Lotto, SullaSchedaSoftwareTrovaICompitiDellaScansioneCpu) {
    // One software card of capability 7.5 for this test.
    softcard::configura_schede({zelk_test::scheda(7, 5)});
    auto a = zelk_test::ambiente_finto();
    // A fixed seed gives the same template, CPU hits and hit count on every run, and the assertion
    // names the seed.
    std::mt19937_64 g(20261212);
    Modello m;
    for (auto& c : m.campi) c = poseidon2b::u128_da(g(), g());
    // With the top 64 bits at 2^58, about 2^58 / 2^64 = 1/64 of digests fall below, so 512 nonces
    // give about 8 hits.
    m.target = con_alto(std::uint64_t{1} << 58);  // about one hit in 64
    // There are 101 nonces before the wrap, then 0 to 410.
    const u128 inizio = MAX128 - 100;              // wraps past 2^128 - 1
    const std::uint64_t n = 512;
    const auto& schema = zelk::pow::schema();
    std::vector<u128> attesi;
    // CPU reference: each nonce of the batch is placed at field index 10 and hashed, and kept when
    // its digest is strictly below the target.
    for (std::uint64_t i = 0; i < n; ++i) {
        const u128 nonce = inizio + i;
        if (zelk::modello::sotto_il_target(schema.digest(zelk::pow::campi_con_nonce(m.campi, 10, nonce)), m.target)) {
            attesi.push_back(nonce);
        }
    }
    ASSERT_GE(attesi.size(), 2u) << "seed 20261212";
    // With about 8 hits expected, the batch asks for all 256 slots, so the whole range must be
    // searched and every hit fits.
    ASSERT_EQ(zelk::gpu::colpi_voluti(m.target, n), 256u);
    float ms = 0;
    const auto r = Gpu::un_lotto_interno(n, 0, m, inizio, &ms, *a);
    ASSERT_TRUE(r.ok()) << testo(r);
    auto trovati = r->trovati;
    // Both lists are sorted first, since slot order follows when the threads stored their hits.
    std::sort(trovati.begin(), trovati.end());
    std::sort(attesi.begin(), attesi.end());
    EXPECT_TRUE(trovati == attesi);
    EXPECT_EQ(r->tentativi, n);
    EXPECT_GT(ms, 0.0f);

    // A nonce index other than 10 is refused by the module with its own line.
    m.indice_nonce = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(testo(Gpu::un_lotto_interno(n, 0, m, inizio, nullptr, *a)),
              "the node asked for the nonce at index 9 instead of 10: the protocol changed, "
              "stopping instead of mining on an old rule");
    // The module prints its own line besides returning the status.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nonce index 9 instead of 10: stopping\n");

    // A failed allocation resets the card and comes back as a CUDA error.
    m.indice_nonce = 10;
    // The first cudaMalloc of the next call fails with an allocation error; the batch must reset
    // card 0 once and report the error as a CUDA one.
    softcard::guasta(softcard::Chiamata::cudaMalloc, 1, cudaErrorMemoryAllocation);
    testing::internal::CaptureStderr();
    const auto guasto = Gpu::un_lotto_interno(n, 0, m, inizio, nullptr, *a);
    // The module's error output is captured only to keep it out of the test log.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testo(guasto), "NVIDIA/CUDA out of memory; the card was reset");
    EXPECT_EQ(softcard::reset_eseguiti(), (std::vector<int>{0}));
}

}  // namespace
