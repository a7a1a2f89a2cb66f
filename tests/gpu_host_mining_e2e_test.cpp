// Mining with --gpu end to end: the test build on a software card against the stand-in pools,
// inside a network namespace of its own (mining always contacts the built-in pools).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rilascio.hpp"
#include "support/netns.hpp"
#include "support/pool_prova.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::prova::PoolProva;
using zelk_test::Processo;
using zelk_test::SpazioRete;

const std::string INDIRIZZO = "o1e2eaddressxxxxxxxxxxxxxxxxxxxx";

std::vector<std::string> nomi_incorporati() {
    std::vector<std::string> nomi;
    auto aggiungi = [&](std::string_view endpoint) {
        const std::string host(endpoint.substr(0, endpoint.rfind(':')));
        if (host.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
            nomi.push_back(host);
        }
    };
    for (const auto& p : zelk::rilascio::POOL_INCORPORATI) {
        aggiungi(p.indirizzo);
        for (auto a : p.alternativi) aggiungi(a);
    }
    return nomi;
}

std::uint16_t porta_di(std::string_view endpoint) {
    return static_cast<std::uint16_t>(std::stoi(std::string(endpoint.substr(endpoint.rfind(':') + 1))));
}

std::string programma_soft() {
    std::string p = ZELK_GPU_BINARY;
    return p.substr(0, p.rfind('/') + 1) + "zelk-gpu-softcard";
}

std::size_t quante(const std::string& testo, const std::string& parte) {
    std::size_t n = 0;
    for (auto p = testo.find(parte); p != std::string::npos; p = testo.find(parte, p + 1)) ++n;
    return n;
}

class MiningGpuE2e : public ::testing::Test {
protected:
    void SetUp() override {
        spazio_ = SpazioRete::crea(nomi_incorporati());
        if (!spazio_) GTEST_SKIP() << "needs root and `ip netns`";
        SpazioRete::Dentro dentro(*spazio_);
        ASSERT_TRUE(dentro.ok());
        lunveth_ = std::make_unique<PoolProva>(porta_di(zelk::rilascio::POOL_INCORPORATI[0].indirizzo));
        brenvale_ = std::make_unique<PoolProva>(porta_di(zelk::rilascio::POOL_INCORPORATI[1].indirizzo));
        char modello[] = "/tmp/zelk-gpu-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(modello), nullptr);
        cartella_ = modello;
    }
    void TearDown() override {
        if (processo_) {
            processo_->ferma();
            EXPECT_EQ(processo_->err().find("Sanitizer"), std::string::npos) << processo_->err();
        }
        processo_.reset();
        brenvale_.reset();
        lunveth_.reset();
        spazio_.reset();
        ::unsetenv("ZELK_SOFTCARD");
        ::unsetenv("ZELK_SOFTCARD_GUASTI");
        if (!cartella_.empty()) std::filesystem::remove_all(cartella_);
    }

    // The child inherits the environment, which sets up its software cards.
    Processo& avvia(std::vector<std::string> argomenti) {
        argomenti.insert(argomenti.begin(), programma_soft());
        processo_ = std::make_unique<Processo>(spazio_->nome(), argomenti, cartella_);
        return *processo_;
    }

    std::unique_ptr<SpazioRete> spazio_;
    std::unique_ptr<PoolProva> lunveth_, brenvale_;
    std::unique_ptr<Processo> processo_;
    std::string cartella_;
};

TEST_F(MiningGpuE2e, LeSchedeTrovanoShareAccettate) {
    ::setenv("ZELK_SOFTCARD", "7.5,8.6", 1);
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 10));
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--gpu", "--batch-size",
                     "4096", "--threads", "1"});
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
    Processo& pr = p;
    std::size_t dopo = 0;
    const bool ok = lunveth_->attendi(
        [&] {
            if (pr.err().find(riga) == std::string::npos) return false;
            if (dopo == 0) dopo = lunveth_->chiamate("submitBlock").size();
            return lunveth_->chiamate("submitBlock").size() >= dopo + 3;
        },
        90s);
    p.ferma();
    ASSERT_TRUE(ok) << p.out() << p.err();
    EXPECT_EQ(quante(p.err(), riga), 1u) << p.err();
    EXPECT_GE(quante(p.out(), "] share accepted"), 1u) << p.out();
}

TEST_F(MiningGpuE2e, IlProgrammaVeroSenzaDriverNonMina) {
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 10));
    processo_ = std::make_unique<Processo>(
        spazio_->nome(), std::vector<std::string>{ZELK_GPU_BINARY, "--gpu", "--coinbase", INDIRIZZO},
        cartella_);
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
