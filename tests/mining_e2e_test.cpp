// The real zelk-gpu in mining mode against stand-in pools. Mining mode always contacts the
// built-in pools, so every run happens inside a network namespace of its own whose hosts
// file maps the built-in host names to 127.0.0.1, with the stand-ins on the built-in ports.
#include <gtest/gtest.h>

#include <iostream>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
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

const std::string INDIRIZZO = "o1e2eaddressxxxxxxxxxxxxxxxxxxxx";
const std::string FEE = "o1qvx7k2mlt9s4h0c3rdz8ew5uyj6pfna2g7tkq0vx9c8r4mzd3lwe6hsu5t";

class MiningE2e : public zelk_test::ProvaIncorporati {
protected:
    MiningE2e() : ProvaIncorporati(ZELK_GPU_BINARY, "zelk-e2e", true) {}
};

bool contiene(const std::string& testo, const std::string& parte) {
    return testo.find(parte) != std::string::npos;
}

// The pool refusing the startup request ends the run with exit code 4, and the report goes to
// stderr.
TEST_F(MiningE2e, RefusingPoolStopsWithExitFour) {
    lunveth_->gestore(PoolProva::rifiutante("unknown miner"));
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--threads", "1"});
    ASSERT_EQ(p.attendi(30s), 4) << p.err();
    const std::string err = p.err();
    // rfind with start position 0 can only match at offset 0, so this asserts that stderr begins
    // with the STOPPED block rather than merely containing it.
    EXPECT_EQ(err.rfind("\n  STOPPED: the lunveth pool refused the startup request.\n"
                        "    pool.lunveth.example:3784: the pool does not accept this address as "
                        "a key\n",
                        0),
              0u)
        << err;
    // The refused pool's second address is reported on a line of its own. Only the line's prefix
    // is fixed, so the reason given for that address may vary.
    EXPECT_TRUE(contiene(err, "\n    192.0.2.37:3784: ")) << err;
    EXPECT_TRUE(contiene(err, "\n\n  This is not a temporary connection failure; check the "
                              "payout address or configuration.\n"))
        << err;
    // The payout line reaches stdout before the refusal, so it is printed before the startup
    // request is answered.
    EXPECT_TRUE(contiene(p.out(), "  payout at the pool  : " + INDIRIZZO + "\n"));
    // The refusal stops the run before brenvale receives any call.
    EXPECT_TRUE(brenvale_->chiamate().empty());
}

// The user's own pool accepts, but lunveth and brenvale both refuse. The fee then has nowhere to
// go, and the run ends with exit code 3 even though mining itself could proceed.
TEST_F(MiningE2e, FeeThatCannotBeDeliveredStopsWithExitThree) {
    utente_->gestore(PoolProva::accogliente());
    lunveth_->gestore(PoolProva::rifiutante("no"));
    brenvale_->gestore(PoolProva::rifiutante("never"));
    auto& p = avvia({"--pool", utente_->indirizzo(), "--coinbase", INDIRIZZO});
    ASSERT_EQ(p.attendi(30s), 3) << p.err();
    const std::string err = p.err();
    EXPECT_EQ(err.rfind("\n  STOPPED: the 5% dev fee cannot be delivered to any pool.\n"
                        "    lunveth: pool.lunveth.example:3784: no\n",
                        0),
              0u)
        << err;
    EXPECT_TRUE(contiene(err, "    brenvale: pool.brenvale.example:80: never\n")) << err;
    EXPECT_TRUE(contiene(err, "  Check the payout/configuration, or wait for an updated release.\n"));
    // The fee request on brenvale logs in as the fee address and carries no payout parameter.
    const auto b = brenvale_->chiamate("getBlockTemplate");
    // Exactly one getBlockTemplate call reaches brenvale, so a fee pool that refuses is not asked
    // again.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].percorso, "/zelk-rpc/");
    // The login token must start with the fee address followed by a dot. Whatever follows the dot
    // is not checked.
    EXPECT_TRUE(b[0].token.rfind(FEE + ".", 0) == 0) << b[0].token;
}

// Both bad invocations end with exit code 2 before lunveth receives any call.
TEST_F(MiningE2e, BadCoinbaseAndUnusableGpuExitTwo) {
    {
        auto& p = avvia({"--coinbase", "o1short"});
        ASSERT_EQ(p.attendi(30s), 2);
        // All of stderr is compared, so nothing may be printed before or after these two lines.
        EXPECT_EQ(p.err(), "  --coinbase does not look like a Lunveth address: o1short\n"
                           "  Addresses are bech32m and start with o1.\n");
    }
    {
        // The test expects --gpu to be unusable where it runs. Only the message prefix is fixed,
        // because the reason that follows it varies.
        auto& p = avvia({"--gpu", "--coinbase", INDIRIZZO});
        ASSERT_EQ(p.attendi(30s), 2);
        EXPECT_TRUE(contiene(p.err(), "  --gpu asked for but not usable: "));
    }
    EXPECT_TRUE(lunveth_->chiamate().empty());
}

}  // namespace

