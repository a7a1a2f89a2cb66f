// The real zelk-gpu binary: version, help, dispatch order, unbuilt modes and the self-test.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mining/preparazione.hpp"
#include "processori.hpp"
#include "support/processo.hpp"

namespace {

using zelk_test::EsitoProcesso;
using zelk_test::RichiestaProcesso;

RichiestaProcesso richiesta(std::vector<std::string> argomenti) {
    // No standard input is set, unlike the digest tests.
    RichiestaProcesso r;
    r.programma = ZELK_GPU_BINARY;
    r.argomenti = std::move(argomenti);
    return r;
}

EsitoProcesso esegui(std::vector<std::string> argomenti) {
    return zelk_test::esegui(richiesta(std::move(argomenti)));
}

std::string descrivi(const std::vector<std::string>& argomenti) {
    // Brackets make empty arguments and arguments with spaces visible in failure messages.
    std::string d;
    for (const auto& a : argomenti) d += "[" + a + "]";
    return d;
}

const std::string VERSIONE = "zelk-gpu 1.4.0\n";

// The raw string begins right after R"(, so the expected help text starts with a blank line and
// must match byte for byte.
const std::string AIUTO = R"(
  ZELK-GPU - Poseidon2b GPU miner for Lunveth (ZELK)

  PUBLIC RELEASE
    The miner developer fee uses a 5% scheduled mining-time
    window: 30 seconds out of every 600 seconds. It switches only between jobs
    and is printed in full at every start. Because switches happen at job
    boundaries, the effective share ratio can vary slightly. A block coinbase
    is never changed by the miner.

    The selected pool charges its own separate fee. The startup header shows
    both fees before mining begins.

  USE
    zelk-gpu --pool lunveth --coinbase <o1...> --gpu
    zelk-gpu --pool brenvale --coinbase <o1...> --gpu
    zelk-gpu --pool http://host:3784 --coinbase <o1...> --gpu
    zelk-gpu --self-test
    zelk-gpu --benchmark-gpu --devices 0

  OPTIONS
    --pool <destination> built-in pool: lunveth (default) or brenvale; or a
                         custom host:port / http://host:port[/path]. Custom
                         endpoints use Lunveth pool RPC semantics. The miner
                         developer fee always uses its embedded destinations,
                         never the custom endpoint.
    --coinbase <o1...>   public Lunveth payout address. It is also the pool
                         login; never use a seed phrase or wallet file here.
    --worker <name>      worker name shown by the pool. Default: hostname.
    --gpu                use all supported NVIDIA cards.
    --devices 0,2        use only the listed NVIDIA device indices.
    --batch-size N       nonces per kernel launch and card (default 16777216).
    --in-flight N        maximum concurrent share submissions (default 64).
    --key <token>        bearer token, only if a pool explicitly requires it.
    --dry-run            search and measure without submitting anything.
    --self-test          verify the CPU PoW chain locally, with no network.
    --benchmark-gpu      deterministic offline benchmark of the real GPU PoW
                         kernel, including CPU/GPU correctness checks.
    --warmups N          discarded benchmark warm-ups (default 2).
    --repeats N          measured benchmark repetitions (default 5).
    --help               show this text.
    --version            show the release version.

  GPU REQUIREMENTS
    NVIDIA Ampere or newer (sm_80, sm_86, sm_89, sm_90 or sm_120) and driver
    580 or newer. The CUDA runtime is included; the CUDA toolkit is not needed.

  SAFETY
    Mining needs only the public address starting with o1. Never copy a seed
    phrase, private key or wallet file to a mining machine.
)";

std::string banner_cpu(std::uint64_t fili, std::uint64_t in_volo) {
    // Labels are padded to 34 columns: "search threads" has 14 characters and gets 20 spaces
    // before " : ". The processor count is read on the test machine itself, so the banner matches
    // anywhere.
    auto riga = [](std::string etichetta, std::uint64_t valore) {
        etichetta.resize(34, ' ');
        return "  " + etichetta + " : " + std::to_string(valore) + "\n";
    };
    return "\n  ZELK-GPU  -  Lunveth (ZELK) GPU miner\n  " + std::string(37, '-') + "\n" +
           riga("logical processors on this machine", zelk::processori_logici()) +
           riga("search threads", fili) + riga("shares in flight at once", in_volo) + "\n";
}

// The banner printed when --gpu is present, in place of the CPU one.
const std::string BANNER_GPU =
    "\n"
    "  +--------------------------------------------------------------------+\n"
    "  | ZELK-GPU-WORKER                                                    |\n"
    "  | Lunveth, Poseidon2b nonce search                                   |\n"
    "  +--------------------------------------------------------------------+\n"
    "\n";

