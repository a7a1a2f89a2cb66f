// Console, status line and time stamps. Output tests run in a child process whose standard
// output and standard error are pipes, so they see the exact bytes written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console/ora.hpp"
#include "console/stato.hpp"
#include "support/cattura.hpp"

namespace {

using namespace zelk_worker;
using zelk_test::in_un_figlio;
using zelk_test::riga_di_stato;

// Selects which stato call a step makes: Aggiorna calls stato::aggiorna, Riga calls stato::riga
// and RigaErr calls stato::riga_err.
enum class Tipo { Aggiorna, Riga, RigaErr };
struct Passo {
    Tipo tipo;
    std::string testo;
};

// One scenario: variabile goes to riga_di_stato, the steps run in order, and out and err are the
// exact bytes expected on each stream.
struct CasoConsole {
    const char* nome;
    bool variabile;
    std::vector<Passo> passi;
    std::string out;
    std::string err;
    std::size_t lunghezza;  // LUNGHEZZA after the last step
};

// Concatenates s volte times; zero or a negative count gives an empty string.
std::string ripeti(const std::string& s, int volte) {
    std::string r;
    for (int i = 0; i < volte; ++i) r += s;
    return r;
}

// Two bytes but one character, so 80 copies are 160 bytes yet count as 80.
const std::string E_ACUTA = "\xC3\xA9";  // U+00E9

// Traced on the redraw case: "abc" writes "\rabc"; "a" writes "\ra" and two blanks, covering the
// two old characters left over; the line then erases the one shown character with "\r \r" before
// "x\n", leaving a recorded length of 0.
std::vector<CasoConsole> casi_console() {
    const std::string cento(100, 'x');
    return {
        {"switch off: status writes nothing, a line is exactly its text",
         false,
         {{Tipo::Aggiorna, "abc"}, {Tipo::Riga, "x"}, {Tipo::Aggiorna, "def"}},
         "x\n",
         "",
         0},
        {"redraw blanks a longer old line, a line erases it first",
         true,
         {{Tipo::Aggiorna, "abc"}, {Tipo::Aggiorna, "a"}, {Tipo::Riga, "x"}},
         "\rabc\ra  \r \rx\n",
         "",
         0},
        {"a line with nothing shown writes only the line",
         true,
         {{Tipo::Riga, "x"}, {Tipo::Riga, "y"}},
         "x\ny\n",
         "",
         0},
        {"the status line after a line is drawn afresh",
         true,
         {{Tipo::Riga, "x"}, {Tipo::Aggiorna, "abc"}},
         "x\n\rabc",
         "",
         3},
        {"at most 76 characters are shown",
         true,
         {{Tipo::Aggiorna, cento}},
         std::string("\r").append(cento, 0, 76),
         "",
         76},
        {"control characters are dropped and not counted",
         true,
         {{Tipo::Aggiorna, "a\tb\xC2\x85" "c\r\n\x7F"}},
         "\rabc",
         "",
         3},
        {"a text of control characters only blanks the old line and records 0",
         true,
         {{Tipo::Aggiorna, "abc"}, {Tipo::Aggiorna, "\t\n\r\x1B"}, {Tipo::Riga, "x"}},
         "\rabc\r   x\n",
         "",
         0},
        {"characters are counted, not bytes",
         true,
         {{Tipo::Aggiorna, ripeti(E_ACUTA, 80)}},
         std::string("\r").append(ripeti(E_ACUTA, 76)),
         "",
         76},
        {"blanks over an old line are counted in characters",
         true,
         {{Tipo::Aggiorna, "abcd"}, {Tipo::Aggiorna, E_ACUTA + E_ACUTA}},
         std::string("\rabcd\r").append(E_ACUTA).append(E_ACUTA).append("  "),
         "",
         2},
        {"a byte that is not UTF-8 shows as the replacement character",
         true,
         {{Tipo::Aggiorna, "a\xFF" "b"}},
         "\ra\xEF\xBF\xBD" "b",
         "",
         3},
        {"an error line erases the status line on standard output",
         true,
         {{Tipo::Aggiorna, "abc"}, {Tipo::RigaErr, "oops"}, {Tipo::Aggiorna, "z"}},
         "\rabc\r   \r\rz",
         "oops\n",
         1},
        {"a line shows controls as escapes and bad bytes as U+FFFD; its newlines stay",
         false,
         {{Tipo::Riga, "a\x1B[2Jb\rc\x07\x7F\xC2\x9B" "d\ne\x9B\xFF"}},
         "a\\u{1b}[2Jb\\rc\\u{7}\\u{7f}\\u{9b}d\ne\xEF\xBF\xBD\xEF\xBF\xBD\n",
         "",
         0},
        {"so does an error line",
         false,
         {{Tipo::RigaErr, "x\x1B]0;title\x07\ty"}},
         "",
         "x\\u{1b}]0;title\\u{7}\\ty\n",
         0},
        {"switch off: an error line goes to standard error alone",
         false,
         {{Tipo::RigaErr, "oops"}},
         "",
         "oops\n",
         0},
    };
}

// Each case runs in its own child, so every case starts with the switch undecided; the child's
// exit status carries LUNGHEZZA, which stays within 0 to 76 in these cases and so fits an exit
// status.
TEST(Console, WritesExactBytes) {
    for (const auto& caso : casi_console()) {
        SCOPED_TRACE(caso.nome);
        const auto u = in_un_figlio([&] {
            // Called before any stato call, since SwitchIsDecidedOnce shows that the first query
            // fixes the switch for the rest of the process.
            riga_di_stato(caso.variabile);
            for (const auto& p : caso.passi) {
                switch (p.tipo) {
                    case Tipo::Aggiorna: stato::aggiorna(p.testo); break;
                    case Tipo::Riga: stato::riga(p.testo); break;
                    case Tipo::RigaErr: stato::riga_err(p.testo); break;
                }
            }
            ::_exit(static_cast<int>(stato::LUNGHEZZA.load()));
        });
        EXPECT_EQ(u.out, caso.out);
        EXPECT_EQ(u.err, caso.err);
        EXPECT_EQ(u.stato, static_cast<int>(caso.lunghezza));
    }
}

// Any value of the variable, even an empty string or "0", turns the status line on over a pipe;
// without the variable it is on only when standard output is a terminal.
TEST(Console, SwitchFollowsVariableThenTerminal) {
    struct Caso {
        const char* nome;
        bool variabile;
        const char* valore;
        bool terminale;
        bool acceso;
    };
    const Caso casi[] = {
        {"variable empty, output a pipe", true, "", false, true},
        {"variable 0, output a pipe", true, "0", false, true},
        {"no variable, output a pipe", false, "", false, false},
        {"no variable, output a terminal", false, "", true, true},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        const auto u = in_un_figlio([&] {
            riga_di_stato(caso.variabile, caso.valore);
            if (caso.terminale) {
                // Opens a pseudo-terminal pair and puts its slave side on descriptor 1, so
                // standard output becomes a terminal.
                const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
                // Exit codes 90 and 91 differ from the 0 and 1 that report the switch, so a failed
                // setup cannot pass as a result.
                if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(90);
                const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
                if (slave < 0) ::_exit(91);
                ::dup2(slave, 1);
            }
            ::_exit(stato::attiva() ? 1 : 0);
        });
        EXPECT_EQ(u.stato, caso.acceso ? 1 : 0);
    }
}

// Turning the variable on after the first query must not change the answer: the child exits 0 only
// if both queries agree and both report off.
TEST(Console, SwitchIsDecidedOnce) {
    const auto u = in_un_figlio([] {
        riga_di_stato(false);
        const bool prima = stato::attiva();
        riga_di_stato(true);
        ::_exit(prima == stato::attiva() && !prima ? 0 : 1);
    });
    EXPECT_EQ(u.stato, 0);
}

// Six threads each write 300 lines, with a status update after every line; the r % 7 dots vary the
// status length, so redraws must blank different widths.
TEST(Console, ConcurrentLinesStayWhole) {
    constexpr int FILI = 6, RIGHE = 300;
    for (const bool variabile : {false, true}) {
        SCOPED_TRACE(variabile ? "status line on" : "status line off");
        const auto u = in_un_figlio([&] {
            riga_di_stato(variabile);
            std::vector<std::thread> fili;
            for (int f = 0; f < FILI; ++f) {
                fili.emplace_back([f] {
                    for (int r = 0; r < RIGHE; ++r) {
                        stato::riga("line " + std::to_string(f) + " " + std::to_string(r) +
                                    " end");
                        stato::aggiorna("status of thread " + std::to_string(f) +
                                        std::string(static_cast<std::size_t>(r % 7), '.'));
                    }
                });
            }
            for (auto& t : fili) t.join();
        });
        ASSERT_EQ(u.stato, 0);
        // Every line, once its erase and redraw sequences are cut off, is whole; each
        // thread's lines come in order.
        std::vector<int> prossima(FILI, 0);
        std::size_t inizio = 0, righe = 0;
        for (std::size_t fine; (fine = u.out.find('\n', inizio)) != std::string::npos;
             inizio = fine + 1) {
            std::string linea = u.out.substr(inizio, fine - inizio);
            // The last '\r' is taken because the erase and redraw sequences before a line can hold
            // several; with the switch off no '\r' may appear at all.
            const auto cr = linea.rfind('\r');
            if (cr != std::string::npos) {
                ASSERT_TRUE(variabile);
                linea = linea.substr(cr + 1);
            }
            int f = -1, r = -1;
            // The %7s limit keeps at most seven characters plus the terminator inside coda.
            char coda[8] = {};
            ASSERT_EQ(std::sscanf(linea.c_str(), "line %d %d %7s", &f, &r, coda), 3) << linea;
            ASSERT_STREQ(coda, "end");
            ASSERT_TRUE(f >= 0 && f < FILI);
            // A per-thread counter checks that each thread's lines arrive in the order that thread
            // wrote them.
            EXPECT_EQ(r, prossima[static_cast<std::size_t>(f)]++);
            ++righe;
        }
        // 6 × 300 = 1800 whole lines, so no line was lost or merged with another.
        EXPECT_EQ(righe, static_cast<std::size_t>(FILI * RIGHE));
    }
}

// A standard stream whose reader is gone: every write to it fails.
void flusso_rotto(int fd) {
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored so a write to the pipe whose read end is closed fails with an error
    // instead of killing the process; 92 marks a failed pipe call.
    int p[2];
    if (::pipe(p) != 0) ::_exit(92);
    ::close(p[0]);
    ::dup2(p[1], fd);
}
void uscita_rotta() { flusso_rotto(1); }
void errore_rotto() { flusso_rotto(2); }

// A share sender that cannot print its report goes on sending: only the line is lost, and
// the console stays usable.
TEST(Console, UnwritableLineOnAnotherThreadIsLostAndTheThreadGoesOn) {
    struct Caso {
        void (*rompi)();                  // breaks one standard stream
        void (*sul_rotto)(std::string_view);  // writes to the broken one
        void (*sull_altro)(std::string_view);
        std::string out, err;
    };
    // Each case breaks one stream, writes to it three times on a second thread, then writes "still
    // usable" to the other stream, which must arrive whole.
    const std::vector<Caso> casi = {
        {uscita_rotta, stato::riga, stato::riga_err, "", "still usable\n"},
        {errore_rotto, stato::riga_err, stato::riga, "still usable\n", ""},
    };
    for (const Caso& c : casi) {
        const auto u = in_un_figlio([&] {
            ::alarm(20);  // a deadlocked console ends the child instead of the test run
            // With the switch off, riga writes to standard output alone, so only the broken stream
            // is touched.
            riga_di_stato(false);
            c.rompi();
            int arrivate = 0;
            // The writes run off the main thread; arrivate reaching 3 shows each call returned,
            // whereas the same write on the main thread ends the process with 101.
            std::thread t([&] {
                for (int i = 0; i < 3; ++i) {
                    c.sul_rotto("lost");
                    ++arrivate;
                }
            });
            t.join();
            if (arrivate != 3) ::_exit(93);
            // Succeeds only if the failed writes left the console usable for the other stream.
            c.sull_altro("still usable");
            ::_exit(0);
        });
        EXPECT_EQ(u.stato, 0) << c.err;
        EXPECT_EQ(u.out, c.out);
        EXPECT_EQ(u.err, c.err);
    }
}

// A failed line on the main thread ends the process with status 101 and a fixed message on
// standard error.
TEST(Console, UnwritableLineOnMainThreadEndsProcessWith101) {
    const auto u = in_un_figlio([] {
        ::alarm(20);
        riga_di_stato(false);
        uscita_rotta();
        stato::riga("lost");
        ::_exit(0);
    });
    EXPECT_EQ(u.stato, 101);
    EXPECT_EQ(u.err, "internal error: cannot write a line to standard output\n");
}

// With the switch on and standard output broken, the redraw in aggiorna fails silently: the
// process goes on, and standard error holds only the later line, with no internal-error message.
TEST(Console, FailedRedrawIsIgnored) {
    const auto u = in_un_figlio([] {
        ::alarm(20);
        riga_di_stato(true);
        uscita_rotta();
        stato::aggiorna("abc");
        stato::riga_err("after");
        ::_exit(0);
    });
    EXPECT_EQ(u.stato, 0);
    EXPECT_EQ(u.err, "after\n");
}

// Worked: "+0530" gives 5 × 3600 + 30 × 60 = 19800. The cases expect surrounding white space to be
// trimmed, colons and short or non-digit text to give 0, and bytes after five characters to be
// ignored. "Z0100" gives 3600, so a first byte other than '-' does not negate. Hours and minutes
// are each read as signed two-byte numbers with no range check, as "++5-3" gives 17820 and "+2999"
// gives 29 h 99 min.
TEST(Ora, OffsetFromDateOutput) {
    struct Caso {
        std::string uscita;
        std::int64_t scarto;
    };
    const Caso casi[] = {
        {"+0530\n", 19800},
        {"-0800\n", -28800},
        {" +0100\n", 3600},
        {"+0000", 0},
        {"+05:30", 0},
        {"+01", 0},
        {"", 0},
        {"+01005", 3600},
        {"Z0100", 3600},
        {"++5-3", 5 * 3600 - 3 * 60},
        {"--5-3", -(-5 * 3600 - 3 * 60)},
        {"+2999", 29 * 3600 + 99 * 60},
        {"\xC2\xA0+0100\xE3\x80\x80", 3600},  // Unicode white space around it
        {"+0100\xFF", 0},                     // not UTF-8
        {"+\xC3\xA9" "00", 0},                // a part that would split a character
        {"+ab00", 0},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.uscita);
        EXPECT_EQ(detail::leggi_scarto(caso.uscita), caso.scarto);
    }
}

