// Search passes: stop tests, start nonces, re-check, hand-over, reports, with a fake clock
// and a fake search.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <poseidon2b/tipi.hpp>

#include "mining/passate.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::EsitoRicerca;
using zelk::Modello;
using zelk::Punta;
using zelk::u128;
using zelk::spedizioniere::Lavoro;
using zelk::spedizioniere::StatisticheCondivise;
using zelk_worker::Durata;
using zelk_worker::FinePassate;
using zelk_worker::Istante;
using zelk_worker::ServiziPassate;
using zelk_worker::StatoPassate;
namespace generatore = zelk_worker::generatore;
namespace passate = zelk_worker::passate;

using poseidon2b::u128_da;

// Each call to avanza both returns the next value and advances the state it is given by reference,
// so two calls from one starting state give the first two outputs. Two starting states, two steps
// each, pin the exact sequence the passes draw start nonces from.
TEST(MiningPassate, GeneratorSequenceFromKnownStates) {
    u128 stato = 0;
    EXPECT_TRUE(generatore::avanza(stato) == u128_da(0, 0x14057B7EF767814FULL));
    EXPECT_TRUE(generatore::avanza(stato) == u128_da(0x06E84B487CE0E720ULL, 0x1A08EE1184BA6D32ULL));
    stato = 1;
    EXPECT_TRUE(generatore::avanza(stato) == u128_da(0, 0x6C576FAC43FD007CULL));
    EXPECT_TRUE(generatore::avanza(stato) == u128_da(0x2560BD640F18872AULL, 0x826886B3864A1B1BULL));
}

// By the expected value, seme keeps the low 96 bits of n and places the 32-bit id in the top 32
// bits. Here the top 32 bits of n are zero, so this case does not show whether they are
// overwritten or combined.
TEST(MiningPassate, SeedPutsProcessIdInTopBits) {
    const u128 n = u128_da(0x0000000012345678ULL, 0x9ABCDEF011223344ULL);
    const u128 s = generatore::seme(n, 0xDEADBEEFu);
    EXPECT_TRUE(s == u128_da(0xDEADBEEF12345678ULL, 0x9ABCDEF011223344ULL));
}

// Each row holds the reference height before the call, the tip reading, whether template "A"
// counts as superseded, and the reference height afterwards. Row 1 shows the first reading at
// height 100 setting an unset reference. Row 3 shows a higher height superseding. Row 5 shows a
// different template id at the same height superseding. Row 7 shows an id mismatch with no
// reference superseding and leaving the reference unset. A missing reading changes nothing.
TEST(MiningPassate, TipReadingSupersedesTemplate) {
    struct Caso {
        std::optional<std::uint64_t> rif_prima;
        std::optional<Punta> lettura;
        bool superato;
        std::optional<std::uint64_t> rif_dopo;
    };
    const std::vector<Caso> casi = {
        {std::nullopt, std::nullopt, false, std::nullopt},
        {std::nullopt, Punta{100, std::nullopt}, false, 100},
        {100, Punta{100, std::nullopt}, false, 100},
        {100, Punta{101, std::nullopt}, true, 100},
        {100, Punta{100, "A"}, false, 100},
        {100, Punta{100, "B"}, true, 100},
        {100, Punta{101, "A"}, true, 100},
        {std::nullopt, Punta{100, "B"}, true, std::nullopt},
        {std::nullopt, Punta{7, "A"}, false, 7},
    };
    for (std::size_t i = 0; i < casi.size(); ++i) {
        // superato updates the reference through its reference parameter, so each row works on its
        // own copy.
        auto rif = casi[i].rif_prima;
        EXPECT_EQ(passate::superato(casi[i].lettura, "A", rif), casi[i].superato) << "case " << i;
        EXPECT_EQ(rif, casi[i].rif_dopo) << "case " << i;
    }
}

