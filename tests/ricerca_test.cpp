/*
 * Tests the nonce search cerca and its variant-forcing form cerca_con against the general schema
 * digest. A template carries fields, a nonce index, a target, a receive time and a lifetime; n
 * threads each walk their own progression from inizio in batches of 512, and the result reports
 * the nonces found, the tries and the time taken. Helpers rehash every reported nonce the slow way
 * to check that it meets the target and is its thread's first hit, and other tests check that the
 * prepared fast path and every eight-lane variant give the schema's digests, including across the
 * 2^64 and 2^128 wraps.
 */
#include "ricerca.hpp"

#include <poseidon2b/intermedio.hpp>
#include <poseidon2b/permutazione.hpp>
#include <poseidon2b/varianti.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modello.hpp"
#include "pow.hpp"
#include "support/esa.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::Digest;
using zelk::Modello;
using zelk::Orologio;
using zelk::u128;
using zelk::modello::sotto_il_target;
using zelk::pow::Campi;
using zelk::ricerca::cerca;
using zelk_test::esa;

// Fixed seed so random fields and nonces repeat between runs; SEME + 1 and SEME + 2 give later
// tests their own streams, and failures print the seed.
constexpr std::uint64_t SEME = 0x5eed0004;

const zelk::pow::Schema& schema() { return zelk::pow::schema(); }

// The one-state permutation of the variant chosen for this processor.
poseidon2b::permutazione::FunzionePermuta permuta_scelta() {
    return poseidon2b::varianti::permuta1(poseidon2b::varianti::scelta());
}

// The fast path's prepared sponge for these fields under the schema's tag.
poseidon2b::intermedio::Intermedio prepara(const Campi& campi) {
    return poseidon2b::intermedio::prepara(schema().dominio, campi, permuta_scelta());
}

// As a target, riempito(0xff) is met by every digest except the all-0xff one, and riempito(0) by
// none.
Digest riempito(std::uint8_t v) {
    Digest d;
    d.fill(v);
    return d;
}

// A target that accepts about one digest in eight.
Digest target_facile() {
    // Only byte 31, the most significant, is set, so a digest passes exactly when its top byte is
    // below 0x20: 32 of 256 values.
    Digest d{};
    d[31] = 0x20;
    return d;
}

// Adds one to a little-endian 256-bit value, carrying through bytes that wrap to zero; on a digest
// it gives the smallest target that digest meets.
Digest piu_uno(Digest d) {
    for (auto& b : d)
        if (++b != 0) break;
    return d;
}

Campi campi_di_prova(std::uint64_t seme) {
    // Same seed, same sixteen fields, so templates built from SEME are identical in every test.
    std::mt19937_64 g(seme);
    Campi c;
    for (auto& v : c) v = zelk_test::casuale(g);
    return c;
}

// A template whose age stays zero for the whole test: received an hour from now.
Modello senza_eta(Digest target, std::chrono::nanoseconds validita = 30s, unsigned indice = 10) {
    // The nonce sits at field indice, 10 by default, and the lifetime defaults to 30 s.
    Modello m;
    m.ricevuto = Orologio::now() + 1h;
    m.validita = validita;
    m.campi = campi_di_prova(SEME);
    m.target = target;
    m.indice_nonce = indice;
    return m;
}

Digest digest_generale(const Modello& m, u128 nonce) {
    // Reference digest: put the nonce into the template's index and hash all sixteen fields with
    // the schema.
    return schema().digest(zelk::pow::campi_con_nonce(m.campi, m.indice_nonce, nonce));
}

void ricontrolla(const Modello& m, const zelk::EsitoRicerca& e) {
    // Tries must be whole batches of 512, and every reported nonce must be strictly below the
    // target when rehashed.
    EXPECT_EQ(e.tentativi % 512, 0u);
    for (const u128 n : e.trovati)
        EXPECT_TRUE(sotto_il_target(digest_generale(m, n), m.target)) << "nonce " << esa(n);
}

