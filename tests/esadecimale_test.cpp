// Hexadecimal text: what the program writes (lower case, the byte orders of the console and of
// the wire) and the decoder of the protocol's byte strings.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "esadecimale.hpp"
#include "support/regressioni.hpp"

namespace {

using u128 = unsigned __int128;

// Joins two 64-bit halves into one 128-bit value: u128_da(0xAB00000000000000, 0xF) has 0xAB in its
// top byte and 0xF in its bottom one.
u128 u128_da(std::uint64_t alto, std::uint64_t basso) { return (u128{alto} << 64) | basso; }

TEST(Esadecimale, ByteInOrdineMinuscoli) {
    std::uint8_t d[32] = {};
    d[0] = 0xAB;
    d[31] = 0x0F;
    // Bytes are written in array order, two lowercase digits each: "ab", then 60 zeros for the 30
    // zero bytes, then "0f".
    EXPECT_EQ(zelk::esadecimale(d), "ab" + std::string(60, '0') + "0f");
    EXPECT_EQ(zelk::esadecimale(std::vector<std::uint8_t>{}), "");
}

// cifre is a minimum width. Shorter numbers are padded with zeros, so 0x1F at width 4 gives
// "001f", while longer ones are never cut, so 0x10FFFF at width 1 gives six digits. Zero at width
// 0 still gives "0".
TEST(Esadecimale, NumeroConAlmenoTanteCifre) {
    struct Caso {
        u128 x;
        std::size_t cifre;
        std::string atteso;
    };
    const std::vector<Caso> casi = {
        {0, 1, "0"},
        {0, 0, "0"},
        {0x1F, 4, "001f"},
        {0x1F, 1, "1f"},
        {0x10FFFF, 1, "10ffff"},
        {~u128{0}, 1, std::string(32, 'f')},
        {u128{1} << 64, 32, "00000000000000010000000000000000"},
    };
    for (const auto& c : casi) EXPECT_EQ(zelk::esadecimale(c.x, c.cifre), c.atteso) << c.atteso;
}

// The console form is always "0x" plus 32 digits, most significant first, so 1 is 31 zeros and
// then a 1.
TEST(Esadecimale, NonceSullaConsoleTrentaDueCifrePiuSignificativePrima) {
    EXPECT_EQ(zelk::esadecimale_0x(1), "0x00000000000000000000000000000001");
    EXPECT_EQ(zelk::esadecimale_0x(u128_da(0xAB00000000000000ULL, 0xFULL)),
              "0xab00000000000000000000000000000f");
}

// The little-endian form writes the 16 bytes least significant first with no prefix. 0xABCD
// becomes "cd", "ab", then 14 zero bytes, and 1<<120 puts its only set byte last.
TEST(Esadecimale, NonceInUnaQuotaByteMenoSignificativoPrima) {
    EXPECT_EQ(zelk::esadecimale_le(1), "01" + std::string(30, '0'));
    EXPECT_EQ(zelk::esadecimale_le(u128(1) << 120), std::string(30, '0') + "01");
    EXPECT_EQ(zelk::esadecimale_le(0xABCD), "cdab" + std::string(28, '0'));
    EXPECT_EQ(zelk::esadecimale_le(~u128(0)), std::string(32, 'f'));
}

struct CasoHex {
    std::string testo;
    std::string atteso;  // hexadecimal of the bytes, or the error
};

TEST(DaEsadecimale, Table) {
    // One lowercase "0x" prefix is dropped, and then the length is checked before the content.
    // That is why "x" and "0xabc" report an odd length (1 and 3) rather than a bad character. A
    // bad pair is quoted in the error: "12 3" quotes " 3". When a pair splits a UTF-8 character,
    // its cut byte shows as U+FFFD, while an embedded NUL is quoted as is.
    const std::vector<CasoHex> casi = {
        {"0xAbCd", "ok:abcd"},
        {"", "ok:"},
        {"0x", "ok:"},
        {"00ff7F", "ok:00ff7f"},
        {"0X12", "not hexadecimal: 0X"},
        {"+f00", "not hexadecimal: +f"},
        {"0x0x12", "not hexadecimal: 0x"},
        {"12 3", "not hexadecimal:  3"},
        {"abc", "odd-length hexadecimal input: 3 characters"},
        {"0xabc", "odd-length hexadecimal input: 3 characters"},
        {"x", "odd-length hexadecimal input: 1 characters"},
        {"00\xC3\xA9", "not hexadecimal: \xC3\xA9"},
        {"1\xC3\xA9" "0", "not hexadecimal: 1\xEF\xBF\xBD"},
        {std::string("0\0", 2), std::string("not hexadecimal: 0\0", 19)},
    };
    for (const auto& c : casi) {
        const auto r = zelk::da_esadecimale(c.testo);
        // Folding both outcomes into one string lets a single table cover successes and errors.
        EXPECT_EQ(r ? "ok:" + zelk::esadecimale(*r) : r.errore(), c.atteso) << c.testo;
    }
}

// Every input the decoder's fuzzer found worth keeping.
TEST(RegressioniFuzz, Esadecimale) {
    const auto dir = zelk_test::cartella_regressioni("esadecimale");
    // Asserting that the folder exists stops a wrong path from passing with no cases.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    const auto casi = zelk_test::regressioni(dir);
    for (const auto& [percorso, dati] : casi) {
        const auto r = zelk::da_esadecimale(dati);
        // For each saved input, decoding must end in bytes or in a non-empty error.
        EXPECT_TRUE(r || !r.errore().empty()) << percorso;
    }
    EXPECT_GT(casi.size(), 0u);
}

TEST(DaEsadecimale, RileggeCioCheScrive) {
    // The fixed seed makes the 200 rounds repeatable. Lengths from 0 to 39 include the empty
    // input, and odd rounds add "0x", so both forms must decode back to the same bytes.
    std::mt19937_64 g(13);
    for (int giro = 0; giro < 200; ++giro) {
        std::vector<std::uint8_t> byte(g() % 40);
        for (auto& b : byte) b = static_cast<std::uint8_t>(g());
        const auto r = zelk::da_esadecimale((giro % 2 ? "0x" : "") + zelk::esadecimale(byte));
        ASSERT_TRUE(r) << r.errore();
        EXPECT_EQ(*r, byte) << "seed 13, round " << giro;
    }
}

}  // namespace
