// Tip watcher: fresh readings, the 5 s age limit on an injected clock, failed polls, and the
// thread's end after the watcher is dropped.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vedetta.hpp"
#include "support/entro.hpp"
#include "support/spazio.hpp"

namespace {

using namespace zelk::vedetta;
using zelk::Orologio;
using zelk::Punta;
using namespace std::chrono_literals;

using zelk_test::entro;

// A clock that stands still until the test moves it.
struct Orologio_finto {
    // `base` is fixed at construction, and the test moves the reading only through the signed
    // offset `ns`, which may be negative.
    const Orologio::time_point base = Orologio::now();
    // Atomic because `metti` runs on the test thread while `ora` is also reached through the clock
    // closure handed to the watcher.
    std::atomic<std::int64_t> ns{0};
    Orologio::time_point ora() const { return base + std::chrono::nanoseconds(ns.load()); }
    void metti(std::chrono::nanoseconds t) { ns.store(t.count()); }
};

// The node's side: answers with whatever the test set, counts polls, can hold a poll.
struct Nodo_finto {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Punta> risposta;
    // When set, the first answer is handed out and then cleared, so every later poll returns
    // nothing.
    bool una_volta = false;  // answer once, then fail
    // While false, each poll blocks inside chiedi until apri is called.
    bool aperto = true;
    int chiamate = 0;
    std::string nome_filo;
    std::size_t pila = 0;

    // Records the calling thread's name and stack size, counts the poll and wakes waiters, then
    // blocks while the node is closed. The count rises before the block, so a test can see a poll
    // that is still held.
    std::optional<Punta> chiedi() {
        // Zeroed so the name stays terminated even if the lookup fails.
        char nome[32] = {};
        ::pthread_getname_np(::pthread_self(), nome, sizeof nome);
        pthread_attr_t a;
        std::size_t p = 0;
        // If the attributes cannot be read, `pila` is recorded as 0.
        if (::pthread_getattr_np(::pthread_self(), &a) == 0) {
            ::pthread_attr_getstacksize(&a, &p);
            ::pthread_attr_destroy(&a);
        }
        std::unique_lock<std::mutex> g(m);
        nome_filo = nome;
        pila = p;
        ++chiamate;
        cv.notify_all();
        cv.wait(g, [&] { return aperto; });
        auto r = risposta;
        if (una_volta) risposta.reset();
        return r;
    }
    void rispondi(std::optional<Punta> r, bool solo_una_volta = false) {
        std::lock_guard<std::mutex> g(m);
        risposta = std::move(r);
        una_volta = solo_una_volta;
    }
    void chiudi() {
        std::lock_guard<std::mutex> g(m);
        aperto = false;
    }
    // The lock is released before notifying, so a woken poll can take it at once.
    void apri() {
        {
            std::lock_guard<std::mutex> g(m);
            aperto = true;
        }
        cv.notify_all();
    }
    int quante() {
        std::lock_guard<std::mutex> g(m);
        return chiamate;
    }
};

class VedettaTest : public ::testing::Test {
protected:
    std::shared_ptr<Orologio_finto> orologio = std::make_shared<Orologio_finto>();
    std::shared_ptr<Nodo_finto> nodo = std::make_shared<Nodo_finto>();
    std::optional<Vedetta> vedetta;
    std::weak_ptr<Nodo_finto> usato;

    // The closures hold their own references to node and clock, and `usato` watches the node so
    // TearDown can tell when the thread has let go.
    void avvia(std::chrono::nanoseconds pausa = 1ms) {
        auto n = nodo;
        auto o = orologio;
        usato = nodo;
        vedetta.emplace(Vedetta::nuova([n] { return n->chiedi(); }, pausa, [o] { return o->ora(); }));
    }

