// The real zelk-gpu mining inside a network namespace of its own (see mining_e2e_test) with
// its standard output on a pipe whose reader has gone: the broken stream ends the process
// with status 101 and a report, not with SIGPIPE and no word.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/figlio_flussi.hpp"
#include "support/incorporati.hpp"

namespace {

using namespace std::chrono_literals;
using zelk_test::PoolProva;
using zelk_test::Flusso;

class MiningScrittura : public zelk_test::ProvaIncorporati {
protected:
    MiningScrittura() : ProvaIncorporati(ZELK_GPU_BINARY, "zelk-e2e-scrittura", false) {}
};

TEST_F(MiningScrittura, BrokenStandardOutputEndsMiningWithStatus101) {
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 12));
    const auto e = zelk_test::esegui_con_flussi(
        {"ip", "netns", "exec", spazio_->nome(), ZELK_GPU_BINARY, "--pool", "lunveth",
         "--coinbase", "o1e2eaddressxxxxxxxxxxxxxxxxxxxx", "--threads", "1"},
        Flusso::DevNull, Flusso::TuboSenzaLettore, "", 60s);
    EXPECT_FALSE(e.scaduto) << e.err;
    EXPECT_EQ(e.segnale, 0) << e.err;
    EXPECT_EQ(e.codice, 101) << e.err;
    EXPECT_NE(e.err.find("internal error: cannot write a line to standard output\n"),
              std::string::npos)
        << e.err;
    EXPECT_EQ(e.err.find("Sanitizer"), std::string::npos) << e.err;
    // It got as far as the mining loop: start-up asked the pool for templates.
    EXPECT_FALSE(lunveth_->chiamate("getBlockTemplate").empty());
}

}  // namespace
