// Mining start-up: header lines, payout check, card step, first contact with its waits and
// exit code 4, the developer-fee route with exit code 3, and the hand-over, against
// stand-in pools on loopback and a fake clock.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commissione.hpp"
#include "mining/avvio.hpp"
#include "mining/ingressi.hpp"
#include "mining/primo_contatto.hpp"
#include "mining/rotta_commissione.hpp"
#include "support/ascolto.hpp"
#include "support/pool_prova.hpp"

#include <softcard/controllo.hpp>

namespace {

using namespace std::chrono_literals;
using zelk_test::Chiamata;
using zelk_test::PoolProva;
using zelk::rilascio::PoolIncorporato;
using zelk_worker::AmbienteAvvio;
using zelk_worker::Argomenti;
using zelk_worker::Durata;
using zelk_worker::IngressiCiclo;
using zelk_worker::Istante;
using zelk_worker::Preparazione;

// The user's 32-byte coinbase, starting with lowercase "o1". It is long enough to pass the payout
// check and is used throughout.
const std::string INDIRIZZO = "o1abcdefghijklmnopqrstuvwxyz0123";  // 32 bytes
// The fee address as a std::string, so it can be concatenated into expected texts.
const std::string FEE(zelk_worker::INDIRIZZO_COMMISSIONE);

// A handler whose replies show up in the expected texts as "HTTP 503: busy", which the start-up
// treats as transient.
PoolProva::Gestore occupato() { return PoolProva::occupato(); }

// A loopback port with nothing listening on it.
std::string porta_chiusa() { return "127.0.0.1:" + std::to_string(zelk_test::porta_libera()); }

// A fake clock. tempo() hands the code a now-function that reads adesso and a sleep-function that
// records each duration, advances adesso by it and calls dopo_sonno with the running count. This
// lets a test change a pool's handler after the nth wait and check the exact sequence of waits
// without real delays.
struct Orologio {
    // The clock starts 5000 s after Istante's zero, so origin checks compare against a non-zero
    // instant.
    Istante adesso = Istante{} + 5000s;
    std::vector<Durata> sonni;
    std::function<void(std::size_t)> dopo_sonno;  // called with the number of sleeps so far
    // Both functions capture this, so the Orologio must outlive every Tempo it hands out. Tests
    // keep it as a local for the whole call.
    zelk_worker::Tempo tempo() {
        return {[this] { return adesso; },
                [this](Durata d) {
                    sonni.push_back(d);
                    adesso += d;
                    if (dopo_sonno) dopo_sonno(sonni.size());
                }};
    }
};

// A 3 s request timeout and a 1 s connection wait keep runs against loopback pools short.
zelk::rpc::Regolazioni veloci() {
    zelk::rpc::Regolazioni r;
    r.timeout = 3s;
    r.attesa_connessione = 1s;
    return r;
}

// Built-in records pointing at stand-ins; the endpoint texts live in the fixture.
struct Tabella {
    // alternativi holds views into testi[1], so a Tabella must stay where it was built. Tests keep
    // it as a local for the whole run.
    std::array<std::string, 3> testi;
    std::vector<std::string_view> alternativi;
    std::array<PoolIncorporato, 2> pool;
    Tabella(const std::string& primo, std::vector<std::string> alt, const std::string& secondo) {
        // Slot 1 is left empty when there is no fallback endpoint, and then alternativi stays
        // empty.
        testi = {primo, alt.empty() ? std::string() : alt[0], secondo};
        if (!alt.empty()) alternativi.push_back(testi[1]);
        // pool[0] has path "/" and its last flag false. pool[1] has path "/zelk-rpc/" and its last
        // flag true; the fee tests expect a login token of fee address dot worker from it.
        pool[0] = PoolIncorporato{"lunveth", testi[0], alternativi, "/", "https://a.example/",
                                  "3%", false};
        pool[1] = PoolIncorporato{"brenvale", testi[2], {}, "/zelk-rpc/", "https://b.example/",
                                  "3%", true};
    }
};

// What one start-up gave: its exit code, its output, and the inputs it handed to the loop.
struct Partenza {
    // Stays -1 only if avvia_mining never returns a code.
    int codice = -1;
    std::string out, err;
    // Set only when start-up reaches the hand-over and calls cicla.
    std::optional<IngressiCiclo> ingressi;
};

// Runs avvia_mining with stdout and stderr captured in string streams and the mining loop replaced
// by a callback that stores its inputs. Regolazioni with no orologio are replaced by veloci(). The
// worker name, 3 threads and 7 in flight go in through Preparazione, and the hand-over test checks
// that these come back unchanged.
Partenza avvia(const Argomenti& argomenti, AmbienteAvvio ambiente, std::string worker = "rig1") {
    Partenza e;
    std::ostringstream out, err;
    ambiente.out = &out;
    ambiente.err = &err;
    ambiente.cicla = [&e](IngressiCiclo i) { e.ingressi = std::move(i); };
    if (!ambiente.regolazioni.orologio) ambiente.regolazioni = veloci();
    Preparazione p;
    p.nome_worker = std::move(worker);
    p.fili = 3;
    p.in_volo = 7;
    e.codice = zelk_worker::avvia_mining(argomenti, p, zelk::pow::schema(), std::move(ambiente));
    e.out = out.str();
    e.err = err.str();
    return e;
}

// The header printed when no --pool is given, naming the first built-in pool.
const std::string INTESTAZIONE_LUNVETH =
    "  pool                : lunveth (http://pool.lunveth.example:3784/)\n"
    "  statistics          : https://lunveth.example/\n"
    "  pool fee            : 3%\n"
    "  miner fee           : 5% scheduled window (30 s / 600 s)\n"
    "  miner fee payout    : " + FEE + "\n\n";

// The built-in fee address must itself pass the payout check.
TEST(MiningAvvio, FeeAddressIsSixtyCharactersAndPassesThePayoutCheck) {
    EXPECT_EQ(zelk_worker::INDIRIZZO_COMMISSIONE.size(), 60u);
    EXPECT_TRUE(zelk_worker::indirizzo_valido(zelk_worker::INDIRIZZO_COMMISSIONE));
}

// The check needs the lowercase "o1" prefix and at least 22 bytes in all: "o1" plus 20 passes,
// "o1" plus 19 fails. An uppercase prefix fails at any length. A trailing blank is tolerated.
TEST(MiningAvvio, PayoutAddressCheck) {
    EXPECT_TRUE(zelk_worker::indirizzo_valido("o1" + std::string(20, 'x')));
    EXPECT_FALSE(zelk_worker::indirizzo_valido("o1" + std::string(19, 'x')));
    EXPECT_FALSE(zelk_worker::indirizzo_valido("O1" + std::string(38, 'x')));
    EXPECT_TRUE(zelk_worker::indirizzo_valido("o1" + std::string(20, 'x') + " "));
}

// Each wait doubles and is capped at 30 s: 3, 6, 12, 24, then 48 capped to 30, and 30 again.
TEST(MiningAvvio, WaitsDoubleUpToThirty) {
    std::vector<std::uint64_t> attese{3};
    for (int i = 0; i < 5; ++i) attese.push_back(zelk_worker::prossima_attesa(attese.back()));
    EXPECT_EQ(attese, (std::vector<std::uint64_t>{3, 6, 12, 24, 30, 30}));
}

// The list is split on commas, each piece is trimmed of blanks, and a single sign is allowed.
// Pieces that are not a whole int32 are dropped: "zz", empty pieces, "+-1", and 2147483648, which
// is one past the int32 maximum.
TEST(MiningAvvio, DevicesListDropsUnreadablePieces) {
    EXPECT_EQ(zelk_worker::elenco_schede(" 1, 0 ,zz"), (std::vector<std::int32_t>{1, 0}));
    EXPECT_TRUE(zelk_worker::elenco_schede("a,,b").empty());
    EXPECT_EQ(zelk_worker::elenco_schede("+3,-2,+-1,2147483648,2147483647"),
              (std::vector<std::int32_t>{3, -2, 2147483647}));
}

// An https URL is refused with exit 2. The refusal names the scheme and lists the built-in pools
// and the accepted custom forms, and nothing is written to stdout.
TEST(MiningAvvio, BadPoolValueListsThePoolsAndExitsTwo) {
    const auto e = avvia({"zelk-gpu", "--pool", "https://x:1"}, {});
    EXPECT_EQ(e.codice, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err,
              "  invalid pool: https://x:1\n"
              "  unsupported pool URL scheme 'https'; use http://host:port\n"
              "  Available pools:\n"
              "    --pool lunveth    https://lunveth.example/   (pool fee 3%)\n"
              "    --pool brenvale   https://brenvale.example/zelk/stats   (pool fee 3%)\n"
              "    --pool http://host:port[/path]\n"
              "    --pool host:port\n");
}

// The header reaches stdout before the missing coinbase stops the run, and no inputs are handed
// over.
TEST(MiningAvvio, NoArgumentsShowsHeaderThenAsksForCoinbase) {
    const auto e = avvia({"zelk-gpu"}, {});
    EXPECT_EQ(e.codice, 2);
    EXPECT_EQ(e.out, INTESTAZIONE_LUNVETH +
                         "  payout: whatever is configured IN THE NODE (no --coinbase)\n\n"
                         "  GPU support (NVIDIA/CUDA) is compiled in. Use --gpu to turn it on.\n\n");
    EXPECT_EQ(e.err,
              "  --coinbase is required: it is the address that gets paid.\n"
              "  Example: --coinbase o1yourZELKaddress\n");
    EXPECT_FALSE(e.ingressi);
}

TEST(MiningAvvio, CustomEndpointPoolLineKeepsTheTextAsWritten) {
    struct Caso {
        std::string valore, riga;
    };
    for (const Caso& c : {Caso{"http://[::1]:8080/rpc", "custom endpoint (http://[::1]:8080/rpc)"},
                          Caso{"Node.Example:0080", "custom endpoint (http://Node.Example:0080/)"},
                          Caso{" BRENVALE ", "brenvale (http://pool.brenvale.example:80/zelk-rpc/)"}}) {
        const auto e = avvia({"zelk-gpu", "--pool", c.valore}, {});
        EXPECT_EQ(e.codice, 2);
        EXPECT_EQ(e.out.rfind("  pool                : " + c.riga + "\n", 0), 0u) << e.out;
    }
}

// A trailing --coinbase with no value counts as absent, and the --dry-run notice is still printed.
TEST(MiningAvvio, CoinbaseAsLastArgumentCountsAsAbsent) {
    const auto e = avvia({"zelk-gpu", "--dry-run", "--coinbase"}, {});
    EXPECT_EQ(e.codice, 2);
    EXPECT_NE(e.out.find("IN THE NODE"), std::string::npos);
    EXPECT_NE(e.out.find("  DRY RUN: searching and measuring, nothing is sent to the node.\n\n"),
              std::string::npos);
}

// The pool header is printed before the coinbase is rejected, so stdout starts with it while
// stderr holds only the refusal.
TEST(MiningAvvio, MalformedCoinbaseExitsTwo) {
    for (const std::string& bad : {"o1" + std::string(19, 'x'), "O1" + std::string(38, 'x')}) {
        const auto e = avvia({"zelk-gpu", "--pool", "brenvale", "--coinbase", bad}, {});
        EXPECT_EQ(e.codice, 2);
        EXPECT_EQ(e.out.rfind(
                      "  pool                : brenvale (http://pool.brenvale.example:80/zelk-rpc/)\n"
                      "  statistics          : https://brenvale.example/zelk/stats\n",
                      0),
                  0u);
        EXPECT_EQ(e.err, "  --coinbase does not look like a Lunveth address: " + bad +
                             "\n  Addresses are bech32m and start with o1.\n");
    }
}

// Every value copied into an HTTP request is checked before any connection is opened: the key, the
// worker name, the coinbase and the pool path. CR/LF, tab, NUL, ESC, DEL, C1 controls in UTF-8
// form and bytes that are not UTF-8 all give exit 2, empty stdout and no hand-over.
TEST(MiningAvvio, ValuesThatGoIntoRequestsAreCheckedBeforeAnyConnection) {
    PoolProva utente, lunveth, brenvale;
    utente.gestore(PoolProva::accogliente("U1"));
    lunveth.gestore(PoolProva::accogliente("L1"));
    brenvale.gestore(PoolProva::accogliente("B1"));
    Tabella t(lunveth.indirizzo(), {}, brenvale.indirizzo());
    const std::string pool = "http://" + utente.indirizzo() + "/rpc";
    const std::string chiave = "  --key must be UTF-8 text without control characters\n";
    const std::string nome = "  --worker must be UTF-8 text without control characters\n";
    const std::string paga = "  --coinbase must be UTF-8 text without control characters\n";
    struct Caso {
        std::string chiave;  // --key
        std::string worker;  // as the dispatch prepared it
        std::string coinbase;
        std::string err;
    };
    // The last case taints all three values, and only the key is named. The order of checks is
    // therefore key, worker, coinbase.
    const std::vector<Caso> casi = {
        {"k\r\nX-Injected: 1", "rig1", INDIRIZZO, chiave},
        {"k\n", "rig1", INDIRIZZO, chiave},
        {"k\r", "rig1", INDIRIZZO, chiave},
        {"k\tx", "rig1", INDIRIZZO, chiave},
        {std::string("k\0x", 3), "rig1", INDIRIZZO, chiave},
        {"k\x1b[2J", "rig1", INDIRIZZO, chiave},
        {"k\x7f", "rig1", INDIRIZZO, chiave},
        {"k\xc2\x85", "rig1", INDIRIZZO, chiave},
        {"k\xff", "rig1", INDIRIZZO, chiave},
        {"k", "rig\r\nX-Injected: 1", INDIRIZZO, nome},
        {"k", "rig\x0b", INDIRIZZO, nome},
        {"k", "rig\xc2\x9b", INDIRIZZO, nome},
        {"k", "rig\xc3", INDIRIZZO, nome},
        {"k", "rig1", INDIRIZZO + "\r\nX-Injected: 1", paga},
        {"k", "rig1", INDIRIZZO + "\x1b", paga},
        {"k", "rig1", INDIRIZZO + "\xff", paga},
        {"k\n", "rig\n", INDIRIZZO + "\n", chiave},  // the first one found is named
    };
    for (const auto& c : casi) {
        AmbienteAvvio a;
        a.pool_commissione = t.pool;
        // The worker is passed through avvia's own parameter, as the dispatch would prepare it,
        // not as an argument.
        const auto e = avvia({"zelk-gpu", "--pool", pool, "--coinbase", c.coinbase, "--key",
                              c.chiave, "--dry-run"},
                             std::move(a), c.worker);
        EXPECT_EQ(e.codice, 2) << c.err;
        EXPECT_EQ(e.err, c.err);
        EXPECT_EQ(e.out, "") << c.err;
        EXPECT_FALSE(e.ingressi) << c.err;
    }
    // Checked after all cases: none of the three pools, including the fee pools, saw a single
    // call.
    EXPECT_TRUE(utente.chiamate().empty());
    EXPECT_TRUE(lunveth.chiamate().empty());
    EXPECT_TRUE(brenvale.chiamate().empty());

    // A path that would split the request line, or carry bytes that are not text, is refused
    // with the pool value, shown escaped.
    struct CasoPercorso {
        std::string coda;    // after the pool's own path
        std::string visto;   // the value as the refusal shows it
        std::string motivo;
    };
    // Control bytes in the shown value appear escaped as \r\n. Invalid bytes appear replaced, so
    // the refusal text itself stays printable.
    const std::vector<CasoPercorso> percorsi = {
        {"\r\nX-Injected: 1", "\\r\\nX-Injected: 1", "pool path must not contain control characters"},
        {" HTTP/1.1", " HTTP/1.1", "pool path must not contain spaces"},
        {"/a b", "/a b", "pool path must not contain spaces"},
        {"\x9b" "2J", "\xef\xbf\xbd" "2J", "pool path must be UTF-8 text"},
        {"/caff\xe8", "/caff\xef\xbf\xbd", "pool path must be UTF-8 text"},
    };
    for (const auto& c : percorsi) {
        AmbienteAvvio a;
        a.pool_commissione = t.pool;
        const auto e = avvia({"zelk-gpu", "--pool", pool + c.coda, "--coinbase", INDIRIZZO},
                             std::move(a));
        EXPECT_EQ(e.codice, 2) << c.motivo;
        // rfind with position 0 checks only a prefix. The pool list after it is covered by
        // BadPoolValueListsThePoolsAndExitsTwo.
        EXPECT_EQ(e.err.rfind("  invalid pool: " + pool + c.visto + "\n  " + c.motivo +
                                  "\n  Available pools:\n",
                              0),
                  0u)
            << e.err;
        EXPECT_EQ(e.out, "") << c.motivo;
        EXPECT_FALSE(e.ingressi) << c.motivo;
    }
    EXPECT_TRUE(utente.chiamate().empty());

    // Blanks and letters beyond ASCII are fine.
    AmbienteAvvio a;
    a.pool_commissione = t.pool;
    Orologio o;
    // The fake clock keeps this accepted dry run free of real waits. It reaches the hand-over with
    // exit 0.
    a.tempo = o.tempo();
    const auto e = avvia({"zelk-gpu", "--pool", pool, "--coinbase", INDIRIZZO, "--key",
                          "s\xc3\xa9samo aperto", "--dry-run"},
                         std::move(a), "rig \xc3\xa8");
    ASSERT_EQ(e.codice, 0) << e.err;
    ASSERT_TRUE(e.ingressi);
    // The key and the worker name reach the loop byte for byte.
    EXPECT_EQ(e.ingressi->nodo->token, "s\xc3\xa9samo aperto");
    EXPECT_EQ(e.ingressi->worker, "rig \xc3\xa8");

    // So is a path beyond ASCII, which goes into the request line as written.
    AmbienteAvvio b;
    b.pool_commissione = t.pool;
    b.tempo = o.tempo();
    const auto f = avvia({"zelk-gpu", "--pool", pool + "/caff\xc3\xa8", "--coinbase", INDIRIZZO,
                          "--dry-run"},
                         std::move(b));
    ASSERT_EQ(f.codice, 0) << f.err;
    // utente collects calls across both starts, so back() is the latest request, from the run with
    // the extended path.
    ASSERT_FALSE(utente.chiamate().empty());
    EXPECT_EQ(utente.chiamate().back().percorso, "/rpc/caff\xc3\xa8");
}

// The card step runs before the coinbase check, so an unusable --gpu gives exit 2 even with no
// coinbase.
TEST(MiningAvvio, GpuNotUsableExitsTwoEvenWithoutCoinbase) {
    // These record what the card step was given, to check how --batch-size, --lotto and --devices
    // were parsed.
    std::optional<std::uint64_t> lotto_visto;
    std::optional<std::vector<std::int32_t>> elenco_visto;
    AmbienteAvvio a;
    a.apri_schede = [&](std::optional<std::uint64_t> l, std::optional<std::vector<std::int32_t>> d)
        -> zelk::Esito<zelk_worker::Schede, std::string> {
        lotto_visto = l;
        elenco_visto = d;
        return std::string("empty card list");
    };
    const auto e = avvia({"zelk-gpu", "--gpu", "--batch-size", "abc", "--lotto", "4096",
                          "--devices", "zz"},
                         std::move(a));
    EXPECT_EQ(e.codice, 2);
    EXPECT_FALSE(lotto_visto);  // unusable --batch-size: --lotto is not consulted
    ASSERT_TRUE(elenco_visto);
    // "zz" is dropped, which leaves an empty list rather than no list at all.
    EXPECT_TRUE(elenco_visto->empty());
    EXPECT_EQ(e.err,
              "  --gpu asked for but not usable: empty card list\n"
              "  I will not fall back to the CPU on my own: drop --gpu if that is what you "
              "want.\n");
}

TEST(MiningAvvio, GpuWithoutUsableDriverSaysWhy) {
    // The real card step, on a software card whose count fails like an old driver's.
    softcard::azzera();
    softcard::imposta_errore_conteggio(cudaErrorInsufficientDriver);
    const auto e = avvia({"zelk-gpu", "--gpu", "--coinbase", INDIRIZZO}, {});
    softcard::azzera();
    EXPECT_EQ(e.codice, 2);
    EXPECT_EQ(e.err,
              "  --gpu asked for but not usable: the NVIDIA driver is too old for this miner.\n"
              "                     This build uses CUDA 13.3 and needs driver 580 or newer.\n"
              "  Update it from www.nvidia.com: the card is fine, it is only the driver.\n"
              "  I will not fall back to the CPU on my own: drop --gpu if that is what you "
              "want.\n");
}

// A dry run against a custom endpoint goes all the way to the hand-over. stdout shows the header,
// the payout, the dry-run and GPU notes, the dev fee line, the status line and a rule of 68 dashes
// between plus signs. The handed-over inputs carry the user's endpoint, path and key, no sending
// (invio is false), no cards without --gpu, and the fee route on the first built-in pool.
TEST(MiningAvvio, CustomEndpointRunsToTheHandOver) {
    PoolProva utente, lunveth, brenvale;
    utente.gestore(PoolProva::accogliente("U1"));
    lunveth.gestore(PoolProva::accogliente("L1"));
    brenvale.gestore(PoolProva::accogliente("B1"));
    Tabella t(lunveth.indirizzo(), {}, brenvale.indirizzo());
    Orologio o;
    AmbienteAvvio a;
    a.pool_commissione = t.pool;
    a.tempo = o.tempo();
    const auto e = avvia({"zelk-gpu", "--pool", "http://" + utente.indirizzo() + "/rpc",
                          "--coinbase", INDIRIZZO, "--key", "sesamo", "--dry-run"},
                         std::move(a));
    ASSERT_EQ(e.codice, 0) << e.err;
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.out,
              "  pool                : custom endpoint (http://" + utente.indirizzo() + "/rpc)\n"
              "  statistics          : provided by the custom endpoint\n"
              "  pool fee            : set by the custom endpoint\n"
              "  miner fee           : 5% scheduled window (30 s / 600 s)\n"
              "  miner fee payout    : " + FEE + "\n\n"
              "  payout at the pool  : " + INDIRIZZO + "\n\n"
              "  DRY RUN: searching and measuring, nothing is sent to the node.\n\n"
              "  GPU support (NVIDIA/CUDA) is compiled in. Use --gpu to turn it on.\n\n"
              "  dev fee            : OK, deliverable on lunveth\n"
              "\n  status              : begin mining...\n  +" + std::string(68, '-') + "+\n\n");
    ASSERT_TRUE(e.ingressi);
    const auto& i = *e.ingressi;
    EXPECT_EQ(i.nodo->indirizzo, utente.indirizzo());
    EXPECT_EQ(i.nodo->percorso, "/rpc");
    EXPECT_EQ(i.nodo->token, "sesamo");
    EXPECT_FALSE(i.invio);
    EXPECT_EQ(i.coinbase, INDIRIZZO);
    EXPECT_EQ(i.fili, 3u);
    EXPECT_EQ(i.in_volo, 7u);
    EXPECT_EQ(i.worker, "rig1");
    EXPECT_FALSE(i.schede);
    EXPECT_EQ(i.rotta.nome_pool, "lunveth");
    // The route's origin is the fake clock's time at hand-over. Nothing slept here, so this is the
    // starting 5000 s.
    EXPECT_EQ(i.rotta.origine, o.adesso);
    ASSERT_TRUE(i.rotta.identita);
    EXPECT_EQ(i.rotta.identita->coinbase, FEE);
    EXPECT_EQ(i.rotta.identita->nodo->indirizzo, lunveth.indirizzo());

