/*
 * Checks the proof-of-work schema: its eight-byte domain tag and revision string, its digest of
 * sixteen u128 fields against fixed hex answers, the same answers from a sponge driven by hand
 * with the portable permutation, the placing of a nonce into one field, and the strict
 * little-endian comparison of a digest with a target. CASI feeds both digest tests, so the two
 * paths must agree on every case.
 */
#include "pow.hpp"

#include <poseidon2b/permutazione.hpp>
#include <poseidon2b/spugna.hpp>

#include <gtest/gtest.h>

#include <cstring>

#include "modello.hpp"
#include "support/esa.hpp"

namespace {

using zelk::Digest;
using zelk::u128;
using zelk::modello::sotto_il_target;
using zelk::pow::Campi;
using zelk_test::esa;

Campi tutti(u128 v) {
    Campi c;
    c.fill(v);
    return c;
}

// Field i holds i, so fields that are swapped or absorbed out of order change the digest.
Campi da_zero_a_quindici() {
    Campi c;
    for (unsigned i = 0; i < 16; ++i) c[i] = i;
    return c;
}

// One known answer: fields in, lowercase hex digest expected, and the name printed when it fails.
struct CasoDigest {
    const char* nome;
    Campi campi;
    const char* atteso;
};

const CasoDigest CASI[] = {
    {"zeros", tutti(0), "226907e6c7c1de5221f9e2c049659dafb7bcef23c4199a7a11436d31d5031185"},
    {"0..15", da_zero_a_quindici(), "d3e2a7021bacc2dc72c76efc6cadc65c50ae8fff40b598a4f8d424852fdb6cc7"},
    {"pattern", tutti(poseidon2b::u128_da(0x0f1e2d3c4b5a6978, 0x8796a5b4c3d2e1f0)),
     "8b1bf0d13d25b24fdf7722b584160b15f80223a5786072d93a1295c498da59b5"},
};

// The tag is compared as eight raw bytes, so no terminator is involved; the last check requires
// schema() to return one shared object on every call.
TEST(Schema, Dominio) {
    const auto& s = zelk::pow::schema();
    EXPECT_EQ(std::memcmp(s.dominio.data(), "POWHDR__", 8), 0);
    ASSERT_NE(s.revisione, nullptr);
    EXPECT_GT(std::strlen(s.revisione), 0u);
    EXPECT_EQ(&s, &zelk::pow::schema());
}

TEST(Schema, DigestNoti) {
    for (const auto& c : CASI) EXPECT_EQ(esa(zelk::pow::schema().digest(c.campi)), c.atteso) << c.nome;
}

// Absorbs the sixteen fields in index order into a sponge keyed by the schema's domain, each
// turned to bytes, then squeezes with the portable permutation; matching CASI ties the schema's
// digest to exactly this sequence.
TEST(Schema, DigestNotiConPermutazionePortatile) {
    for (const auto& c : CASI) {
        auto s = poseidon2b::spugna::Spugna::nuova(zelk::pow::schema().dominio);
        for (const u128 v : c.campi)
            s.assorbi(poseidon2b::in_byte(v), &poseidon2b::permutazione::permuta_portatile);
        const Digest d = s.digest(&poseidon2b::permutazione::permuta_portatile);
        EXPECT_EQ(esa(d), c.atteso) << c.nome;
    }
}

// Every index from 0 to 15 is tried: only that slot may take the nonce, and every other slot keeps
// its base value.
TEST(CampiConNonce, CambiaSoloIlCampoDelNonce) {
    const Campi base = da_zero_a_quindici();
    const u128 nonce = poseidon2b::u128_da(0xdeadbeef, 0xfeedface);
    for (std::size_t i = 0; i < 16; ++i) {
        const Campi c = zelk::pow::campi_con_nonce(base, i, nonce);
        for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(c[k], k == i ? nonce : base[k]) << i << " " << k;
    }
}

// EXPECT_EXIT runs each call in a child process; both 16 and 1000 must exit with code 101 and name
// the index in the message.
TEST(CampiConNonce, IndiceFuoriDaiLimitiTermina) {
    const Campi base{};
    EXPECT_EXIT(zelk::pow::campi_con_nonce(base, 16, 1), ::testing::ExitedWithCode(101),
                "nonce field index 16");
    EXPECT_EXIT(zelk::pow::campi_con_nonce(base, 1000, 1), ::testing::ExitedWithCode(101),
                "nonce field index 1000");
}

// All bytes start at resto, then the listed positions are overwritten in order.
Digest con_byte(std::initializer_list<std::pair<int, std::uint8_t>> byte, std::uint8_t resto = 0) {
    Digest d;
    d.fill(resto);
    for (auto [i, v] : byte) d[i] = v;
    return d;
}

TEST(SottoIlTarget, Casi) {
    const Digest base = zelk_test::digest_da("226907e6c7c1de5221f9e2c049659dafb7bcef23c4199a7a11436d31d5031185");
    Digest meno_uno = base;  // base - 1 as a 256-bit little-endian integer
    // Decrement with borrow: a zero byte becomes 0xff and the loop moves to the next byte; the
    // first nonzero byte is decremented and ends the loop.
    for (auto& b : meno_uno) {
        if (b-- != 0) break;
    }
    Digest con_riporto = con_byte({{2, 1}});  // 0x010000 - 1 = 0x00ffff
    // This is 0x00ffff, exactly one below con_riporto, so the borrow case must compare as below.
    Digest sotto_riporto = con_byte({{0, 0xff}, {1, 0xff}});
    struct Caso {
        const char* nome;
        Digest digest, target;
        bool atteso;
    } casi[] = {
        {"equal is not below", base, base, false},
        {"one less is below", meno_uno, base, true},
        {"one less with borrow", sotto_riporto, con_riporto, true},
        {"zero target accepts nothing", con_byte({}), con_byte({}), false},
        {"zero target, nonzero digest", con_byte({{0, 1}}), con_byte({}), false},
        {"all-ff target accepts zero", con_byte({}), con_byte({}, 0xff), true},
        {"all-ff target accepts all but all-ff", con_byte({{0, 0xfe}}, 0xff), con_byte({}, 0xff), true},
        {"all-ff target refuses all-ff", con_byte({}, 0xff), con_byte({}, 0xff), false},
        {"byte 0 orders", con_byte({{0, 1}}), con_byte({{0, 2}}), true},
        {"byte 0 orders, other way", con_byte({{0, 2}}), con_byte({{0, 1}}), false},
        {"byte 31 decides first", con_byte({{31, 1}, {0, 0}}), con_byte({{31, 2}, {0, 0xff}}), true},
        {"byte 31 decides first, other way", con_byte({{31, 2}, {0, 0}}), con_byte({{31, 1}, {0, 0xff}}),
         false},
        {"byte 30 before byte 1", con_byte({{30, 1}, {1, 9}}), con_byte({{30, 2}, {1, 0}}), true},
    };
    for (const auto& c : casi) EXPECT_EQ(sotto_il_target(c.digest, c.target), c.atteso) << c.nome;
}

}  // namespace
