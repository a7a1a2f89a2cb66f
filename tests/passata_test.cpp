// The pass harness both search backends run in: its threads, its shared state, its result.
#include "passata.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filo.hpp"
#include "support/spazio.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::Orologio;
using zelk::u128;
using zelk::passata::Passata;

TEST(PassataCondivisa, OgniCorpoSulSuoFiloConLaPilaDelProgramma) {
    Passata p(Orologio::now());
    constexpr std::size_t N = 5;
    std::mutex m;
    std::set<std::size_t> indici;
    std::set<std::thread::id> fili;
    std::vector<std::size_t> pile;
    p.esegui(N, "search", [&](std::size_t i) {
        pthread_attr_t a;
        std::size_t pila = 0;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
            pthread_attr_getstacksize(&a, &pila);
            pthread_attr_destroy(&a);
        }
        std::lock_guard<std::mutex> g(m);
        indici.insert(i);
        fili.insert(std::this_thread::get_id());
        pile.push_back(pila);
    });
    // esegui returned: every body has run, each once and on a thread of its own.
    EXPECT_EQ(indici, (std::set<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(fili.size(), N);
    EXPECT_EQ(fili.count(std::this_thread::get_id()), 0u);
    for (const std::size_t pila : pile) EXPECT_GE(pila, zelk::PILA_FILO);
}

TEST(PassataCondivisa, NessunFiloNessunTentativo) {
    const auto avvio = Orologio::now();
    Passata p(avvio);
    int chiamate = 0;
    p.esegui(0, "card", [&](std::size_t) { ++chiamate; });
    EXPECT_EQ(chiamate, 0);
    EXPECT_FALSE(p.trovato());
    const auto e = p.esito(avvio + 7ns);
    EXPECT_TRUE(e.trovati.empty());
    EXPECT_EQ(e.tentativi, 0u);
    EXPECT_EQ(e.durata, 7ns);
}

TEST(PassataCondivisa, RegistraInOrdineEFerma) {
    Passata p(Orologio::now());
    EXPECT_FALSE(p.fermata());
    const u128 uno = 11;
    p.conta(512);
    p.registra({&uno, 1});
    EXPECT_TRUE(p.fermata());
    const std::vector<u128> altri = {7, u128{1} << 127, 3};
    p.conta(100);
    p.registra(altri);
    EXPECT_TRUE(p.trovato());
    const auto e = p.esito(Orologio::now());
    EXPECT_EQ(e.trovati, (std::vector<u128>{11, 7, u128{1} << 127, 3}));
    EXPECT_EQ(e.tentativi, 612u);
}

TEST(PassataCondivisa, TentativiDaTuttiIFili) {
    Passata p(Orologio::now());
    p.esegui(8, "search", [&](std::size_t i) {
        for (int k = 0; k < 100; ++k) p.conta(i + 1);
    });
    EXPECT_EQ(p.esito(Orologio::now()).tentativi, 100u * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8));
}

TEST(PassataCondivisa, DurataMaiNegativa) {
    const auto avvio = Orologio::now();
    struct Caso {
        Orologio::time_point fine;
        std::chrono::nanoseconds durata;
    } casi[] = {{avvio, 0ns}, {avvio - 1s, 0ns}, {avvio + 1ns, 1ns}, {avvio + 2500ms, 2500ms}};
    for (const Caso& c : casi) {
        Passata p(avvio);
        EXPECT_EQ(p.esito(c.fine).durata, c.durata);
        EXPECT_EQ(zelk::trascorso(avvio, c.fine), c.durata);
    }
}

#ifdef ZELK_TEST_SPAZIO
// In a child: a limit that leaves room for the first thread's 2 MiB stack but not for a
// second one, and a first thread that runs until the pass is stopped.
void secondo_filo_senza_spazio() {
    Passata p(Orologio::now());
    if (!zelk_test::limita_spazio(zelk::PILA_FILO + zelk::PILA_FILO / 2)) std::_Exit(2);
    p.esegui(2, "search", [&](std::size_t i) {
        if (i != 0) std::_Exit(3);  // the limit did not stop the second thread
        while (!p.fermata()) std::this_thread::sleep_for(1ms);
        std::fputs("thread 0 stopped and ended\n", stderr);
    });
    std::_Exit(4);
}

TEST(PassataCondivisa, UnFiloCheNonPartePrimaFermaEAttendeGliAltri) {
    // A fresh process: no stacks of earlier threads cached for reuse.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(secondo_filo_senza_spazio(), ::testing::ExitedWithCode(101),
                "thread 0 stopped and ended\n(.|\n)*a search thread could not be started");
}
#endif

}  // namespace