namespace {

// The search resumes one character past each hit, so overlapping matches count: "aa" in "aaa"
// gives 2.
std::size_t quante(const std::string& testo, const std::string& parte) {
    std::size_t n = 0;
    for (auto p = testo.find(parte); p != std::string::npos; p = testo.find(parte, p + 1)) ++n;
    return n;
}

TEST_F(MiningE2e, MinesAndSubmitsGoodSharesOnTheBuiltInPool) {
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 12));
    // One thread: every pass then returns exactly one nonce, so every share is announced (two
    // threads may both hit in one pass, and such shares go over silently).
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--threads", "1",
                     "--worker", "rigE"});
    Processo& pr = p;
    // The wait allows up to 60 s for three submissions and an accepted-share line. The result is
    // asserted only after ferma, so the process is stopped even when the wait times out.
    const bool tre = lunveth_->attendi(
        [&] {
            return lunveth_->chiamate("submitBlock").size() >= 3 &&
                   contiene(pr.out(), "] share accepted");
        },
        60s);
    p.ferma();
    ASSERT_TRUE(tre) << p.out() << p.err();
    // Setting MOSTRA in the environment prints both streams, for looking at the output by hand.
    if (std::getenv("MOSTRA")) std::cout << p.out() << "---\n" << p.err();
    const std::string out = p.out();
    // The summary block must be found exactly where "  pool  " first appears. This holds only if
    // the block comes first and its lines are contiguous and in this order.
    EXPECT_EQ(out.find("  pool                : lunveth (http://pool.lunveth.example:3784/)\n"
                       "  statistics          : https://lunveth.example/\n"
                       "  pool fee            : 3%\n"
                       "  miner fee           : 5% scheduled window (30 s / 600 s)\n"
                       "  miner fee payout    : " + FEE + "\n\n"
                       "  payout at the pool  : " + INDIRIZZO + "\n\n"),
              out.find("  pool  "))
        << out;
    EXPECT_TRUE(contiene(out, "  dev fee            : OK, deliverable on lunveth\n\n"
                              "  status              : begin mining...\n"));
    EXPECT_TRUE(contiene(out, "] new job L1  height 100  expires in ")) << out;
    EXPECT_GE(quante(out, "] share 0x"), 1u) << out;
    EXPECT_GE(quante(out, "] share accepted"), 1u) << out;
    EXPECT_FALSE(contiene(p.err(), "rejected")) << p.err();
    // Each submitBlock call carries a list: template id, nonce, payout address, and optionally a
    // fifth element, the worker name. The worker name is checked only when the list has five
    // elements.
    for (const auto& c : lunveth_->chiamate("submitBlock")) {
        const auto* l = c.parametri.come_lista();
        ASSERT_TRUE(l && l->size() >= 3);
        EXPECT_EQ(*(*l)[0].come_testo(), "L1");
        const auto nonce = PoolProva::nonce_da(*(*l)[1].come_testo());
        // nonce_da yields an empty result when the text cannot be read as a nonce, and that fails
        // here.
        ASSERT_TRUE(nonce);
        EXPECT_TRUE(PoolProva::nonce_buono(*nonce, 12));
        EXPECT_EQ(*(*l)[2].come_testo(), INDIRIZZO);  // the user's identity, not the fee's
        if (l->size() == 5) {
            EXPECT_EQ(*(*l)[4].come_testo(), "rigE");
        }
    }
    // Every share is handed over once.
    std::set<std::string> visti;
    for (const auto& c : lunveth_->chiamate("submitBlock")) {
        // set::insert reports false for a value already present, so any nonce submitted twice
        // fails.
        EXPECT_TRUE(visti.insert(*c.parametri.come_lista()->at(1).come_testo()).second);
    }
    // The tip watcher polls the endpoint mining started on.
    EXPECT_FALSE(lunveth_->chiamate("getMiningInfo").empty());
}

TEST_F(MiningE2e, DryRunSubmitsNothing) {
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 10));
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--threads", "1",
                     "--dry-run"});
    const std::string nota = "\n           (dry run: not submitted)\n";
    Processo& pr = p;
    // The trailing check catches a note that appeared just as the wait gave up.
    const bool visto = lunveth_->attendi([&] { return contiene(pr.out(), nota); }, 60s) ||
                       contiene(pr.out(), nota);
    p.ferma();
    EXPECT_TRUE(visto) << p.out() << p.err();
    EXPECT_TRUE(contiene(p.out(), "  DRY RUN: searching and measuring, nothing is sent to the node.\n"));
    EXPECT_TRUE(lunveth_->chiamate("submitBlock").empty());
}

