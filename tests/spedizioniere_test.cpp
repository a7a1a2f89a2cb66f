// Share sender: hand-over, the queue cap, outcome counting and reports, dropping shares of
// replaced jobs, and the job-summary handshake, also under many threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "spedizioniere.hpp"
#include "support/entro.hpp"
#include "support/spazio.hpp"

namespace {

using namespace zelk::spedizioniere;
using zelk::Orologio;
using zelk::u128;
using namespace std::chrono_literals;

using zelk_test::entro;

// The four kinds of record a test can see; Bilancio stands for a job summary delivered through the
// notification function.
enum class Tipo { Blocco, Accettata, Rifiutata, Bilancio };

// One flattened notice: nonce is set for the three share outcomes, motivo and segnala only for
// Rifiutata, and lavoro only for Bilancio, so unrelated fields keep their defaults.
struct Voce {
    Tipo tipo;
    u128 nonce = 0;
    std::string motivo;
    bool segnala = false;
    std::shared_ptr<const Lavoro> lavoro;
};

// Everything the notification function was told, in order.
struct Registro {
    std::mutex m;
    std::vector<Voce> voci;

    // Called from sender threads through the notification function while the test thread reads,
    // hence the lock on every access.
    void aggiungi(Voce v) {
        std::lock_guard<std::mutex> g(m);
        voci.push_back(std::move(v));
    }
    // Returns a copy taken under the lock, so the test can index the result while threads keep
    // appending.
    std::vector<Voce> copia() {
        std::lock_guard<std::mutex> g(m);
        return voci;
    }
    std::size_t quante() {
        std::lock_guard<std::mutex> g(m);
        return voci.size();
    }
};

// Maps each Notizia alternative to a Voce; any alternative other than the three share outcomes
// lands in the last branch and is recorded as a Bilancio holding its job pointer.
Voce voce_di(Notizia n) {
    return std::visit(
        [](auto&& v) -> Voce {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Notizia::Blocco>) {
                return {Tipo::Blocco, v.nonce, {}, false, nullptr};
            } else if constexpr (std::is_same_v<T, Notizia::Accettata>) {
                return {Tipo::Accettata, v.nonce, {}, false, nullptr};
            } else if constexpr (std::is_same_v<T, Notizia::Rifiutata>) {
                return {Tipo::Rifiutata, v.nonce, v.motivo, v.segnala, nullptr};
            } else {
                return {Tipo::Bilancio, 0, {}, false, v.lavoro};
            }
        },
        std::move(n.valore));
}

// The submit side: records every submission, can hold submissions at a gate, and answers
// with an outcome chosen by nonce.
struct Sportello {
    std::mutex m;
    std::condition_variable cv;
    // The gate: while false, every call to invia blocks after recording itself, so a test can keep
    // shares "being submitted" for as long as it needs.
    bool aperto = true;
    // Job id and nonce of every submission in arrival order; nomi_fili and pile are filled at the
    // same index for the same call.
    std::vector<std::pair<std::string, u128>> inviate;
    std::vector<std::string> nomi_fili;
    std::vector<std::size_t> pile;
    // Outcome chosen per nonce; it is called under m, so tests that replace it while threads run
    // do so under m too.
    std::function<EsitoInvio(u128)> esito = [](u128) { return EsitoInvio::Accettato{false}; };

    EsitoInvio invia(const std::string& id, u128 nonce) {
        // Zero-filled, so the recorded name stays empty if pthread_getname_np fails.
        char nome[32] = {};
        ::pthread_getname_np(::pthread_self(), nome, sizeof nome);
        pthread_attr_t a;
        // Stays 0 when the thread's attributes cannot be read, which would fail the stack-size
        // check.
        std::size_t pila = 0;
        if (::pthread_getattr_np(::pthread_self(), &a) == 0) {
            ::pthread_attr_getstacksize(&a, &pila);
            ::pthread_attr_destroy(&a);
        }
        // Recording happens before the gate wait, so a held submission already counts in quante()
        // and a test polling it knows the share was taken.
        std::unique_lock<std::mutex> g(m);
        inviate.emplace_back(id, nonce);
        nomi_fili.emplace_back(nome);
        pile.push_back(pila);
        cv.notify_all();
        // Blocks only while the gate is closed; the predicate form means a call arriving after
        // apri_cancello passes straight through.
        cv.wait(g, [&] { return aperto; });
        // Still under m, so esito never runs concurrently with a test swapping it under the same
        // lock.
        return esito(nonce);
    }
    // Affects only submissions that reach the wait afterwards; calls already returned are not held
    // back.
    void chiudi_cancello() {
        std::lock_guard<std::mutex> g(m);
        aperto = false;
    }
    // The flag is set under the lock so a waiter cannot test it and sleep in between; the notify
    // then wakes every held submission at once.
    void apri_cancello() {
        {
            std::lock_guard<std::mutex> g(m);
            aperto = true;
        }
        cv.notify_all();
    }
    std::size_t quante() {
        std::lock_guard<std::mutex> g(m);
        return inviate.size();
    }
};

