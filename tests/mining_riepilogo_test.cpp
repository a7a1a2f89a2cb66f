// Status line and periodic summary texts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "console/riepilogo.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::spedizioniere::Statistiche;
using zelk::spedizioniere::StatisticheCondivise;
using zelk_worker::Istante;
namespace riepilogo = zelk_worker::riepilogo;

// The rate is tries over search seconds in millions: 3e9 / 100 s = 30.00 MH/s. The live form
// (true) shows blocks and accepted and stale shares. The dry-run form shows only the found count.
TEST(MiningRiepilogo, StatusTextLiveAndDryRun) {
    Statistiche s;
    s.tentativi = 3'000'000'000ULL;
    s.secondi_ricerca = 100.0;
    s.blocchi = 1;
    s.accettate = 7;
    s.scadute = 2;
    s.trovate = 11;
    EXPECT_EQ(riepilogo::testo_stato(s, true, "12:34:56"),
              "  [12:34:56] 30.00 MH/s | blocks 1 | shares 7 accepted, 2 stale");
    EXPECT_EQ(riepilogo::testo_stato(s, false, "12:34:56"),
              "  [12:34:56] 30.00 MH/s | shares 11 found (dry run)");
}

// With zero search seconds and no shares, the rate, Mperm and percentages all print as zero
// instead of dividing by zero. No clock line appears because avvio is unset.
TEST(MiningRiepilogo, NothingSearchedYetPrintsZeros) {
    Statistiche s;
    EXPECT_EQ(riepilogo::testo_stato(s, true, "00:00:00"),
              "  [00:00:00] 0.00 MH/s | blocks 0 | shares 0 accepted, 0 stale");
    EXPECT_EQ(riepilogo::corpo(s, Istante{}),
              "hashrate 0.00 MH/s (0.0 Mperm/s, 3 permutations per hash)\n"
              "  shares  0 found, 0 accepted, 0 stale, 0 rejected, 0 dropped (0.0% accepted)\n"
              "  blocks  0\n"
              "  jobs    0 received, 0 expired, 0 superseded, 0 failed\n"
              "  time    0.0s searching, 0.0s waiting for work (0% idle)");
}

TEST(MiningRiepilogo, SummaryBodyWithEveryFigure) {
    const Istante t0 = Istante{} + 1000s;
    Statistiche s;
    s.tentativi = 3'000'000'000ULL;
    s.secondi_ricerca = 108.0;
    s.secondi_attesa = 12.0;
    s.trovate = 4;
    s.accettate = 3;
    s.scadute = 1;
    s.rifiutate = 2;
    s.scartate = 5;
    s.blocchi = 1;
    s.lavori_ricevuti = 9;
    s.lavori_scaduti = 6;
    s.lavori_superati = 2;
    s.lavori_falliti = 1;
    s.avvio = t0;
    // 3e9 / 108 s = 27.78 MH/s, 83.3 Mperm/s.
    EXPECT_EQ(riepilogo::corpo(s, t0 + 150s),
              "hashrate 27.78 MH/s (83.3 Mperm/s, 3 permutations per hash)\n"
              "  shares  4 found, 3 accepted, 1 stale, 2 rejected, 5 dropped (75.0% accepted)\n"
              "  blocks  1\n"
              "  jobs    9 received, 6 expired, 2 superseded, 1 failed\n"
              "  time    108.0s searching, 12.0s waiting for work (10% idle)\n"
              "  clock   150.0s since start, 72% of it spent searching");
}

TEST(MiningRiepilogo, ThirtyPerSecondGivesNinetyMperm) {
    Statistiche s;
    s.tentativi = 3'000'000'000ULL;
    s.secondi_ricerca = 100.0;
    // Mperm/s is the hash rate times the 3 permutations per hash: 30.00 MH/s gives 90.0. Only the
    // first 37 characters are compared.
    EXPECT_EQ(riepilogo::corpo(s, Istante{}).substr(0, 37), "hashrate 30.00 MH/s (90.0 Mperm/s, 3 ");
}

TEST(MiningRiepilogo, NoClockLineAtTheStartInstant) {
    Statistiche s;
    s.avvio = Istante{} + 5s;
    // With zero time elapsed since avvio, the clock line is left out.
    const std::string c = riepilogo::corpo(s, Istante{} + 5s);
    EXPECT_EQ(c.find("clock"), std::string::npos);
}

TEST(MiningRiepilogo, SummaryLineHasMarksAndEmptyLines) {
    // The summary starts with an empty line, then a marker with the time, then the
    // two-space-indented body, and ends with a newline.
    EXPECT_EQ(riepilogo::riga("01:02:03", "hashrate x"), "\n  --- 01:02:03 ---\n  hashrate x\n");
}

struct Finto {
    // Time moves only when a step adds to adesso. The ERR writer prefixes "ERR" with no space.
    Istante adesso = Istante{} + 100s;
    std::vector<std::string> righe, stati;
    zelk_worker::Tempo tempo() {
        return {[this] { return adesso; }, [this](zelk_worker::Durata d) { adesso += d; }};
    }
    zelk_worker::Uscita uscita() {
        return {[] { return std::string("10:00:00"); },
                [this](const std::string& t) { righe.push_back(t); },
                [this](const std::string& t) { righe.push_back("ERR" + t); },
                [this](const std::string& t) { stati.push_back(t); }};
    }
};

TEST(MiningRiepilogo, SummaryComesAtThirtyWholeSeconds) {
    Finto f;
    StatisticheCondivise st;
    st.valori.avvio = f.adesso;
    Istante ultimo = f.adesso;
    const auto tempo = f.tempo();
    const auto uscita = f.uscita();

    // At 29.9 s only the status line is written. At 30.0 s the summary appears, and ultimo moves
    // to that instant.
    f.adesso += 29900ms;
    riepilogo::fine_passata(st, true, ultimo, tempo, uscita);
    EXPECT_EQ(f.stati.size(), 1u);
    EXPECT_TRUE(f.righe.empty());

    f.adesso += 100ms;
    riepilogo::fine_passata(st, true, ultimo, tempo, uscita);
    ASSERT_EQ(f.righe.size(), 1u);
    EXPECT_EQ(f.righe[0].rfind("\n  --- 10:00:00 ---\n  hashrate 0.00 MH/s", 0), 0u);
    EXPECT_EQ(ultimo, f.adesso);

    // The next one is 30 s after this one, not after the start.
    f.adesso += 20s;
    riepilogo::fine_passata(st, true, ultimo, tempo, uscita);
    EXPECT_EQ(f.righe.size(), 1u);
    f.adesso += 10s;
    // The false flag selects the dry-run status text, while the summary is still written 30 s
    // after the previous one.
    riepilogo::fine_passata(st, false, ultimo, tempo, uscita);
    EXPECT_EQ(f.righe.size(), 2u);
    EXPECT_EQ(f.stati.back(), "  [10:00:00] 0.00 MH/s | shares 0 found (dry run)");
}

}  // namespace