// Worked: 23:59:59 plus a 3600-second offset passes midnight and reads 00:59:59; an offset of
// three days and 61 seconds drops the whole days and reads 00:01:01.
TEST(Ora, TimeOfDay) {
    struct Caso {
        std::uint64_t secondi;
        std::int64_t scarto;
        const char* atteso;
    };
    // Integer division then multiplication drops the part of the day from the sample instant.
    const std::uint64_t giorno = 1700000000ULL / 86400 * 86400;  // some midnight UTC
    const Caso casi[] = {
        {giorno + 23 * 3600 + 59 * 60 + 59, 3600, "00:59:59"},
        {giorno + 30 * 60, -3600, "23:30:00"},
        {giorno + 9 * 3600 + 5 * 60 + 3, 0, "09:05:03"},
        {0, 0, "00:00:00"},
        {0, -19800, "18:30:00"},  // a clock before 1970 reads 0: the offset alone
        {giorno, 86400 * 3 + 61, "00:01:01"},
    };
    for (const auto& caso : casi) {
        EXPECT_EQ(detail::ora_del_giorno(caso.secondi, caso.scarto), caso.atteso)
            << caso.secondi << " " << caso.scarto;
    }
}

// Expects HH:MM:SS, eight characters with colons at positions 2 and 5.
TEST(Ora, FormatOfNow) {
    // In a child, so that the offset stays undecided in this process.
    const auto u = in_un_figlio([] {
        const std::string t = ora();
        ::_exit(t.size() == 8 && t[2] == ':' && t[5] == ':' ? 0 : 1);
    });
    EXPECT_EQ(u.stato, 0);
}

