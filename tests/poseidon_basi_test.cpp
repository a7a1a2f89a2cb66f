/*
 * Checks the conversion between the tower basis and the flat GF(2^128) basis, and the flat
 * arithmetic it rests on. Fixed points and stored vectors pin tower_a_flat and flat_a_tower, the
 * tables of basis images are rebuilt from tower products, and the flat generators are checked
 * against their defining equations. Random values from fixed seeds then check the round trip, that
 * the map carries tower products to flat products and XOR to XOR, the nibble tables, squaring and
 * the carry-less multiply. One test converts on eight threads in a fresh process.
 */
#include <poseidon2b/basi.hpp>
#include <poseidon2b/gf128.hpp>
#include <poseidon2b/varianti.hpp>

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "support/esa.hpp"

namespace {

using namespace poseidon2b;
using zelk_test::esa;

// Printed with each random failure so the case can be regenerated; each test adds its own offset
// so the streams differ.
constexpr std::uint64_t SEME = 0x5eed0001;

// A linear map fixes 0, and bit 0 is the constant 1 in both bases.
TEST(Basi, FissaZeroEUno) {
    EXPECT_EQ(basi::tower_a_flat(0), u128{0});
    EXPECT_EQ(basi::tower_a_flat(1), u128{1});
    EXPECT_EQ(basi::flat_a_tower(0), u128{0});
    EXPECT_EQ(basi::flat_a_tower(1), u128{1});
}

TEST(Basi, ValoriNoti) {
    // Each case converts one value in the direction verso_flat names; the single bits 8, 16, 32
    // and 64 are the tower generators u1 to u4, so their images are GENERATORI_FLAT[1] to [4].
    struct Caso {
        u128 ingresso;
        bool verso_flat;
        u128 atteso;
    } casi[] = {
        {2, true, u128_da(0x3d5bd35c94646a24, 0x7573da4a5f7710ed)},
        {2, false, u128_da(0xe9453afbbb5efa68, 0x3426e20fcdbc3b96)},
        {u128{1} << 127, true, u128_da(0x91b376701a386e5a, 0xee6fdbd0738b4c99)},
        {u128{1} << 8, true, basi::GENERATORI_FLAT[1]},
        {u128{1} << 16, true, basi::GENERATORI_FLAT[2]},
        {u128{1} << 32, true, basi::GENERATORI_FLAT[3]},
        {u128{1} << 64, true, basi::GENERATORI_FLAT[4]},
    };
    for (const Caso& c : casi) {
        const u128 r = c.verso_flat ? basi::tower_a_flat(c.ingresso) : basi::flat_a_tower(c.ingresso);
        EXPECT_EQ(esa(r), esa(c.atteso)) << "input " << esa(c.ingresso) << " to flat " << c.verso_flat;
    }
}

TEST(Basi, ImmaginiSeguonoLeRegoleDellaTorre) {
    // Bit 8j + k is y^k u1^j0 u2^j1 u3^j2 u4^j3; checked against the tower product.
    for (int i = 0; i < 128; ++i) {
        // k picks the power of y and the four bits of j pick which of u1..u4 appear; e.g. i = 21
        // gives k = 5, j = 2, so y^5 u2.
        const int k = i % 8, j = i / 8;
        u128 t = 1;
        // Multiplying by 2, the tower bit 1, multiplies by y.
        for (int e = 0; e < k; ++e) t = basi::prodotto_tower(t, 2);
        for (int s = 0; s < 4; ++s)
            if ((j >> s) & 1) t = basi::prodotto_tower(t, u128{1} << (8 << s));
        // The monomial built by products must land exactly on bit i, so the tower product and the
        // bit layout agree.
        EXPECT_EQ(esa(t), esa(u128{1} << i)) << "bit " << i;
        EXPECT_EQ(esa(basi::IMMAGINI_T2F[i]), esa(basi::tower_a_flat(u128{1} << i)));
        EXPECT_EQ(esa(basi::IMMAGINI_F2T[i]), esa(basi::flat_a_tower(u128{1} << i)));
    }
    EXPECT_EQ(basi::IMMAGINI_T2F[0], u128{1});
    EXPECT_EQ(basi::IMMAGINI_F2T[0], u128{1});
}

TEST(Basi, GeneratoriSoddisfanoLeLoroEquazioni) {
    const u128 y = basi::GENERATORI_FLAT[0];
    u128 p[9] = {1};
    // p[i] is y^i in the flat basis, so the next check is y^8 + y^4 + y^3 + y + 1 = 0, XOR being
    // addition.
    for (int i = 1; i <= 8; ++i) p[i] = gf128::prodotto(p[i - 1], y);
    EXPECT_EQ(p[8] ^ p[4] ^ p[3] ^ p[1] ^ p[0], u128{0});
    for (int s = 0; s < 4; ++s) {
        const u128 u = basi::GENERATORI_FLAT[1 + s];
        // Each u satisfies u^2 = u + d, with d from D_PASSI given in the tower basis and so
        // converted first.
        EXPECT_EQ(esa(gf128::prodotto(u, u)), esa(u ^ basi::tower_a_flat(basi::D_PASSI[s])))
            << "step " << s + 1;
    }
    // X_IN_TOWER is the tower form of flat x, whose flat bit pattern is 2.
    EXPECT_EQ(esa(basi::tower_a_flat(basi::X_IN_TOWER)), esa(2));
}

TEST(Basi, AndataERitorno) {
    std::mt19937_64 g(SEME);
    std::vector<u128> valori(std::begin(zelk_test::SPIGOLI), std::end(zelk_test::SPIGOLI));
    for (int i = 0; i < 4000; ++i) valori.push_back(zelk_test::casuale(g));
    for (const u128 v : valori) {
        ASSERT_EQ(esa(basi::flat_a_tower(basi::tower_a_flat(v))), esa(v)) << "seed " << SEME;
        ASSERT_EQ(esa(basi::tower_a_flat(basi::flat_a_tower(v))), esa(v)) << "seed " << SEME;
    }
}

TEST(Basi, IsomorfismoRispettaIlProdotto) {
    std::mt19937_64 g(SEME + 1);
    for (int i = 0; i < 1000; ++i) {
        const u128 a = zelk_test::casuale(g), b = zelk_test::casuale(g);
        // Converting a tower product must equal the flat product of the converted factors, and the
        // map must be linear over XOR.
        ASSERT_EQ(esa(basi::tower_a_flat(basi::prodotto_tower(a, b))),
                  esa(gf128::prodotto(basi::tower_a_flat(a), basi::tower_a_flat(b))))
            << "seed " << SEME + 1 << " case " << i;
        ASSERT_EQ(basi::tower_a_flat(a ^ b), basi::tower_a_flat(a) ^ basi::tower_a_flat(b));
    }
}

TEST(Basi, TabelleNibble) {
    // Each table holds 32 blocks of 16 entries, one per input nibble; entry 16i + n is the XOR of
    // the images of the bits set in n at positions 4i..4i+3.
    const auto& t2f = basi::tabella_t2f::T();
    const auto& f2t = basi::tabella_f2t::T();
    for (int i = 0; i < 32; ++i) {
        // n = 0 gives zero, n with one bit set gives that bit's image, and n = 15 the XOR of all
        // four.
        EXPECT_EQ(t2f[16 * i], u128{0});
        EXPECT_EQ(f2t[16 * i], u128{0});
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(t2f[16 * i + (1 << b)], basi::IMMAGINI_T2F[4 * i + b]);
            EXPECT_EQ(f2t[16 * i + (1 << b)], basi::IMMAGINI_F2T[4 * i + b]);
        }
        EXPECT_EQ(t2f[16 * i + 15], basi::IMMAGINI_T2F[4 * i] ^ basi::IMMAGINI_T2F[4 * i + 1] ^
                                        basi::IMMAGINI_T2F[4 * i + 2] ^ basi::IMMAGINI_T2F[4 * i + 3]);
    }
    // Repeated calls return the same object.
    EXPECT_EQ(&t2f, &basi::tabella_t2f::T()) << "built once";
    EXPECT_EQ(basi::tabella_nibble(basi::IMMAGINI_F2T), f2t);
}