class SpedizioniereTest : public ::testing::Test {
protected:
    // Counters shared between the sender and the test; several tests read them before and after to
    // compare deltas.
    std::shared_ptr<StatisticheCondivise> statistiche = std::make_shared<StatisticheCondivise>();
    std::shared_ptr<Registro> registro = std::make_shared<Registro>();
    std::shared_ptr<Sportello> sportello = std::make_shared<Sportello>();
    std::optional<Spedizioniere> spedizioniere;
    // Copied into both functions, so it expires only after both have been destroyed, i.e. once no
    // sender thread can call back into this fixture.
    std::weak_ptr<int> sentinella;
    // Held only through the submit function, which only the sender threads keep: expired once
    // every thread has finished, its exit from the queue's receivers included.
    std::weak_ptr<int> sentinella_invio;
    // Called by the notification function before it records, on the reporting thread.
    std::function<void(const Notizia&)> prima_di_registrare;

    // in_volo is passed straight to Spedizioniere::nuovo; the tests show it as the thread count,
    // with 0 still giving one thread.
    void avvia(std::size_t in_volo) {
        auto s = std::make_shared<int>(0);
        sentinella = s;
        auto si = std::make_shared<int>(0);
        sentinella_invio = si;
        auto sp = sportello;
        auto reg = registro;
        // The notification function reaches the fixture through this raw pointer, which is why
        // TearDown must wait for every thread before the fixture is destroyed.
        auto* self = this;
        spedizioniere.emplace(Spedizioniere::nuovo(
            in_volo,
            [sp, s, si](const Lavoro& l, u128 nonce, std::uint64_t) {
                return sp->invia(l.id, nonce);
            },
            [reg, s, self](Notizia n) {
                // The hook runs before the record, so a notice dropped or delayed by the hook is
                // absent from the Registro.
                if (self->prima_di_registrare) self->prima_di_registrare(n);
                reg->aggiungi(voce_di(std::move(n)));
            },
            statistiche));
    }

    // Drops the sender and waits until every thread has let go of the functions, so that
    // nothing of this test runs on into the next.
    void TearDown() override {
        // Destroying the sender first stops new hand-overs; opening the gate next releases any
        // thread still held in invia, without which it would keep the functions alive and the
        // sentinel would never expire.
        spedizioniere.reset();
        sportello->apri_cancello();
        EXPECT_TRUE(entro([&] { return sentinella.expired(); })) << "sender threads still running";
    }

    // Each apri gives the next generation, starting at 1, so jobs opened in one test are strictly
    // ordered.
    std::uint64_t generazione = 0;
    std::shared_ptr<Lavoro> apri(const std::string& id) {
        return std::make_shared<Lavoro>(id, Orologio::now(), ++generazione);
    }
    // True once every share handed over for this job has finished; tests poll it to know all
    // outcomes and counters are in.
    static bool finito(const Lavoro& l) { return l.in_volo.load() == 0; }
};

// Reads each thread's name from /proc/self/task/<tid>/comm, skipping "." and ".."; a thread that
// ends between the listing and the read yields no line and is simply left out.
std::vector<std::string> nomi_dei_fili() {
    std::vector<std::string> nomi;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string nome;
            if (std::getline(f, nome)) nomi.push_back(nome);
        }
        ::closedir(d);
    }
    return nomi;
}

std::size_t fili_mittenti() {
    std::size_t n = 0;
    // rfind with position 0 is a prefix test, so only names beginning with "share-sender-" count.
    for (const auto& nome : nomi_dei_fili()) n += nome.rfind("share-sender-", 0) == 0;
    return n;
}

TEST_F(SpedizioniereTest, DefaultStartsNamedThreadsOnTwoMebibyteStacks) {
    // Guards against sender threads left over from an earlier test inflating the count.
    ASSERT_TRUE(entro([] { return fili_mittenti() == 0; }));
    avvia(64);
    ASSERT_TRUE(entro([] { return fili_mittenti() == 64; }));
    std::set<std::string> nomi;
    for (const auto& n : nomi_dei_fili()) nomi.insert(n);
    // Threads are expected to be numbered 0 to 63 with no gaps.
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(nomi.count("share-sender-" + std::to_string(i))) << i;

    auto l = apri("job");
    spedizioniere->consegna(l, 1, 0, false);
    ASSERT_TRUE(entro([&] { return finito(*l); }));
    // The lock is held to the end of the body, which ends before TearDown takes it again to open
    // the gate.
    std::lock_guard<std::mutex> g(sportello->m);
    ASSERT_EQ(sportello->pile.size(), 1u);
    EXPECT_EQ(sportello->nomi_fili[0].rfind("share-sender-", 0), 0u);
    // 2 * 1024 * 1024 = 2097152 bytes, read from the submitting thread's own attributes.
    EXPECT_EQ(sportello->pile[0], 2u * 1024 * 1024);
}