    // First contact asked for the user's address with the key; the fee check asked lunveth
    // for the fee address, and brenvale was never tried.
    const auto u = utente.chiamate("getBlockTemplate");
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].parametri, zelk::json::Valore(zelk::json::Valore::Lista{INDIRIZZO}));
    EXPECT_EQ(u[0].percorso, "/rpc");
    const auto l = lunveth.chiamate("getBlockTemplate");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].parametri, zelk::json::Valore(zelk::json::Valore::Lista{FEE}));
    EXPECT_EQ(l[0].token, "");  // the key was given for the custom endpoint only
    EXPECT_TRUE(brenvale.chiamate().empty());

    // The reconnect function tries the user's pool once and gives its client.
    const auto r = i.riconnetti();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, utente.indirizzo());
    EXPECT_EQ(utente.chiamate("getBlockTemplate").size(), 2u);
}

// A refusal, as opposed to a busy or unreachable pool, stops start-up with exit 4 and no
// hand-over. This refusal text is reported in the wording shown rather than quoted as sent, unlike
// the one in the next test.
TEST(MiningAvvio, FirstContactRefusedStopsWithExitFour) {
    PoolProva utente;
    utente.gestore(PoolProva::rifiutante("unknown miner o1abc"));
    const auto e = avvia({"zelk-gpu", "--pool", utente.indirizzo(), "--coinbase", INDIRIZZO}, {});
    EXPECT_EQ(e.codice, 4);
    EXPECT_EQ(e.err,
              "\n  STOPPED: the custom endpoint pool refused the startup request.\n"
              "    " + utente.indirizzo() + ": the pool does not accept this address as a key\n"
              "\n  This is not a temporary connection failure; check the payout address or "
              "configuration.\n");
    EXPECT_FALSE(e.ingressi);
}

