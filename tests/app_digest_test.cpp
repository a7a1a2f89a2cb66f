// The digest calculator end to end through the real binary, and the digest's text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offline/modo_digest.hpp"
#include "support/processo.hpp"

namespace {

// Runs the built binary with ingresso as standard input and returns its standard output, standard
// error and exit code; by default only --digest is passed.
zelk_test::EsitoProcesso digest(const std::string& ingresso,
                                std::vector<std::string> argomenti = {"--digest"}) {
    zelk_test::RichiestaProcesso r;
    r.programma = ZELK_GPU_BINARY;
    r.argomenti = std::move(argomenti);
    r.ingresso = ingresso;
    return zelk_test::esegui(r);
}

// Sixteen lines by default, one per field.
std::string ripeti(const std::string& riga, int volte = 16) {
    std::string t;
    for (int i = 0; i < volte; ++i) t += riga;
    return t;
}

// Expected output for sixteen zero fields, for fields 0 to 15 and for sixteen copies of prova,
// each a 64-digit hex line ending in a newline.
const std::string ZERI = "226907e6c7c1de5221f9e2c049659dafb7bcef23c4199a7a11436d31d5031185\n";
const std::string DA_0_A_15 = "d3e2a7021bacc2dc72c76efc6cadc65c50ae8fff40b598a4f8d424852fdb6cc7\n";
const std::string PROVA = "8b1bf0d13d25b24fdf7722b584160b15f80223a5786072d93a1295c498da59b5\n";

struct Caso {
    const char* nome;
    std::string ingresso;
    std::string uscita;
    std::string errori;
    int codice;
};

TEST(ModoDigest, InputFormsAndErrors) {
    std::string da_0_a_15;
    // Builds the lines "0\n" to "f\n", one hex digit per field.
    for (int i = 0; i < 16; ++i) da_0_a_15 += "0123456789abcdef"[i] + std::string("\n");
    const std::string prova = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    // Every spelling of the same values must give the same digest, so parsing fixes the values
    // before hashing. Each failure leaves standard output empty, prints one line to standard error
    // and exits with 1.
    const std::vector<Caso> casi = {
        {"zeros", ripeti("0\n"), ZERI, "", 0},
        {"0x0", ripeti("0x0\n"), ZERI, "", 0},
        {"+0", ripeti("+0\n"), ZERI, "", 0},
        {"35 zeros", ripeti(std::string(35, '0') + "\n"), ZERI, "", 0},
        {"mixed forms", ripeti("0\n", 4) + ripeti("0x0x0\n", 4) + ripeti("+0\r\n", 4) + ripeti("00\n", 4), ZERI, "", 0},
        {"no final newline", ripeti("0\n", 15) + "0", ZERI, "", 0},
        {"CR LF, BOM and blank lines", "\xef\xbb\xbf\r\n\n" + ripeti(" 0 \r\n\r\n") + "\n  \n", ZERI, "", 0},
        {"blank seventeenth line", ripeti("0\n") + "    \n", ZERI, "", 0},
        {"0 to 15", da_0_a_15, DA_0_A_15, "", 0},
        {"template fields", ripeti(prova + "\n"), PROVA, "", 0},
        {"upper case digits", ripeti("0x0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"), PROVA, "", 0},
        {"empty input", "", "", "expected 16 fields, read 0\n", 1},
        {"fifteen values", ripeti("0\n", 15), "", "expected 16 fields, read 15\n", 1},
        {"junk seventeenth line", ripeti("0\n") + "junk\n", "", "more than 16 input fields\n", 1},
        {"bad first value", "zz\n", "", "line 0: not a 128-bit hex value: zz\n", 1},
        {"bad third value", "1\n2\n\n\n\nxyz\n", "", "line 2: not a 128-bit hex value: xyz\n", 1},
        {"upper-case X", "0X1F\n", "", "line 0: not a 128-bit hex value: 0X1F\n", 1},
        {"0x alone", "0x\n", "", "line 0: not a 128-bit hex value: 0x\n", 1},
        {"2^128", "0x100000000000000000000000000000000\n", "",
         "line 0: not a 128-bit hex value: 0x100000000000000000000000000000000\n", 1},
    };
    for (const auto& c : casi) {
        const auto e = digest(c.ingresso);
        EXPECT_EQ(e.uscita, c.uscita) << c.nome;
        EXPECT_EQ(e.errori, c.errori) << c.nome;
        EXPECT_EQ(e.codice, c.codice) << c.nome;
    }
}

TEST(ModoDigest, WinsOverSelfTestAndPrintsNoBanner) {
    // --digest is chosen over --self-test and --gpu, and standard output holds only the digest
    // line, with no banner.
    const auto e = digest(ripeti("0\n"), {"--self-test", "--digest", "--gpu"});
    EXPECT_EQ(e.uscita, ZERI);
    EXPECT_EQ(e.errori, "");
    EXPECT_EQ(e.codice, 0);
}

TEST(ModoDigest, LargeInputOfBlankLines) {
    // More than a pipe holds, so the reader must keep draining while we write.
    const std::string vuote(1 << 18, '\n');
    // There are 2^18 blank lines on each side of the sixteen values; blank lines are not fields,
    // so the digest matches sixteen zeros.
    const auto e = digest(vuote + ripeti("0\n") + vuote);
    EXPECT_EQ(e.uscita, ZERI);
    EXPECT_EQ(e.codice, 0);
}

}  // namespace