TEST_F(SpedizioniereTest, ZeroInFlightStartsOneThread) {
    ASSERT_TRUE(entro([] { return fili_mittenti() == 0; }));
    avvia(0);
    ASSERT_TRUE(entro([] { return fili_mittenti() == 1; }));
    // A short pause to catch any thread started late; the count must still be 1.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fili_mittenti(), 1u);
    auto l = apri("job");
    spedizioniere->consegna(l, 7, 0, false);
    ASSERT_TRUE(entro([&] { return finito(*l); }));
    EXPECT_EQ(l->accettate.load(), 1u);
    EXPECT_EQ(sportello->nomi_fili.at(0), "share-sender-0");
}

TEST_F(SpedizioniereTest, OutcomesAreCountedAndReported) {
    struct Caso {
        const char* nome;
        EsitoInvio esito;
        bool segnala;
        std::optional<Tipo> notizia;
        // Expected per-job counts; the statistics must change by the same amounts, since each case
        // hands over exactly one share.
        std::uint64_t accettate, blocchi, scadute, rifiutate;
    };
    const Caso casi[] = {
        {"accepted, not announced", EsitoInvio::Accettato{false}, false, std::nullopt, 1, 0, 0, 0},
        {"accepted, announced", EsitoInvio::Accettato{false}, true, Tipo::Accettata, 1, 0, 0, 0},
        {"block, not announced", EsitoInvio::Accettato{true}, false, Tipo::Blocco, 1, 1, 0, 0},
        {"block, announced", EsitoInvio::Accettato{true}, true, Tipo::Blocco, 1, 1, 0, 0},
        {"stale, announced", EsitoInvio::Scaduto{}, true, std::nullopt, 0, 0, 1, 0},
        {"refused, not announced", EsitoInvio::Rifiutato{"low difficulty"}, false, Tipo::Rifiutata, 0, 0, 0, 1},
        {"refused, announced", EsitoInvio::Rifiutato{"low difficulty"}, true, Tipo::Rifiutata, 0, 0, 0, 1},
    };
    avvia(3);
    // 0xABCDEF shifted by 80 gives a 104-bit value, so the equality checks on reported nonces show
    // the upper 64 bits are carried through.
    u128 nonce = u128(0xABCDEF) << 80;
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        // Statistics accumulate across cases, so only differences are compared.
        const auto prima = statistiche->istantanea();
        const std::size_t voci_prima = registro->quante();
        {
            std::lock_guard<std::mutex> g(sportello->m);
            // Swapped under m because a sender thread reads esito inside invia under the same
            // lock.
            sportello->esito = [e = caso.esito](u128) { return e; };
        }
        auto l = apri(caso.nome);
        ++nonce;
        spedizioniere->consegna(l, nonce, 1234, caso.segnala);
        ASSERT_TRUE(entro([&] { return finito(*l); }));
        EXPECT_EQ(l->accettate.load(), caso.accettate);
        EXPECT_EQ(l->blocchi.load(), caso.blocchi);
        EXPECT_EQ(l->scadute.load(), caso.scadute);
        EXPECT_EQ(l->rifiutate.load(), caso.rifiutate);
        EXPECT_EQ(l->scartate.load(), 0u);
        const auto dopo = statistiche->istantanea();
        EXPECT_EQ(dopo.accettate - prima.accettate, caso.accettate);
        EXPECT_EQ(dopo.blocchi - prima.blocchi, caso.blocchi);
        EXPECT_EQ(dopo.scadute - prima.scadute, caso.scadute);
        EXPECT_EQ(dopo.rifiutate - prima.rifiutate, caso.rifiutate);
        const auto voci = registro->copia();
        // Stale shares give no notice even when announced, refused ones give one even when not,
        // and blocks always do.
        ASSERT_EQ(voci.size() - voci_prima, caso.notizia ? 1u : 0u);
        if (caso.notizia) {
            const Voce& v = voci.back();
            EXPECT_EQ(v.tipo, *caso.notizia);
            EXPECT_TRUE(v.nonce == nonce);
            if (v.tipo == Tipo::Rifiutata) {
                EXPECT_EQ(v.motivo, "low difficulty");
                EXPECT_EQ(v.segnala, caso.segnala);
            }
        }
    }
    std::lock_guard<std::mutex> g(sportello->m);
    // Every case reached the submit function, stale and refused ones included.
    ASSERT_EQ(sportello->inviate.size(), std::size(casi));
    EXPECT_EQ(sportello->inviate[0].first, "accepted, not announced");  // the job id is passed on
}