TEST_F(MiningE2e, CustomEndpointMinesThereAndPaysTheFeeOnLunveth) {
    utente_->gestore(PoolProva::accogliente("U1", 7, 12));
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 12));
    auto& p = avvia({"--pool", "http://" + utente_->indirizzo() + "/rpc", "--coinbase", INDIRIZZO,
                     "--threads", "2"});
    const bool ok = utente_->attendi([&] { return !utente_->chiamate("submitBlock").empty(); }, 60s);
    p.ferma();
    ASSERT_TRUE(ok) << p.out() << p.err();
    EXPECT_TRUE(contiene(p.out(), "  pool                : custom endpoint (http://" +
                                      utente_->indirizzo() + "/rpc)\n"));
    EXPECT_TRUE(contiene(p.out(), "] new job U1  height 7  expires in "));
    // The path from the given URL, /rpc, is used for every call to the custom endpoint, not only
    // the first one.
    for (const auto& c : utente_->chiamate()) EXPECT_EQ(c.percorso, "/rpc");
    // Lunveth saw only the fee route's probe, for the fee address.
    const auto l = lunveth_->chiamate();
    ASSERT_EQ(l.size(), 1u);
    // The probe's parameters are a one-element list holding just the fee address, so the user's
    // payout address never reaches lunveth.
    EXPECT_EQ(l[0].parametri, zelk::json::Valore(zelk::json::Valore::Lista{FEE}));
}

TEST_F(MiningE2e, PrimaryThatFailsLeavesMiningToAFallback) {
    auto accogli = PoolProva::accogliente("L1", 100, 12);
    lunveth_->gestore([accogli](const zelk_test::Chiamata& c, const std::string& id) {
        if (c.host == "pool.lunveth.example:3784") return PoolProva::risposta_http(503, "down");
        return accogli(c, id);
    });
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--threads", "1"});
    const bool ok = lunveth_->attendi([&] { return !lunveth_->chiamate("submitBlock").empty(); }, 60s);
    p.ferma();
    ASSERT_TRUE(ok) << p.out() << p.err();
    EXPECT_TRUE(contiene(p.out(), "  pool address       : pool2.lunveth.example:3784   (fallback: "
                                  "pool.lunveth.example:3784 did not answer)\n"))
        << p.out();
    for (const auto& c : lunveth_->chiamate("submitBlock")) {
        // Once the fallback is chosen, every share goes to pool2 and none to the primary.
        EXPECT_EQ(c.host, "pool2.lunveth.example:3784");
    }
}

}  // namespace

namespace {

TEST_F(MiningE2e, NewTemplateOpensANewJobAndSummarisesTheOldOne) {
    // The template id is held in a shared_ptr guarded by a mutex. The handler copies both
    // pointers, so the test can change the id while server threads read it.
    auto corrente = std::make_shared<std::string>("L1");
    auto serratura = std::make_shared<std::mutex>();
    lunveth_->gestore([corrente, serratura](const zelk_test::Chiamata& c, const std::string& id) {
        std::string t;
        {
            std::lock_guard<std::mutex> g(*serratura);
            t = *corrente;
        }
        // getMiningInfo reports the current template id. Changing corrente is therefore what the
        // tip watcher sees as a new template.
        if (c.metodo == "getMiningInfo") {
            return PoolProva::risultato(id, "{\"height\":100,\"template_id\":\"" + t + "\"}");
        }
        return PoolProva::accogliente(t, 100, 12)(c, id);
    });
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--threads", "2"});
    // Waiting for two submissions before the switch gives job L1 accepted shares for its summary
    // to count.
    ASSERT_TRUE(lunveth_->attendi([&] { return lunveth_->chiamate("submitBlock").size() >= 2; }, 60s))
        << p.out() << p.err();
    {
        std::lock_guard<std::mutex> g(*serratura);
        *corrente = "L2";
    }
    Processo& pr = p;
    const bool ok = lunveth_->attendi(
        [&] { return contiene(pr.out(), "] new job L2  height 100") && contiene(pr.out(), "] job L1: "); },
        60s);
    p.ferma();
    EXPECT_TRUE(ok) << p.out() << p.err();
    // With template ids in the tip readings, shares go over silently.
    EXPECT_FALSE(contiene(p.out(), "] share 0x")) << p.out();
    // The old job's summary counts its accepted shares; shares it found after the switch may
    // add a "dropped" or "stale" part before the duration.
    const std::string out = p.out();
    const auto riga = out.find("] job L1: ");
    ASSERT_NE(riga, std::string::npos) << out;
    // The summary is taken up to the end of its line. If no newline follows, substr clamps the
    // length and takes the rest of the output.
    const std::string bilancio = out.substr(riga, out.find('\n', riga) - riga);
    EXPECT_TRUE(bilancio.find(" shares accepted") != std::string::npos ||
                bilancio.find(" share accepted") != std::string::npos)
        << bilancio;
    // The summary must report at least one accepted share for L1.
    EXPECT_EQ(bilancio.find("] job L1: 0 shares accepted"), std::string::npos) << bilancio;
}

TEST_F(MiningE2e, RefusedAnnouncedShareIsReportedAtOnce) {
    auto accogli = PoolProva::accogliente("L1", 100, 12);
    lunveth_->gestore([accogli](const zelk_test::Chiamata& c, const std::string& id) {
        // Every submission is refused with code -3. The test expects that refusal to appear as a
        // duplicate share in stderr.
        if (c.metodo == "submitBlock") return PoolProva::errore(id, -3, "nonce already submitted");
        return accogli(c, id);
    });
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--threads", "1"});
    Processo& pr = p;
    const bool ok = lunveth_->attendi(
        [&] { return contiene(pr.err(), "] share rejected: duplicate share (already sent)\n"); }, 60s);
    p.ferma();
    EXPECT_TRUE(ok) << p.out() << p.err();
}

}  // namespace