// With the extra false argument, a template id that differs from "A" no longer supersedes at an
// equal height. The height is still recorded as the reference (100), so a later reading at 101
// supersedes.
TEST(MiningPassate, TemplateIdOfAnotherEndpointIsIgnoredButHeightStillCounts) {
    std::optional<std::uint64_t> rif;
    EXPECT_FALSE(passate::superato(Punta{100, "B"}, "A", rif, false));
    EXPECT_EQ(rif, 100u);
    EXPECT_FALSE(passate::superato(Punta{100, "C"}, "A", rif, false));
    EXPECT_TRUE(passate::superato(Punta{101, "A"}, "A", rif, false));
}

// By these cases the second argument is a count of found nonces. The result is true only when the
// count is exactly 1 and there is either no reading or a reading without a template id.
TEST(MiningPassate, AnnounceRule) {
    EXPECT_TRUE(passate::annuncia(std::nullopt, 1));
    EXPECT_TRUE(passate::annuncia(Punta{5, std::nullopt}, 1));
    EXPECT_FALSE(passate::annuncia(Punta{5, "A"}, 1));
    EXPECT_FALSE(passate::annuncia(std::nullopt, 0));
    EXPECT_FALSE(passate::annuncia(std::nullopt, 2));
}

// With avvio set, the rate is tries divided by the seconds elapsed since avvio: 50,000,000 / 10 s
// = 5,000,000. When no time has elapsed the rate is 0 rather than a division by zero. With avvio
// unset, it divides by search plus wait seconds instead: 50,000,000 / (4 + 6) = 5,000,000.
TEST(MiningPassate, RateSinceLoopStart) {
    zelk::spedizioniere::Statistiche s;
    const Istante t0 = Istante{} + 50s;
    s.avvio = t0;
    s.tentativi = 50'000'000;
    EXPECT_EQ(passate::velocita(s, t0 + 10s), 5'000'000u);
    EXPECT_EQ(passate::velocita(s, t0), 0u);
    s.avvio.reset();
    s.secondi_ricerca = 4.0;
    s.secondi_attesa = 6.0;
    EXPECT_EQ(passate::velocita(s, t0), 5'000'000u);
}

// A scripted environment for esegui_passate.
struct Banco {
    // This is the one clock every service below reads. Searches advance it by durata_passata and
    // the sleep service by its argument, so no run ever waits in real time.
    Istante adesso = Istante{} + 1000s;
    std::vector<std::string> righe;  // "OUT ..." or "ERR ..."
    std::vector<std::string> stati;
    // Each stop test takes one reading off the front. Once the queue is empty, every later test
    // sees no reading.
    std::deque<std::optional<Punta>> letture;  // one per stop test; empty deque: none
    std::vector<u128> inizi_cpu, inizi_schede;
    // Each CPU pass takes the next entry. Once the queue is empty, a pass finds nothing.
    std::deque<std::vector<u128>> trovati;      // per CPU pass
    // An entry holding text makes that card pass fail with it. An empty entry, or an empty queue,
    // lets the card pass succeed.
    std::deque<std::optional<std::string>> errori_schede;  // per card pass: text or success
    // This is both the duration a search reports and the amount it advances the clock.
    Durata durata_passata = 1s;
    // Each handed-over share is recorded as nonce, rate and announce flag.
    std::vector<std::tuple<u128, std::uint64_t, bool>> consegnati;
    std::deque<std::optional<std::string>> rifiuti;
    std::shared_ptr<StatisticheCondivise> statistiche = std::make_shared<StatisticheCondivise>();
    // These two are read when servizi() runs, so they must be set before it is called.
    bool schede = false;
    bool invio = true;