TEST_F(SpedizioniereTest, QueueHoldsAt4096AndDropsTheNext) {
    avvia(1);
    auto l = apri("full");
    sportello->chiudi_cancello();
    // The only thread takes share 0 and blocks at the gate, leaving the queue empty before the
    // fill starts.
    spedizioniere->consegna(l, 0, 0, true);  // held at the gate by the only thread
    // Waiting for in_coda 0 as well ensures share 0 has left the queue, so the later counts are
    // exact.
    ASSERT_TRUE(entro([&] { return sportello->quante() == 1 && spedizioniere->in_coda() == 0; }));
    for (u128 i = 1; i <= 4095; ++i) spedizioniere->consegna(l, i, 0, false);
    EXPECT_EQ(spedizioniere->in_coda(), 4095u);
    spedizioniere->consegna(l, 4096, 0, false);  // 4095 waiting: queued
    EXPECT_EQ(spedizioniere->in_coda(), 4096u);
    // 4097 = the share held at the gate plus 4096 queued.
    EXPECT_EQ(l->in_volo.load(), 4097u);
    EXPECT_EQ(l->scartate.load(), 0u);
    // The 4098th share finds 4096 waiting and is dropped at once: in_volo is not raised, only the
    // drop counters move.
    spedizioniere->consegna(l, 4097, 0, true);  // 4096 waiting: dropped
    EXPECT_EQ(spedizioniere->in_coda(), 4096u);
    EXPECT_EQ(l->in_volo.load(), 4097u);
    EXPECT_EQ(l->scartate.load(), 1u);
    EXPECT_EQ(statistiche->istantanea().scartate, 1u);

    sportello->apri_cancello();
    ASSERT_TRUE(entro([&] { return finito(*l); }));
    EXPECT_EQ(spedizioniere->in_coda(), 0u);
    // All shares except the dropped one were accepted.
    EXPECT_EQ(l->accettate.load(), 4097u);  // every queued share went out
    EXPECT_EQ(statistiche->istantanea().accettate, 4097u);
    EXPECT_EQ(sportello->quante(), 4097u);
    const auto voci = registro->copia();  // only the announced share that went out
    // Share 4097 was announced but dropped, and a dropped share gives no notice; share 0 is the
    // only announced share that was sent.
    ASSERT_EQ(voci.size(), 1u);
    EXPECT_TRUE(voci[0].tipo == Tipo::Accettata && voci[0].nonce == 0);
}

TEST_F(SpedizioniereTest, QueuedSharesOfAReplacedJobAreDroppedUnsent) {
    avvia(1);
    auto vecchio = apri("old");
    sportello->chiudi_cancello();
    // Share 1 is taken and held at the gate; shares 2 and 3 then wait in the queue.
    spedizioniere->consegna(vecchio, 1, 0, true);
    ASSERT_TRUE(entro([&] { return sportello->quante() == 1; }));
    spedizioniere->consegna(vecchio, 2, 0, true);
    spedizioniere->consegna(vecchio, 3, 0, true);
    vecchio->sostituito = true;  // a newer template from the same pool
    // With shares in flight, chiudi returns false and the summary is left to whichever sender
    // thread finishes the last of them.
    EXPECT_FALSE(vecchio->chiudi());  // three in flight: the senders give the summary
    // Opened only to take the next generation; it receives a share later.
    auto nuovo = apri("new");
    sportello->apri_cancello();
    // Two notices are expected: the accepted report for share 1 and the summary of the old job.
    ASSERT_TRUE(entro([&] { return registro->quante() == 2; }));
    ASSERT_TRUE(entro([&] { return finito(*vecchio); }));

    // Queued shares of a replaced job never reach the submit function.
    EXPECT_EQ(sportello->quante(), 1u);  // only the share already being submitted
    EXPECT_EQ(vecchio->accettate.load(), 1u);
    EXPECT_EQ(vecchio->scartate.load(), 2u);
    EXPECT_EQ(statistiche->istantanea().scartate, 2u);
    const auto voci = registro->copia();
    EXPECT_EQ(voci[0].tipo, Tipo::Accettata);
    EXPECT_TRUE(voci[0].nonce == 1);
    EXPECT_EQ(voci[1].tipo, Tipo::Bilancio);
    // The summary carries a pointer to the very job closed above.
    EXPECT_EQ(voci[1].lavoro.get(), vecchio.get());

    spedizioniere->consegna(nuovo, 4, 0, false);
    ASSERT_TRUE(entro([&] { return finito(*nuovo); }));
    EXPECT_EQ(nuovo->accettate.load(), 1u);
}