// Each nonce found must be the first hit of its thread's progression inizio + i + k n.
void primo_della_sua_progressione(const Modello& m, const zelk::EsitoRicerca& e, unsigned n,
                                  u128 inizio) {
    std::set<unsigned> fili;
    for (const u128 trovato : e.trovati) {
        // 128-bit subtraction wraps, so trovato - inizio is the true offset i + k n even when the
        // progression passed 2^128 - 1 and trovato is numerically smaller than inizio.
        const unsigned i = static_cast<unsigned>((trovato - inizio) % n);
        // A second nonce from one thread fails, since each thread stops at its first hit.
        EXPECT_TRUE(fili.insert(i).second) << "two nonces from thread " << i;
        u128 nonce = inizio + i;
        // Walks at most 512 steps of the thread's progression, requiring that no nonce before
        // trovato meets the target; if trovato is not reached within 512, the check after the loop
        // fails.
        for (int k = 0; k < 512 && nonce != trovato; ++k, nonce += n)
            EXPECT_FALSE(sotto_il_target(digest_generale(m, nonce), m.target))
                << "thread " << i << " skipped the hit " << esa(nonce);
        EXPECT_EQ(esa(nonce), esa(trovato)) << "not in the first batch of thread " << i;
    }
}

TEST(Ricerca, ScadenzaAlNanosecondo) {
    struct Caso {
        const char* nome;
        std::chrono::nanoseconds validita;
        std::uint64_t tentativi;
    } casi[] = {
        {"lifetime 0", 0ns, 0},
        {"lifetime exactly 1.5 s", 1500ms, 0},
        {"lifetime 1.5 s + 1 ns", 1500ms + 1ns, 512},
    };
    // A batch starts only while age plus 1.5 s is strictly below the lifetime: at exactly 1.5 s
    // nothing runs, and one nanosecond more allows one batch, whose first nonce meets the all-0xff
    // target.
    for (const auto& c : casi) {
        const Modello m = senza_eta(riempito(0xff), c.validita);
        const auto e = cerca(m, schema(), 1, 77);
        EXPECT_EQ(e.tentativi, c.tentativi) << c.nome;
        EXPECT_EQ(e.trovati.size(), c.tentativi / 512) << c.nome;
    }
}

TEST(Ricerca, ModelloGiaScadutoNonProvaNulla) {
    Modello m = senza_eta(riempito(0xff), 11500ms);
    m.ricevuto = Orologio::now() - 10s;  // age 10 s + 1.5 s reaches 11.5 s
    // Even with four threads, none may start a batch.
    const auto e = cerca(m, schema(), 4, 0);
    EXPECT_TRUE(e.trovati.empty());
    EXPECT_EQ(e.tentativi, 0u);
}

TEST(Ricerca, ZeroFiliUsaUnFilo) {
    const Modello m = senza_eta(riempito(0xff));
    const u128 inizio = poseidon2b::u128_da(5, 0x1234);
    // Zero threads behave like one: the first nonce is inizio itself, which meets the all-0xff
    // target, after one batch.
    const auto e = cerca(m, schema(), 0, inizio);
    ASSERT_EQ(e.trovati.size(), 1u);
    EXPECT_EQ(esa(e.trovati[0]), esa(inizio));
    EXPECT_EQ(e.tentativi, 512u);
}

TEST(Ricerca, TargetTuttoFFOgniFiloColpisceSubito) {
    const Modello m = senza_eta(riempito(0xff));
    const u128 inizio = ~u128{0} - 2;  // the threads' first nonces wrap past 2^128 - 1
    const unsigned n = 6;
    // inizio + 3, + 4 and + 5 wrap to 0, 1 and 2; every thread hits on its first nonce, and tries
    // equal 512 per hit, so a thread that reports nothing must have run no batch.
    const auto e = cerca(m, schema(), n, inizio);
    ASSERT_FALSE(e.trovati.empty());
    EXPECT_LE(e.trovati.size(), n);
    EXPECT_EQ(e.tentativi, 512u * e.trovati.size());
    std::set<u128> attesi;
    for (unsigned i = 0; i < n; ++i) attesi.insert(inizio + i);
    std::set<u128> visti;
    for (const u128 t : e.trovati) {
        EXPECT_TRUE(attesi.count(t)) << esa(t);
        EXPECT_TRUE(visti.insert(t).second) << "twice: " << esa(t);
    }
    ricontrolla(m, e);
}