TEST(MiningAvvio, RefusalQuotedAtStartUpCannotDriveTheTerminal) {
    PoolProva utente;
    utente.gestore(PoolProva::rifiutante("\x1b[2Jowned\x07\r\n    fake line\xc2\x9b"));
    const auto e = avvia({"zelk-gpu", "--pool", utente.indirizzo(), "--coinbase", INDIRIZZO}, {});
    EXPECT_EQ(e.codice, 4);
    EXPECT_NE(e.err.find("\n    " + utente.indirizzo() +
                         ": \\u{1b}[2Jowned\\u{7}\\r\\n    fake line\\u{9b}\n"),
              std::string::npos)
        << e.err;
}

// The user's pool is busy until the sixth sleep, after which it accepts. Each wait follows
// prossima_attesa from 3 s and is announced on stderr with the failure. The clock ends at 5000 + 3
// + 6 + 12 + 24 + 30 + 30 = 5105 s, and the fee route needs no wait, so that is the route's
// origin.
TEST(MiningAvvio, FirstContactWaitsThreeSixTwelveTwentyFourThirtyThirty) {
    PoolProva utente, lunveth, brenvale;
    utente.gestore(occupato());
    lunveth.gestore(PoolProva::accogliente());
    Tabella t(lunveth.indirizzo(), {}, brenvale.indirizzo());
    Orologio o;
    o.dopo_sonno = [&](std::size_t n) {
        if (n == 6) utente.gestore(PoolProva::accogliente());
    };
    AmbienteAvvio a;
    a.pool_commissione = t.pool;
    a.tempo = o.tempo();
    const auto e = avvia({"zelk-gpu", "--pool", utente.indirizzo(), "--coinbase", INDIRIZZO},
                         std::move(a));
    ASSERT_EQ(e.codice, 0) << e.err;
    EXPECT_EQ(o.sonni, (std::vector<Durata>{3s, 6s, 12s, 24s, 30s, 30s}));
    std::string atteso;
    for (int s : {3, 6, 12, 24, 30, 30}) {
        atteso += "\n  WAITING: cannot reach the custom endpoint pool yet; retrying in " +
                  std::to_string(s) + " s.\n    " + utente.indirizzo() +
                  ": request outcome is unknown: HTTP 503: busy\n";
    }
    EXPECT_EQ(e.err, atteso);
    ASSERT_TRUE(e.ingressi);
    EXPECT_EQ(e.ingressi->rotta.origine, o.adesso);
}