// A job closed because the loop moved to another identity is still live on its own pool.
TEST_F(SpedizioniereTest, QueuedSharesOfAJobLeftForAnotherIdentityAreStillSent) {
    avvia(1);
    auto lasciato = apri("left");
    sportello->chiudi_cancello();
    spedizioniere->consegna(lasciato, 1, 0, true);
    ASSERT_TRUE(entro([&] { return sportello->quante() == 1; }));
    spedizioniere->consegna(lasciato, 2, 0, true);
    spedizioniere->consegna(lasciato, 3, 0, true);
    // sostituito is not set here, so queued shares must still be sent.
    EXPECT_FALSE(lasciato->chiudi());
    auto altro = apri("other pool");
    // Queued behind the left job's shares; with one thread, submissions follow queue order.
    spedizioniere->consegna(altro, 4, 0, true);
    sportello->apri_cancello();
    // Three accepted reports, the summary, then the report for share 4.
    ASSERT_TRUE(entro([&] { return registro->quante() == 5; }));

    {
        std::lock_guard<std::mutex> g(sportello->m);
        EXPECT_EQ(sportello->inviate, (std::vector<std::pair<std::string, u128>>{
                                          {"left", 1}, {"left", 2}, {"left", 3}, {"other pool", 4}}));
    }
    EXPECT_EQ(lasciato->accettate.load(), 3u);
    EXPECT_EQ(lasciato->scartate.load(), 0u);
    EXPECT_EQ(statistiche->istantanea().scartate, 0u);
    // Its summary comes once, after the reports of its three shares.
    const auto voci = registro->copia();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(voci[i].tipo, Tipo::Accettata);
        EXPECT_TRUE(voci[i].nonce == u128(i + 1));
    }
    // The summary is recorded after its job's last report and before the next job's report.
    EXPECT_EQ(voci[3].tipo, Tipo::Bilancio);
    EXPECT_EQ(voci[3].lavoro.get(), lasciato.get());
    EXPECT_EQ(voci[4].tipo, Tipo::Accettata);
    // Once the summary has been given, closing again returns false.
    EXPECT_FALSE(lasciato->chiudi());
}

TEST_F(SpedizioniereTest, ClosingWithNothingInFlightGivesTheSummaryToTheLoopOnce) {
    avvia(2);
    auto vuoto = apri("empty");
    // Nothing in flight: chiudi returns true and the caller owns the summary; the second call
    // returns false.
    EXPECT_TRUE(vuoto->chiudi());
    EXPECT_FALSE(vuoto->chiudi());

    auto l = apri("done");
    spedizioniere->consegna(l, 1, 0, false);
    ASSERT_TRUE(entro([&] { return finito(*l); }));
    EXPECT_TRUE(l->chiudi());
    // The flag is set even though the loop, not a thread, gives this summary.
    EXPECT_TRUE(l->bilancio_dato.load());
    std::this_thread::sleep_for(5ms);
    // A summary given by the loop never passes through the notification function.
    EXPECT_EQ(registro->quante(), 0u);  // no summary through the notification function
}

TEST_F(SpedizioniereTest, SummaryFollowsTheReportsOfAllThreeShares) {
    avvia(3);
    auto l = apri("three");
    // Set before any submission, so no thread is reading it yet; the reason embeds the nonce to
    // check each report against its own share.
    sportello->esito = [](u128 n) { return EsitoInvio::Rifiutato{"bad " + std::to_string(int(n))}; };
    sportello->chiudi_cancello();
    // Only share 2 is announced, yet refused shares are reported regardless.
    for (u128 n = 1; n <= 3; ++n) spedizioniere->consegna(l, n, 0, n == 2);
    ASSERT_TRUE(entro([&] { return sportello->quante() == 3; }));
    EXPECT_FALSE(l->chiudi());
    // The result is discarded; only the generation counter advances.
    apri("next");
    sportello->apri_cancello();
    ASSERT_TRUE(entro([&] { return registro->quante() == 4; }));
    // A short pause so a stray fifth notice would be caught by the size check.
    std::this_thread::sleep_for(5ms);
    const auto voci = registro->copia();
    ASSERT_EQ(voci.size(), 4u);
    std::set<int> rifiutate;
    // The three reports can arrive in any order across threads, so they are checked as a set; only
    // the summary's last place is fixed.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(voci[i].tipo, Tipo::Rifiutata);
        rifiutate.insert(int(voci[i].nonce));
        EXPECT_EQ(voci[i].motivo, "bad " + std::to_string(int(voci[i].nonce)));
        EXPECT_EQ(voci[i].segnala, voci[i].nonce == 2);
    }
    EXPECT_EQ(rifiutate, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(voci[3].tipo, Tipo::Bilancio);
    EXPECT_EQ(l->rifiutate.load(), 3u);
    EXPECT_EQ(l->in_volo.load(), 0u);
}