TEST(Ricerca, TargetZeroCorreFinoAllaScadenza) {
    // Target zero accepts nothing, so the pass works until the deadline: a 1.56 s lifetime minus
    // the 1.5 s margin leaves 60 ms, and the call must not return before then.
    Modello m = senza_eta(riempito(0), 1500ms + 60ms);
    m.ricevuto = Orologio::now();
    const auto e = cerca(m, schema(), 2, 0);
    EXPECT_TRUE(e.trovati.empty());
    EXPECT_EQ(e.tentativi % 512, 0u);
    EXPECT_GE(Orologio::now(), m.ricevuto + 60ms) << "returned before the deadline";
    EXPECT_GT(e.durata, 0ns);
}

TEST(Ricerca, ProgressioneOltre2Alla128) {
    // Choose a start just below 2^128 whose first hit, for a one-thread pass, comes after
    // the wrap: the target is one above the smallest digest among the first post-wrap nonces.
    Modello m = senza_eta(riempito(0));
    const auto permuta = permuta_scelta();
    const auto im = prepara(m.campi);
    auto d = [&](u128 nonce) { return poseidon2b::intermedio::digest(im, nonce, permuta); };
    auto minore = [](const Digest& a, const Digest& b) { return sotto_il_target(a, b); };
    // Attempt t starts 3 + 16t nonces below the wrap; a start is kept only when the smallest
    // digest among nonces 0 to 7 is strictly below every digest before the wrap.
    for (int tentativo = 0; tentativo < 64; ++tentativo) {
        const u128 inizio = ~u128{0} - 2 - 16 * tentativo;
        const int prima_del_giro = 3 + 16 * tentativo;
        Digest min_prima = riempito(0xff);
        // std::min with the target comparison keeps the smaller digest as a 256-bit little-endian
        // integer.
        for (int k = 0; k < prima_del_giro; ++k) min_prima = std::min(min_prima, d(inizio + k), minore);
        u128 scelto = 0;
        Digest min_dopo = riempito(0xff);
        for (u128 k = 0; k < 8; ++k)
            if (minore(d(k), min_dopo)) min_dopo = d(k), scelto = k;
        if (!minore(min_dopo, min_prima)) continue;
        m.target = piu_uno(min_dopo);
        const auto e = cerca(m, schema(), 1, inizio);
        ASSERT_EQ(e.trovati.size(), 1u);
        EXPECT_EQ(esa(e.trovati[0]), esa(scelto)) << "start " << esa(inizio);
        EXPECT_EQ(e.tentativi, 512u);
        return;
    }
    FAIL() << "no suitable start found";
}

TEST(Ricerca, OgniFiloSegueLaSuaProgressione) {
    Modello m = senza_eta(target_facile());
    // Starting at 2^128 - 5 with three threads makes every progression cross the wrap within its
    // first two steps; tries must lie between 512 per hit and 512 per thread.
    const u128 inizio = ~u128{0} - 4;
    const unsigned n = 3;
    const auto e = cerca(m, schema(), n, inizio);
    ASSERT_FALSE(e.trovati.empty());
    EXPECT_LE(e.trovati.size(), n);
    EXPECT_GE(e.tentativi, 512u * e.trovati.size());
    EXPECT_LE(e.tentativi, 512u * n);
    ricontrolla(m, e);
    primo_della_sua_progressione(m, e, n, inizio);
}

TEST(Ricerca, IndiceDiversoDa10UsaLaViaGenerale) {
    // Any index other than 10 takes the general path, which must still honour the target and the
    // first-hit order of each thread.
    for (unsigned indice : {0u, 3u, 15u}) {
        Modello m = senza_eta(target_facile(), 30s, indice);
        const auto e = cerca(m, schema(), 2, 1000);
        ASSERT_FALSE(e.trovati.empty()) << indice;
        ricontrolla(m, e);
        primo_della_sua_progressione(m, e, 2, 1000);
    }
}

TEST(Ricerca, IndiceOltre15Termina) {
    // An index of 16 ends the process with the same code and message as campi_con_nonce.
    Modello m = senza_eta(target_facile(), 30s, 16);
    EXPECT_EXIT(cerca(m, schema(), 2, 0), ::testing::ExitedWithCode(101), "nonce field index 16");
}

