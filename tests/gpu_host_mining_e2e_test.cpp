// Mining with --gpu end to end: the test build on a software card against the stand-in pools,
// inside a network namespace of its own (mining always contacts the built-in pools).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/incorporati.hpp"
#include "support/netns.hpp"
#include "support/pool_prova.hpp"

namespace {

using namespace std::chrono_literals;
using zelk_test::PoolProva;
using zelk_test::Processo;
using zelk_test::SpazioRete;

// Coinbase address passed to the miner on its command line.
const std::string INDIRIZZO = "o1e2eaddressxxxxxxxxxxxxxxxxxxxx";

// Counts occurrences of parte, resuming one character after each match, so overlapping matches
// count too.
std::size_t quante(const std::string& testo, const std::string& parte) {
    std::size_t n = 0;
    for (auto p = testo.find(parte); p != std::string::npos; p = testo.find(parte, p + 1)) ++n;
    return n;
}

// The child inherits the environment, which sets up its software cards.
class MiningGpuE2e : public zelk_test::ProvaIncorporati {
protected:
    // Runs the build made for software cards.
    MiningGpuE2e() : ProvaIncorporati(ZELK_GPU_SOFTCARD_BINARY, "zelk-gpu-e2e", false) {}
    // The variables are removed after the base teardown, so the next test's child starts without
    // this test's cards or faults.
    void TearDown() override {
        ProvaIncorporati::TearDown();
        ::unsetenv("ZELK_SOFTCARD");
        ::unsetenv("ZELK_SOFTCARD_GUASTI");
    }
};

TEST_F(MiningGpuE2e, LeSchedeTrovanoShareAccettate) {
    ::setenv("ZELK_SOFTCARD", "7.5,8.6", 1);
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 10));
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--gpu", "--batch-size",
                     "4096", "--threads", "1"});
    // Waits up to 60 seconds for three submitted blocks; the process is stopped before asserting,
    // so its output is complete.
    const bool ok = lunveth_->attendi([&] { return lunveth_->chiamate("submitBlock").size() >= 3; },
                                      60s);
    p.ferma();
    ASSERT_TRUE(ok) << p.out() << p.err();
    EXPECT_NE(p.out().find("  GPU                 : 2 card(s) (0, 1) - NVIDIA/CUDA - mining on all "
                           "selected cards\n"
                           "  hardware test       : GF(2^128), 16384000 pairs tested and passed\n\n"),
              std::string::npos)
        << p.out();
    EXPECT_EQ(p.err().find("GPU error"), std::string::npos) << p.err();
    // The nonce is the second parameter of each submitBlock call, and every one must pass
    // nonce_buono at index 10.
    for (const auto& c : lunveth_->chiamate("submitBlock")) {
        const auto nonce = PoolProva::nonce_da(*c.parametri.come_lista()->at(1).come_testo());
        ASSERT_TRUE(nonce);
        EXPECT_TRUE(PoolProva::nonce_buono(*nonce, 10));
    }
}

TEST_F(MiningGpuE2e, UnGuastoCudaPassaAllaCpuUnaVoltaEPoiSiContinua) {
    ::setenv("ZELK_SOFTCARD", "8.6", 1);
    // Counted from the first search batch: two allocations in a row fail, in a batch of the
    // first passes and in its retry.
    ::setenv("ZELK_SOFTCARD_GUASTI", "cudaMalloc:10:719,cudaMalloc:11:719", 1);
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 10));
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--gpu", "--batch-size",
                     "4096", "--threads", "1"});
    const std::string riga =
        "] GPU error: card 0: NVIDIA/CUDA runtime error 719; the card was reset - continuing on CPU\n";
    // A Processo reference, so the wait lambda reads the process's output as it grows.
    Processo& pr = p;
    // dopo is the submit count at the moment the error line first appears; three more submits and
    // an accepted share show that mining went on after it.
    std::size_t dopo = 0;
    const bool ok = lunveth_->attendi(
        [&] {
            if (pr.err().find(riga) == std::string::npos) return false;
            if (dopo == 0) dopo = lunveth_->chiamate("submitBlock").size();
            return lunveth_->chiamate("submitBlock").size() >= dopo + 3 &&
                   pr.out().find("] share accepted") != std::string::npos;
        },
        90s);
    p.ferma();
    ASSERT_TRUE(ok) << p.out() << p.err();
    // Two allocations fail, but the fallback to the CPU must be reported exactly once.
    EXPECT_EQ(quante(p.err(), riga), 1u) << p.err();
    EXPECT_GE(quante(p.out(), "] share accepted"), 1u) << p.out();
}

TEST_F(MiningGpuE2e, IlProgrammaVeroSenzaDriverNonMina) {
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 10));
    // Runs the ordinary build in the namespace, not the software-card one.
    processo_ = std::make_unique<Processo>(
        spazio_->nome(), std::vector<std::string>{ZELK_GPU_BINARY, "--gpu", "--coinbase", INDIRIZZO},
        cartella_);
    // Exit status 2 within 30 seconds, with the exact driver message, no GPU summary line and no
    // call to any pool.
    ASSERT_EQ(processo_->attendi(30s), 2) << processo_->err();
    EXPECT_EQ(processo_->err(),
              "  --gpu asked for but not usable: the NVIDIA driver is too old for this miner.\n"
              "                     This build uses CUDA 13.3 and needs driver 580 or newer.\n"
              "  Update it from www.nvidia.com: the card is fine, it is only the driver.\n"
              "  I will not fall back to the CPU on my own: drop --gpu if that is what you want.\n");
    EXPECT_EQ(processo_->out().find("  GPU                 :"), std::string::npos);
    EXPECT_TRUE(lunveth_->chiamate().empty());
}

}  // namespace