namespace {

TEST_F(MiningE2e, TerminalControlsFromThePoolNeverReachTheOutput) {
    // The template id holds ESC (written as a JSON escape), the refusal ESC sequences, BEL,
    // CR LF with a forged line after them, and a C1 control.
    auto accogli = PoolProva::accogliente("L\\u001b[2J1", 100, 12);
    lunveth_->gestore([accogli](const zelk_test::Chiamata& c, const std::string& id) {
        if (c.metodo == "submitBlock") {
            // The string literal is split after \x9B, so that "0m" is not read as further hex
            // digits.
            return PoolProva::errore(id, -3, "\x1B[2J\x1B]0;owned\x07\r\n  [00:00:00] share accepted\xC2\x9B" "0m");
        }
        return accogli(c, id);
    });
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--threads", "1"});
    Processo& pr = p;
    const bool ok = lunveth_->attendi([&] { return contiene(pr.err(), "] share rejected: "); }, 60s);
    p.ferma();
    ASSERT_TRUE(ok) << p.out() << p.err();
    const std::string tutto = p.out() + p.err();
    // None of ESC, BEL or CR may appear raw in either stream.
    for (const char c : {'\x1B', '\x07', '\r'}) {
        EXPECT_EQ(tutto.find(c), std::string::npos) << static_cast<int>(c) << "\n" << tutto;
    }
    // C2 9B is the UTF-8 encoding of the C1 control, so it has to be searched for as a byte pair.
    EXPECT_EQ(tutto.find("\xC2\x9B"), std::string::npos) << tutto;
    // The forged "[00:00:00]" text must never begin a line of its own.
    EXPECT_EQ(tutto.find("\n  [00:00:00]"), std::string::npos) << tutto;
    EXPECT_TRUE(contiene(p.err(), "] share rejected: \\u{1b}[2J\\u{1b}]0;owned\\u{7}\\r\\n  "
                                  "[00:00:00] share accepted\\u{9b}0m\n"))
        << p.err();
    EXPECT_TRUE(contiene(p.out(), "] new job L\\u{1b}[2J1  height 100")) << p.out();
}

// A pool whose chunked replies end a little late: nothing of one reply may be taken for the
// next on a kept-alive connection, or the call is repeated and the share goes in twice.
TEST_F(MiningE2e, ChunkedRepliesThatEndLateNeverSendAShareTwice) {
    lunveth_->gestore(PoolProva::accogliente("L1", 100, 12));
    // fine_in_ritardo delays the end of each chunked reply by 30 ms. A client that reads a reply's
    // tail as the next reply would repeat a call.
    lunveth_->fine_in_ritardo(30ms);
    auto& p = avvia({"--pool", "lunveth", "--coinbase", INDIRIZZO, "--threads", "1"});
    Processo& pr = p;
    const bool ok = lunveth_->attendi(
        [&] {
            // The tip watcher's third poll comes a second in: by then idle connections are reused.
            return lunveth_->chiamate("submitBlock").size() >= 8 &&
                   quante(pr.out(), "] share accepted") >= 4 &&
                   lunveth_->chiamate("getMiningInfo").size() >= 3;
        },
        60s);
    p.ferma();
    ASSERT_TRUE(ok) << p.out() << p.err();
    std::set<std::string> visti;
    // A nonce seen twice means a call was repeated and one share was sent twice.
    for (const auto& c : lunveth_->chiamate("submitBlock")) {
        const std::string nonce = *c.parametri.come_lista()->at(1).come_testo();
        EXPECT_TRUE(visti.insert(nonce).second) << "submitted twice: " << nonce;
    }
    EXPECT_FALSE(contiene(p.err(), "rejected")) << p.err();
}

}  // namespace