// For random fields the prepared sponge must not change when only field 10 changes, and its digest
// of a nonce, under the portable permutation and the clmul one when available, must equal the
// schema digest with the nonce at index 10; case 0 uses the all-ones nonce.
TEST(Ricerca, ViaVeloceUgualeAllaGenerale) {
    std::mt19937_64 g(SEME + 1);
    std::vector<poseidon2b::permutazione::FunzionePermuta> varianti = {
        &poseidon2b::permutazione::permuta_portatile};
    if (poseidon2b::varianti::disponibile(poseidon2b::varianti::Variante::clmul))
        varianti.push_back(&poseidon2b::permutazione::permuta_clmul);
    for (int caso = 0; caso < 40; ++caso) {
        Campi campi;
        for (auto& v : campi) v = zelk_test::casuale(g);
        const auto im = prepara(campi);
        Campi altro = campi;
        altro[10] = zelk_test::casuale(g);  // field 10 is never read
        const auto im2 = prepara(altro);
        EXPECT_EQ(im.stato, im2.stato);
        EXPECT_EQ(im.coda, im2.coda);
        const u128 nonce = caso == 0 ? ~u128{0} : zelk_test::casuale(g);
        const Digest atteso = schema().digest(zelk::pow::campi_con_nonce(campi, 10, nonce));
        for (const auto permuta : varianti)
            ASSERT_EQ(esa(poseidon2b::intermedio::digest(im, nonce, permuta)), esa(atteso))
                << "seed " << SEME + 1 << " case " << caso;
    }
}

// Each eight-nonce variant, forced: the same digests, the same nonces found, the same tries.
using poseidon2b::varianti::Variante;
using Nonce8 = poseidon2b::intermedio::Valori8;
constexpr std::size_t CORSIE = poseidon2b::permutazione::CORSIE;

// Runs once per variant in TUTTE; SetUp skips those disponibile rejects, and permuta() gives the
// chosen variant's eight-lane permutation.
class VarianteRicerca : public ::testing::TestWithParam<Variante> {
protected:
    void SetUp() override {
        if (!poseidon2b::varianti::disponibile(GetParam()))
            GTEST_SKIP() << "variant " << poseidon2b::varianti::nome(GetParam())
                         << " not run: this processor or OS lacks it";
    }
    static auto permuta() { return poseidon2b::varianti::permuta8(GetParam()); }
};

TEST_P(VarianteRicerca, DigestDiOttoNonceUgualiAlloSchema) {
    std::mt19937_64 g(SEME + 2);
    // Groups that cross 2^64 - 1 and wrap past 2^128 - 1, the edge in every lane position.
    std::vector<Nonce8> gruppi;
    // Lane j gets spigolo - pos + j, so lane pos holds the edge and lane pos + 1 the first value
    // past it; the 64-bit edge is widened to u128 first, so adding one gives 2^64 rather than
    // wrapping.
    for (const u128 spigolo : {u128{~std::uint64_t{0}}, ~u128{0}})
        for (std::size_t pos = 0; pos < CORSIE; ++pos) {
            Nonce8 n;
            for (std::size_t j = 0; j < CORSIE; ++j) n[j] = spigolo - pos + j;
            gruppi.push_back(n);
        }
    for (int caso = 0; caso < 4; ++caso) {
        Nonce8 n;
        for (auto& x : n) x = zelk_test::casuale(g);
        gruppi.push_back(n);
    }
    for (int modello = 0; modello < 4; ++modello) {
        Campi campi;
        for (auto& v : campi) v = zelk_test::casuale(g);
        const auto im = prepara(campi);
        for (const Nonce8& n : gruppi) {
            const auto digest = poseidon2b::intermedio::digest8(im, n, permuta());
            for (std::size_t j = 0; j < CORSIE; ++j)
                ASSERT_EQ(esa(digest[j]),
                          esa(schema().digest(zelk::pow::campi_con_nonce(campi, 10, n[j]))))
                    << "seed " << SEME + 2 << " template " << modello << " lane " << j
                    << " nonce " << esa(n[j]);
        }
    }
}

