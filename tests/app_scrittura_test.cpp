// Writes that fail are failures: the real zelk-gpu with standard output on a full device, on
// a pipe whose reader has gone, or closed, and with standard input closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/figlio_flussi.hpp"

namespace {

using zelk_test::EsitoFiglio;
using zelk_test::Flusso;

// The exact error text expected whenever standard output cannot be written, whatever the mode.
const std::string NON_SCRITTA = "standard output could not be written\n";

// Sixteen lines of "0", the field count --digest expects, so the digest mode gets past reading its
// input and can fail only on writing.
std::string sedici_zeri() {
    std::string t;
    for (int i = 0; i < 16; ++i) t += "0\n";
    return t;
}

// Puts the program path first, as argv[0].
EsitoFiglio esegui(std::vector<std::string> argomenti, Flusso ingresso, Flusso uscita,
                   const std::string& dati = "") {
    argomenti.insert(argomenti.begin(), ZELK_GPU_BINARY);
    return zelk_test::esegui_con_flussi(argomenti, ingresso, uscita, dati);
}

struct Caso {
    std::vector<std::string> argomenti;
    Flusso uscita;
};

// Each mode runs with input fed by a pipe and an output that refuses writes. It must exit normally
// with code 1, rather than die from a signal such as SIGPIPE on the pipe without a reader, or hang
// until the time limit.
TEST(Scrittura, OfflineModesWhoseOutputCannotBeWrittenFail) {
    const std::vector<Caso> casi = {
        {{"--version"}, Flusso::DevFull},
        {{"--help"}, Flusso::DevFull},
        {{"--digest"}, Flusso::DevFull},
        {{"--self-test", "--threads", "1"}, Flusso::DevFull},
        {{"--version"}, Flusso::TuboSenzaLettore},
        {{"--help"}, Flusso::TuboSenzaLettore},
        {{"--digest"}, Flusso::TuboSenzaLettore},
        {{"--self-test", "--threads", "1"}, Flusso::TuboSenzaLettore},
        {{"--version"}, Flusso::Chiuso},
        {{"--digest"}, Flusso::Chiuso},
    };
    for (const auto& c : casi) {
        // Labels a failure with the mode and the numeric value of the output kind.
        const std::string quale = c.argomenti[0] + " with output " +
                                  std::to_string(static_cast<int>(c.uscita));
        const auto e = esegui(c.argomenti, Flusso::Tubo, c.uscita, sedici_zeri());
        EXPECT_EQ(e.segnale, 0) << quale;
        EXPECT_EQ(e.codice, 1) << quale;
        EXPECT_EQ(e.err, NON_SCRITTA) << quale;
        EXPECT_FALSE(e.scaduto) << quale;
    }
}

TEST(Scrittura, SameModesSucceedOnAWritableOutput) {
    for (const std::vector<std::string>& a : {std::vector<std::string>{"--version"},
                                             std::vector<std::string>{"--digest"}}) {
        const auto e = esegui(a, Flusso::Tubo, Flusso::Tubo, sedici_zeri());
        EXPECT_EQ(e.codice, 0) << a[0];
        EXPECT_EQ(e.err, "") << a[0];
        EXPECT_FALSE(e.out.empty()) << a[0];
    }
    // /dev/null takes everything.
    EXPECT_EQ(esegui({"--help"}, Flusso::Tubo, Flusso::DevNull).codice, 0);
}

// With input closed, from /dev/null or from an empty pipe, --digest reads zero of its 16 fields.
// It exits 1 with that count in the message and prints nothing.
TEST(Scrittura, DigestWithStandardInputClosedReadsNothing) {
    for (const Flusso ingresso : {Flusso::Chiuso, Flusso::DevNull, Flusso::Tubo}) {
        const auto e = esegui({"--digest"}, ingresso, Flusso::Tubo);
        EXPECT_EQ(e.codice, 1) << static_cast<int>(ingresso);
        EXPECT_EQ(e.err, "expected 16 fields, read 0\n") << static_cast<int>(ingresso);
        EXPECT_EQ(e.out, "") << static_cast<int>(ingresso);
    }
}

}  // namespace
