// Every eight-state variant against the portable one-state permutation, lane by lane, and
// the choice of variant for every kind of processor.
#include <poseidon2b/basi.hpp>
#include <poseidon2b/permutazione.hpp>
#include <poseidon2b/varianti.hpp>

#include <gtest/gtest.h>

#include <cpuid.h>

#include <random>
#include <string>
#include <vector>

#include "support/esa.hpp"

namespace {

using namespace poseidon2b;
using namespace poseidon2b::permutazione;
using poseidon2b::varianti::Capacita;
using poseidon2b::varianti::Variante;
using zelk_test::esa;

// Seed for the random groups, printed in every failure message.
constexpr std::uint64_t SEME = 0x5eed0008;

// A group stores each word across the lanes, g[k][j] being word k of lane j; corsia gathers lane j
// into a state and metti writes one back.
Stato corsia(const Gruppo& g, std::size_t j) { return {g[0][j], g[1][j], g[2][j], g[3][j]}; }

void metti(Gruppo& g, std::size_t j, const Stato& s) {
    for (int k = 0; k < PAROLE; ++k) g[k][j] = s[k];
}

std::string esa(const Stato& s) {
    return esa(s[0]) + " " + esa(s[1]) + " " + esa(s[2]) + " " + esa(s[3]);
}

class Variant : public ::testing::TestWithParam<Variante> {
protected:
    // Variants this machine cannot run are skipped, not failed, so every variant in TUTTE is
    // instantiated on every machine.
    void SetUp() override {
        if (!varianti::disponibile(GetParam()))
            GTEST_SKIP() << "variant " << varianti::nome(GetParam())
                         << " not run: this processor or OS lacks it";
    }

