// Share notifications: the exact lines, the 10 s refusal throttle on an injected clock, and
// job summaries. Printing tests run in a child process and read the bytes from pipes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "console/notizie.hpp"
#include "console/stato.hpp"
#include "rilascio/umano.hpp"
#include "support/cattura.hpp"

namespace {

using namespace zelk_worker;
using namespace std::chrono_literals;
using zelk::Orologio;
using zelk::u128;
using zelk::spedizioniere::Lavoro;
using zelk::spedizioniere::Notizia;
using zelk_test::in_un_figlio;
using zelk_test::riga_di_stato;

// Every "[HH:MM:SS]" time stamp becomes "[T]".
std::string senza_ore(const std::string& s) {
    // Replaces each ten-character run of the form '[', two digits, ':', two digits, ':', two
    // digits, ']' with "[T]" and copies every other character, so "[12:34:56] x" becomes "[T] x";
    // the digits are not range-checked.
    const auto cifra = [](char c) { return c >= '0' && c <= '9'; };
    std::string r;
    for (std::size_t i = 0; i < s.size();) {
        // The i + 10 <= s.size() test comes before any read of s[i + 1] to s[i + 9], so a shorter
        // tail such as "[12:3" is copied unchanged.
        if (s.compare(i, 1, "[") == 0 && i + 10 <= s.size() && cifra(s[i + 1]) && cifra(s[i + 2]) &&
            s[i + 3] == ':' && cifra(s[i + 4]) && cifra(s[i + 5]) && s[i + 6] == ':' &&
            cifra(s[i + 7]) && cifra(s[i + 8]) && s[i + 9] == ']') {
            r += "[T]";
            i += 10;
        } else {
            r += s[i++];
        }
    }
    return r;
}

TEST(Bilancio, SummaryLine) {
    struct Caso {
        std::uint64_t accettate, scadute, rifiutate, scartate, blocchi;
        std::chrono::nanoseconds eta;
        std::optional<std::string> atteso;
    };
    // The expected lines list counts in a fixed order (accepted, stale, dropped, rejected,
    // blocks), leave out zero counts other than accepted, and use the singular at 1. Ages round to
    // the nearest second with ties to even: 2500ms gives 2s and 3500ms gives 4s. A negative age
    // shows as 0s, and a job with no outcome at all gives no line.
    const Caso casi[] = {
        {3, 1, 0, 2, 0, 45400ms, "  [12:34:56] job J-1: 3 shares accepted, 1 stale, 2 dropped  (45s)"},
        {0, 2, 0, 0, 0, 1s, "  [12:34:56] job J-1: 0 shares accepted, 2 stale  (1s)"},
        {1, 0, 0, 0, 1, 0s, "  [12:34:56] job J-1: 1 share accepted, 1 block  (0s)"},
        {2, 1, 3, 4, 2, 10s, "  [12:34:56] job J-1: 2 shares accepted, 1 stale, 4 dropped, 3 rejected, 2 blocks  (10s)"},
        {0, 0, 1, 0, 0, 2500ms, "  [12:34:56] job J-1: 0 shares accepted, 1 rejected  (2s)"},
        {0, 0, 0, 1, 0, 3500ms, "  [12:34:56] job J-1: 0 shares accepted, 1 dropped  (4s)"},
        {1, 0, 0, 0, 0, 1499ms, "  [12:34:56] job J-1: 1 share accepted  (1s)"},
        {1, 0, 0, 0, 0, -5s, "  [12:34:56] job J-1: 1 share accepted  (0s)"},  // clock reads earlier
        {0, 0, 0, 0, 0, 45s, std::nullopt},  // no share handed over: no summary
    };
    const auto adesso = Orologio::now();
    for (const auto& c : casi) {
        // The job's start is placed eta before adesso, so the age computed from adesso is eta.
        // duration_cast converts the nanosecond value into the clock's own duration type.
        Lavoro l("J-1", adesso - std::chrono::duration_cast<Orologio::duration>(c.eta), 1);
        l.accettate = c.accettate;
        l.scadute = c.scadute;
        l.rifiutate = c.rifiutate;
        l.scartate = c.scartate;
        l.blocchi = c.blocchi;
        EXPECT_EQ(detail::riga_bilancio(l, adesso, "12:34:56"), c.atteso);
    }
}

TEST(Bilancio, TemplateIdFromThePoolCannotBreakTheLine) {
    const auto adesso = Orologio::now();
    Lavoro l("J\n  [00:00:00] *** BLOCK FOUND ***\x1B[2J", adesso, 1);
    l.accettate = 1;
    EXPECT_EQ(detail::riga_bilancio(l, adesso, "12:34:56"),
              "  [12:34:56] job J\\n  [00:00:00] *** BLOCK FOUND ***\\u{1b}[2J: 1 share "
              "accepted  (0s)");
}

TEST(Blocco, NonceIsThirtyTwoLowercaseHexDigits) {
    const u128 massimo = ~u128(0);
    // The top nibble is zero and the digits include A to F, so this checks both the zero padding
    // to 32 digits and the lowercase output.
    const u128 misto = (u128(0x0123456789ABCDEFULL) << 64) | 0xFEDCBA9876543210ULL;
    EXPECT_EQ(detail::riga_blocco("01:02:03", 1),
              "  [01:02:03] *** BLOCK FOUND ***  nonce 0x00000000000000000000000000000001");
    EXPECT_EQ(detail::riga_blocco("01:02:03", massimo),
              "  [01:02:03] *** BLOCK FOUND ***  nonce 0xffffffffffffffffffffffffffffffff");
    EXPECT_EQ(detail::riga_blocco("01:02:03", misto),
              "  [01:02:03] *** BLOCK FOUND ***  nonce 0x0123456789abcdeffedcba9876543210");
}

TEST(Rifiuti, FirstRefusalAtOnceThenAtMostOneLinePerTenSeconds) {
    const auto t0 = Orologio::now();
    Rifiuti r;
    EXPECT_FALSE(r.da_dire(t0));  // nothing counted

    r.quanti = 1;
    r.motivo = "stale share";
    // The first refusal is printed at once. da_dire then clears quanti and motivo and records t0
    // in detto, which starts the ten-second window.
    auto linea = r.da_dire(t0);
    ASSERT_TRUE(linea);
    EXPECT_EQ(senza_ore(*linea), "  [T] 1 share rejected: stale share");
    EXPECT_EQ(r.quanti, 0u);
    EXPECT_FALSE(r.motivo);
    EXPECT_EQ(r.detto, t0);

    struct Passo {
        std::chrono::nanoseconds quando;
        const char* motivo;  // a refusal counted just before, or nullptr
        std::optional<std::string> atteso;
    };
    // Refusals at 1 s, 2 s and 9999 ms pile up, and the last reason wins. At 10 s after detto the
    // line reports 3 and "third" and moves detto to 10 s, so the refusal at 16 s waits until 20 s
    // exactly. 20 s minus 1 ns is still too early.
    const Passo passi[] = {
        {1s, "first", std::nullopt},
        {2s, "second", std::nullopt},
        {9999ms, "third", std::nullopt},
        {-1s, nullptr, std::nullopt},  // the clock reads earlier than the last line
        {10s, nullptr, "  [T] 3 shares rejected: third"},  // exactly 10 s is enough
        {15s, nullptr, std::nullopt},                      // nothing pending
        {16s, "later", std::nullopt},
        {20s - 1ns, nullptr, std::nullopt},
        {20s, nullptr, "  [T] 1 share rejected: later"},
    };
    for (const auto& p : passi) {
        if (p.motivo) {
            r.quanti += 1;
            r.motivo = p.motivo;
        }
        const auto l = r.da_dire(t0 + std::chrono::duration_cast<Orologio::duration>(p.quando));
        // Streaming the step's offset names the failing row, because the table has no index.
        ASSERT_EQ(l.has_value(), p.atteso.has_value()) << p.quando.count();
        if (l) {
            EXPECT_EQ(senza_ore(*l), *p.atteso);
        }
    }
}

// A count with no reason still produces a line, with "unknown reason" filled in.
TEST(Rifiuti, CountWithoutReasonSaysUnknownReason) {
    Rifiuti r;
    r.quanti = 2;
    const auto l = r.da_dire(Orologio::now());
    ASSERT_TRUE(l);
    EXPECT_EQ(senza_ore(*l), "  [T] 2 shares rejected: unknown reason");
}

// A test clock that only moves when ns is written. The atomic lets the test set the time while the
// notification function reads it, and shared_ptr ownership keeps it alive inside the clock lambda.
struct Tempo {
    std::atomic<std::int64_t> ns{0};
    const Orologio::time_point base = Orologio::now();
    Orologio::time_point ora() const { return base + std::chrono::nanoseconds(ns.load()); }
};

TEST(Notizie, LinesForEveryReport) {
    // The expected reasons are built through umano rather than typed out, because printed reasons
    // pass through it. The empty reason must map to a non-empty message.
    const std::string breve = zelk::rilascio::umano("low difficulty share");
    const std::string altro = zelk::rilascio::umano("stale share");
    const std::string senza = zelk::rilascio::umano("");  // reasons go through the short messages
    ASSERT_FALSE(senza.empty());
    // The child reports failed checks only through its exit status (10 to 13 say which check
    // failed) and through the bytes read from its stdout and stderr.
    const auto u = in_un_figlio([&] {
        riga_di_stato(false);
        auto rifiuti = std::make_shared<RifiutiCondivisi>();
        auto tempo = std::make_shared<Tempo>();
        auto notizia = funzione_notizie(rifiuti, [tempo] { return tempo->ora(); });
        notizia(Notizia::Blocco{0xBEEF});
        notizia(Notizia::Accettata{7});
        // Announced: printed at once, the throttle untouched.
        notizia(Notizia::Rifiutata{8, "", true});
        if (rifiuti->rifiuti.quanti != 0 || rifiuti->rifiuti.detto) ::_exit(10);
        // Unannounced: the first at once, the next three wait.
        notizia(Notizia::Rifiutata{9, "low difficulty share", false});
        for (int i = 1; i <= 3; ++i) {
            tempo->ns = std::chrono::nanoseconds(i * 1s).count();
            notizia(Notizia::Rifiutata{9, i == 3 ? "stale share" : "low difficulty share", false});
        }
        if (rifiuti->rifiuti.quanti != 3) ::_exit(11);
        std::optional<std::string> linea;
        {
            // The loop's own call after a pass, 9 s after the first line: nothing yet.
            std::lock_guard<std::mutex> g(rifiuti->serratura);
            // tempo->ora() is base + 3 s, so this asks at base + 9 s. That is under ten seconds
            // since the line at base, so it must return nothing.
            linea = rifiuti->rifiuti.da_dire(tempo->ora() + 6s);
        }
        if (linea) ::_exit(12);
        {
            std::lock_guard<std::mutex> g(rifiuti->serratura);
            // base + 10 s is exactly ten seconds after the first line, so the three pending
            // refusals come out as one line.
            linea = rifiuti->rifiuti.da_dire(tempo->base + 10s);
        }
        if (!linea) ::_exit(13);
        stato::riga_err(*linea);
        ::_exit(0);
    });
    EXPECT_EQ(u.stato, 0);
    // Only the block and the accepted share reach stdout. Every refusal line goes to stderr.
    EXPECT_EQ(senza_ore(u.out),
              "  [T] *** BLOCK FOUND ***  nonce 0x0000000000000000000000000000beef\n"
              "  [T] share accepted\n");
    EXPECT_EQ(senza_ore(u.err), "  [T] share rejected: " + senza + "\n" +
                                    "  [T] 1 share rejected: " + breve + "\n" +
                                    "  [T] 3 shares rejected: " + altro + "\n");
}

// The status text "abc" is written as "\rabc". Before the first summary it is erased with "\r",
// three spaces and "\r". The empty job prints nothing, so no erase happens for it. The second,
// identical summary carries no erase sequence, because the status line is already gone.
TEST(Notizie, SummaryThroughTheConsoleErasesTheStatusLine) {
    const auto u = in_un_figlio([] {
        riga_di_stato(true);
        auto notizia = funzione_notizie(std::make_shared<RifiutiCondivisi>());
        auto vuoto = std::make_shared<Lavoro>("empty", Orologio::now(), 1);
        auto lavoro = std::make_shared<Lavoro>("tpl-9", Orologio::now(), 2);
        lavoro->accettate = 1;
        stato::aggiorna("abc");
        notizia(Notizia::Bilancio{vuoto});  // no outcome: nothing, the status line stays
        notizia(Notizia::Bilancio{lavoro});
        stampa_bilancio(*lavoro);  // the loop's own call prints the same line
        ::_exit(0);
    });
    EXPECT_EQ(u.stato, 0);
    EXPECT_EQ(senza_ore(u.out),
              "\rabc\r   \r  [T] job tpl-9: 1 share accepted  (0s)\n"
              "  [T] job tpl-9: 1 share accepted  (0s)\n");
    EXPECT_EQ(u.err, "");
}

// Counts this process's threads whose /proc comm name starts with "share-sender-". rfind with
// position 0 acts as a prefix test, and the "." and ".." entries are skipped.
std::size_t fili_mittenti() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string nome;
            if (std::getline(f, nome) && nome.rfind("share-sender-", 0) == 0) ++n;
        }
        ::closedir(d);
    }
    return n;
}