// The first endpoint is the primary and the rest are fallbacks in order, so endpoint must not be
// empty. The path is given without a leading slash, which the client adds.
zelk_worker::PoolUtente pool_a_mano(const std::vector<std::string>& endpoint, bool login) {
    zelk_worker::PoolUtente p;
    p.nome = "lunveth";
    p.indirizzo = endpoint[0];
    p.alternativi.assign(endpoint.begin() + 1, endpoint.end());
    p.percorso = "zelk";
    p.usa_login = login;
    return p;
}

// A refusal from one endpoint does not end the search. The busy primary and the refusing second
// endpoint are passed over, and the third one that accepts is used.
TEST(MiningAvvio, FirstContactSkipsARefusingFallbackWhenALaterOneAnswers) {
    PoolProva primo, secondo, terzo;
    primo.gestore(occupato());
    secondo.gestore(PoolProva::rifiutante());
    terzo.gestore(PoolProva::accogliente());
    const auto pool =
        pool_a_mano({primo.indirizzo(), secondo.indirizzo(), terzo.indirizzo()}, false);
    auto r = zelk_worker::primo_che_risponde_utente(pool, INDIRIZZO, INDIRIZZO, "rig", "k",
                                                     veloci());
    ASSERT_TRUE(r.ok());
    const auto& [nodo, endpoint] = *r;
    EXPECT_EQ(endpoint, terzo.indirizzo());
    EXPECT_EQ(nodo->percorso, "/zelk");
    EXPECT_EQ(nodo->token, "k");
}