struct Caso {
    std::vector<std::string> argomenti;
    std::string uscita;
    std::string errori;
    int codice;
};

TEST(Programma, VersionHelpAndUnbuiltModes) {
    // The program links no card code here: the count fails like an old driver's (35).
    const std::string benchmark =
        "  GPU benchmark failed: the NVIDIA driver is too old for this miner.\n"
        "                     This build uses CUDA 13.3 and needs driver 580 or newer.\n"
        "  Update it from www.nvidia.com: the card is fine, it is only the driver.\n";
    // --version beats help, help beats the benchmark, and the benchmark exits with 2.
    // --gpu-benchmark names the first argument it does not accept, here --digest, so --self-test
    // is never reached.
    const std::vector<Caso> casi = {
        {{"--version"}, VERSIONE, "", 0},
        {{"-V", "--pool", "x"}, VERSIONE, "", 0},
        {{"--help", "--version"}, VERSIONE, "", 0},
        {{"--help"}, AIUTO, "", 0},
        {{"-h"}, AIUTO, "", 0},
        {{"--aiuto", "--digest"}, AIUTO, "", 0},
        {{"--key", "-h"}, AIUTO, "", 0},
        {{"--benchmark-gpu", "--help"}, AIUTO, "", 0},
        {{"--benchmark-gpu"}, "", benchmark, 2},
        {{"--gpu-benchmark", "--digest", "--self-test"},
         "",
         "  GPU benchmark failed: unknown GPU benchmark argument '--digest'\n",
         2},
    };
    for (const auto& c : casi) {
        const auto e = esegui(c.argomenti);
        EXPECT_EQ(e.uscita, c.uscita) << descrivi(c.argomenti);
        EXPECT_EQ(e.errori, c.errori) << descrivi(c.argomenti);
        EXPECT_EQ(e.codice, c.codice) << descrivi(c.argomenti);
    }
}

// Every mining invocation here names a pool that does not exist, so that once mining start-up
// is built these runs still stop before any network traffic.
TEST(Programma, MiningPrintsTheBannerThenStops) {
    // The pool error goes to standard error and the exit is 2, after the banner has already
    // reached standard output.
    const std::string mining =
        "  invalid pool: no such pool\n"
        "  pool endpoint must be host:port without spaces\n"
        "  Available pools:\n"
        "    --pool lunveth    https://lunveth.example/   (pool fee 3%)\n"
        "    --pool brenvale   https://brenvale.example/zelk/stats   (pool fee 3%)\n"
        "    --pool http://host:port[/path]\n"
        "    --pool host:port\n";
    const auto cpu = zelk::processori_logici();
    // The banner repeats the parsed options: "--thread 0" shows 0 threads, "--in-flight 0" shows
    // 64, and "-1" shows the processor count. "--worker --gpu" still gives the GPU banner, because
    // --gpu is a presence test.
    const std::vector<Caso> casi = {
        {{"--pool", "no such pool"}, banner_cpu(cpu, 64), mining, 2},
        {{"--pool", "no such pool", "--threads", "3", "--invii", "5"}, banner_cpu(3, 5), mining, 2},
        {{"--pool", "no such pool", "--thread", "0", "--in-flight", "0"}, banner_cpu(0, 64), mining, 2},
        {{"--pool", "no such pool", "--threads", "-1", "--verbose"}, banner_cpu(cpu, 64), mining, 2},
        {{"--pool", "no such pool", "--worker", "--gpu"}, BANNER_GPU, mining, 2},
    };
    for (const auto& c : casi) {
        const auto e = esegui(c.argomenti);
        EXPECT_EQ(e.uscita, c.uscita) << descrivi(c.argomenti);
        EXPECT_EQ(e.errori, c.errori) << descrivi(c.argomenti);
        EXPECT_EQ(e.codice, c.codice) << descrivi(c.argomenti);
    }
}

// Reads an unsigned decimal number at `pos`, moving past it; nothing when there is none.
std::optional<std::uint64_t> numero(const std::string& t, std::size_t& pos) {
    // pos is left at the first non-digit, and pos is unchanged when there is no digit.
    const std::size_t inizio = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == inizio) return std::nullopt;
    return std::stoull(t.substr(inizio, pos - inizio));
}

bool letterale(const std::string& t, std::size_t& pos, const std::string& atteso) {
    // compare is non-zero when the text is shorter or different, and pos moves only on a match.
    if (t.compare(pos, atteso.size(), atteso) != 0) return false;
    pos += atteso.size();
    return true;
}

// One stage line: found (with its tries) or not found before the deadline.
struct Tappa {
    // Set only when the whole line matched one of the two forms; tentativi is filled as soon as
    // "found after" has a number.
    bool valida = false;
    std::optional<std::uint64_t> tentativi;
};

