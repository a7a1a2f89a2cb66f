// UTF-8 validation, decoding with U+FFFD, encoding, white-space trimming and quoting.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utf8.hpp"

namespace zelk::utf8 {
namespace {

// Each check here has a dedicated table test below. The valid string mixes one character of every
// encoded length, 1 to 4 bytes, so a length-specific decoding error would show up.
TEST(Utf8, ValidationAndReplacement) {
    EXPECT_TRUE(valido("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    // The rejected inputs are a lone continuation byte, an overlong NUL, a surrogate, a code point
    // past U+10FFFF, a sequence cut short and a lead byte that no UTF-8 sequence may start with.
    for (const char* s : {"\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xF8"}) {
        EXPECT_FALSE(valido(s)) << s;
    }
    // The cut three-byte sequence becomes one U+FFFD and the stray 0xFF becomes another, so the
    // result has two replacements, not three.
    EXPECT_EQ(con_sostituzione("a\xE2\x82z\xFF"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
    // White space here is Unicode, not just ASCII: the no-break space and U+3000 are removed along
    // with the space and the tab, while the space inside is kept.
    EXPECT_EQ(taglia("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");
    // The count is 2 characters, which is 4 bytes here, so the trailing "x" is dropped.
    EXPECT_EQ(primi_caratteri("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
}

TEST(Utf8Valido, AcceptsWellFormedRejectsTheRest) {
    const std::vector<std::pair<std::string, bool>> casi = {
        {"", true},
        {"rig-7", true},
        {"caff\xc3\xa8", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xef\xbb\xbf" "0", true},
        {"\xff", false},
        {"\xc3", false},           // cut short
        {"\xc0\xaf", false},       // overlong
        {"\xe0\x80\xaf", false},   // overlong
        {"\xed\xa0\x80", false},   // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\x80", false},
        {"ok\xe2\x82", false},
    };
    // The input is streamed with the failure so a mismatch shows which case broke.
    for (const auto& [testo, atteso] : casi) EXPECT_EQ(valido(testo), atteso) << testo;
}

TEST(TagliaSpazi, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const std::vector<std::pair<std::string, std::string>> casi = {
        {"", ""},
        {"   ", ""},
        {" pc1 ", "pc1"},
        {"\t\r\n\v\fx\n", "x"},
        {"a b", "a b"},
        {"\xc2\xa0x\xc2\xa0", "x"},            // U+00A0
        {"\xe3\x80\x80x\xe2\x80\xa8", "x"},    // U+3000, U+2028
        {"\xc2\x85x", "x"},                    // U+0085
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},    // U+200B is not white space
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},    // nor is U+FEFF
        {" \xc3\xa8 ", "\xc3\xa8"},
    };
    for (const auto& [testo, atteso] : casi) EXPECT_EQ(taglia(testo), atteso) << testo;
}

// Bad bytes are never white space, and a white-space character cut short is not one either.
TEST(TagliaSpazi, StopsAtInvalidBytes) {
    // Each case gives the input, the result of trimming only the start and the result of trimming
    // only the end.
    struct Caso {
        std::string testo, inizio, fine;
    };
    // In the fifth case the leading U+2000 is real white space and goes, but the stray 0x80 after
    // it stops the trim at the start; at the end the space goes and the same 0x80 stops it.
    const std::vector<Caso> casi = {
        {" \xff x ", "\xff x ", " \xff x"},
        {"\x85 x", "\x85 x", "\x85 x"},                       // a lone continuation byte
        {"x \xe2\x80", "x \xe2\x80", "x \xe2\x80"},           // U+2000 cut short
        {"x\xe2\x80\x80\x80", "x\xe2\x80\x80\x80", "x\xe2\x80\x80\x80"},  // one byte too many
        {"\xe2\x80\x80\x80 ", "\x80 ", "\xe2\x80\x80\x80"},
        {"\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x"},              // overlong U+0020
    };
    for (const auto& c : casi) {
        EXPECT_EQ(taglia_inizio(c.testo), c.inizio) << c.testo;
        EXPECT_EQ(taglia_fine(c.testo), c.fine) << c.testo;
        // Trimming both ends must equal trimming the start and then the end, so the three
        // functions cannot drift apart.
        EXPECT_EQ(taglia(c.testo), taglia_fine(taglia_inizio(c.testo))) << c.testo;
    }
}

TEST(Prossimo, ReplacesTheMaximalInvalidPartOrEachByte) {
    // `massima` is the length consumed by the default policy and `ogni_byte` the length under
    // Sostituzione::ogni_byte; `punto` is the same for both.
    struct Caso {
        std::string testo;
        char32_t punto;
        std::size_t massima, ogni_byte;
    };
    // "\xe2\x82z" shows the split: the default swallows the valid two-byte prefix (length 2),
    // while ogni_byte consumes only the lead (length 1). Both report U+FFFD.
    const std::vector<Caso> casi = {
        {"a", U'a', 1, 1},
        {"\xc3\xa9", 0xE9, 2, 2},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, 4},
        {"\xe2\x82z", 0xFFFD, 2, 1},
        {"\xf0\x9f\x98", 0xFFFD, 3, 1},
        {"\xed\xa0\x80", 0xFFFD, 1, 1},  // a surrogate has no valid prefix longer than its lead
        {"\xff\x80", 0xFFFD, 1, 1},
        {"\xef\xbf\xbd", 0xFFFD, 3, 3},  // U+FFFD itself
    };
    for (const auto& c : casi) {
        // Called without a policy, so the default is the maximal-part policy that `massima`
        // records.
        const Carattere m = prossimo(c.testo, 0);
        const Carattere b = prossimo(c.testo, 0, Sostituzione::ogni_byte);
        EXPECT_EQ(m.punto, c.punto) << c.testo;
        EXPECT_EQ(b.punto, c.punto) << c.testo;
        EXPECT_EQ(m.lunghezza, c.massima) << c.testo;
        EXPECT_EQ(b.lunghezza, c.ogni_byte) << c.testo;
    }
    // Reads from the given position and never past the end.
    EXPECT_EQ(prossimo("x\xc3\xa9", 1).punto, 0xE9u);
    // The view holds only the lead byte, so the continuation byte past its end must not be read;
    // the result is U+FFFD.
    EXPECT_EQ(prossimo(std::string_view("\xc3\xa9", 1), 0).punto, 0xFFFDu);
}

TEST(Aggiungi, EncodesEveryLengthAndDecodesBack) {
    // The code points sit at both sides of each length boundary (0x7F/0x80, 0x7FF/0x800,
    // 0xFFFF/0x10000) and at U+10FFFF, so every encoded length is covered at its edges.
    const std::vector<std::pair<char32_t, std::string>> casi = {
        {0x00, std::string(1, '\0')}, {0x24, "$"},           {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},          {0xA2, "\xc2\xa2"},     {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},     {0x20AC, "\xe2\x82\xac"}, {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"}, {0x1F600, "\xf0\x9f\x98\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& [punto, atteso] : casi) {
        // The "<" prefix checks that aggiungi appends to the string rather than overwriting it.
        std::string s = "<";
        aggiungi(s, punto);
        EXPECT_EQ(s, "<" + atteso) << std::hex << static_cast<std::uint32_t>(punto);
        // Decoding the expected bytes must give back the same code point and consume every byte.
        const Carattere c = prossimo(atteso, 0);
        EXPECT_EQ(c.punto, punto);
        EXPECT_EQ(c.lunghezza, atteso.size());
    }
}

TEST(PrimiCaratteri, CountsCharactersNotBytes) {
    EXPECT_EQ(primi_caratteri("", 3), "");
    EXPECT_EQ(primi_caratteri("ab", 0), "");
    EXPECT_EQ(primi_caratteri("ab", 5), "ab");
    // The four-byte emoji and "x" count as 2 characters, so 5 bytes are kept.
    EXPECT_EQ(primi_caratteri("\xf0\x9f\x98\x80x\xe2\x82\xac", 2), "\xf0\x9f\x98\x80x");
    // An invalid part counts as the one U+FFFD it would be shown as.
    EXPECT_EQ(primi_caratteri("\xe2\x82xy", 2), "\xe2\x82x");
}

TEST(Citato, EscapesWhatCannotBeReadAsIs) {
    // Even an empty string gets its quotes.
    EXPECT_EQ(citato(""), "\"\"");
    EXPECT_EQ(citato("a\"\\\t\r\n"), "\"a\\\"\\\\\\t\\r\\n\"");
    EXPECT_EQ(citato(std::string("x\0y", 3)), "\"x\\0y\"");
    // Escapes use lower-case hex with no padding, and they cover C0 controls, DEL and the
    // invisible U+00AD.
    EXPECT_EQ(citato("\x01\x7f\xc2\xad"), "\"\\u{1}\\u{7f}\\u{ad}\"");
    EXPECT_EQ(citato("e\xcc\x81"), "\"e\\u{301}\"");               // combining acute
    // U+FEFF and the private-use U+F0000 are escaped too, although both are valid UTF-8.
    EXPECT_EQ(citato("\xef\xbb\xbf\xf3\xb0\x80\x80"), "\"\\u{feff}\\u{f0000}\"");
    // Printable non-ASCII text and a real U+FFFD pass through unescaped.
    EXPECT_EQ(citato("caff\xc3\xa8 \xe2\x82\xac\xef\xbf\xbd"), "\"caff\xc3\xa8 \xe2\x82\xac\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace zelk::utf8

namespace zelk::utf8 {
namespace {

// No byte of `testo` can drive a terminal: no C0 control (LF only when allowed), no DEL, no
// C1 control as a character, and valid UTF-8 throughout (so no stray C1 byte either).
void nulla_per_il_terminale(const std::string& testo, bool a_capo) {
    // Validity is checked first, so every raw byte of the output belongs to a decoded character
    // and the walk below can use prossimo's lengths.
    EXPECT_TRUE(valido(testo)) << testo;
    for (std::size_t i = 0; i < testo.size();) {
        const auto [c, n] = prossimo(testo, i);
        // LF is exempt only when the caller allows line breaks; every other control fails the
        // check.
        if (!(a_capo && c == U'\n')) {
            EXPECT_FALSE(controllo(c)) << testo << " at " << i;
        }
        i += n;
    }
}

// `nome` labels the case through SCOPED_TRACE, so a failure shows which hostile text broke.
struct CasoVisibile {
    const char* nome;
    std::string ingresso;
    std::string atteso;
};

TEST(Visibile, HostileTextsStayOnOneLineAndDriveNothing) {
    const std::string sostituto = "\xEF\xBF\xBD";
    const std::vector<CasoVisibile> casi = {
        {"plain text, backslashes and other scripts stay", "ok \\u{1b} caff\xC3\xA8 \xE2\x82\xAC",
         "ok \\u{1b} caff\xC3\xA8 \xE2\x82\xAC"},
        {"clear screen and colour", "\x1B[2J\x1B[31mred", "\\u{1b}[2J\\u{1b}[31mred"},
        {"window title ended by BEL", "\x1B]0;owned\x07", "\\u{1b}]0;owned\\u{7}"},
        {"a forged line after CR LF", "bad\r\n  [12:00:00] share accepted",
         "bad\\r\\n  [12:00:00] share accepted"},
        {"a lone CR overwrites the line", "x\ry", "x\\ry"},
        {"tab and NUL", std::string("a\tb\0c", 5), "a\\tb\\0c"},
        {"DEL", "a\x7F" "b", "a\\u{7f}b"},
        {"C1 as characters: NEL and CSI", "a\xC2\x85" "b\xC2\x9B" "2J", "a\\u{85}b\\u{9b}2J"},
        {"C1 as raw bytes", "a\x85" "b\x9B" "2J", "a" + sostituto + "b" + sostituto + "2J"},
        {"invalid UTF-8: a cut sequence counts once", "x\xE2\x82" "y\xFF", "x" + sostituto + "y" + sostituto},
        {"overlong ESC", "\xC0\x9B[2J", sostituto + sostituto + "[2J"},
        {"line separators and direction overrides", "a\xE2\x80\xA8" "b\xE2\x80\xAE" "c",
         "a\\u{2028}b\\u{202e}c"},
        {"a real replacement character stays", sostituto, sostituto},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        const std::string v = visibile(c.ingresso);
        EXPECT_EQ(v, c.atteso);
        nulla_per_il_terminale(v, false);
        // Without the newline flag, no LF may remain, which keeps each text on one line.
        EXPECT_EQ(v.find('\n'), std::string::npos);
    }
}

TEST(Visibile, NewlineKeptOnlyWhenAsked) {
    const std::string testo = "\n  --- 12:00:00 ---\n  a\x1B[2Jb\r\n";
    // Keeping newlines still escapes the CR before the last LF.
    EXPECT_EQ(visibile(testo, true), "\n  --- 12:00:00 ---\n  a\\u{1b}[2Jb\\r\n");
    nulla_per_il_terminale(visibile(testo, true), true);
    EXPECT_EQ(visibile(testo), "\\n  --- 12:00:00 ---\\n  a\\u{1b}[2Jb\\r\\n");
}

TEST(Visibile, AnyBytesComeOutSafe) {
    // The fixed seed makes every run see the same 20000 strings.
    std::mt19937 caso(11);
    for (int giro = 0; giro < 20000; ++giro) {
        // Lengths run from 0 to 23 bytes, and each byte takes the low 8 bits of a 32-bit draw.
        std::string byte(caso() % 24, '\0');
        for (auto& b : byte) b = static_cast<char>(caso());
        nulla_per_il_terminale(visibile(byte), false);
        nulla_per_il_terminale(visibile(byte, true), true);
    }
}

TEST(Controlli, C0DelAndC1Only) {
    for (char32_t c = 0; c < 0x200; ++c) {
        // Controls are exactly U+0000–U+001F and U+007F–U+009F; the loop up to 0x1FF shows that
        // nothing just above is included.
        const bool atteso = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        EXPECT_EQ(controllo(c), atteso) << static_cast<unsigned>(c);
    }
    EXPECT_FALSE(contiene_controlli("rig-7 caff\xC3\xA8 \xE2\x82\xAC"));
    // Raw 0x85 and 0x9B are invalid bytes, not the C1 characters U+0085 and U+009B, so they do not
    // count.
    EXPECT_FALSE(contiene_controlli("\x85\x9B"));  // invalid bytes are not characters
    for (const char* s : {"a\rb", "a\nb", "\tx", "x\x7F", "x\xC2\x85", "\xC2\x9F"}) {
        EXPECT_TRUE(contiene_controlli(s)) << s;
    }
    EXPECT_TRUE(contiene_controlli(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace zelk::utf8