    // The lambdas capture this, so the Banco must outlive the returned services. Queues changed
    // after this call still feed them, but schede and invio are fixed at the time of the call.
    ServiziPassate servizi() {
        ServiziPassate s;
        s.tempo = {[this] { return adesso; }, [this](Durata d) { adesso += d; }};
        s.uscita = {[] { return std::string("08:00:00"); },
                    [this](const std::string& t) { righe.push_back("OUT " + t); },
                    [this](const std::string& t) { righe.push_back("ERR " + t); },
                    [this](const std::string& t) { stati.push_back(t); }};
        // A stop test with the queue empty returns no reading, which the superato table treats as
        // never superseding.
        s.punta = [this]() -> std::optional<Punta> {
            if (letture.empty()) return std::nullopt;
            auto l = letture.front();
            letture.pop_front();
            return l;
        };
        // A CPU pass always reports 1024 tries. Each call appends its start nonce, which is how
        // the runs below check the start nonce of every pass.
        s.cerca_cpu = [this](const Modello&, u128 inizio) {
            inizi_cpu.push_back(inizio);
            EsitoRicerca e;
            if (!trovati.empty()) {
                e.trovati = trovati.front();
                trovati.pop_front();
            }
            e.durata = durata_passata;
            e.tentativi = 1024;
            adesso += durata_passata;
            return e;
        };
        if (schede) {
            s.cerca_schede = [this](const Modello&,
                                    u128 inizio) -> zelk::Esito<EsitoRicerca, std::string> {
                inizi_schede.push_back(inizio);
                std::optional<std::string> errore;
                if (!errori_schede.empty()) {
                    errore = errori_schede.front();
                    errori_schede.pop_front();
                }
                // A failed card pass returns before advancing the clock or reporting tries, so it
                // costs no time and adds no tries.
                if (errore) return *errore;
                EsitoRicerca e;
                e.durata = durata_passata;
                e.tentativi = 4096;
                adesso += durata_passata;
                return e;
            };
        }
        s.consegna = [this](const std::shared_ptr<Lavoro>&, u128 n, std::uint64_t v, bool sg) {
            consegnati.emplace_back(n, v, sg);
        };
        s.rifiuti_da_dire = [this]() -> std::optional<std::string> {
            if (rifiuti.empty()) return std::nullopt;
            auto r = rifiuti.front();
            rifiuti.pop_front();
            return r;
        };
        s.statistiche = statistiche;
        s.schema = &zelk::pow::schema();
        s.invio = invio;
        // The rate is measured from the instant the services are built, so in the share case 1024
        // tries after the one-second pass give a rate of 1024.
        statistiche->valori.avvio = adesso;
        return s;
    }

    // The last summary is stamped at the current clock, so the 30-second periodic summary cannot
    // fall inside these runs, all of which are shorter than that.
    StatoPassate stato() const {
        StatoPassate s;
        s.ultimo_riepilogo = adesso;
        return s;
    }

    // The default target of 0xFF in every byte is the highest 256-bit value, so re-checks pass
    // unless a run lowers it. Field i holds i * 0x1111.
    Modello modello(Durata validita = 20s, std::uint8_t byte_target = 0xFF) {
        Modello m;
        m.ricevuto = adesso;
        m.validita = validita;
        m.id = "A";
        m.target.fill(byte_target);
        for (unsigned i = 0; i < 16; ++i) m.campi[i] = i * 0x1111;
        return m;
    }
};

std::shared_ptr<Lavoro> lavoro() {
    return std::make_shared<Lavoro>("A", Istante{}, 1);
}

// With 1.5 s of validity left, the run ends as expired before any pass. No search starts, the
// generator state stays at its initial 0, and the job is counted once as expired.
TEST(MiningPassate, TemplateWithOnePointFiveSecondsLeftIsNotSearched) {
    Banco b;
    const auto s = b.servizi();
    StatoPassate stato = b.stato();
    const Modello m = b.modello(1500ms);
    EXPECT_EQ(zelk_worker::esegui_passate(m, lavoro(), std::nullopt, std::nullopt, b.adesso + 10s,
                                          stato, s),
              FinePassate::Scaduto);
    EXPECT_TRUE(b.inizi_cpu.empty());
    EXPECT_EQ(b.statistiche->valori.lavori_scaduti, 1u);
    EXPECT_TRUE(stato.generatore == 0);  // not advanced
}