// Failures are listed in the order tried. A 503 is marked transient and a refusal is not.
TEST(MiningAvvio, FirstContactListsEveryFailureInTrialOrder) {
    PoolProva primo, secondo;
    primo.gestore(occupato());
    secondo.gestore(PoolProva::rifiutante("bad things"));
    const auto pool = pool_a_mano({primo.indirizzo(), secondo.indirizzo()}, false);
    auto r = zelk_worker::primo_che_risponde_utente(pool, INDIRIZZO, INDIRIZZO, "rig", "",
                                                     veloci());
    ASSERT_FALSE(r.ok());
    const auto& f = r.errore();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].messaggio, primo.indirizzo() + ": request outcome is unknown: HTTP 503: busy");
    EXPECT_TRUE(f[0].transitorio);
    EXPECT_EQ(f[1].messaggio, secondo.indirizzo() + ": bad things");
    EXPECT_FALSE(f[1].transitorio);
}

// A connection refused on a closed port is reported as nothing listening and counts as transient,
// so start-up would wait rather than stop.
TEST(MiningAvvio, NothingListeningIsTransient) {
    const std::string chiusa = porta_chiusa();
    auto r = zelk_worker::primo_che_risponde_utente(pool_a_mano({chiusa}, false), INDIRIZZO,
                                                     INDIRIZZO, "rig", "", veloci());
    ASSERT_FALSE(r.ok());
    const auto& f = r.errore();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].messaggio, chiusa + ": nothing is listening at that address");
    EXPECT_TRUE(f[0].transitorio);
}