    // Permutes the group with the variant and checks every lane against the portable one.
    static void confronta(const Gruppo& ingresso, const std::string& cosa) {
        // The variant permutes a copy, so the untouched input still gives each lane's reference
        // through the portable one-state permutation.
        Gruppo g = ingresso;
        varianti::permuta8(GetParam())(g);
        for (std::size_t j = 0; j < CORSIE; ++j) {
            Stato atteso = corsia(ingresso, j);
            permuta_portatile(atteso);
            ASSERT_EQ(esa(corsia(g, j)), esa(atteso))
                << cosa << ", lane " << j << ", input " << esa(corsia(ingresso, j));
        }
    }
};

// The known examples, each in every lane position with different states beside it.
TEST_P(Variant, EsempiNotiInOgniCorsia) {
    const Stato zero{}, misto{u128_da(0x0123456789abcdef, 0x0fedcba987654321), 0x1111, ~u128{0},
                              (u128{1} << 127) + 1};
    const Stato zero_dopo{u128_da(0xaea8cadc2223c257, 0x61102e0e8fa2233e),
                          u128_da(0x45aa2280a4cb84b7, 0x2f0dc1ad893c8853),
                          u128_da(0x3cb2df4a844bfda6, 0x6acb7f4eefd29072),
                          u128_da(0x1c65cb85e905b20c, 0x0e224c196528ada2)};
    const Stato misto_dopo{u128_da(0xbf85dc1519230f5f, 0x4cce92b6cab8b02f),
                           u128_da(0x0cb55f402ca520bf, 0x93ec8a3f2947264f),
                           u128_da(0x5a922ba320d46d10, 0x609458bbae5fc7aa),
                           u128_da(0x2ea25d65a73d9070, 0x133e306ee535a84d)};
    // Lane j holds the zero state and the other lanes the mixed one, so mixing across lanes or
    // mishandling one position fails; both outputs are the known examples of the one-state tests.
    for (std::size_t j = 0; j < CORSIE; ++j) {
        Gruppo g{};
        for (std::size_t altra = 0; altra < CORSIE; ++altra) metti(g, altra, misto);
        metti(g, j, zero);
        varianti::permuta8(GetParam())(g);
        for (std::size_t altra = 0; altra < CORSIE; ++altra)
            EXPECT_EQ(esa(corsia(g, altra)), esa(altra == j ? zero_dopo : misto_dopo))
                << "zero state in lane " << j << ", lane " << altra;
    }
}

TEST_P(Variant, SpigoliUgualiAPortatile) {
    // Each edge value in every word of every lane, the lanes holding different values.
    const std::size_t n = std::size(zelk_test::SPIGOLI);
    for (std::size_t inizio = 0; inizio < n; ++inizio) {
        Gruppo g{};
        for (std::size_t j = 0; j < CORSIE; ++j)
            for (int k = 0; k < PAROLE; ++k) g[k][j] = zelk_test::SPIGOLI[(inizio + j + 3 * k) % n];
        confronta(g, "edge values from " + std::to_string(inizio));
    }
    Gruppo tutti_uno;
    // Every bit set in every word, then the all-zero group.
    for (auto& parola : tutti_uno) parola.fill(~u128{0});
    confronta(tutti_uno, "all bits set");
    confronta(Gruppo{}, "all zero");
}

TEST_P(Variant, CasualiUgualiAPortatile) {
    std::mt19937_64 g(SEME);
    // 60 groups with random words in every lane and word.
    for (int caso = 0; caso < 60; ++caso) {
        Gruppo gruppo;
        for (auto& parola : gruppo)
            for (auto& x : parola) x = zelk_test::casuale(g);
        confronta(gruppo, "seed " + std::to_string(SEME) + " case " + std::to_string(caso));
    }
}

INSTANTIATE_TEST_SUITE_P(Varianti, Variant, ::testing::ValuesIn(varianti::TUTTE),
                         [](const auto& info) { return std::string(varianti::nome(info.param)); });

TEST(Dispatch, IlPiuLargoCheProcessoreESistemaPermettono) {
    // The first field of Capacita is the PCLMULQDQ flag, as the "PCLMULQDQ only" case shows;
    // avx512 is chosen only with every flag set.
    Capacita tutto{true, true, true, true, true};
    struct Caso {
        const char* nome;
        Capacita c;
        Variante attesa;
    };
    std::vector<Caso> casi = {{"everything", tutto, Variante::avx512}, {"nothing", {}, Variante::portatile}};
    // senza copies the full set, clears one field through a member pointer, and records the
    // variant expected.
    auto senza = [&](const char* nome, bool Capacita::*campo, Variante attesa) {
        Capacita c = tutto;
        c.*campo = false;
        casi.push_back({nome, c, attesa});
    };
    // Losing any one of the 512-bit requirements falls back to clmul, but without PCLMULQDQ the
    // choice is portatile even with every other flag set.
    senza("no VPCLMULQDQ", &Capacita::vpclmulqdq, Variante::clmul);
    senza("OS does not save the 512-bit registers", &Capacita::stato_zmm, Variante::clmul);
    senza("no AVX-512 F", &Capacita::avx512f, Variante::clmul);
    senza("no AVX-512 BW", &Capacita::avx512bw, Variante::clmul);
    senza("no PCLMULQDQ", &Capacita::pclmul, Variante::portatile);
    casi.push_back({"PCLMULQDQ only", {true, false, false, false, false}, Variante::clmul});
    for (const Caso& c : casi) EXPECT_EQ(varianti::scegli(c.c), c.attesa) << c.nome;
}

TEST(Dispatch, SceltaUnaVoltaEDisponibile) {
    // scelta applies scegli to the detected capacities and returns the same value on repeat; the
    // result is runnable, portatile always is, and clmul is exactly when PCLMULQDQ is present.
    const Variante v = varianti::scelta();
    EXPECT_EQ(v, varianti::scegli(varianti::capacita()));
    EXPECT_EQ(varianti::scelta(), v);
    EXPECT_TRUE(varianti::disponibile(v));
    EXPECT_TRUE(varianti::disponibile(Variante::portatile));
    EXPECT_EQ(varianti::disponibile(Variante::clmul), varianti::capacita().pclmul);
    // Nothing wider than what was chosen is available.
    for (const Variante altra : varianti::TUTTE)
        if (altra < v) {
            // Wider variants compare lower, so any variant ordered before the chosen one must be
            // unavailable.
            EXPECT_FALSE(varianti::disponibile(altra)) << varianti::nome(altra);
        }
}

TEST(Dispatch, CapacitaSeguonoIlProcessore) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID leaf 1 reports PCLMULQDQ in ECX; capacita() must agree, and it returns one stored
    // object.
    ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));
    EXPECT_EQ(varianti::capacita().pclmul, (c & bit_PCLMUL) != 0);
    EXPECT_EQ(&varianti::capacita(), &varianti::capacita());
}

// One chooser for both shapes: a variant names its one-state and its eight-state function,
// so whoever runs a variant (the sponge, a forced search) runs it for every state.
TEST(Dispatch, OgniVarianteHaLaSuaFunzionePerUnoStatoEPerOtto) {
    struct Caso {
        Variante v;
        FunzionePermuta uno;
        FunzionePermuta8 otto;
    } casi[] = {
        {Variante::avx512, &permuta_clmul, &permuta8_avx512},
        {Variante::clmul, &permuta_clmul, &permuta8_clmul},
        {Variante::portatile, &permuta_portatile, &permuta8_portatile},
    };
    // Each variant names a one-state and an eight-state function; avx512 uses the carry-less code
    // for one state.
    for (const Caso& c : casi) {
        EXPECT_EQ(varianti::permuta1(c.v), c.uno) << varianti::nome(c.v);
        EXPECT_EQ(varianti::permuta8(c.v), c.otto) << varianti::nome(c.v);
    }
    // What needs the carry-less multiply is never chosen without it.
    const Variante scelta = varianti::scelta();
    // The chosen one-state function is therefore the carry-less one exactly when the processor has
    // PCLMULQDQ.
    EXPECT_EQ(varianti::permuta1(scelta) == &permuta_clmul, varianti::capacita().pclmul);
}

}  // namespace