// Passes take 4 s against a 10 s deadline on a 60 s template. A pass starts only while its start
// time is before the deadline. Statistics gather 3 × 1024 tries and 12 s of searching, and each
// pass leaves one status line.
TEST(MiningPassate, TenSecondDeadlineEndsPassesAfterRunningOne) {
    Banco b;
    b.durata_passata = 4s;
    const auto s = b.servizi();
    StatoPassate stato = b.stato();
    const Modello m = b.modello(60s);
    EXPECT_EQ(zelk_worker::esegui_passate(m, lavoro(), std::nullopt, std::nullopt, b.adesso + 10s,
                                          stato, s),
              FinePassate::Scaduto);
    // Passes start at 0, 4 and 8 s; the one at 12 s does not.
    EXPECT_EQ(b.inizi_cpu.size(), 3u);
    const auto v = b.statistiche->istantanea();
    EXPECT_EQ(v.lavori_scaduti, 1u);
    EXPECT_EQ(v.tentativi, 3u * 1024u);
    EXPECT_DOUBLE_EQ(v.secondi_ricerca, 12.0);
    EXPECT_EQ(b.stati.size(), 3u);
    // Start nonces follow the generator, one step per pass.
    u128 g = 0;
    // g starts from 0 because a fresh StatoPassate's generator is 0, the same state the run began
    // from.
    for (const u128 inizio : b.inizi_cpu) EXPECT_TRUE(inizio == generatore::avanza(g));
}

// Three readings but two passes: a stop test runs before each pass. The first two readings at
// height 100 let passes run; the third, at 101, supersedes before a third pass. The job is counted
// as superseded, not as expired.
TEST(MiningPassate, TipReadingsSupersedeOnHeightChange) {
    Banco b;
    b.letture = {Punta{100, std::nullopt}, Punta{100, std::nullopt}, Punta{101, std::nullopt}};
    const auto s = b.servizi();
    StatoPassate stato = b.stato();
    EXPECT_EQ(zelk_worker::esegui_passate(b.modello(), lavoro(), std::nullopt, std::nullopt,
                                          b.adesso + 10s, stato, s),
              FinePassate::Superato);
    EXPECT_EQ(b.inizi_cpu.size(), 2u);
    EXPECT_EQ(b.statistiche->valori.lavori_superati, 1u);
    EXPECT_EQ(b.statistiche->valori.lavori_scaduti, 0u);
}

TEST(MiningPassate, TurnReadingForAnotherTemplateSupersedesBeforeAnySearch) {
    Banco b;
    b.letture = {Punta{100, "B"}};
    const auto s = b.servizi();
    StatoPassate stato = b.stato();
    // The turn reading and reference height 100 are passed in, and the first stop test reads
    // template "B" at that height. That id mismatch supersedes before any search runs.
    EXPECT_EQ(zelk_worker::esegui_passate(b.modello(), lavoro(), Punta{100, "B"}, 100,
                                          b.adesso + 10s, stato, s),
              FinePassate::Superato);
    EXPECT_TRUE(b.inizi_cpu.empty());
}

