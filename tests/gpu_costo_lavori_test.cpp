// The device cost tool's command line and its limit on the nvcc it runs at once, without nvcc.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "costo_opzioni.hpp"
#include "in_parallelo.hpp"

namespace {

using p2b_costo::Opzioni;

struct CasoOpzioni {
    std::vector<std::string> argomenti;
    std::optional<Opzioni> atteso;  // nullopt: an error naming `nell_errore`
    std::string nell_errore;
};

TEST(CostoOpzioni, JobsAndNvccOverTheDefaults) {
    const Opzioni predefinite{"/cuda/bin/nvcc", 8};
    const std::vector<CasoOpzioni> casi = {
        {{}, Opzioni{"/cuda/bin/nvcc", 8}, ""},
        {{"--jobs", "1"}, Opzioni{"/cuda/bin/nvcc", 1}, ""},
        {{"--jobs", "3"}, Opzioni{"/cuda/bin/nvcc", 3}, ""},
        {{"--jobs", "+12"}, Opzioni{"/cuda/bin/nvcc", 12}, ""},
        {{"--jobs", "2", "--jobs", "5"}, Opzioni{"/cuda/bin/nvcc", 5}, ""},
        {{"--nvcc", "/x/nvcc"}, Opzioni{"/x/nvcc", 8}, ""},
        {{"--jobs", "3", "--nvcc", "/x/nvcc"}, Opzioni{"/x/nvcc", 3}, ""},
        {{"--nvcc", "--jobs"}, Opzioni{"--jobs", 8}, ""},
        {{"--jobs", "0"}, std::nullopt, "--jobs needs a number, 1 or more, not \"0\""},
        {{"--jobs", "-1"}, std::nullopt, "not \"-1\""},
        {{"--jobs", "abc"}, std::nullopt, "not \"abc\""},
        {{"--jobs", "3x"}, std::nullopt, "not \"3x\""},
        {{"--jobs", ""}, std::nullopt, "not \"\""},
        {{"--jobs", "18446744073709551616"}, std::nullopt, "not \"18446744073709551616\""},
        {{"--jobs", "--nvcc", "/x"}, std::nullopt, "not \"--nvcc\""},
        {{"--jobs"}, std::nullopt, "--jobs needs a number, 1 or more"},
        {{"--nvcc", "/x", "--jobs"}, std::nullopt, "--jobs needs a number"},
        {{"--nvcc"}, std::nullopt, "--nvcc needs a path"},
        {{"-j", "2"}, std::nullopt, "unknown argument \"-j\""},
        {{"--jobs=2"}, std::nullopt, "unknown argument \"--jobs=2\""},
        {{"--jobs", "2", "extra"}, std::nullopt, "unknown argument \"extra\""},
    };
    for (const CasoOpzioni& c : casi) {
        const auto o = p2b_costo::leggi_opzioni(c.argomenti, predefinite);
        const std::string riga = ::testing::PrintToString(c.argomenti);
        if (c.atteso) {
            ASSERT_TRUE(o.ok()) << riga << ": " << o.errore();
            EXPECT_EQ(*o, *c.atteso) << riga << ": " << o->nvcc << " " << o->lavori;
        } else {
            ASSERT_FALSE(o.ok()) << riga;
            EXPECT_NE(o.errore().find(c.nell_errore), std::string::npos) << riga << ": " << o.errore();
            EXPECT_EQ(o.errore().find('\n'), std::string::npos) << riga;
        }
    }
}

// Jobs that record how many run at once. A job waits until as many run as the limit allows
// (or as are left), so a correct runner reaches its limit; that wait is bounded only so that a
// runner that never reaches it fails instead of hanging. Then it lingers a few milliseconds,
// so that a runner starting too many is caught at it; passing never depends on that time.
struct Sorvegliati {
    std::size_t quanti;
    std::uint64_t limite;
    std::vector<int> volte = std::vector<int>(quanti, 0);
    std::uint64_t massimo = 0;
    bool mai_pieni = false;
    std::uint64_t in_corso = 0;
    std::size_t finiti = 0;
    std::mutex m{};
    std::condition_variable cv{};

    void esegui(std::size_t i) {
        std::unique_lock<std::mutex> g(m);
        ++volte.at(i);
        massimo = std::max(massimo, ++in_corso);
        cv.notify_all();
        const auto pieni = [&] { return in_corso >= std::min<std::uint64_t>(limite, quanti - finiti); };
        if (mai_pieni || !cv.wait_for(g, std::chrono::seconds(10), pieni)) mai_pieni = true;
        cv.wait_for(g, std::chrono::milliseconds(5), [&] { return in_corso > limite; });
        --in_corso;
        ++finiti;
        cv.notify_all();
    }
};

TEST(InParallelo, AtMostTheLimitAtOnceAndEveryJobOnce) {
    struct Caso {
        std::size_t quanti;
        std::uint64_t limite;
        std::uint64_t massimo;  // jobs at once
    };
    const std::vector<Caso> casi = {
        {6, 1, 1}, {6, 2, 2}, {6, 3, 3}, {6, 6, 6}, {6, 8, 6}, {6, 0, 1}, {13, 4, 4}, {1, 5, 1}, {0, 3, 0},
    };
    for (const Caso& c : casi) {
        Sorvegliati s{c.quanti, std::max<std::uint64_t>(c.limite, 1)};
        p2b_costo::in_parallelo(c.quanti, c.limite, [&](std::size_t i) { s.esegui(i); });
        const std::string caso = std::to_string(c.quanti) + " jobs, limit " + std::to_string(c.limite);
        EXPECT_EQ(s.massimo, c.massimo) << caso;
        EXPECT_FALSE(s.mai_pieni) << caso;
        EXPECT_EQ(s.volte, std::vector<int>(c.quanti, 1)) << caso;
    }
}

}  // namespace