// With login on, the token is address.worker, or just the address when the worker is empty. The
// given key is ignored, and the payout parameter is a single empty string. p keeps calls across
// iterations, so back() is this iteration's request.
TEST(MiningAvvio, LoginPoolTokenIsAddressDotWorkerAndNoPayoutParameter) {
    PoolProva p;
    p.gestore(PoolProva::accogliente());
    for (const std::string& worker : {std::string("rig9"), std::string()}) {
        const auto pool = pool_a_mano({p.indirizzo()}, true);
        auto r = zelk_worker::primo_che_risponde_utente(pool, INDIRIZZO, std::nullopt, worker,
                                                         "ignored", veloci());
        ASSERT_TRUE(r.ok());
        const auto tutte = p.chiamate("getBlockTemplate");
        ASSERT_FALSE(tutte.empty());
        const auto& c = tutte.back();
        EXPECT_EQ(c.token, worker.empty() ? INDIRIZZO : INDIRIZZO + "." + worker);
        EXPECT_EQ(c.parametri, zelk::json::Valore(zelk::json::Valore::Lista{""}));
    }
}

// The path always gains a leading slash, and an empty path becomes "/". An empty key gives an
// empty token.
TEST(MiningAvvio, ClientPathAlwaysBeginsWithSlash) {
    EXPECT_EQ(zelk_worker::client_con_regole("h:1", "", false, "a", "w", "k")->percorso, "/");
    EXPECT_EQ(zelk_worker::client_con_regole("h:1", "x/y", false, "a", "w", "k")->percorso, "/x/y");
    EXPECT_EQ(zelk_worker::client_con_regole("h:1", "/x", false, "a", "w", "")->token, "");
}