    // The thread holds the only other reference to the fake node: once it has let go, the
    // thread has ended and nothing of this test runs on.
    void TearDown() override {
        vedetta.reset();
        // The node may already be null, because a test can reset it itself.
        if (nodo) nodo->apri();
        nodo.reset();
        EXPECT_TRUE(entro([&] { return usato.expired(); })) << "tip watcher still running";
    }
};

TEST_F(VedettaTest, NothingBeforeTheFirstGoodPoll) {
    nodo->rispondi(std::nullopt);
    avvia();
    EXPECT_FALSE(vedetta->punta());
    // Three polls that all failed must still leave no reading.
    ASSERT_TRUE(entro([&] { return nodo->quante() >= 3; }));
    EXPECT_FALSE(vedetta->punta());
}

TEST_F(VedettaTest, ReadingIsFreshUpToExactlyFiveSeconds) {
    // Answer once only: later polls fail, so nothing re-stamps the reading while the clock moves.
    nodo->rispondi(Punta{812, "tpl-a"}, true);
    avvia();
    ASSERT_TRUE(entro([&] { return vedetta->punta().has_value(); }));
    struct Caso {
        std::chrono::nanoseconds eta;
        bool fresca;
    };
    const Caso casi[] = {
        {0s, true},          {4900ms, true},     {5s, true},
        {5s + 1ns, false},   {5001ms, false},    {-3s, true},  // a clock reading earlier counts as age 0
        {1h, false},
    };
    for (const auto& caso : casi) {
        orologio->metti(caso.eta);
        const auto p = vedetta->punta();
        ASSERT_EQ(p.has_value(), caso.fresca) << caso.eta.count() << " ns";
        if (p) {
            EXPECT_EQ(*p, (Punta{812, "tpl-a"}));
        }
    }
}

TEST_F(VedettaTest, AnswerWithoutTemplateIdIsKept) {
    nodo->rispondi(Punta{99, std::nullopt});
    avvia();
    ASSERT_TRUE(entro([&] { return vedetta->punta().has_value(); }));
    EXPECT_EQ(*vedetta->punta(), (Punta{99, std::nullopt}));
}

TEST_F(VedettaTest, FailedPollsLeaveTheOldReadingToAge) {
    nodo->rispondi(Punta{10, "a"}, true);
    avvia();
    ASSERT_TRUE(entro([&] { return vedetta->punta().has_value(); }));
    const int dopo_la_prima = nodo->quante();
    // Three more polls, all failing since the answer was cleared after the first.
    ASSERT_TRUE(entro([&] { return nodo->quante() >= dopo_la_prima + 3; }));  // failing now
    orologio->metti(4s);
    EXPECT_EQ(vedetta->punta(), (Punta{10, "a"}));  // not cleared, not re-stamped
    orologio->metti(60s);
    EXPECT_FALSE(vedetta->punta());
    // A repeating answer, so any later poll brings the new reading back.
    nodo->rispondi(Punta{11, "b"});
    ASSERT_TRUE(entro([&] { return vedetta->punta().has_value(); }));
    EXPECT_EQ(*vedetta->punta(), (Punta{11, "b"}));
}

TEST_F(VedettaTest, SlowAnswerIsStampedWhenItArrives) {
    nodo->rispondi(Punta{5, "slow"});
    // Closed before start so the first poll blocks until apri.
    nodo->chiudi();
    avvia();
    ASSERT_TRUE(entro([&] { return nodo->quante() == 1; }));
    orologio->metti(3s);  // the poll takes 3 s
    // Reset to answer-once so later polls fail and cannot re-stamp the reading at 8 s.
    nodo->rispondi(Punta{5, "slow"}, true);
    nodo->apri();
    ASSERT_TRUE(entro([&] { return vedetta->punta().has_value(); }));
    // The reading was stamped at 3 s, so 8 s is exactly the 5 s limit and still fresh; 1 ns later
    // it is stale.
    orologio->metti(8s);
    EXPECT_TRUE(vedetta->punta());
    orologio->metti(8s + 1ns);
    EXPECT_FALSE(vedetta->punta());
}

TEST_F(VedettaTest, DroppedWatcherFinishesThePollInProgressAndStops) {
    nodo->rispondi(Punta{1, "x"});
    nodo->chiudi();
    // The 20 ms pause keeps a second poll from starting before the drop.
    avvia(20ms);
    ASSERT_TRUE(entro([&] { return nodo->quante() == 1; }));
    {
        // The fields were written by the watcher thread, so they are read under the node's mutex.
        std::lock_guard<std::mutex> g(nodo->m);
        EXPECT_EQ(nodo->nome_filo, "tip-watcher");
        EXPECT_EQ(nodo->pila, 2u * 1024 * 1024);
    }
    // The watcher is dropped while its first poll is still blocked; only after that is the node
    // opened.
    vedetta.reset();
    auto n = nodo;
    nodo->apri();
    nodo.reset();
    // A use count of 1 means the poll closure has been destroyed, so the thread has ended.
    ASSERT_TRUE(entro([&] { return n.use_count() == 1; })) << "tip watcher still running";
    EXPECT_EQ(n->quante(), 1);  // no poll after the drop
}

TEST_F(VedettaTest, PollsRepeatAfterThePause) {
    nodo->rispondi(Punta{1, "x"});
    avvia(1ms);
    ASSERT_TRUE(entro([&] { return nodo->quante() >= 5; }));
}

TEST(VedettaSenzaFilo, MovedFromWatcherHasNoReading) {
    // The sentinel lives only in the poll closure, so its expiry shows when the thread has
    // released the closure.
    auto sentinella = std::make_shared<int>(0);
    std::weak_ptr<int> usata = sentinella;
    {
        auto v = Vedetta::nuova(
            [s = std::move(sentinella)] { return std::optional<Punta>(Punta{1, "x"}); }, 1ms);
        ASSERT_TRUE(entro([&] { return v.punta().has_value(); }));
        Vedetta altra = std::move(v);
        // The moved-from watcher reports no reading, while the moved-to one keeps it.
        EXPECT_FALSE(v.punta());
        EXPECT_TRUE(altra.punta());
    }
    EXPECT_TRUE(entro([&] { return usata.expired(); })) << "tip watcher still running";
}

#ifdef ZELK_TEST_SPAZIO
TEST(VedettaSenzaFilo, UnFiloCheNonPartePonFineAlProcesso) {
    // The threadsafe style re-executes the test binary for the child, which suits a process with
    // threads already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Any other exit code fails the expectation, including 2 when the cap cannot be set and 4 when
    // starting the watcher returns.
    EXPECT_EXIT(zelk_test::senza_spazio_per_un_filo(
                    [] { Vedetta::nuova([] { return std::optional<Punta>(); }, 500ms); }),
                ::testing::ExitedWithCode(101),
                "internal error: cannot start the tip watcher: operation would block: timed out "
                "\\(OS error 11\\)\n");
}
#endif

}  // namespace