TEST_F(SpedizioniereTest, TwoLastSharesFinishingTogetherGiveOneSummary) {
    constexpr int GIRI = 500;
    // Both reports wait for each other, so that both threads run the completion step at
    // the same moment.
    auto arrivati = std::make_shared<std::atomic<int>>(0);
    // Each accepted report spins until its partner arrives, so both threads reach the completion
    // step together and race for the summary.
    prima_di_registrare = [arrivati](const Notizia& n) {
        if (!std::holds_alternative<Notizia::Accettata>(n.valore)) return;
        const int mio = arrivati->fetch_add(1) + 1;
        // Rounds the arrival count up to an even number: arrivals 1 and 2 both wait for 2,
        // arrivals 3 and 4 for 4, pairing each round's two reports.
        const int tutti = (mio + 1) / 2 * 2;
        while (arrivati->load() < tutti) {
        }
    };
    avvia(2);
    std::vector<std::shared_ptr<Lavoro>> lavori;
    for (int giro = 0; giro < GIRI; ++giro) {
        auto l = apri(std::to_string(giro));
        lavori.push_back(l);
        sportello->chiudi_cancello();
        const std::size_t prima = sportello->quante();
        // Both shares are announced and accepted by default, so each round yields exactly two
        // accepted reports for the hook to pair.
        spedizioniere->consegna(l, 1, 0, true);
        spedizioniere->consegna(l, 2, 0, true);
        ASSERT_TRUE(entro([&] { return sportello->quante() == prima + 2; }));
        // Two shares held in flight, so the summary must come from a thread.
        ASSERT_FALSE(l->chiudi());
        sportello->apri_cancello();  // both threads leave the submit function together
        ASSERT_TRUE(entro([&] { return l->bilancio_dato.load(); }));
    }
    // Only once every thread has ended can a late second summary be ruled out.
    TearDown();
    std::map<const Lavoro*, int> bilanci;
    for (const auto& v : registro->copia()) {
        if (v.tipo == Tipo::Bilancio) bilanci[v.lavoro.get()] += 1;
    }
    // Exactly one summary per job across all 500 rounds.
    for (const auto& l : lavori) EXPECT_EQ(bilanci[l.get()], 1) << "job " << l->id;
}

TEST_F(SpedizioniereTest, SharesAreDroppedWhenEverySenderThreadIsGone) {
    // A sender thread that cannot print ends alone (see the console); here both do.
    prima_di_registrare = [](const Notizia& n) {
        // Ends the reporting thread before it records, so no refused notice reaches the Registro.
        if (std::holds_alternative<Notizia::Rifiutata>(n.valore)) ::pthread_exit(nullptr);
    };
    avvia(2);
    auto l = apri("orphan");
    // Both shares are refused, so both threads exit in the hook.
    sportello->esito = [](u128) { return EsitoInvio::Rifiutato{"no"}; };
    sportello->chiudi_cancello();
    spedizioniere->consegna(l, 1, 0, false);
    spedizioniere->consegna(l, 2, 0, false);
    ASSERT_TRUE(entro([&] { return sportello->quante() == 2; }));
    sportello->apri_cancello();
    // The task list alone is no proof: now and then it missed a thread still on its way out.
    ASSERT_TRUE(entro([&] { return sentinella_invio.expired(); }));
    ASSERT_TRUE(entro([] { return fili_mittenti() == 0; }));

    const auto prima = statistiche->istantanea();
    // With no thread left, the hand-over drops the share instead of queueing it.
    spedizioniere->consegna(l, 3, 0, true);
    EXPECT_EQ(spedizioniere->in_coda(), 0u);
    // The two shares whose threads ended were counted as refused but never finished, so in_volo
    // stays at 2.
    EXPECT_EQ(l->in_volo.load(), 2u);  // the two shares whose threads ended stay counted
    EXPECT_EQ(l->scartate.load(), 1u);
    EXPECT_EQ(statistiche->istantanea().scartate, prima.scartate + 1);
    EXPECT_EQ(l->rifiutate.load(), 2u);
    // in_volo never reaches zero, so neither the loop nor a thread gives this job a summary.
    EXPECT_FALSE(l->chiudi());  // so this job's summary never falls due
    EXPECT_EQ(registro->quante(), 0u);
}

TEST_F(SpedizioniereTest, MovedFromSenderDropsEveryShare) {
    avvia(1);
    Spedizioniere altro = std::move(*spedizioniere);
    auto l = apri("moved");
    // The optional still holds the moved-from object; a hand-over on it is counted as dropped and
    // never raises in_volo.
    spedizioniere->consegna(l, 1, 0, false);
    EXPECT_EQ(l->scartate.load(), 1u);
    EXPECT_EQ(l->in_volo.load(), 0u);
    // The moved-to object keeps the threads and submits normally.
    altro.consegna(l, 2, 0, false);
    ASSERT_TRUE(entro([&] { return finito(*l); }));
    EXPECT_EQ(l->accettate.load(), 1u);
}