// --- developer-fee route ---

struct Rotta {
    zelk::Esito<zelk_worker::RottaCommissione, int> esito{3};
    std::string out, err;
};

// Runs verifica_commissione with captured streams, the fake clock and the fast settings. The
// worker defaults to rig1 and the key to empty.
Rotta verifica(const zelk_worker::PoolUtente& pool, const Tabella& t, Orologio& o,
               std::string worker = "rig1", std::string chiave = "") {
    std::ostringstream out, err;
    Rotta r;
    r.esito = zelk_worker::verifica_commissione(pool, worker, chiave, t.pool, out, err, o.tempo(),
                                                veloci());
    r.out = out.str();
    r.err = err.str();
    return r;
}

// A custom endpoint keeps the table order. A user on a built-in pool moves that pool to the front,
// and the others follow.
TEST(MiningCommissione, CandidatesPutTheUsersBuiltInPoolFirst) {
    Tabella t("a:1", {}, "b:2");
    zelk_worker::PoolUtente custom;
    EXPECT_EQ(zelk_worker::candidati_commissione(custom, t.pool),
              (std::vector<const PoolIncorporato*>{&t.pool[0], &t.pool[1]}));
    zelk_worker::PoolUtente suo;
    suo.incorporato = &t.pool[1];
    EXPECT_EQ(zelk_worker::candidati_commissione(suo, t.pool),
              (std::vector<const PoolIncorporato*>{&t.pool[1], &t.pool[0]}));
}

// Since the user is on pool[1], it is tried first and answers, so pool[0] is never called. Its
// login token is the fee address dot worker. The user's key is not sent, the payout parameter is
// empty, and the route's identity carries no coinbase.
TEST(MiningCommissione, LoginPoolGetsFeeAddressDotWorkerAsToken) {
    PoolProva lunveth, brenvale;
    brenvale.gestore(PoolProva::accogliente());
    Tabella t(lunveth.indirizzo(), {}, brenvale.indirizzo());
    zelk_worker::PoolUtente utente;
    utente.incorporato = &t.pool[1];
    Orologio o;
    const auto r = verifica(utente, t, o, "rig5", "chiave");
    ASSERT_TRUE(r.esito.ok());
    const auto& rotta = *r.esito;
    EXPECT_EQ(r.out, "  dev fee            : OK, deliverable on brenvale\n");
    EXPECT_EQ(rotta.nome_pool, "brenvale");
    EXPECT_FALSE(rotta.identita->coinbase);
    EXPECT_EQ(rotta.origine, o.adesso);
    const auto c = brenvale.chiamate("getBlockTemplate");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].token, FEE + ".rig5");
    EXPECT_EQ(c[0].percorso, "/zelk-rpc/");
    EXPECT_EQ(c[0].parametri, zelk::json::Valore(zelk::json::Valore::Lista{""}));
    EXPECT_TRUE(lunveth.chiamate().empty());
}

