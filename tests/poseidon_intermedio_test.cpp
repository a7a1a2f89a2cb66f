// The prepared sponge of sixteen elements whose element 10 changes: the same digests as the
// sponge itself, one at a time and eight at a time, with every variant the processor has.
#include <poseidon2b/intermedio.hpp>
#include <poseidon2b/spugna.hpp>
#include <poseidon2b/varianti.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/esa.hpp"

namespace {

using namespace poseidon2b;
using intermedio::Elementi;
using varianti::Variante;
using zelk_test::esa;

constexpr std::uint64_t SEME = 0x5eed0010;

// Tags whose bytes differ in every position and in both capacity words.
const spugna::Dominio TAG[] = {
    {'P', 'O', 'W', 'H', 'D', 'R', '_', '_'},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0xff, 1, 2, 3, 4, 5, 6, 0x80},
};

// The sponge's own digest, with the chosen variant (the variants are compared elsewhere).
Digest della_spugna(const spugna::Dominio& tag, Elementi e, u128 x) {
    e[intermedio::VARIABILE] = x;
    spugna::Spugna s = spugna::Spugna::nuova(tag);
    for (const u128 v : e) s.assorbi(in_byte(v));
    return s.digest();
}

// Values of element 10 that cross 2^64 - 1 and 2^128 - 1, and random ones.
std::vector<u128> valori(std::mt19937_64& g) {
    std::vector<u128> v(std::begin(zelk_test::SPIGOLI), std::end(zelk_test::SPIGOLI));
    for (const u128 spigolo : {u128{~std::uint64_t{0}}, ~u128{0}})
        for (std::size_t j = 0; j < permutazione::CORSIE; ++j) v.push_back(spigolo - 3 + j);
    while (v.size() % permutazione::CORSIE != 0) v.push_back(zelk_test::casuale(g));
    return v;
}

class Intermedio : public ::testing::TestWithParam<Variante> {
protected:
    void SetUp() override {
        if (!varianti::disponibile(GetParam()))
            GTEST_SKIP() << "variant " << varianti::nome(GetParam())
                         << " not run: this processor or OS lacks it";
    }
};

TEST_P(Intermedio, DigestUgualiAllaSpugna) {
    const auto uno = varianti::permuta1(GetParam());
    const auto otto = varianti::permuta8(GetParam());
    std::mt19937_64 g(SEME);
    for (const auto& tag : TAG)
        for (int caso = 0; caso < 2; ++caso) {
            Elementi e;
            for (auto& v : e) v = zelk_test::casuale(g);
            const auto im = intermedio::prepara(tag, e, uno);
            // Element 10 is never read.
            Elementi altro = e;
            altro[intermedio::VARIABILE] = ~e[intermedio::VARIABILE];
            const auto im2 = intermedio::prepara(tag, altro, uno);
            EXPECT_EQ(im.stato, im2.stato);
            EXPECT_EQ(im.coda, im2.coda);

            const std::vector<u128> x = valori(g);
            for (std::size_t i = 0; i + permutazione::CORSIE <= x.size(); i += permutazione::CORSIE) {
                intermedio::Valori8 gruppo;
                std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(i), gruppo.size(), gruppo.begin());
                const auto otto_digest = intermedio::digest8(im, gruppo, otto);
                for (std::size_t j = 0; j < gruppo.size(); ++j) {
                    const std::string atteso = esa(della_spugna(tag, e, gruppo[j]));
                    ASSERT_EQ(esa(intermedio::digest(im, gruppo[j], uno)), atteso)
                        << "seed " << SEME << " case " << caso << " value " << esa(gruppo[j]);
                    ASSERT_EQ(esa(otto_digest[j]), atteso)
                        << "seed " << SEME << " case " << caso << " lane " << j;
                }
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Varianti, Intermedio, ::testing::ValuesIn(varianti::TUTTE),
                         [](const auto& info) { return std::string(varianti::nome(info.param)); });

}  // namespace
