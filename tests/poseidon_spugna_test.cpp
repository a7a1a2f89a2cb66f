/*
 * Checks the sponge over the POW tag: its initial state, the digest of one padded element, when
 * absorption permutes, how the digest is squeezed and asked again, the padding of odd counts,
 * agreement between variants and the byte order of the output. Elements go in as 16 bytes each,
 * and every second element completes a block that is permuted. Most tests pass the permutation
 * explicitly; a counting wrapper around the portable one shows how many calls each step makes.
 */
#include <poseidon2b/basi.hpp>
#include <poseidon2b/spugna.hpp>
#include <poseidon2b/varianti.hpp>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/esa.hpp"

namespace {

using namespace poseidon2b;
using namespace poseidon2b::spugna;
using zelk_test::esa;

// The eight tag bytes that fill the capacity words.
constexpr Dominio POW = {'P', 'O', 'W', 'H', 'D', 'R', '_', '_'};
constexpr std::uint64_t SEME = 0x5eed0003;

// Global call counter, reset by each test that reads it; permuta_contando increments it and runs
// the portable permutation.
int permutazioni_contate = 0;
void permuta_contando(permutazione::Stato& s) {
    ++permutazioni_contate;
    permutazione::permuta_portatile(s);
}

// Absorbs every element's bytes and takes the digest, all with permutation p.
Digest digest_di(const std::vector<u128>& elementi, permutazione::FunzionePermuta p) {
    Spugna s = Spugna::nuova(POW);
    for (const u128 e : elementi) s.assorbi(in_byte(e), p);
    return s.digest(p);
}

TEST(Spugna, Nuova) {
    const Spugna s = Spugna::nuova(POW);
    // t is the tag's bytes with the first most significant; it fills the high half of capacity
    // word 2 and the low half of word 3, converted to flat.
    const std::uint64_t t = 0x504F574844525F5F;
    EXPECT_EQ(s.stato[0], u128{0});
    EXPECT_EQ(s.stato[1], u128{0});
    EXPECT_EQ(esa(s.stato[2]), esa(basi::tower_a_flat(u128_da(t, 0))));
    EXPECT_EQ(esa(s.stato[3]), esa(basi::tower_a_flat(u128_da(0, t))));
    EXPECT_EQ(s.lunghezza, 0u);
    for (auto b : s.blocco) EXPECT_EQ(b, 0);
}

TEST(Spugna, UnElementoConRiempimento) {
    Spugna s = Spugna::nuova(POW);
    s.assorbi(in_byte(u128_da(0x0011223344556677, 0x8899aabbccddeeff)));
    // The element waits in the block buffer, 16 bytes, with no permutation yet.
    EXPECT_EQ(s.lunghezza, 16u);
    // digest pads the half-full block before permuting; the stored hex pins the result.
    EXPECT_EQ(esa(s.digest()), "d8c443fc1299850fc789c08f9015b13be6a060e6323490faf7616f16b3786e21");
}

TEST(Spugna, SediciElementiOttoPermutazioniPiuUna) {
    Spugna s = Spugna::nuova(POW);
    permutazioni_contate = 0;
    for (int i = 0; i < 16; ++i) {
        s.assorbi(in_byte(u128(i)), &permuta_contando);
        // The length alternates 16, 0: every second element completes a block, which is permuted
        // and emptied, so 16 elements give 8 permutations.
        EXPECT_EQ(s.lunghezza, i % 2 ? 0u : 16u);
    }
    EXPECT_EQ(permutazioni_contate, 8);
    const permutazione::Stato prima = s.stato;
    // With the block empty nothing is padded, and digest makes exactly one more permutation.
    const Digest d = s.digest(&permuta_contando);
    EXPECT_EQ(permutazioni_contate, 9);
    // The output is the rate before the extra permutation.
    Digest atteso{};
    // The expected digest is the two rate words from before that permutation, back in tower form:
    // word 0 in bytes 0..15, word 1 in 16..31.
    const Byte16 o0 = in_byte(basi::flat_a_tower(prima[0])), o1 = in_byte(basi::flat_a_tower(prima[1]));
    std::copy(o0.begin(), o0.end(), atteso.begin());
    std::copy(o1.begin(), o1.end(), atteso.begin() + 16);
    EXPECT_EQ(esa(d), esa(atteso));
    // Asking again squeezes the rate of the state after that permutation.
    permutazione::Stato dopo = prima;
    permutazione::permuta_portatile(dopo);
    // The digest leaves the state permuted, so a second call reads the new rate and permutes once
    // more, giving 10.
    EXPECT_EQ(s.stato, dopo);
    const Digest d2 = s.digest(&permuta_contando);
    EXPECT_EQ(permutazioni_contate, 10);
    EXPECT_EQ(esa(zelk_test::u128{da_byte(d2.data())}), esa(basi::flat_a_tower(dopo[0])));
    EXPECT_EQ(esa(zelk_test::u128{da_byte(d2.data() + 16)}), esa(basi::flat_a_tower(dopo[1])));
}

TEST(Spugna, DispariRiempitoPariMai) {
    std::mt19937_64 g(SEME);
    // The element an odd count is padded with; appending it by hand must give the same digest, for
    // 1, 3, 5 and 7 elements.
    const u128 riempimento = u128_da(0x0100000000000000, 0x0000000000000080);
    for (int k = 0; k < 4; ++k) {
        std::vector<u128> e;
        for (int i = 0; i < 2 * k + 1; ++i) e.push_back(zelk_test::casuale(g));
        std::vector<u128> con = e;
        con.push_back(riempimento);
        const auto scelta = varianti::permuta1(varianti::scelta());
        EXPECT_EQ(esa(digest_di(e, scelta)), esa(digest_di(con, scelta)))
            << "seed " << SEME << " k " << k;
    }
}

TEST(Spugna, VariantiDannoGliStessiDigest) {
    if (!varianti::disponibile(varianti::Variante::clmul)) GTEST_SKIP() << "no carry-less multiply on this processor";
    std::mt19937_64 g(SEME + 1);
    // Counts 0 to 17 cover the empty input, odd and even counts, and more than eight blocks.
    for (int n = 0; n <= 17; ++n) {
        std::vector<u128> e;
        for (int i = 0; i < n; ++i) e.push_back(zelk_test::casuale(g));
        EXPECT_EQ(esa(digest_di(e, &permutazione::permuta_portatile)),
                  esa(digest_di(e, &permutazione::permuta_clmul)))
            << "seed " << SEME + 1 << " elements " << n;
    }
}

// The output bytes of a state: each rate word back in the tower basis, least significant
// byte first, word 0 before word 1.
TEST(Spugna, UscitaDaiDueParoleDelTasso) {
    const struct {
        u128 torre0, torre1;
        const char* attesa;
    } casi[] = {
        {0, 0, "0000000000000000000000000000000000000000000000000000000000000000"},
        {1, 0, "0100000000000000000000000000000000000000000000000000000000000000"},
        {0, u128{1} << 127, "0000000000000000000000000000000000000000000000000000000000000080"},
        {u128_da(0x0011223344556677, 0x8899aabbccddeeff), ~u128{0},
         "ffeeddccbbaa99887766554433221100ffffffffffffffffffffffffffffffff"},
    };
    // uscita takes the flat rate words and writes each in tower form, least significant byte
    // first; e.g. tower bit 127 of word 1 becomes the last byte, 0x80.
    for (const auto& c : casi)
        EXPECT_EQ(esa(uscita(basi::tower_a_flat(c.torre0), basi::tower_a_flat(c.torre1))), c.attesa);
}

TEST(Spugna, MetodiUsanoLaVarianteScelta) {
    std::mt19937_64 g(SEME + 2);
    Spugna a = Spugna::nuova(POW);
    std::vector<u128> e;
    for (int i = 0; i < 5; ++i) {
        e.push_back(zelk_test::casuale(g));
        a.assorbi(in_byte(e.back()));
    }
    // assorbi and digest with no permutation use the chosen variant, which must agree with the
    // portable one.
    EXPECT_EQ(esa(a.digest()), esa(digest_di(e, &permutazione::permuta_portatile)));
}

}  // namespace