// The digests of a one-thread progression from `base`, computed eight at a time.
std::vector<Digest> digest_progressione(const Modello& m, u128 base, std::size_t quanti) {
    const auto im = prepara(m.campi);
    const auto permuta = poseidon2b::varianti::permuta8(poseidon2b::varianti::scelta());
    std::vector<Digest> d;
    // Nonces go in groups of CORSIE, so quanti is rounded up to a multiple of it, and index i of
    // the result is the digest of base + i.
    for (std::size_t i = 0; i < quanti; i += CORSIE) {
        Nonce8 n;
        for (std::size_t j = 0; j < CORSIE; ++j) n[j] = base + i + j;
        for (const Digest& x : poseidon2b::intermedio::digest8(im, n, permuta)) d.push_back(x);
    }
    return d;
}

TEST_P(VarianteRicerca, PrimoColpoComeUnoAllaVolta) {
    // A start and a target whose first hit lands at position t of the thread's progression:
    // t's digest is below every digest before it, and the target is one above it.
    Modello m = senza_eta(riempito(0));
    const u128 base = ~u128{0} - 2999;  // the progressions cross 2^128 - 1
    const std::vector<Digest> d = digest_progressione(m, base, 6000);
    auto minore = [](const Digest& a, const Digest& b) { return sotto_il_target(a, b); };
    struct Caso {
        const char* nome;
        std::size_t t;
        std::uint64_t tentativi;
    } casi[] = {
        {"lane 0 of the first group", 0, 512},
        {"lane 7 of the first group", 7, 512},
        {"lane 0 of the second group", 8, 512},
        {"last nonce of the first batch", 511, 512},
        {"first nonce of the second batch", 512, 1024},
        {"lane 3 of the second batch", 515, 1024},
    };
    for (const Caso& c : casi) {
        std::size_t p = c.t;
        // Finds the first p at or after t whose digest is strictly below each of the t digests
        // before it; starting at p - t then makes p the thread's first hit at offset t. For t = 0
        // the inner loop is empty and p is 0.
        for (; p < d.size(); ++p) {
            bool record = true;
            for (std::size_t i = p - c.t; i < p && record; ++i) record = minore(d[p], d[i]);
            if (record) break;
        }
        ASSERT_LT(p, d.size()) << c.nome << ": no start found";
        const u128 inizio = base + (p - c.t);
        m.target = piu_uno(d[p]);
        ASSERT_TRUE(sotto_il_target(digest_generale(m, base + p), m.target)) << c.nome;
        const auto e = zelk::ricerca::detail::cerca_con(m, schema(), 1, inizio, GetParam());
        ASSERT_EQ(e.trovati.size(), 1u) << c.nome;
        EXPECT_EQ(esa(e.trovati[0]), esa(base + p)) << c.nome;
        EXPECT_EQ(e.tentativi, c.tentativi) << c.nome;

        // A target equal to that digest is not met by it: the pass goes on to the next
        // digest below it, found in the same table.
        m.target = d[p];
        // Equal does not meet the target, so the scan looks for the next digest strictly below
        // d[p].
        std::size_t dopo = p + 1;
        while (dopo < d.size() && !minore(d[dopo], m.target)) ++dopo;
        ASSERT_LT(dopo, d.size()) << c.nome;
        const auto f = zelk::ricerca::detail::cerca_con(m, schema(), 1, inizio, GetParam());
        ASSERT_EQ(f.trovati.size(), 1u) << c.nome << ", equal target";
        EXPECT_EQ(esa(f.trovati[0]), esa(base + dopo)) << c.nome << ", equal target";
        // Tries are whole batches up to the hit's offset from the start: an offset of 600 needs
        // 600 / 512 + 1 = 2 batches, 1024 tries.
        EXPECT_EQ(f.tentativi, 512u * ((dopo - (p - c.t)) / 512 + 1)) << c.nome << ", equal target";
    }
}

TEST_P(VarianteRicerca, OgniFiloSegueLaSuaProgressione) {
    Modello m = senza_eta(target_facile());
    const u128 inizio = ~u128{0} - 4;
    const unsigned n = 3;
    const auto e = zelk::ricerca::detail::cerca_con(m, schema(), n, inizio, GetParam());
    ASSERT_FALSE(e.trovati.empty());
    EXPECT_LE(e.trovati.size(), n);
    EXPECT_GE(e.tentativi, 512u * e.trovati.size());
    EXPECT_LE(e.tentativi, 512u * n);
    ricontrolla(m, e);
    primo_della_sua_progressione(m, e, n, inizio);
}

