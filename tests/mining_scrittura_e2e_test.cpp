// The real zelk-gpu mining inside a network namespace of its own (see mining_e2e_test) with a
// standard stream it cannot write: a broken standard output ends the process with status 101
// and a report, not with SIGPIPE and no word; a broken standard error never leaves it mining
// while every share is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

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

// Every refusal of the pool is a line on standard error that cannot be written. The one
// share sender must go on sending: with it gone, each share found would only be counted as
// dropped while the search went on.
TEST_F(MiningScrittura, BrokenStandardErrorNeverStopsTheSharesGoingOut) {
    const auto accoglie = PoolProva::accogliente("L1", 100, 8);
    lunveth_->gestore([accoglie](const zelk_test::Chiamata& c, const std::string& id) {
        if (c.metodo == "submitBlock") return PoolProva::errore(id, -1, "low difficulty share");
        return accoglie(c, id);
    });
    for (const Flusso errori : {Flusso::DevFull, Flusso::TuboSenzaLettore}) {
        const std::size_t prima = lunveth_->chiamate("submitBlock").size();
        // Shorter than the refusal throttle's pause, so the loop itself prints nothing in it.
        const auto e = zelk_test::esegui_con_flussi(
            {"ip", "netns", "exec", spazio_->nome(), ZELK_GPU_BINARY, "--pool", "lunveth",
             "--coinbase", "o1e2eaddressxxxxxxxxxxxxxxxxxxxx", "--threads", "1",
             "--in-flight", "1"},
            Flusso::DevNull, Flusso::DevNull, "", 8s, errori);
        // Mining never ends well; if it ends at all, the fatal-error path ends it.
        EXPECT_TRUE(e.scaduto || e.codice == 101) << e.codice << " " << e.segnale;
        const auto inviate = lunveth_->chiamate("submitBlock");
        ASSERT_GE(inviate.size(), prima + 3) << "a sender that cannot print stopped sending";
        std::set<std::string> visti;
        for (std::size_t i = prima; i < inviate.size(); ++i) {
            const auto* l = inviate[i].parametri.come_lista();
            ASSERT_TRUE(l && l->size() >= 2);
            EXPECT_TRUE(visti.insert(*(*l)[1].come_testo()).second) << "a share sent twice";
        }
    }
}

}  // namespace
