// Opening the cards: the empty-system texts, the card list, the batch size, the self-tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <softcard/controllo.hpp>

#include "cards/gpu.hpp"
#include "support/gpu_finta.hpp"
#include "support/scheda_soft.hpp"

namespace {

using zelk::gpu::Gpu;

class Apertura : public ::testing::Test {
protected:
    // Resetting before and after each test means every test starts from the software card's
    // default state, so a count error or card list set by one test never reaches the next.
    void SetUp() override { softcard::azzera(); }
    void TearDown() override { softcard::azzera(); }

    // A module with `n` cards whose count explains itself with `perche` and whose self-test
    // answers `autoprova`; the tested cards are recorded.
    std::shared_ptr<zelk::gpu::Ambiente> finto(int n, int perche = 0,
                                               std::function<int(std::int32_t)> autoprova = {}) {
        auto a = zelk_test::ambiente_finto();
        // Each fake module captures its own `n`, so two environments built in one test can report
        // different counts.
        a->modulo.conta_gpu = [n] { return n; };
        a->modulo.perche_niente_gpu = [perche] { return perche; };
        // The hook records every card it is asked to self-test in `provate`, then answers 0 when
        // no `autoprova` was given, which opening treats as a pass. It captures `this`, so the
        // fixture must outlive the module.
        a->modulo.autoprova_dev = [this, autoprova](std::int32_t c) {
            provate.push_back(c);
            return autoprova ? autoprova(c) : 0;
        };
        return a;
    }

    // Folds an outcome into one string, "(opened)" on success and the error text otherwise, so
    // passing and failing cases share one EXPECT_EQ.
    static std::string errore(const zelk::Esito<Gpu, std::string>& r) {
        return r ? "(opened)" : r.errore();
    }