TEST(MiningPassate, OneNonceWithoutTemplateIdIsAnnouncedAndReported) {
    Banco b;
    b.trovati = {{0x42}};
    // There is no reading before the first pass. The second reading, for template "B" with no
    // reference height set, supersedes after one pass, so exactly one pass runs.
    b.letture = {std::nullopt, Punta{7, "B"}};
    const auto s = b.servizi();
    StatoPassate stato = b.stato();
    zelk_worker::esegui_passate(b.modello(), lavoro(), std::nullopt, std::nullopt, b.adesso + 10s,
                                stato, s);
    ASSERT_EQ(b.consegnati.size(), 1u);
    EXPECT_TRUE(std::get<0>(b.consegnati[0]) == 0x42);
    EXPECT_EQ(std::get<1>(b.consegnati[0]), 1024u);  // 1024 tries in 1 s since the start
    EXPECT_TRUE(std::get<2>(b.consegnati[0]));
    ASSERT_FALSE(b.righe.empty());
    // The nonce is printed as 32 hexadecimal digits after the fixed timestamp.
    EXPECT_EQ(b.righe[0], "OUT   [08:00:00] share 0x00000000000000000000000000000042");
    EXPECT_EQ(b.statistiche->valori.trovate, 1u);
}

// Each row gives the turn reading, the nonces of the single pass, the submit flag, the expected
// number of hand-overs, the announce flag and the printed lines. The share line appears only when
// annuncia holds, meaning one nonce and a turn reading without template id. The dry-run line
// follows it when submitting is off. With submitting off nothing is handed over, yet every found
// nonce is still counted.
TEST(MiningPassate, HandOverCasesFollowTheAnnounceTable) {
    struct Caso {
        std::optional<Punta> turno;
        std::vector<u128> trovati;
        bool invio;
        std::size_t consegne;
        bool segnala;
        std::vector<std::string> righe;
    };
    const std::string linea = "OUT   [08:00:00] share 0x00000000000000000000000000000005";
    const std::string vuoto = "OUT            (dry run: not submitted)";
    const std::vector<Caso> casi = {
        {Punta{1, "A"}, {5}, true, 1, false, {}},
        {Punta{1, "A"}, {5}, false, 0, false, {}},
        {Punta{1, std::nullopt}, {5}, true, 1, true, {linea}},
        {std::nullopt, {5}, false, 0, false, {linea, vuoto}},
        {std::nullopt, {5, 6}, true, 2, false, {}},
        {std::nullopt, {5, 6}, false, 0, false, {}},
    };
    for (std::size_t i = 0; i < casi.size(); ++i) {
        Banco b;
        b.invio = casi[i].invio;
        b.trovati = {casi[i].trovati};
        // There is no reading before the first pass; template "Z", with no reference height, then
        // supersedes, so each row runs exactly one pass.
        b.letture = {std::nullopt, Punta{1, "Z"}};
        const auto s = b.servizi();
        StatoPassate stato = b.stato();
        zelk_worker::esegui_passate(b.modello(), lavoro(), casi[i].turno, std::nullopt,
                                    b.adesso + 10s, stato, s);
        EXPECT_EQ(b.consegnati.size(), casi[i].consegne) << "case " << i;
        for (const auto& c : b.consegnati) EXPECT_EQ(std::get<2>(c), casi[i].segnala) << i;
        EXPECT_EQ(b.righe, casi[i].righe) << "case " << i;
        EXPECT_EQ(b.statistiche->valori.trovate, casi[i].trovati.size()) << "case " << i;
    }
}

TEST(MiningPassate, FailedRecheckIsNeverHandedOverAndReportedAtMostEveryTenSeconds) {
    Banco b;
    b.durata_passata = 5s;
    // Pass 1: 2 bad nonces, pass 2 (5 s later): 1 bad, pass 3 (10 s): nothing.
    b.trovati = {{1, 2}, {3}, {}};
    const auto s = b.servizi();
    StatoPassate stato = b.stato();
    // Passes start at 0, 5 and 10 s before the 12 s deadline. Every re-check fails against the
    // zero target. The second line carries only pass two's single failure, so failures gather in
    // ricontrolli_falliti between reports, and the counter is back at zero when the run ends.
    const Modello m = b.modello(60s, 0x00);  // target 0: no digest is below it
    zelk_worker::esegui_passate(m, lavoro(), std::nullopt, std::nullopt, b.adesso + 12s, stato, s);
    EXPECT_TRUE(b.consegnati.empty());
    const std::string coda =
        " share(s) failed local re-verification - not submitted (possible hardware issue)";
    ASSERT_EQ(b.righe.size(), 2u);
    EXPECT_EQ(b.righe[0], "ERR   [08:00:00] 2" + coda);
    EXPECT_EQ(b.righe[1], "ERR   [08:00:00] 1" + coda);
    EXPECT_EQ(stato.ricontrolli_falliti, 0u);
    // Found nonces are counted before the re-check.
    EXPECT_EQ(b.statistiche->valori.trovate, 3u);
}

