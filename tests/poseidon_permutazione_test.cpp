/*
 * Checks the permutation of a four-word state. The round constants and MDS entries, stored in the
 * tower basis, must convert to the flat values costanti() holds, and pow7_lento must match seven
 * products. Two known input states must give stored outputs with both the portable and the
 * carry-less permutation, and the two must agree on edge and random states. A zero state and
 * states from the 16-bit tower subfield are checked back in the tower basis, and eight threads in
 * a fresh process race to be first to need the constants.
 */
#include <poseidon2b/basi.hpp>
#include <poseidon2b/gf128.hpp>
#include <poseidon2b/permutazione.hpp>
#include <poseidon2b/varianti.hpp>

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "support/esa.hpp"

namespace {

using namespace poseidon2b;
using namespace poseidon2b::permutazione;
using zelk_test::esa;

constexpr std::uint64_t SEME = 0x5eed0002;

// The carry-less variant runs only where the processor reports the instruction.
bool ha_clmul() { return varianti::disponibile(varianti::Variante::clmul); }

// The one-state permutation of the variant chosen for this processor.
void permuta(Stato& s) { varianti::permuta1(varianti::scelta())(s); }

// Prints the four words separated by spaces, so a failure shows which word differs.
std::string esa(const Stato& s) {
    return esa(s[0]) + " " + esa(s[1]) + " " + esa(s[2]) + " " + esa(s[3]);
}

TEST(Costanti, ConvertiteDallaTorre) {
    const Costanti& c = costanti();
    // Every tower constant is at most 7, using only y^0, y^1 and y^2; the flat table holds its
    // conversion.
    for (std::size_t i = 0; i < NUMERO_RC; ++i) {
        EXPECT_LE(RC_TOWER[i], u128{7}) << i;
        EXPECT_EQ(c.rc[i], basi::tower_a_flat(RC_TOWER[i])) << i;
    }
    // Spot checks of the stored table: first and last of each word, and a middle entry.
    EXPECT_EQ(RC_TOWER[0 * 66 + 3], u128{3});
    // Entries are indexed w * 66 + r, so each word has 66 entries and 65 is its last.
    EXPECT_EQ(RC_TOWER[1 * 66 + 0], u128{3});
    EXPECT_EQ(RC_TOWER[2 * 66 + 65], u128{5});
    EXPECT_EQ(RC_TOWER[3 * 66 + 65], u128{2});
    EXPECT_EQ(RC_TOWER[0 * 66 + 61], u128{6});
    EXPECT_EQ(RC_TOWER[3 * 66 + 4], u128{1});
    // costanti() returns one shared object.
    EXPECT_EQ(&c, &costanti());
}

TEST(Costanti, VociMds) {
    const Costanti& c = costanti();
    // The uno flags expected for the full matrix, in index order.
    const bool uno_piena[16] = {0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(c.mds_piena[i].uno, uno_piena[i]) << i;
        EXPECT_EQ(c.mds_piena[i].valore, basi::tower_a_flat(MDS_PIENA_TOWER[i])) << i;
        // In the partial matrix every entry off the diagonal (i % 5 != 0 in a 4x4 matrix) is
        // flagged, and the diagonal is not.
        EXPECT_EQ(c.mds_parziale[i].uno, i % 5 != 0) << i;
        EXPECT_EQ(c.mds_parziale[i].valore, basi::tower_a_flat(MDS_PARZIALE_TOWER[i])) << i;
    }
    // converti_mds called directly: entry 0 keeps its converted value unflagged, and entry 1 is
    // flagged with value 1.
    const auto v = converti_mds(MDS_PARZIALE_TOWER);
    EXPECT_EQ(esa(v[0].valore), esa(basi::tower_a_flat(0x20)));
    EXPECT_FALSE(v[0].uno);
    EXPECT_TRUE(v[1].uno);
    EXPECT_EQ(v[1].valore, u128{1});
}

TEST(Permutazione, Pow7Lento) {
    std::mt19937_64 g(SEME);
    for (int i = 0; i < 200; ++i) {
        // The first 12 cases are edge values, the rest random; the reference is x^7 as seven
        // multiplications starting from 1.
        const u128 x = i < 12 ? zelk_test::SPIGOLI[i] : zelk_test::casuale(g);
        u128 atteso = 1;
        for (int e = 0; e < 7; ++e) atteso = gf128::prodotto(atteso, x);
        ASSERT_EQ(esa(pow7_lento(x)), esa(atteso)) << "seed " << SEME << " case " << i;
    }
}

struct Caso {
    const char* nome;
    Stato ingresso;
    Stato atteso;
};

// Each case gives an input state and the state after one permutation, both in the flat basis.
const Caso CASI_NOTI[] = {
    {"zero",
     {0, 0, 0, 0},
     {u128_da(0xaea8cadc2223c257, 0x61102e0e8fa2233e), u128_da(0x45aa2280a4cb84b7, 0x2f0dc1ad893c8853),
      u128_da(0x3cb2df4a844bfda6, 0x6acb7f4eefd29072), u128_da(0x1c65cb85e905b20c, 0x0e224c196528ada2)}},
    {"mixed",
     {u128_da(0x0123456789abcdef, 0x0fedcba987654321), 0x1111, ~u128{0}, (u128{1} << 127) + 1},
     {u128_da(0xbf85dc1519230f5f, 0x4cce92b6cab8b02f), u128_da(0x0cb55f402ca520bf, 0x93ec8a3f2947264f),
      u128_da(0x5a922ba320d46d10, 0x609458bbae5fc7aa), u128_da(0x2ea25d65a73d9070, 0x133e306ee535a84d)}},
};

TEST(Permutazione, EsempiNotiPortatile) {
    for (const Caso& c : CASI_NOTI) {
        Stato s = c.ingresso;
        permuta_portatile(s);
        EXPECT_EQ(esa(s), esa(c.atteso)) << c.nome;
    }
}

TEST(Permutazione, EsempiNotiClmul) {
    if (!ha_clmul()) GTEST_SKIP() << "no carry-less multiply on this processor";
    for (const Caso& c : CASI_NOTI) {
        Stato s = c.ingresso;
        permuta_clmul(s);
        EXPECT_EQ(esa(s), esa(c.atteso)) << c.nome;
    }
}

TEST(Permutazione, StatoNulloInTorre) {
    // The zero state through the chosen variant, converted back to the tower basis word by word.
    Stato s{};
    permuta(s);
    const u128 attesi[4] = {0xf45a, 0xf2b6, 0xd578, 0x0bf8};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(esa(basi::flat_a_tower(s[k])), esa(attesi[k])) << k;
}

TEST(Permutazione, SottocampoA16BitChiuso) {
    std::mt19937_64 g(SEME + 1);
    for (int i = 0; i < 20; ++i) {
        Stato s;
        // Tower values below 2^16 use only y and u1, a subfield the permutation must map into
        // itself; each result is checked back in the tower basis.
        for (auto& x : s) x = basi::tower_a_flat(g() & 0xFFFF);
        permuta(s);
        for (const u128 x : s) ASSERT_LT(basi::flat_a_tower(x), u128{1} << 16) << "seed " << SEME + 1;
    }
}

TEST(Permutazione, ClmulUgualeAPortatile) {
    if (!ha_clmul()) GTEST_SKIP() << "no carry-less multiply on this processor";
    std::vector<Stato> stati;
    // Each edge value in all four words, one state alternating all ones and zero, then 3000 random
    // states.
    for (const u128 a : zelk_test::SPIGOLI) stati.push_back({a, a, a, a});
    stati.push_back({~u128{0}, 0, ~u128{0}, 0});
    std::mt19937_64 g(SEME + 2);
    for (int i = 0; i < 3000; ++i)
        stati.push_back({zelk_test::casuale(g), zelk_test::casuale(g), zelk_test::casuale(g), zelk_test::casuale(g)});
    for (std::size_t i = 0; i < stati.size(); ++i) {
        Stato a = stati[i], b = stati[i];
        permuta_portatile(a);
        permuta_clmul(b);
        ASSERT_EQ(esa(b), esa(a)) << "seed " << SEME + 2 << " state " << i << ": " << esa(stati[i]);
    }
}

// A fresh process, so that the threads are the first to need the constants.
TEST(Permutazione, PrimePermutazioniConcorrenti) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const Stato atteso = CASI_NOTI[0].atteso;
            std::vector<int> giusti(8, 0);
            {
                std::vector<std::jthread> fili;
                for (int f = 0; f < 8; ++f)
                    fili.emplace_back([f, &giusti, &atteso] {
                        Stato s{};
                        // Odd threads use the chosen variant and even ones the portable code, so
                        // either path may be first to touch the constants; each thread records
                        // whether the zero state gave the known result, and the process exits 0
                        // only if all eight did.
                        if (f % 2) permuta(s); else permuta_portatile(s);
                        giusti[f] = s == atteso;
                    });
            }
            int totale = 0;
            for (int v : giusti) totale += v;
            std::exit(totale == 8 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