// Many jobs opened and closed while several sender threads finish shares after random
// delays: every job's summary falls due once, after all of its shares' reports, and every
// share is counted in exactly one outcome, also when the queue is full.
TEST(SpedizioniereStress, EverySummaryOnceAfterItsReports) {
    std::uint64_t seme = 20261212;
    // strtoull gives 0 when the variable holds no digits, so any value yields a run that repeats.
    if (const char* s = std::getenv("ZELK_SEED")) seme = std::strtoull(s, nullptr, 10);
    SCOPED_TRACE("seed " + std::to_string(seme) + " (set ZELK_SEED to repeat)");

    constexpr int LAVORI = 600;
    constexpr int FILI = 8;

    struct PerLavoro {
        std::uint64_t da_riferire = 0;  // reports the submit function's outcomes will cause
        std::uint64_t riferite = 0;     // reports seen
        int bilanci = 0;
        bool in_ordine = true;          // every report was in when the summary came
        bool conti_completi = true;     // every share counted when the summary came
        std::uint64_t consegnate = 0;   // shares handed over
    };
    // m guards lavori, which both the submit and notification functions update from sender
    // threads.
    struct Stato {
        std::mutex m;
        std::vector<PerLavoro> lavori = std::vector<PerLavoro>(LAVORI);
        std::atomic<int> bilanci{0};
        std::atomic<int> dai_fili{0};  // summaries given by a sender thread
    };
    auto stato = std::make_shared<Stato>();
    // Copied into both functions and then released at its reset, so finita expires only when the
    // sender has destroyed its copies.
    auto sentinella = std::make_shared<int>(0);
    std::weak_ptr<int> finita = sentinella;
    auto statistiche = std::make_shared<StatisticheCondivise>();

    // The job index sits in the upper 64 bits of every nonce.
    const auto indice = [](u128 nonce) { return static_cast<std::size_t>(nonce >> 64); };
    // Runs whether a thread or the loop gives the summary; it checks that every expected report is
    // in and that the four outcome counters add up to the shares handed over, with none in flight.
    const auto bilancio = [stato](const Lavoro& l, std::size_t i) {
        std::lock_guard<std::mutex> g(stato->m);
        PerLavoro& p = stato->lavori[i];
        p.bilanci += 1;
        p.in_ordine = p.in_ordine && p.riferite == p.da_riferire;
        const auto contate = l.accettate.load() + l.scadute.load() + l.rifiutate.load() +
                             l.scartate.load();
        p.conti_completi = p.conti_completi && contate == p.consegnate && l.in_volo.load() == 0;
        stato->bilanci.fetch_add(1);
    };

    FunzioneInvio invia = [stato, sentinella, indice](const Lavoro&, u128 nonce,
                                                       std::uint64_t) -> EsitoInvio {
        // Outcome and delay drawn from the nonce, so that the run repeats from the seed.
        std::uint64_t x = static_cast<std::uint64_t>(nonce) * 0x9E3779B97F4A7C15ULL;
        x ^= x >> 29;
        // Bit 63 marks burst shares, which are slowed so the queue fills behind them.
        if ((nonce >> 63) & 1) {
            std::this_thread::sleep_for(200us);  // a burst's shares go out slowly and fill the queue
        } else if (x % 5 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(x % 200));
        }
        if (x % 3 == 0) std::this_thread::yield();
        // Bit 0 of the nonce is the announce flag, matching the flag passed to consegna.
        const bool segnala = (nonce & 1) != 0;
        EsitoInvio e = EsitoInvio::Scaduto{};
        bool riferisce = false;
        // Outcome picked from x: accepted (reported only if announced), block and refused (always
        // reported), stale (never reported).
        switch ((x >> 8) % 4) {
            case 0: e = EsitoInvio::Accettato{false}; riferisce = segnala; break;
            case 1: e = EsitoInvio::Accettato{true}; riferisce = true; break;
            case 2: e = EsitoInvio::Rifiutato{"refused"}; riferisce = true; break;
            default: break;
        }
        // Counted here, before invia returns, so the expected report total is in place before the
        // sender can report it.
        if (riferisce) {
            std::lock_guard<std::mutex> g(stato->m);
            stato->lavori[indice(nonce)].da_riferire += 1;
        }
        return e;
    };
    FunzioneNotizia notizie = [stato, sentinella, indice, bilancio](Notizia n) {
        if (auto* b = std::get_if<Notizia::Bilancio>(&n.valore)) {
            stato->dai_fili.fetch_add(1);
            // Job ids are the decimal job index, so the id gives the PerLavoro slot.
            bilancio(*b->lavoro, static_cast<std::size_t>(std::stoul(b->lavoro->id)));
            return;
        }
        const u128 nonce = std::visit(
            [](const auto& v) -> u128 {
                // Picks the nonce from whichever report alternative carries one; summaries have
                // already returned above.
                if constexpr (requires { v.nonce; }) {
                    return v.nonce;
                } else {
                    return 0;
                }
            },
            n.valore);
        std::lock_guard<std::mutex> g(stato->m);
        stato->lavori[indice(nonce)].riferite += 1;
    };
    // From here only the functions held by the sender keep the sentinel alive.
    sentinella.reset();

    std::mt19937_64 caso(seme);
    std::uint64_t consegnate_in_tutto = 0;
    bool visto_pieno = false;
    {
        auto s = Spedizioniere::nuovo(FILI, std::move(invia), std::move(notizie), statistiche);
        std::shared_ptr<Lavoro> corrente;
        for (int i = 0; i < LAVORI; ++i) {
            // Mostly replaced by a newer template of the same pool (queued shares dropped),
            // now and then left for another identity (queued shares still sent).
            if (corrente && caso() % 4 != 0) corrente->sostituito = true;
            // true means nothing was in flight, so the loop gives the summary itself for job i -
            // 1.
            if (corrente && corrente->chiudi()) {
                bilancio(*corrente, static_cast<std::size_t>(i - 1));
            }
            corrente = std::make_shared<Lavoro>(std::to_string(i), Orologio::now(),
                                                static_cast<std::uint64_t>(i + 1));
            // Mostly a few shares, sometimes none, now and then a burst past the queue cap.
            const auto scelta = caso() % 100;
            const bool raffica = scelta >= 98;
            // 0 to 14 gives no shares, 15 to 97 gives 0 to 5, and 98 or 99 a burst of 5000 to
            // 7999, more than the queue holds.
            const std::uint64_t quante = scelta < 15 ? 0 : !raffica ? caso() % 6 : 5000 + caso() % 3000;
            for (std::uint64_t k = 0; k < quante; ++k) {
                const std::uint64_t lento = raffica ? 1ULL << 63 : 0;
                // For example, job 3 with random low bits r gives (3 << 64) | r, with bit 63 of r
                // cleared and then set again only for burst shares.
                const u128 nonce = (u128(static_cast<std::uint64_t>(i)) << 64) |
                                   ((caso() & ~(1ULL << 63)) | lento);
                // Checked before each hand-over, to show the full-queue path was reached at least
                // once.
                visto_pieno = visto_pieno || s.in_coda() == Spedizioniere::MASSIMO_IN_CODA;
                s.consegna(corrente, nonce, 0, (nonce & 1) != 0);
                if (caso() % 8 == 0) std::this_thread::yield();
            }
            {
                std::lock_guard<std::mutex> g(stato->m);
                // Recorded before this job is closed in the next iteration, so no summary can
                // compare against a stale total.
                stato->lavori[static_cast<std::size_t>(i)].consegnate = quante;
            }
            consegnate_in_tutto += quante;
            if (caso() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(caso() % 300));
        }
        // The last job is closed outside the loop; the remaining summaries come from threads.
        if (corrente->chiudi()) bilancio(*corrente, LAVORI - 1);
        // All 600 summaries, from either side, must arrive before the sender is destroyed.
        ASSERT_TRUE(entro([&] { return stato->bilanci.load() == LAVORI; }))
            << stato->bilanci.load() << " summaries of " << LAVORI;
    }
    // Threads must be gone before the per-job state is read without racing.
    ASSERT_TRUE(entro([&] { return finita.expired(); })) << "sender threads still running";

    std::lock_guard<std::mutex> g(stato->m);
    for (int i = 0; i < LAVORI; ++i) {
        const PerLavoro& p = stato->lavori[static_cast<std::size_t>(i)];
        EXPECT_EQ(p.bilanci, 1) << "job " << i;
        EXPECT_TRUE(p.in_ordine) << "job " << i << ": summary before its reports";
        EXPECT_TRUE(p.conti_completi) << "job " << i << ": summary before every share was counted";
        EXPECT_EQ(p.riferite, p.da_riferire) << "job " << i;
    }
    const auto st = statistiche->istantanea();
    // Every share handed over ends in exactly one outcome, drops included.
    EXPECT_EQ(st.accettate + st.scadute + st.rifiutate + st.scartate, consegnate_in_tutto);
    EXPECT_GT(st.accettate, 0u);
    // Both sides of the handshake and the queue cap were exercised.
    EXPECT_GT(stato->dai_fili.load(), 0);
    // Below 600 shows the loop gave some summaries itself, so both sides of the handshake ran.
    EXPECT_LT(stato->dai_fili.load(), LAVORI);
    EXPECT_TRUE(visto_pieno);
}

#ifdef ZELK_TEST_SPAZIO
TEST(SpedizioniereSenzaFili, UnFiloCheNonPartePonFineAlProcesso) {
    // The threadsafe style re-runs the test binary for the death test, since other threads may be
    // running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process must exit with code 101 and print the matching message; the third argument is a
    // regular expression, hence the escaped parentheses.
    EXPECT_EXIT(zelk_test::senza_spazio_per_un_filo([] {
                    Spedizioniere::nuovo(
                        2, [](const Lavoro&, u128, std::uint64_t) { return EsitoInvio::Scaduto{}; },
                        [](Notizia) {}, std::make_shared<StatisticheCondivise>());
                }),
                ::testing::ExitedWithCode(101),
                "internal error: cannot start a share sender: operation would block: timed out "
                "\\(OS error 11\\)\n");
}
#endif

}  // namespace
