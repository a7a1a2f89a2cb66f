// ASCII case: only A-Z change; every other byte, UTF-8 sequences included, stays as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ascii.hpp"

namespace {

// Checks all 256 byte values. Only 65 to 90 gain 32 ('A' becomes 'a'), while the neighbours '@'
// (64) and '[' (91) and every byte of 128 and above come back unchanged.
TEST(Ascii, SoloLeLettereDaAaZ) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const char atteso = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
        EXPECT_EQ(zelk::minuscola_ascii(c), atteso) << b;
    }
}

// Each pair is compared in both orders. Strings of different length never match, an embedded NUL
// is compared like any other byte, and "@" against "`" or "[" against "{" differ by 32 yet stay
// unequal because they are not letters.
TEST(Ascii, MinuscoloEUguaglianzaSenzaMaiuscole) {
    struct Caso {
        std::string a;
        std::string b;
        std::string minuscolo_a;
        bool uguali;
    };
    const std::vector<Caso> casi = {
        {"", "", "", true},
        {"Transfer-Encoding", "transfer-encoding", "transfer-encoding", true},
        {"HTTP", "http", "http", true},
        {"CHUNKED, gzip", "chunked, GZIP", "chunked, gzip", true},
        {"@[`{", "@[`{", "@[`{", true},           // the neighbours of A-Z and a-z
        {"@", "`", "@", false},
        {"[", "{", "[", false},
        {"\xC3\x80", "\xC3\xA0", "\xC3\x80", false},  // non-ASCII letters keep their case
        {std::string("A\0B", 3), std::string("a\0b", 3), std::string("a\0b", 3), true},
        {"http", "https", "http", false},
        {"Lunveth", "lunveth ", "lunveth", false},
    };
    for (const auto& c : casi) {
        EXPECT_EQ(zelk::minuscolo_ascii(c.a), c.minuscolo_a) << c.a;
        EXPECT_EQ(zelk::uguali_ascii_senza_maiuscole(c.a, c.b), c.uguali) << c.a << " / " << c.b;
        EXPECT_EQ(zelk::uguali_ascii_senza_maiuscole(c.b, c.a), c.uguali) << c.b << " / " << c.a;
    }
}

}  // namespace
