/*
 * Exercises the JSON reader and writer through leggi, valore, testo, scrivi, scrivi_in and
 * scrivi_testo. The reader tests cover exact error texts for malformed input, lenient number
 * forms, string escapes, repeated keys and the nesting limit on a program thread. The writer tests
 * cover number and string output forms, byte-ordered compact objects, deep copy with clone, and
 * reading back what was written. Each table-driven test walks a vector of input/expected pairs and
 * reports the input on failure. The last test replays every file in the json regression folder and
 * only requires that each outcome carries some text.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "filo.hpp"
#include "support/json_testo.hpp"
#include "support/regressioni.hpp"

namespace {

using zelk::json::leggi;
using zelk::json::scrivi_in;
using zelk::json::scrivi_testo;
using zelk::json::Valore;

using zelk_test::scrivi;

// One malformed input paired with the exact error text leggi must give. Texts are compared byte
// for byte, so any rewording in the parser breaks this table.
struct CasoErrore {
    std::string ingresso;
    std::string errore;
};

TEST(JsonLeggi, ErroriHannoIlTestoEsatto) {
    // Positions count from the start of the input, leading blanks included: "  tru" reports
    // position 2, where the literal begins. The number branch quotes only the run of digit, sign,
    // dot and e/E characters it met, so "x", "True" and "]" end with an empty quote while "1e5e5"
    // is quoted whole.
    const std::vector<CasoErrore> casi = {
        {"", "unexpected end of input"},
        {" \t\r\n", "unexpected end of input"},
        {"\xEF\xBB\xBFtrue", "invalid number: "},
        {"\ftrue", "invalid number: "},
        {"truex", "unexpected trailing characters at position 4"},
        {"nul", "expected 'null' at position 0"},
        {"[nulL]", "expected 'null' at position 1"},
        {"  tru", "expected 'true' at position 2"},
        {"fals", "expected 'false' at position 0"},
        {"True", "invalid number: "},
        {"[1,]", "invalid number: "},
        {"[1 2]", "expected ',' or ']', found '2'"},
        {"[1 \xC3\xA9]", "expected ',' or ']', found '\xC3\x83'"},
        {"[1", "unterminated array"},
        {"[1 ", "unterminated array"},
        {"[", "unexpected end of input"},
        {"[1,", "unexpected end of input"},
        {"]", "invalid number: "},
        {"x", "invalid number: "},
        {"{\"a\":1,}", "expected object field name"},
        {"{,}", "expected object field name"},
        {"{a:1}", "expected object field name"},
        {"{", "expected object field name"},
        {"{\"a\" 1}", "expected ':'"},
        {"{\"a\"", "expected ':'"},
        {"{\"a\":", "unexpected end of input"},
        {"{\"a\":1", "unterminated object"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}', found '\"'"},
        {"{\"a\":1]", "expected ',' or '}', found ']'"},
        {"{\"a", "unterminated string"},
        {"-", "invalid number: -"},
        {"1-2", "invalid number: 1-2"},
        {"1e", "invalid number: 1e"},
        {"1e+", "invalid number: 1e+"},
        {".", "invalid number: ."},
        {"1.2.3", "invalid number: 1.2.3"},
        {"--1", "invalid number: --1"},
        {"+-1", "invalid number: +-1"},
        {"1e5e5", "invalid number: 1e5e5"},
        {"e5", "invalid number: e5"},
        {"1x", "unexpected trailing characters at position 1"},
        {"1 2", "unexpected trailing characters at position 2"},
        {"\"abc", "unterminated string"},
        {"\"abc\\", "truncated escape sequence"},
        {"\"\\x\"", "unknown escape sequence \\x"},
        {"\"\\\xC3\xA9\"", "unknown escape sequence \\\xC3\x83"},
        {"\"\\U0041\"", "unknown escape sequence \\U"},
        {"\"\\u12", "truncated \\u escape"},
        {"\"\\u123", "truncated \\u escape"},
        {"\"\\u000\xC3\xA9\"", "invalid \\u escape"},
        {"\"\\u000\xC3\xA9", "invalid \\u escape"},
        {"\"\\u00\xE2\x82\xAC\"", "invalid \\u escape"},
        {"\"\\u00\xC3\xA9\"", "non-hexadecimal \\u escape"},
        {"\"\\u0\xE2\x82\xAC\"", "non-hexadecimal \\u escape"},
        {"\"\\u+0e9\"", "non-hexadecimal \\u escape"},
        {"\"\\u00g9\"", "non-hexadecimal \\u escape"},
        {"\"\\u 0e9\"", "non-hexadecimal \\u escape"},
        {"\"\\u0\xC3\xA9x\"", "non-hexadecimal \\u escape"},
        {"\"\\ud83d\"", "invalid Unicode code point in \\u escape"},
        {"\"\\ud83d\\ude00\"", "invalid Unicode code point in \\u escape"},
        {"\"\\uDFFF\"", "invalid Unicode code point in \\u escape"},
        {"\"\\u12\"", "truncated \\u escape"},
        {"\"\\u12\"x", "non-hexadecimal \\u escape"},
    };
    // ASSERT_FALSE ends the test at the first input that parses, before its error text is read.
    for (const CasoErrore& c : casi) {
        const auto r = leggi(c.ingresso);
        ASSERT_FALSE(r.ok()) << "input: " << c.ingresso;
        EXPECT_EQ(r.errore(), c.errore) << "input: " << c.ingresso;
    }
}

// A number text leggi must accept and the double it must yield. Both the value and the sign bit
// are compared, so -0 and +0 are told apart.
struct CasoNumero {
    std::string ingresso;
    double atteso;
};

TEST(JsonLeggi, NumeriLenienti) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<CasoNumero> casi = {
        {"+1", 1.0},
        {"1.", 1.0},
        {".5", 0.5},
        {"007", 7.0},
        {"1E+2", 100.0},
        {"1e5", 1e5},
        {"1E+05", 1e5},
        {"1.e3", 1e3},
        {"-0", -0.0},
        {"0.1", 0.1},
        {"1e400", inf},
        {"-1e400", -inf},
        {"123456789012345678901234567890e280", inf},
        {"1e99999999999999999999999", inf},
        {"1e-400", 0.0},
        {"0.000000000000000000000000000000001e-300", 0.0},
        {"1e-99999999999999999999999", 0.0},
        {"0e99999", 0.0},
        {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
        {"9007199254740995", 9007199254740996.0},
        {"18446744073709551616", 18446744073709551616.0},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const CasoNumero& c : casi) {
        const auto r = leggi(c.ingresso);
        ASSERT_TRUE(r.ok()) << c.ingresso << ": " << r.errore();
        const double* x = r->come_numero();
        ASSERT_NE(x, nullptr) << c.ingresso;
        EXPECT_EQ(*x, c.atteso) << c.ingresso;
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own. This is what
        // gives the "-0" case its meaning.
        EXPECT_EQ(std::signbit(*x), std::signbit(c.atteso)) << c.ingresso;
    }
    // -1e-400 underflows but keeps its sign, giving negative zero.
    const auto meno_piccolo = leggi("-1e-400");
    ASSERT_TRUE(meno_piccolo.ok());
    EXPECT_EQ(*meno_piccolo->come_numero(), 0.0);
    EXPECT_TRUE(std::signbit(*meno_piccolo->come_numero()));
}

// Blanks around a literal are skipped. leggi then rejects any non-blank byte left over, as the
// "truex" error case shows.
TEST(JsonLeggi, LetteraliEBlanchi) {
    EXPECT_EQ(*leggi(" true "), Valore(true));
    EXPECT_EQ(*leggi("\r\n\tfalse\t"), Valore(false));
    EXPECT_TRUE(leggi("null")->nullo());
    // The byte after a literal is left to the caller.
    std::size_t p = 0;
    // valore reads one value from p and leaves p just past it (4 here). Unlike leggi, it does not
    // check the bytes that follow.
    const auto v = zelk::json::valore("nullx", p);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->nullo());
    EXPECT_EQ(p, 4u);
}

// valore starts at p=2, skips the two blanks and leaves p on the blank before "tail". On failure
// it leaves p at its starting value. testo reads one string literal from s=3, where the quote is,
// decodes the \n escape and leaves s=9, just past the closing quote.
TEST(JsonLeggi, ValoreAvanzaLaPosizioneSoloSeRiesce) {
    const std::string t = "xx  [1, {\"a\": \"b\"}] tail";
    std::size_t p = 2;
    const auto v = zelk::json::valore(t, p);
    ASSERT_TRUE(v.ok()) << v.errore();
    EXPECT_EQ(p, t.find(" tail"));
    EXPECT_EQ(scrivi(*v), "[1,{\"a\":\"b\"}]");

    std::size_t q = 0;
    const auto e = zelk::json::valore("[1,", q);
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(q, 0u);

    std::size_t s = 3;
    const auto txt = zelk::json::testo("ab \"c\\nd\"!", s);
    ASSERT_TRUE(txt.ok());
    EXPECT_EQ(*txt, "c\nd");
    EXPECT_EQ(s, 9u);
}

// A quoted input literal and the bytes it must decode to.
struct CasoTesto {
    std::string ingresso;  // JSON string literal
    std::string atteso;    // decoded bytes
};

TEST(JsonLeggi, StringheEscapeEUtf8) {
    const std::vector<CasoTesto> casi = {
        {"\"\"", ""},
        {"\"a\tb\nc\"", "a\tb\nc"},  // raw control characters are accepted
        {std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u00E9\"", "\xC3\xA9"},
        {"\"\\u0041\\u0000z\"", std::string("A\0z", 3)},
        {"\"\\u07ff\\u0800\\uffff\"", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {"\"\\ud7ff\\ue000\"", "\xED\x9F\xBF\xEE\x80\x80"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\xF0\x9F\x98\x80 raw\"", "\xF0\x9F\x98\x80 raw"},
        {"\"\\u00e9\xC3\xA9\"", "\xC3\xA9\xC3\xA9"},
    };
    // come_testo yields null for a non-string, so it is checked before being dereferenced.
    for (const CasoTesto& c : casi) {
        const auto r = leggi(c.ingresso);
        ASSERT_TRUE(r.ok()) << c.ingresso << ": " << r.errore();
        ASSERT_NE(r->come_testo(), nullptr);
        EXPECT_EQ(*r->come_testo(), c.atteso) << c.ingresso;
    }
}

// The object keeps one entry per key, and a repeated key overwrites the earlier value: the size is
// 1 and "a" holds 2.
TEST(JsonLeggi, ChiaviRipetuteTengonoLUltima) {
    const auto r = leggi("{\"a\":1,\"a\":2}");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->come_oggetto()->size(), 1u);
    EXPECT_EQ(*r->campo("a"), Valore(2));
}

// `n` levels of lists or objects (or both in turn), innermost empty.
std::string annidato(std::size_t n, const std::string& tipi) {
    // Openings and closings are built in the same order, and the closings are reversed at the end
    // so they mirror the openings.
    std::string aperto, chiuso;
    for (std::size_t i = 0; i < n; ++i) {
        // tipi is cycled level by level, so "[{" alternates list, object, list and so on.
        const char t = tipi[i % tipi.size()];
        aperto += t == '[' ? "[" : "{\"k\":";
        chiuso += t == '[' ? ']' : '}';
    }
    // An object level ends its text with a colon awaiting a value, so an innermost object gets
    // null. With n=1 and "{" the result is {"k":null}. With n=0 both halves are empty and the
    // result is the empty string.
    if (!aperto.empty() && aperto.back() == ':') aperto += "null";
    // For n=2 and "[{": the openings are [{"k":null, the closings "]}" reversed give "}]", and the
    // result is [{"k":null}].
    return aperto + std::string(chiuso.rbegin(), chiuso.rend());
}

// Replies are parsed on share-sender and tip-watcher threads, whose stacks are 2 MiB: the
// deepest accepted nesting is parsed, written, copied, compared and dropped on such a thread,
// and deeper input fails with a text, in every build (the sanitizers spend the most stack).
TEST(JsonLeggi, AnnidamentoProfondoSuUnFiloDelProgramma) {
    // n is the deepest nesting the reader accepts. Any deeper input must fail with the troppo
    // text.
    const std::size_t n = zelk::json::PROFONDITA_MASSIMA;
    const std::string troppo = "nesting deeper than " + std::to_string(n) + " levels";
    // Outcomes are gathered as strings inside the thread and compared once at the end, so a single
    // failure shows every shape's result.
    std::vector<std::string> esiti;
    {
        // filo lives only in this block, so it is destroyed before esiti is compared.
        zelk::Filo filo;
        ASSERT_TRUE(filo.avvia([&] {
            for (const std::string tipi : {"[", "{", "[{"}) {
                const std::string limite = annidato(n, tipi);
                {
                    // At the limit the text must parse, clone, write back to the identical text
                    // and compare equal to the original. This drives the parser, writer, copy and
                    // comparison through full depth on a 2 MiB stack. A parse failure records its
                    // error so the final comparison shows it.
                    const auto ok = leggi(limite);
                    if (!ok) {
                        esiti.push_back(tipi + ": " + ok.errore());
                        continue;
                    }
                    const Valore copia = ok->clone();
                    esiti.push_back(tipi + ": " + (scrivi(copia) == limite && copia == *ok ? "ok" : "changed"));
                }
                // One level more must be refused with the nesting text.
                const auto oltre = leggi(annidato(n + 1, tipi));
                esiti.push_back(oltre ? "accepted" : oltre.errore());
                // Only openings, never closed: fails at the limit without reading on.
                const std::string solo_aperture = annidato(1'000'000, tipi);
                // Half of a million-level text is openings only. For "[" it is exactly the
                // 1,000,000 openings. For "{" the 5,000,004 opening bytes exceed half of
                // 6,000,004. The result must still be the nesting error, not an end-of-input
                // error.
                const auto enorme = leggi(std::string_view(solo_aperture).substr(0, solo_aperture.size() / 2));
                esiti.push_back(enorme ? "accepted" : enorme.errore());
            }
        }));
    }
    EXPECT_EQ(esiti, (std::vector<std::string>{"[: ok", troppo, troppo, "{: ok", troppo, troppo,
                                               "[{: ok", troppo, troppo}));
}

// A double and the exact text scrivi must produce for it.
struct CasoScrittura {
    double x;
    std::string atteso;
};

// scrivi never uses exponent notation. Small values become plain decimals with leading zeros, and
// large ones become full integers padded with zeros after the shortest round-trip digits: 2^60 =
// 1152921504606846976 prints as 1152921504606847000. Negative zero prints as "0". Non-finite
// values print as NaN, inf and -inf.
TEST(JsonScrivi, FormeDeiNumeri) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<CasoScrittura> casi = {
        {3.0, "3"},
        {-0.0, "0"},
        {0.0, "0"},
        {-2.5, "-2.5"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {-1.5e-10, "-0.00000000015"},
        {8999999999999999.0, "8999999999999999"},
        {-8999999999999999.0, "-8999999999999999"},
        {9e15, "9000000000000000"},
        {-9e15, "-9000000000000000"},
        {1e16, "10000000000000000"},
        {1152921504606846976.0, "1152921504606847000"},
        {18446744073709551616.0, "18446744073709552000"},
        {123456.789, "123456.789"},
        {1e21, "1000000000000000000000"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::nan(""), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const CasoScrittura& c : casi) {
        EXPECT_EQ(scrivi(Valore(c.x)), c.atteso) << c.x;
    }
    // The largest double comes out as 309 plain digits.
    const std::string massimo = scrivi(Valore(std::numeric_limits<double>::max()));
    // The largest double is about 1.797e308: 17 significant digits followed by 292 zeros make 309
    // characters.
    EXPECT_EQ(massimo.size(), 309u);
    EXPECT_EQ(massimo.substr(0, 17), "17976931348623157");
    EXPECT_EQ(massimo.find_first_not_of('0', 17), std::string::npos);
}

// Draws 20000 bit patterns from a 64-bit linear congruential generator with a fixed seed, so runs
// repeat. Each pattern is reinterpreted as a double through memcpy, and infinities and NaNs are
// skipped. Each written text must have no exponent and must read back to the same value.
TEST(JsonScrivi, IlNumeroScrittoRileggeLoStessoDouble) {
    std::uint64_t stato = 0x243F6A8885A308D3ull;  // fixed seed
    for (int i = 0; i < 20000; ++i) {
        stato = stato * 6364136223846793005ull + 1442695040888963407ull;
        double x;
        std::uint64_t bits = stato;
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        const std::string t = scrivi(Valore(x));
        ASSERT_EQ(t.find_first_of("eE"), std::string::npos) << t;
        const auto r = leggi(t);
        ASSERT_TRUE(r.ok()) << "seed step " << i << ": " << t;
        // Either zero is expected back as +0, since scrivi drops the sign. EXPECT_EQ would accept
        // -0 here anyway.
        EXPECT_EQ(*r->come_numero(), x == 0.0 ? 0.0 : x) << "seed step " << i << ": " << t;
    }
}

TEST(JsonScrivi, Stringhe) {
    struct Caso {
        std::string ingresso;
        std::string atteso;
    };
    const std::vector<Caso> casi = {
        {"\"\\\t\x01/", "\"\\\"\\\\\\t\\u0001/\""},
        {"\n\r\b\f\x1F", "\"\\n\\r\\u0008\\u000c\\u001f\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x7F\xC3\xA9\xF0\x9F\x98\x80", "\"\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
        {"", "\"\""},
    };
    for (const Caso& c : casi) {
        // scrivi_testo appends to out without clearing it, so the "pre" prefix must survive.
        std::string out = "pre";
        scrivi_testo(c.ingresso, out);
        EXPECT_EQ(out, "pre" + c.atteso);
        EXPECT_EQ(scrivi(Valore(c.ingresso)), c.atteso);
    }
}

// Keys come out sorted by byte value whatever the insertion order: "B" (0x42) before "a", "a"
// before its extension "aa", and a key starting above 0x7F last. No blanks are written between
// tokens.
TEST(JsonScrivi, OggettiInOrdineDiByteCompatti) {
    Valore::Oggetto o;
    o.insert_or_assign("b", Valore(1));
    o.insert_or_assign("a", Valore(Valore::Lista{Valore(true), Valore(), Valore("x")}));
    o.insert_or_assign("B", Valore(Valore::Oggetto{}));
    o.insert_or_assign("aa", Valore(2.5));
    o.insert_or_assign("\xC3\xA9", Valore(false));
    EXPECT_EQ(scrivi(Valore(std::move(o))),
              "{\"B\":{},\"a\":[true,null,\"x\"],\"aa\":2.5,\"b\":1,\"\xC3\xA9\":false}");

    // An RPC envelope filled through operator[] is still written in byte order: id, jsonrpc,
    // method, params.
    Valore::Oggetto busta;
    busta["params"] = Valore(Valore::Lista{});
    busta["method"] = Valore("lunveth_getMiningInfo");
    busta["jsonrpc"] = Valore("2.0");
    busta["id"] = Valore(7);
    EXPECT_EQ(scrivi(Valore(std::move(busta))),
              "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"lunveth_getMiningInfo\",\"params\":[]}");
}

// campo returns a pointer to an object's member, matched byte for byte, so case and a trailing
// blank both miss. It returns null on an absent key and when called on null, a list, a number or a
// text.
TEST(JsonValore, CampoECopia) {
    auto r = leggi("{\"a\":{\"b\":[1,2]},\"c\":null}");
    ASSERT_TRUE(r.ok());
    Valore v = std::move(*r);
    ASSERT_NE(v.campo("a"), nullptr);
    EXPECT_TRUE(v.campo("c")->nullo());
    EXPECT_EQ(v.campo("A"), nullptr);
    EXPECT_EQ(v.campo("a "), nullptr);
    EXPECT_EQ(v.campo("c")->campo("b"), nullptr);
    EXPECT_EQ(Valore(Valore::Lista{}).campo("a"), nullptr);
    EXPECT_EQ(Valore(3).campo("a"), nullptr);
    EXPECT_EQ(Valore("a").campo("a"), nullptr);

    // campo gives the member in place; clone is a deep copy.
    const Valore copia = v.clone();
    // Changes made through the campo and come_lista pointers show up in v, while copia keeps the
    // old list, so clone copies nested values rather than sharing them.
    v.campo("a")->campo("b")->come_lista()->push_back(Valore(3));
    EXPECT_EQ(scrivi(v), "{\"a\":{\"b\":[1,2,3]},\"c\":null}");
    EXPECT_EQ(scrivi(copia), "{\"a\":{\"b\":[1,2]},\"c\":null}");
}

// Reading, writing and reading again must give equal values, and writing the second value must
// give the same text, so output is stable after one pass. Inputs include an integer beyond 32
// bits, empty and nested containers, escaped control bytes and exponents; the exponents come back
// as plain digits.
TEST(JsonValore, RiletturaDiCioCheSiScrive) {
    const std::vector<std::string> testi = {
        "{\"id\":1,\"result\":{\"fields\":[\"00\",\"ff\"],\"height\":123456789012,\"x\":-0.25}}",
        "[[],{},[[[]]],\"\\u0000\\u001f\\\"\\\\\",1e300,-1e-300]",
    };
    for (const std::string& t : testi) {
        const auto a = leggi(t);
        ASSERT_TRUE(a.ok()) << a.errore();
        const std::string s = scrivi(*a);
        const auto b = leggi(s);
        ASSERT_TRUE(b.ok()) << s;
        EXPECT_EQ(*a, *b) << s;
        EXPECT_EQ(scrivi(*b), s);
    }
}

// Every input a fuzzer ever found troublesome stays in the tree and is replayed here.
TEST(JsonRegressioni, CorpusDelFuzzer) {
    // The folder must exist, and the final check requires at least one case, so a missing or empty
    // corpus fails instead of passing with nothing checked.
    const auto dir = zelk_test::cartella_regressioni("json");
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    const auto casi = zelk_test::regressioni(dir);
    for (const auto& [percorso, dati] : casi) {
        const auto r = leggi(dati);
        // An input may parse or not. Either way the outcome must carry text: a non-empty written
        // form or a non-empty error.
        if (r.ok()) {
            std::string s;
            scrivi_in(*r, s);
            EXPECT_FALSE(s.empty()) << percorso;
        } else {
            EXPECT_FALSE(r.errore().empty()) << percorso;
        }
    }
    EXPECT_GT(casi.size(), 0u);
}

}  // namespace