// A directory holding a `date` that prints `testo`, or no `date` at all.
std::string cartella_con_date(const char* testo) {
    // mkdtemp replaces the XXXXXX in place; on failure an empty string is returned, which the
    // caller asserts against.
    char modello[] = "/tmp/zelk-date-XXXXXX";
    const char* dir = ::mkdtemp(modello);
    if (dir == nullptr) return {};
    if (testo != nullptr) {
        const std::string percorso = std::string(dir) + "/date";
        // The script exits 1 unless its first argument is +%z, prints testo with no added newline
        // and writes a line to standard error that the console must not pass on.
        std::ofstream(percorso) << "#!/bin/sh\n[ \"$1\" = '+%z' ] || exit 1\nprintf '%s' '"
                                << testo << "'\necho ignored >&2\n";
        ::chmod(percorso.c_str(), 0755);
    }
    return dir;
}

// Both the missing command and unreadable output give an offset of 0.
TEST(Ora, OffsetAskedOfTheDateCommandOnce) {
    struct Caso {
        const char* uscita;  // nullptr: no date command on the path
        std::int64_t scarto;
    };
    const Caso casi[] = {{"-0800\n", -28800}, {"+0530", 19800}, {nullptr, 0}, {"garbage", 0}};
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.uscita ? caso.uscita : "no date");
        const std::string dir = cartella_con_date(caso.uscita);
        ASSERT_FALSE(dir.empty());
        const auto u = in_un_figlio([&] {
            ::setenv("PATH", dir.c_str(), 1);
            // After the first call PATH points nowhere, so a second call returning the same value
            // shows the offset is kept rather than asked again.
            const auto primo = scarto_locale();
            ::setenv("PATH", "/nonexistent", 1);
            ::_exit(primo == caso.scarto && scarto_locale() == primo ? 0 : 1);
        });
        EXPECT_EQ(u.stato, 0);
        // Empty streams show that neither the date command's standard error nor anything else
        // reached the child's output.
        EXPECT_EQ(u.out, "");
        EXPECT_EQ(u.err, "");
        // Removes the script and then its now empty directory.
        std::remove((dir + "/date").c_str());
        ::rmdir(dir.c_str());
    }
}

}  // namespace