// A report that cannot be printed is lost; the sender that met it goes on sending, and every
// share is counted and completed, so the job's summary still falls due.
TEST(Notizie, UnwritableLineLeavesTheSenderSending) {
    using zelk::spedizioniere::EsitoInvio;
    // Case 1 breaks stdout, where the accepted-share line goes. Case 2 breaks stderr, where the
    // refusal line goes.
    struct Caso {
        int rotto;         // the standard stream with no reader
        EsitoInvio esito;  // what every share gets: a line on that stream
    };
    const std::vector<Caso> casi = {
        {1, EsitoInvio::Accettato{true}},
        {2, EsitoInvio::Rifiutato{"low difficulty share"}},
    };
    for (const Caso& c : casi) {
        const auto u = in_un_figlio([&] {
            ::alarm(20);
            riga_di_stato(false);
            ::signal(SIGPIPE, SIG_IGN);
            int p[2];
            // The read end is closed and the write end is copied onto the chosen stream, so every
            // write to that stream fails.
            if (::pipe(p) != 0) ::_exit(90);
            ::close(p[0]);
            ::dup2(p[1], c.rotto);

            auto statistiche = std::make_shared<zelk::spedizioniere::StatisticheCondivise>();
            std::atomic<int> inviate{0};
            auto s = zelk::spedizioniere::Spedizioniere::nuovo(
                1,
                [&](const Lavoro&, u128, std::uint64_t) {
                    ++inviate;
                    return c.esito;
                },
                funzione_notizie(std::make_shared<RifiutiCondivisi>()), statistiche);
            auto l = std::make_shared<Lavoro>("j", Orologio::now(), 1);
            for (u128 n = 1; n <= 3; ++n) s.consegna(l, n, 0, true);
            while (l->in_volo.load() != 0) ::usleep(100);
            if (inviate.load() != 3) ::_exit(11);
            const auto v = statistiche->istantanea();
            // The sum is 3 whichever of the two counters each case's outcomes land in, and no
            // share may be dropped.
            if (v.blocchi + v.rifiutate != 3 || l->scartate.load() != 0) ::_exit(12);
            // Exactly one sender thread must still exist after its lines failed to print.
            if (fili_mittenti() != 1) ::_exit(13);
            ::_exit(0);
        });
        EXPECT_EQ(u.stato, 0) << c.rotto;
        // Nothing may reach the captured stderr. In case 2 stderr is the broken pipe, and in case
        // 1 nothing writes to it.
        EXPECT_EQ(u.err, "") << c.rotto;
    }
}

}  // namespace