// Each case lists the tokens each pool saw, in call order. The user's key reaches a built-in pool
// only when the user chose it and it does not log in: for "user on lunveth" it reaches lunveth. A
// login pool always gets fee address dot worker. A pool the user did not choose gets an empty
// token.
TEST(MiningCommissione, UserKeyGoesOnlyToTheBuiltInPoolTheUserChose) {
    struct Caso {
        const char* nome;
        int scelto;            // the user's built-in pool in the table; -1: a custom endpoint
        bool lunveth_risponde;  // otherwise it refuses and the next candidate is tried
        bool brenvale_risponde;
        std::vector<std::string> a_lunveth, a_brenvale;  // tokens each pool saw
    };
    const std::string login = FEE + ".rig1";
    const std::vector<Caso> casi = {
        {"custom endpoint", -1, true, true, {""}, {}},
        {"custom endpoint, lunveth refuses", -1, false, true, {""}, {login}},
        {"user on lunveth", 0, true, true, {"sesamo"}, {}},
        {"user on lunveth, lunveth refuses", 0, false, true, {"sesamo"}, {login}},
        {"user on brenvale", 1, true, true, {}, {login}},
        {"user on brenvale, brenvale refuses", 1, true, false, {""}, {login}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        PoolProva lunveth, brenvale;
        lunveth.gestore(c.lunveth_risponde ? PoolProva::accogliente() : PoolProva::rifiutante());
        brenvale.gestore(c.brenvale_risponde ? PoolProva::accogliente() : PoolProva::rifiutante());
        Tabella t(lunveth.indirizzo(), {}, brenvale.indirizzo());
        zelk_worker::PoolUtente utente;
        // scelto is at most 1 here, within the two table records.
        if (c.scelto >= 0) utente.incorporato = &t.pool[static_cast<std::size_t>(c.scelto)];
        Orologio o;
        const auto r = verifica(utente, t, o, "rig1", "sesamo");
        ASSERT_TRUE(r.esito.ok()) << r.err;
        const auto token = [](const PoolProva& p) {
            std::vector<std::string> v;
            for (const auto& ch : p.chiamate()) v.push_back(ch.token);
            return v;
        };
        EXPECT_EQ(token(lunveth), c.a_lunveth);
        EXPECT_EQ(token(brenvale), c.a_brenvale);
    }
}

// A candidate's fallback is tried before the next candidate. The busy primary is passed over
// without any wait, and brenvale is never called.
TEST(MiningCommissione, FallbackOfFirstCandidateAnswers) {
    PoolProva primario, alternativo, brenvale;
    primario.gestore(occupato());
    alternativo.gestore(PoolProva::accogliente());
    Tabella t(primario.indirizzo(), {alternativo.indirizzo()}, brenvale.indirizzo());
    Orologio o;
    const auto r = verifica(zelk_worker::PoolUtente{}, t, o);
    ASSERT_TRUE(r.esito.ok());
    EXPECT_EQ(r.esito->identita->nodo->indirizzo,
              alternativo.indirizzo());
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(brenvale.chiamate().empty());
}

// In pass one lunveth is busy and brenvale refuses; one transient failure is enough to wait 3 s.
// Pass two is the same and waits 6 s. After the second sleep brenvale accepts, and pass three ends
// on it. Each waiting block lists both pools' failures.
TEST(MiningCommissione, WaitsWhileOnePoolFailedOnlyTransiently) {
    PoolProva lunveth, brenvale;
    lunveth.gestore(occupato());
    brenvale.gestore(PoolProva::rifiutante("go away"));
    Tabella t(lunveth.indirizzo(), {}, brenvale.indirizzo());
    Orologio o;
    o.dopo_sonno = [&](std::size_t n) {
        if (n == 2) brenvale.gestore(PoolProva::accogliente());
    };
    const auto r = verifica(zelk_worker::PoolUtente{}, t, o);
    ASSERT_TRUE(r.esito.ok());
    EXPECT_EQ(o.sonni, (std::vector<Durata>{3s, 6s}));
    std::string blocco;
    for (int s : {3, 6}) {
        blocco += "\n  WAITING: the dev fee route is temporarily unavailable; retrying in " +
                  std::to_string(s) + " s.\n" + "    lunveth: " + lunveth.indirizzo() +
                  ": request outcome is unknown: HTTP 503: busy\n" + "    brenvale: " +
                  brenvale.indirizzo() + ": go away\n";
    }
    EXPECT_EQ(r.err, blocco);
    EXPECT_EQ(r.out, "  dev fee            : OK, deliverable on brenvale\n");
    // Every pass starts again with the first candidate.
    EXPECT_EQ(lunveth.chiamate("getBlockTemplate").size(), 3u);
}

// The lunveth record's primary refuses while its fallback is only busy, yet no wait happens. The
// expectation shows the record counts as finally failed, and with brenvale refusing too, the route
// stops at once with 3.
TEST(MiningCommissione, StopsWithExitThreeWhenEveryPoolHasAFinalFailure) {
    PoolProva primario, alternativo, brenvale;
    primario.gestore(PoolProva::rifiutante("no"));
    alternativo.gestore(occupato());
    brenvale.gestore(PoolProva::rifiutante("never"));
    Tabella t(primario.indirizzo(), {alternativo.indirizzo()}, brenvale.indirizzo());
    Orologio o;
    const auto r = verifica(zelk_worker::PoolUtente{}, t, o);
    ASSERT_FALSE(r.esito.ok());
    EXPECT_EQ(r.esito.errore(), 3);
    EXPECT_TRUE(o.sonni.empty());
    EXPECT_EQ(r.err,
              "\n  STOPPED: the 5% dev fee cannot be delivered to any pool.\n"
              "    lunveth: " + primario.indirizzo() + ": no\n"
              "    lunveth: " + alternativo.indirizzo() +
                  ": request outcome is unknown: HTTP 503: busy\n"
              "    brenvale: " + brenvale.indirizzo() + ": never\n"
              "\n  This build mines only where it can also pay its own fee, so it\n"
              "  never runs while showing you something different from what it does.\n"
              "  Check the payout/configuration, or wait for an updated release.\n");
}

// First contact succeeds, but the fee route fails everywhere, so start-up ends with 3 before
// "begin mining" and hands nothing over.
TEST(MiningCommissione, StartUpEndsWithExitThreeAfterFirstContact) {
    PoolProva utente, lunveth, brenvale;
    utente.gestore(PoolProva::accogliente());
    lunveth.gestore(PoolProva::rifiutante("no"));
    brenvale.gestore(PoolProva::rifiutante("no"));
    Tabella t(lunveth.indirizzo(), {}, brenvale.indirizzo());
    AmbienteAvvio a;
    a.pool_commissione = t.pool;
    const auto e = avvia({"zelk-gpu", "--pool", utente.indirizzo(), "--coinbase", INDIRIZZO},
                         std::move(a));
    EXPECT_EQ(e.codice, 3);
    EXPECT_EQ(e.out.find("begin mining"), std::string::npos);
    EXPECT_FALSE(e.ingressi);
}

}  // namespace