// Runs in a fresh process so that the threads really are the first to convert.
TEST(Basi, PrimeConversioniConcorrenti) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<int> errori(8, 0);
            {
                std::vector<std::jthread> fili;
                for (int f = 0; f < 8; ++f)
                    fili.emplace_back([f, &errori] {
                        // Thread f converts bit 16f + 3, so the eight threads touch different bits
                        // and none depends on another's result.
                        const u128 v = u128{1} << (f * 16 + 3);
                        const u128 flat = basi::tower_a_flat(v);
                        // Each thread counts errors in its own slot; the jthreads join when the
                        // inner block ends, before the slots are summed.
                        if (flat != basi::IMMAGINI_T2F[f * 16 + 3]) ++errori[f];
                        if (basi::flat_a_tower(flat) != v) ++errori[f];
                    });
            }
            int totale = 0;
            for (int e : errori) totale += e;
            std::exit(totale == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Gf128, RiduzioneDiXAlla128) {
    // riduci takes four 64-bit words from low to high; bit 128 alone reduces to 0x87, the same as
    // x^127 times x.
    EXPECT_EQ(gf128::riduci(0, 0, 1, 0), u128{0x87});
    EXPECT_EQ(gf128::prodotto(u128{1} << 127, 2), u128{0x87});
    // x^254 = x^126 (x^7 + x^2 + x + 1): the fold of the top word wraps once more.
    EXPECT_EQ(esa(gf128::riduci(0, 0, 0, std::uint64_t{1} << 62)),
              esa(u128_da(0xc000000000000000, 0x1067)));
    // (x^127)^2 = x^254, so the product must match the direct reduction above.
    EXPECT_EQ(esa(gf128::prodotto(u128{1} << 127, u128{1} << 127)),
              esa(u128_da(0xc000000000000000, 0x1067)));
}