TEST_P(VarianteRicerca, TargetTuttoFFOgniFiloColpisceIlPrimo) {
    const Modello m = senza_eta(riempito(0xff));
    // Each of four threads' first nonces, inizio to inizio + 3, meets the all-0xff target, and
    // each reporting thread ran exactly one batch.
    const u128 inizio = 0x5555;
    const unsigned n = 4;
    const auto e = zelk::ricerca::detail::cerca_con(m, schema(), n, inizio, GetParam());
    ASSERT_FALSE(e.trovati.empty());
    EXPECT_EQ(e.tentativi, 512u * e.trovati.size());
    for (const u128 t : e.trovati) {
        EXPECT_GE(t, inizio);
        EXPECT_LT(t, inizio + n);
    }
}

INSTANTIATE_TEST_SUITE_P(Varianti, VarianteRicerca,
                         ::testing::ValuesIn(poseidon2b::varianti::TUTTE),
                         [](const auto& info) {
                             // Each instance is named after its variant, so a skipped one is easy
                             // to identify.
                             return std::string(poseidon2b::varianti::nome(info.param));
                         });

TEST(Ricerca, VarianteMancanteTermina) {
    const Modello m = senza_eta(riempito(0xff));
    int provate = 0;
    // Forcing a variant the processor lacks must exit with code 101; when all are available
    // nothing is tried and the test is skipped.
    for (const Variante v : poseidon2b::varianti::TUTTE) {
        if (poseidon2b::varianti::disponibile(v)) continue;
        ++provate;
        EXPECT_EXIT(zelk::ricerca::detail::cerca_con(m, schema(), 1, 0, v),
                    ::testing::ExitedWithCode(101), "cannot run on this processor");
    }
    if (provate == 0) GTEST_SKIP() << "not run: this processor has every variant";
}

// Permutations that count their calls, so that a test sees which functions a pass ran.
std::atomic<int> contati_uno{0}, contati_otto{0};
void uno_contando(poseidon2b::permutazione::Stato& s) {
    ++contati_uno;
    poseidon2b::permutazione::permuta_portatile(s);
}
void otto_contando(poseidon2b::permutazione::Gruppo& g) {
    ++contati_otto;
    poseidon2b::permutazione::permuta8_portatile(g);
}

// Every state the pass permutes goes through the functions it was given: the fast path's
// prepared state and the general path's digests too, not only the groups of eight. One
// thread and a target every digest meets, so the first nonce ends the pass.
TEST(Ricerca, OgniPermutazioneDellaPassataEDellaVarianteData) {
    struct Caso {
        const char* nome;
        unsigned indice;
        int uno, otto;
    } casi[] = {
        // Fields 0-9 before the nonce: five block permutations; then one group of eight.
        {"fast path", 10, 5, 3},
        // Sixteen fields: eight block permutations and the final one, for the first nonce.
        {"general path", 3, 9, 0},
    };
    for (const Caso& c : casi) {
        const Modello m = senza_eta(riempito(0xff), 30s, c.indice);
        // The counters are shared by both cases, so each case starts them at zero.
        contati_uno = 0;
        contati_otto = 0;
        // The braced pair supplies the one-state and eight-lane functions directly in place of a
        // named variant.
        const auto e = zelk::ricerca::detail::cerca_con(m, schema(), 1, 5,
                                                        {&uno_contando, &otto_contando});
        ASSERT_EQ(e.trovati, std::vector<u128>{5}) << c.nome;
        EXPECT_EQ(e.tentativi, 512u) << c.nome;
        EXPECT_EQ(contati_uno.load(), c.uno) << c.nome;
        EXPECT_EQ(contati_otto.load(), c.otto) << c.nome;
    }
}

TEST(Ricerca, CercaUsaLaVarianteScelta) {
    // The default pass and a pass forced to the chosen variant agree on a deterministic case.
    Modello m = senza_eta(riempito(0xff));
    // Same template, one thread and start 99 give a deterministic first hit, so the nonces and
    // tries of both passes must be identical.
    const auto a = cerca(m, schema(), 1, 99);
    const auto b = zelk::ricerca::detail::cerca_con(m, schema(), 1, 99,
                                                    poseidon2b::varianti::scelta());
    EXPECT_EQ(a.trovati, b.trovati);
    EXPECT_EQ(a.tentativi, b.tentativi);
}

}  // namespace
