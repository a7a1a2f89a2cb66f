// Whole numbers read from text: the digits of a base, the optional "+", the range of the type.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "numeri.hpp"

namespace {

using u128 = unsigned __int128;

// valore_cifra returns the digit's value when it is below the base and -1 otherwise, so 'a' is 10
// in base 16 but -1 in base 10; letters count in either case.
TEST(ValoreCifra, DecimaliEdEsadecimaliInOgniCaso) {
    EXPECT_EQ(zelk::valore_cifra('0', 10), 0);
    EXPECT_EQ(zelk::valore_cifra('9', 10), 9);
    EXPECT_EQ(zelk::valore_cifra('a', 10), -1);
    EXPECT_EQ(zelk::valore_cifra('a', 16), 10);
    EXPECT_EQ(zelk::valore_cifra('F', 16), 15);
    // The ASCII neighbours of the digit and letter ranges ('/' and ':' around 0-9, '@' and '`'
    // just before A and a), the first letter past f, signs, space, NUL and a byte above 0x7f must
    // all be refused in base 16.
    for (const char c : {'g', 'G', '/', ':', '@', '`', '+', '-', ' ', '\0', '\xc3'}) {
        EXPECT_EQ(zelk::valore_cifra(c, 16), -1) << int(c);
    }
}

// One decimal input and its expected value, std::nullopt meaning the text must be refused.
struct CasoNumero {
    std::string testo;
    std::optional<std::uint64_t> atteso;
};

// decimale_u64 allows one leading "+" and any number of leading zeros, and nothing else around the
// digits: no minus even for zero, no spaces, no prefix, no exponent.
TEST(DecimaleU64, LenientGrammarButStrictDigits) {
    // The limit cases straddle 2^64 - 1 = 18446744073709551615: one more is refused, and so is a
    // 20-digit value far above it.
    const std::vector<CasoNumero> casi = {
        {"0", 0},
        {"8", 8},
        {"+8", 8},
        {"08", 8},
        {"000000000000000000000000000012", 12},
        {"18446744073709551615", 18446744073709551615ULL},
        {"+18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++8", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {" 8", std::nullopt},
        {"8 ", std::nullopt},
        {"8x", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not 0-9
    };
    // The text is printed between brackets so that a leading or trailing space is visible in a
    // failure.
    for (const auto& c : casi) EXPECT_EQ(zelk::decimale_u64(c.testo), c.atteso) << "[" << c.testo << "]";
}

// One input for leggi_cifre in the given base, with the value expected or std::nullopt.
struct CasoCifre {
    std::string testo;
    unsigned base;
    std::optional<std::uint64_t> atteso;
};

// leggi_cifre takes digits only, at least one, each below the base, and refuses any value that
// does not fit the type; leading zeros never count toward the limit, so 21 hex digits that read 1
// pass.
TEST(LeggiCifre, SoloCifreDellaBaseEFinoAlMassimo) {
    const std::vector<CasoCifre> casi = {
        {"0", 10, 0},
        {"0012", 10, 12},
        {"ff", 10, std::nullopt},
        {"ff", 16, 255},
        {"fFfF", 16, 0xFFFF},
        {"ffffffffffffffff", 16, ~std::uint64_t{0}},
        {"10000000000000000", 16, std::nullopt},
        {"000000000000000000001", 16, 1},
        {"+1", 10, std::nullopt},  // no sign here
        {"-1", 10, std::nullopt},
        {"", 16, std::nullopt},
        {"0x1", 16, std::nullopt},
    };
    for (const auto& c : casi) {
        EXPECT_EQ(zelk::leggi_cifre<std::uint64_t>(c.testo, c.base), c.atteso) << c.testo;
    }
    // The same limit for a 32-bit type: 4294967295 is 2^32 - 1 and one more overflows.
    EXPECT_EQ(zelk::leggi_cifre<std::uint32_t>("4294967295", 10), 4294967295u);
    EXPECT_EQ(zelk::leggi_cifre<std::uint32_t>("4294967296", 10), std::nullopt);
}

// leggi_senza_segno strips at most one "+" before reading digits, so "+" alone leaves no digits
// and "++1" leaves a "+" that is not a digit.
TEST(LeggiSenzaSegno, UnPiuFacoltativoPoiCifre) {
    EXPECT_EQ(zelk::leggi_senza_segno<std::uint64_t>("+fF", 16), 0xFFu);
    EXPECT_EQ(zelk::leggi_senza_segno<std::uint64_t>("+", 16), std::nullopt);
    EXPECT_EQ(zelk::leggi_senza_segno<std::uint64_t>("++1", 16), std::nullopt);
    EXPECT_EQ(zelk::leggi_senza_segno<std::uint64_t>("1;", 16), std::nullopt);
}

// The 128-bit type is tested at its limit both ways: 32 hex f's set all 128 bits, a 1 followed by
// 32 zeros is 2^128, and the two 39-digit decimals are 2^128 - 1 and 2^128.
TEST(LeggiSenzaSegno, CentoventottoBit) {
    const u128 massimo = ~u128{0};
    const auto tutto = zelk::leggi_senza_segno<u128>(std::string(32, 'f'), 16);
    ASSERT_TRUE(tutto);
    EXPECT_TRUE(*tutto == massimo);
    EXPECT_FALSE(zelk::leggi_senza_segno<u128>("1" + std::string(32, '0'), 16));
    const auto uno = zelk::leggi_senza_segno<u128>("+" + std::string(40, '0') + "1", 16);
    ASSERT_TRUE(uno);
    EXPECT_TRUE(*uno == 1);
    EXPECT_EQ(zelk::leggi_senza_segno<u128>("340282366920938463463374607431768211455", 10)
                  .value_or(0) == massimo, true);
    EXPECT_FALSE(zelk::leggi_senza_segno<u128>("340282366920938463463374607431768211456", 10));
}

struct CasoIntero {
    std::string testo;
    std::optional<std::int32_t> atteso;
};

// intero_i32 accepts one sign of either kind; the range is asymmetric, so "-2147483648" passes
// while "2147483648" does not, and the minimum is written -2147483647 - 1 because 2147483648 does
// not fit an int.
TEST(InteroI32, SegnoFacoltativoEntroTrentaDueBit) {
    // Long runs of zeros after the sign must not count as overflow, and any second sign, of
    // whichever kind, is refused.
    const std::vector<CasoIntero> casi = {
        {"0", 0},
        {"-0", 0},
        {"+0012", 12},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", std::nullopt},
        {"-0000000000002147483648", -2147483647 - 1},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"-+5", std::nullopt},
        {"--5", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : casi) EXPECT_EQ(zelk::intero_i32(c.testo), c.atteso) << c.testo;
}

}  // namespace