    // Cards handed to the self-test, in call order, across every Gpu::nuova call of one test.
    std::vector<std::int32_t> provate;
};

// With no card counted, the text is chosen from the count's error code. Codes outside the known
// ones, such as 999 and -7, fall to a generic text that carries the number.
TEST_F(Apertura, UnSistemaVuotoSpiegaLErroreDelConteggio) {
    struct Caso {
        int errore;
        std::string testo;
    };
    const std::vector<Caso> casi = {
        {0, "no NVIDIA card found"},
        {3, "the NVIDIA driver is there but does not initialise.\n"
            "                    Usually a missing reboot after a driver update."},
        {35, "the NVIDIA driver is too old for this miner.\n"
             "                     This build uses CUDA 13.3 and needs driver 580 or newer.\n"
             "  Update it from www.nvidia.com: the card is fine, it is only the driver."},
        {100, "no NVIDIA card visible to this process.\n"
              "                      If the card is there: driver not installed, or this "
              "process cannot reach /dev/nvidia* (container?)."},
        {999, "CUDA cannot count the cards (error 999).\n"
              "                   `nvidia-smi` shows whether card and driver are alive."},
        {-7, "CUDA cannot count the cards (error -7).\n"
             "                   `nvidia-smi` shows whether card and driver are alive."},
    };
    // Each code is tried with a count of 0 and of -1. The stream message names the code when a
    // case fails.
    for (const auto& c : casi) {
        EXPECT_EQ(errore(Gpu::nuova(std::nullopt, std::nullopt, finto(0, c.errore))), c.testo)
            << c.errore;
        // A negative count is no card either.
        EXPECT_EQ(errore(Gpu::nuova(std::nullopt, std::nullopt, finto(-1, c.errore))), c.testo);
    }
    // No self-test ran, so opening stops before any self-test once no card is counted.
    EXPECT_TRUE(provate.empty());
}

// This runs through the software card rather than a fake module. Only each text's first line is
// compared, since the full texts are pinned by the test above.
TEST_F(Apertura, IlModuloSulleSchedeSoftwareDaGliStessiTesti) {
    // The whole chain: the software card's count fails, the module reports why.
    const std::vector<std::pair<cudaError_t, std::string>> casi = {
        {cudaErrorInsufficientDriver, "the NVIDIA driver is too old for this miner."},
        {cudaErrorNoDevice, "no NVIDIA card visible to this process."},
        {cudaErrorInitializationError, "the NVIDIA driver is there but does not initialise."},
    };
    for (const auto& [e, inizio] : casi) {
        softcard::imposta_errore_conteggio(e);
        const std::string t = errore(Gpu::nuova(std::nullopt, std::nullopt, zelk_test::ambiente_finto()));
        EXPECT_EQ(t.substr(0, inizio.size()), inizio) << t;
    }
    // With the count error back to success and no cards configured, a clean count of zero gives
    // the plain text.
    softcard::imposta_errore_conteggio(cudaSuccess);
    softcard::configura_schede({});
    EXPECT_EQ(errore(Gpu::nuova(std::nullopt, std::nullopt, zelk_test::ambiente_finto())),
              "no NVIDIA card found");
}

// The list is walked element by element, checking range and then repeats. {5, 5} fails on range at
// its first 5. {0, 0, 7} fails on the repeated 0 before 7 is reached. The empty list is refused
// before any element check.
TEST_F(Apertura, LElencoDelleSchedeVieneControllatoInOrdine) {
    struct Caso {
        std::vector<std::int32_t> elenco;
        std::string testo;
    };
    const std::vector<Caso> casi = {
        {{}, "empty card list"},
        {{2}, "you asked for card 2 but there are 2 (0 to 1)"},
        {{-1}, "you asked for card -1 but there are 2 (0 to 1)"},
        {{1, 0, 1}, "card 1 is listed more than once; each GPU can have only one worker thread"},
        {{5, 5}, "you asked for card 5 but there are 2 (0 to 1)"},
        {{0, 0, 7}, "card 0 is listed more than once; each GPU can have only one worker thread"},
        {{1, 0}, "(opened)"},
    };
    for (const auto& c : casi) {
        // Every case counts 2 cards, so the valid range is 0 to 1, and only {1, 0} opens.
        EXPECT_EQ(errore(Gpu::nuova(std::nullopt, c.elenco, finto(2))), c.testo);
    }
    // Only the accepted list reached the self-tests, in its order.
    EXPECT_EQ(provate, (std::vector<std::int32_t>{1, 0}));
}

// With neither list nor batch given, every counted card is used (0, 1, 2) and the batch is
// 16777216.
TEST_F(Apertura, SchedeELottoPredefiniti) {
    const auto r = Gpu::nuova(std::nullopt, std::nullopt, finto(3));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->schede(), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(r->lotto(), 16777216u);
    EXPECT_EQ(provate, (std::vector<std::int32_t>{0, 1, 2}));

    // A requested batch of 0 is raised to 1. Any other value, up to the largest 64-bit value, is
    // kept as given.
    for (const auto& [dato, atteso] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {1, 1}, {4096, 4096}, {~std::uint64_t{0}, ~std::uint64_t{0}}}) {
        const auto g = Gpu::nuova(dato, std::vector<std::int32_t>{2}, finto(3));
        ASSERT_TRUE(g.ok());
        EXPECT_EQ(g->lotto(), atteso);
        EXPECT_EQ(g->schede(), (std::vector<std::int32_t>{2}));
    }
}

// Self-tests follow list order and stop at the first failure. Card 2 passes, card 0 answers 1, and
// card 1 is never tested. The text names the failing card and its code.
TEST_F(Apertura, LaPrimaAutoprovaFallitaFermaLApertura) {
    const auto r = Gpu::nuova(std::nullopt, std::vector<std::int32_t>{2, 0, 1},
                              finto(3, 0, [](std::int32_t c) { return c == 0 ? 1 : 0; }));
    EXPECT_EQ(errore(r),
              "the GPU self-check failed on card 0 (code 1): the optimized backend and its "
              "independent reference disagree. Not mining under these conditions.");
    EXPECT_EQ(provate, (std::vector<std::int32_t>{2, 0}));  // card 1 is never tested
}

// The real self-test on two software cards passes, and with no list given both cards 0 and 1 are
// kept.
TEST_F(Apertura, LAutoprovaVeraSuSchedeSoftwarePassa) {
    softcard::configura_schede({zelk_test::scheda(7, 5), zelk_test::scheda(8, 6)});
    const auto r = Gpu::nuova(4096, std::nullopt, zelk_test::ambiente_finto());
    ASSERT_TRUE(r.ok()) << errore(r);
    EXPECT_EQ(r->schede(), (std::vector<std::int32_t>{0, 1}));
}

}  // namespace