TEST(MiningPassate, DigestEqualToTargetFailsRecheck) {
    Banco b;
    Modello m = b.modello();
    const u128 nonce = 77;
    // The target is set equal to the digest of the fields with nonce 77 in place, and the equal
    // case fails, so a re-check passes only when the digest is strictly below the target.
    m.target = zelk::pow::schema().digest(
        zelk::pow::campi_con_nonce(m.campi, m.indice_nonce, nonce));
    EXPECT_FALSE(passate::ricontrolla(m, zelk::pow::schema(), nonce));
    // One more than the digest, as a 256-bit little-endian number, lets it pass.
    for (auto& byte : m.target) {
        // Byte 0 is the lowest, so the increment carries upward while a byte wraps to 0. For
        // example, a byte 0 of 0xFF becomes 0x00 and byte 1 is incremented.
        if (++byte != 0) break;
    }
    EXPECT_TRUE(passate::ricontrolla(m, zelk::pow::schema(), nonce));
}

TEST(MiningPassate, CardErrorFallsBackToCpuWithSameNonceAndIsPrintedOncePerText) {
    Banco b;
    b.schede = true;
    // With 2 s passes against a 9 s deadline, passes start at 0, 2, 4, 6 and 8 s. Each failed card
    // call is followed by a CPU pass with the same start nonce, and the successful fourth card
    // call needs none, giving 5 card calls and 4 CPU passes. Three identical errors in a row print
    // one line. The same text after the success prints again, giving two lines.
    b.errori_schede = {"boom", "boom", "boom", std::nullopt, "boom"};
    b.durata_passata = 2s;
    const auto s = b.servizi();
    StatoPassate stato = b.stato();
    zelk_worker::esegui_passate(b.modello(60s), lavoro(), std::nullopt, std::nullopt,
                                b.adesso + 9s, stato, s);
    ASSERT_EQ(b.inizi_schede.size(), 5u);
    ASSERT_EQ(b.inizi_cpu.size(), 4u);
    EXPECT_TRUE(b.inizi_cpu[0] == b.inizi_schede[0]);
    EXPECT_TRUE(b.inizi_cpu[3] == b.inizi_schede[4]);
    const std::string linea = "ERR   [08:00:00] GPU error: boom - continuing on CPU";
    EXPECT_EQ(b.righe, (std::vector<std::string>{linea, linea}));
    // The failed card attempts add nothing: 4 CPU passes and 1 card pass.
    EXPECT_EQ(b.statistiche->valori.tentativi, 4u * 1024u + 4096u);
}

TEST(MiningPassate, RefusalSummaryLineIsPrintedAfterThePass) {
    Banco b;
    // The refusal text is printed unchanged after the ERR marker, including its two leading
    // spaces, once the single pass ends.
    b.rifiuti = {std::string("  [08:00:00] 3 shares rejected: bad")};
    b.letture = {std::nullopt, Punta{1, "Z"}};
    const auto s = b.servizi();
    StatoPassate stato = b.stato();
    zelk_worker::esegui_passate(b.modello(), lavoro(), std::nullopt, std::nullopt, b.adesso + 10s,
                                stato, s);
    EXPECT_EQ(b.righe, (std::vector<std::string>{"ERR   [08:00:00] 3 shares rejected: bad"}));
}

}  // namespace