TEST(Gf128, QuadratoUgualeAlProdotto) {
    std::mt19937_64 g(SEME + 2);
    // Squaring has its own routine, which must equal multiplying a value by itself.
    for (const u128 v : zelk_test::SPIGOLI) EXPECT_EQ(esa(gf128::quadrato(v)), esa(gf128::prodotto(v, v)));
    for (int i = 0; i < 1000; ++i) {
        const u128 v = zelk_test::casuale(g);
        ASSERT_EQ(esa(gf128::quadrato(v)), esa(gf128::prodotto(v, v))) << "seed " << SEME + 2;
    }
}

TEST(Gf128, ProdottoClmulUgualeAlPortatile) {
    // The carry-less product is compared only where the processor has it: every pair of edge
    // values, then 3000 random pairs.
    if (!varianti::disponibile(varianti::Variante::clmul)) GTEST_SKIP() << "no carry-less multiply on this processor";
    std::mt19937_64 g(SEME + 3);
    for (const u128 a : zelk_test::SPIGOLI)
        for (const u128 b : zelk_test::SPIGOLI)
            EXPECT_EQ(esa(gf128::prodotto_clmul(a, b)), esa(gf128::prodotto(a, b)));
    for (int i = 0; i < 3000; ++i) {
        const u128 a = zelk_test::casuale(g), b = zelk_test::casuale(g);
        ASSERT_EQ(esa(gf128::prodotto_clmul(a, b)), esa(gf128::prodotto(a, b)))
            << "seed " << SEME + 3 << " case " << i;
    }
}

}  // namespace