Tappa leggi_tappa(const std::string& riga, int z) {
    // z runs from 1 to 3, and the odds are 256 to the power z. Accepted lines are "found after N
    // tries in S.DD s (R H/s) - re-check: ok" and "not found before the deadline (R H/s)".
    const char* uno_su[] = {"256", "65536", "16777216"};
    std::size_t pos = 0;
    Tappa t;
    if (!letterale(riga, pos, "  target with " + std::to_string(z) + " zero byte(s) (1 in " +
                                  uno_su[z - 1] + ") ... ")) {
        return t;
    }
    if (letterale(riga, pos, "found after ")) {
        t.tentativi = numero(riga, pos);
        if (!t.tentativi || !letterale(riga, pos, " tries in ") || !numero(riga, pos) ||
            !letterale(riga, pos, ".")) {
            return t;
        }
        const std::size_t decimali = pos;
        // Exactly two decimals are required, so "0.5 s" is rejected.
        if (!numero(riga, pos) || pos - decimali != 2 || !letterale(riga, pos, " s (") ||
            !numero(riga, pos) || !letterale(riga, pos, " H/s) - re-check: ok")) {
            return t;
        }
    } else if (!letterale(riga, pos, "not found before the deadline (") || !numero(riga, pos) ||
               !letterale(riga, pos, " H/s)")) {
        return t;
    }
    // Text after the expected end makes the line invalid.
    t.valida = pos == riga.size();
    return t;
}

// Checks one self-test run's output; stages after the first may miss the deadline.
void controlla_prova(const EsitoProcesso& e, const std::string& banner) {
    // The run must exit with 0, print nothing to standard error and start its output with the
    // expected banner.
    EXPECT_EQ(e.codice, 0) << e.errori;
    EXPECT_EQ(e.errori, "");
    ASSERT_EQ(e.uscita.substr(0, banner.size()), banner) << e.uscita;
    std::vector<std::string> righe;
    std::size_t inizio = banner.size();
    // Splits the output after the banner at each newline; text after the last newline is not
    // collected, which the next check catches.
    for (std::size_t nl; (nl = e.uscita.find('\n', inizio)) != std::string::npos; inizio = nl + 1) {
        righe.push_back(e.uscita.substr(inizio, nl - inizio));
    }
    EXPECT_EQ(inizio, e.uscita.size()) << "output must end with a newline";
    const std::vector<std::string> attese = {
        "  LOCAL CHECK - no node needed",
        "  ------------------------------",
        "", "", "",  // the stages, checked below
        "",
        "  The chain holds: template -> search -> nonce -> re-check.",
        "  What it does NOT prove: that the digest is the Lunveth one.",
        "  See zelk/src/pow.",
        "",
    };
    ASSERT_EQ(righe.size(), attese.size()) << e.uscita;
    for (std::size_t i = 0; i < righe.size(); ++i) {
        if (i >= 2 && i <= 4) continue;
        EXPECT_EQ(righe[i], attese[i]);
    }
    for (int z = 1; z <= 3; ++z) {
        const Tappa t = leggi_tappa(righe[static_cast<std::size_t>(z) + 1], z);
        EXPECT_TRUE(t.valida) << righe[static_cast<std::size_t>(z) + 1];
        if (t.tentativi) {
            // The search counts tries in batches of 512, so a found count is a positive multiple
            // of 512.
            EXPECT_EQ(*t.tentativi % 512, 0u);
            EXPECT_GT(*t.tentativi, 0u);
        }
        // One in 256 is found long before the 18.5 s deadline on any machine.
        if (z == 1) {
            EXPECT_TRUE(t.tentativi.has_value()) << righe[2];
        }
    }
}

TEST(Programma, SelfTestRunsTheWholeChain) {
    // The runs are bounded by the templates' 20 s lifetime, so they go side by side.
    const std::vector<std::vector<std::string>> righe = {
        {"--self-test", "--threads", "2"},
        {"--prova-catena", "--gpu", "--threads", "0"},
        {"--self-test", "--pool", "no such pool", "--coinbase", "x", "--threads", "1", "--invii", "3"},
    };
    std::vector<std::unique_ptr<zelk_test::Processo>> processi;
    // All three processes are created before any is waited on, so the runs overlap instead of
    // adding up their waits.
    for (const auto& r : righe) processi.push_back(std::make_unique<zelk_test::Processo>(richiesta(r)));
    const auto primo = processi[0]->attendi();
    const auto secondo = processi[1]->attendi();
    const auto terzo = processi[2]->attendi();
    controlla_prova(primo, banner_cpu(2, 64));
    controlla_prova(secondo, BANNER_GPU);
    controlla_prova(terzo, banner_cpu(1, 3));
}

}  // namespace
