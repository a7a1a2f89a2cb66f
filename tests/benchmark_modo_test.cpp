// The GPU benchmark mode: its strict argument scan, number and card-list readers, the median,
// the heading and result lines; end to end through the test build on software cards and
// through the real program, which has no driver here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <softcard/controllo.hpp>

#include "offline/benchmark_gpu.hpp"
#include "support/gpu_finta.hpp"
#include "support/modulo_cpu.hpp"
#include "support/processo.hpp"

namespace {

using zelk_worker::Argomenti;

// Puts a program name in front, as argv[0], so the options start at index 1 as on a real command
// line.
Argomenti args(std::vector<std::string> v) {
    v.insert(v.begin(), "zelk-gpu");
    return v;
}

// One run of the benchmark mode: its exit code and its output.
struct Corsa {
    int codice;
    std::string out;
    std::string err;
};

// Resets the software-card state before and after each test so that settings made by one test do
// not reach the next.
class Modo : public ::testing::Test {
protected:
    void SetUp() override { softcard::azzera(); }
    void TearDown() override { softcard::azzera(); }

    Corsa esegui(std::vector<std::string> v, std::shared_ptr<zelk::gpu::Ambiente> a = nullptr) {
        // By default the environment has two cards, as the card-7 error below reports.
        if (!a) a = cpu.ambiente(2);
        const auto conta = a->modulo.conta_gpu;
        // Wraps the card-count call to record how often the mode reaches it. The original is
        // copied into the lambda so the wrapper calls it and not itself.
        a->modulo.conta_gpu = [this, conta] {
            ++aperture;
            return conta();
        };
        std::ostringstream out, err;
        const int c = zelk_worker::benchmark_gpu(args(std::move(v)), out, err, a);
        return {c, out.str(), err.str()};
    }

    zelk_test::ModuloCpu cpu;
    int aperture = 0;
};

// A missing option gives the default 7, and a leading '+' or leading zeros are accepted. The full
// 64-bit maximum fits and one more is rejected. A minus sign, a blank, an exponent, an empty value
// or a lone sign are errors. Only the first --repeats counts, so a bad later one is never read.
TEST(ModoFunzioni, NumeroBenchmark) {
    using R = zelk::Esito<std::uint64_t, std::string>;
    struct Caso {
        std::vector<std::string> argomenti;
        R atteso;
    };
    const std::vector<Caso> casi = {
        {{}, R{std::uint64_t{7}}},
        {{"--repeats", "12"}, R{std::uint64_t{12}}},
        {{"--repeats", "+12"}, R{std::uint64_t{12}}},
        {{"--repeats", "007"}, R{std::uint64_t{7}}},
        {{"--repeats", "18446744073709551615"}, R{~std::uint64_t{0}}},
        {{"--repeats", "18446744073709551616"},
         R{std::string("--repeats requires a valid integer, got '18446744073709551616'")}},
        {{"--repeats", "-1"}, R{std::string("--repeats requires a valid integer, got '-1'")}},
        {{"--repeats", "+"}, R{std::string("--repeats requires a valid integer, got '+'")}},
        {{"--repeats", ""}, R{std::string("--repeats requires a valid integer, got ''")}},
        {{"--repeats", " 1"}, R{std::string("--repeats requires a valid integer, got ' 1'")}},
        {{"--repeats", "1e3"}, R{std::string("--repeats requires a valid integer, got '1e3'")}},
        {{"--repeats", "3", "--repeats", "x"}, R{std::uint64_t{3}}},
        {{"--repeats"}, R{std::string("--repeats requires a value")}},
    };
    for (const auto& c : casi) {
        EXPECT_EQ(zelk_worker::numero_benchmark(args(c.argomenti), "--repeats", 7), c.atteso)
            << ::testing::PrintToString(c.argomenti);
    }
}

// No option gives an empty optional. --schede is another name for --devices, with errors worded
// for --devices, and the first of the two wins. Items are trimmed of blanks and tabs and may carry
// '+', and -0 is 0. Values past 2147483647 are invalid and negatives are refused after parsing.
// Duplicates are found by value, so 1 and +1 clash, and in 1,1,-1 the repeat is reported before
// the negative.
TEST(ModoFunzioni, SchedeBenchmark) {
    using Elenco = std::optional<std::vector<std::int32_t>>;
    using R = zelk::Esito<Elenco, std::string>;
    struct Caso {
        std::vector<std::string> argomenti;
        R atteso;
    };
    const std::vector<Caso> casi = {
        {{}, R{Elenco{}}},
        {{"--devices", "0, 1"}, R{Elenco{{0, 1}}}},
        {{"--devices", " 3 ,\t+2,-0"}, R{Elenco{{3, 2, 0}}}},
        {{"--schede", "1", "--devices"}, R{Elenco{{1}}}},
        {{"--devices", "4", "--schede", "1"}, R{Elenco{{4}}}},
        {{"--devices"}, R{std::string("--devices requires a comma-separated list")}},
        {{"--schede"}, R{std::string("--devices requires a comma-separated list")}},
        {{"--devices", "0,,1"}, R{std::string("invalid --devices list: '0,,1'")}},
        {{"--devices", "0,"}, R{std::string("invalid --devices list: '0,'")}},
        {{"--devices", ""}, R{std::string("invalid --devices list: ''")}},
        {{"--devices", "0, x ,1"}, R{std::string("invalid device index 'x'")}},
        {{"--devices", "2147483647,2147483648"}, R{std::string("invalid device index '2147483648'")}},
        {{"--devices", "-1"}, R{std::string("device index cannot be negative: -1")}},
        {{"--devices", "-2147483648"}, R{std::string("device index cannot be negative: -2147483648")}},
        {{"--devices", "1,1"}, R{std::string("device 1 is listed more than once")}},
        {{"--devices", "1,+1"}, R{std::string("device 1 is listed more than once")}},
        {{"--devices", "1,1,-1"}, R{std::string("device 1 is listed more than once")}},
    };
    for (const auto& c : casi) {
        EXPECT_EQ(zelk_worker::schede_benchmark(args(c.argomenti)), c.atteso)
            << ::testing::PrintToString(c.argomenti);
    }
}

// With an odd count the result is the middle value after sorting; with an even count it is the
// mean of the two middle ones, so 1 to 4 gives (2 + 3) / 2 = 2.5.
TEST(ModoFunzioni, Mediana) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(zelk_worker::mediana({3.0, 1.0, 2.0}), 2.0);
    EXPECT_EQ(zelk_worker::mediana({4.0, 1.0, 3.0, 2.0}), 2.5);
    EXPECT_EQ(zelk_worker::mediana({5.5}), 5.5);
    EXPECT_EQ(zelk_worker::mediana({inf, 1.0, -inf}), 1.0);
    // A positive NaN sorts after +inf, a negative one before -inf.
    EXPECT_EQ(zelk_worker::mediana({nan, 2.0, 1.0}), 2.0);
    EXPECT_EQ(zelk_worker::mediana({-nan, 2.0, 1.0}), 1.0);
    // -0 sorts before +0.
    EXPECT_TRUE(std::signbit(zelk_worker::mediana({0.0, -0.0, 1.0})) == false);
    // Sorted as -1, -0, +0, the middle value is -0, so its sign bit is set.
    EXPECT_TRUE(std::signbit(zelk_worker::mediana({0.0, -0.0, -1.0})));
}

// Every argument error exits 2, writes nothing to standard output and writes one prefixed line to
// the error stream. --gpu-benchmark also selects the mode, and --lotto is another name for
// --batch-size, though a missing value is reported under the name typed. A value starting with --
// counts as missing. When both --repeats and --batch-size are bad, the batch size is reported.
// Warmups may be 0, but batch size and repeats may not.
TEST_F(Modo, GliErroriDegliArgomenti) {
    struct Caso {
        std::vector<std::string> argomenti;
        std::string testo;
    };
    const std::vector<Caso> casi = {
        {{"--benchmark-gpu", "--pool", "lunveth"}, "unknown GPU benchmark argument '--pool'"},
        {{"--benchmark-gpu", ""}, "unknown GPU benchmark argument ''"},
        {{"--benchmark-gpu", "--devices", "0", "1"}, "unknown GPU benchmark argument '1'"},
        {{"--gpu-benchmark", "--repeats"}, "--repeats requires a value"},
        {{"--benchmark-gpu", "--repeats", "--gpu"}, "--repeats requires a value"},
        {{"--benchmark-gpu", "--lotto", "--devices", "0"}, "--lotto requires a value"},
        {{"--benchmark-gpu", "--warmups", "-1"}, "--warmups requires a valid integer, got '-1'"},
        {{"--benchmark-gpu", "--lotto", "abc"}, "--batch-size requires a valid integer, got 'abc'"},
        {{"--benchmark-gpu", "--batch-size", "-5"}, "--batch-size requires a valid integer, got '-5'"},
        {{"--benchmark-gpu", "--batch-size", "0"}, "--batch-size must be greater than zero"},
        {{"--benchmark-gpu", "--repeats", "0"}, "--repeats must be greater than zero"},
        {{"--benchmark-gpu", "--repeats", "x", "--batch-size", "y"},
         "--batch-size requires a valid integer, got 'y'"},
        {{"--benchmark-gpu", "--devices", "0,,1"}, "invalid --devices list: '0,,1'"},
        {{"--benchmark-gpu", "--devices", "0,"}, "invalid --devices list: '0,'"},
        {{"--benchmark-gpu", "--devices", "-1"}, "device index cannot be negative: -1"},
        {{"--benchmark-gpu", "--devices", "1,1"}, "device 1 is listed more than once"},
        {{"--benchmark-gpu", "--devices", "2147483648"}, "invalid device index '2147483648'"},
        {{"--benchmark-gpu", "--devices", "-"}, "invalid device index '-'"},
    };
    for (const auto& c : casi) {
        const auto e = esegui(c.argomenti);
        EXPECT_EQ(e.codice, 2) << c.testo;
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err, "  GPU benchmark failed: " + c.testo + "\n");
    }
    // None of these errors got as far as counting cards.
    EXPECT_EQ(aperture, 0);  // no card was counted for any of them

    // A card index past the count is caught only after counting, yet it still exits 2 before any
    // output.
    const auto e = esegui({"--benchmark-gpu", "--devices", "7"});
    EXPECT_EQ(e.codice, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "  GPU benchmark failed: you asked for card 7 but there are 2 (0 to 1)\n");
}

// With 1000 attempts, 1 ms of kernel time is 1.000 MH/s, 4 ms is 0.250 and 8 ms is 0.125, so card
// 1's median of 1, 0.25 and 0.5 is 0.500. The wall figures of 2 ms and 0.500 MH/s are not set by
// this test. Cards run in the order asked, 1 then 0, and '+1000' is accepted.
TEST_F(Modo, IntestazioneRisultatiERiepilogo) {
    auto a = cpu.ambiente(2);
    // Measured batches of card 1 take 1, 4 and 2 ms of kernel time, those of card 0 8 ms.
    auto vero = a->modulo.cerca_buf_dev_timed;
    auto tempi = std::make_shared<std::vector<float>>(std::vector<float>{1, 4, 2, 8, 8, 8});
    // Runs the real search first. Then, for every batch whose message count is not 64, it replaces
    // the kernel time with the next queued value; the queue holds the six measured repeats in card
    // order.
    a->modulo.cerca_buf_dev_timed = [vero, tempi](std::int32_t c, const std::uint8_t* m,
                                                  std::uint8_t* r, float* t) {
        const int s = vero(c, m, r, t);
        if (zelk_test::MessaggioLetto(m).conteggio != 64) {
            *t = tempi->front();
            tempi->erase(tempi->begin());
        }
        return s;
    };
    const auto e = esegui({"--gpu", "--benchmark-gpu", "--lotto", "+1000", "--warmups", "0",
                           "--repeats", "3", "--schede", "1, 0"},
                          a);
    EXPECT_EQ(e.codice, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.out,
              "ZELK GPU benchmark v1 (offline, no network)\n"
              "  backend             : NVIDIA/CUDA\n"
              "  workload            : gpu-benchmark-v1, target zero\n"
              "  batch requested     : 1000 nonces per card\n"
              "  warmups / repeats   : 0 / 3\n"
              "  devices             : [1, 0]\n"
              "\n"
              "device=1 full_digest=64/64 target_compare=101029/101029 search_path=2/2\n"
              "device=1 repeat=1 attempts=1000 kernel_ms=1.000 kernel_mhs=1.000 wall_ms=2.000 wall_mhs=0.500\n"
              "device=1 repeat=2 attempts=1000 kernel_ms=4.000 kernel_mhs=0.250 wall_ms=2.000 wall_mhs=0.500\n"
              "device=1 repeat=3 attempts=1000 kernel_ms=2.000 kernel_mhs=0.500 wall_ms=2.000 wall_mhs=0.500\n"
              "summary device=1 full_digest=64/64 target_compare=101029/101029 search_path=2/2 "
              "kernel_mhs_min=0.250 kernel_mhs_median=0.500 kernel_mhs_max=1.000 "
              "wall_mhs_min=0.500 wall_mhs_median=0.500 wall_mhs_max=0.500\n"
              "device=0 full_digest=64/64 target_compare=101029/101029 search_path=2/2\n"
              "device=0 repeat=1 attempts=1000 kernel_ms=8.000 kernel_mhs=0.125 wall_ms=2.000 wall_mhs=0.500\n"
              "device=0 repeat=2 attempts=1000 kernel_ms=8.000 kernel_mhs=0.125 wall_ms=2.000 wall_mhs=0.500\n"
              "device=0 repeat=3 attempts=1000 kernel_ms=8.000 kernel_mhs=0.125 wall_ms=2.000 wall_mhs=0.500\n"
              "summary device=0 full_digest=64/64 target_compare=101029/101029 search_path=2/2 "
              "kernel_mhs_min=0.125 kernel_mhs_median=0.125 kernel_mhs_max=0.125 "
              "wall_mhs_min=0.500 wall_mhs_median=0.500 wall_mhs_max=0.500\n");
}

// Card 1 fails its digest check. The heading stays, but no device= line is printed, not even card
// 0's, and the run exits 2.
TEST_F(Modo, UnFallimentoNelBenchmarkLasciaLIntestazioneESoloLaRiga) {
    auto a = cpu.ambiente(2);
    auto vero = a->modulo.digest_buf_dev;
    // Card 1 returns a failure status from the digest call, while card 0 keeps the real one.
    a->modulo.digest_buf_dev = [vero](std::int32_t c, const std::uint8_t* f, std::uint8_t* d) {
        return c == 1 ? 1700 : vero(c, f, d);
    };
    const auto e = esegui({"--benchmark-gpu", "--batch-size", "100"}, a);
    EXPECT_EQ(e.codice, 2);
    EXPECT_EQ(e.out.find("device="), std::string::npos);
    const std::string fine = "  devices             : [0, 1]\n\n";
    ASSERT_GE(e.out.size(), fine.size());
    EXPECT_EQ(e.out.substr(e.out.size() - fine.size()), fine);
    EXPECT_EQ(e.err,
              "  GPU benchmark failed: NVIDIA/CUDA runtime error 700 while checking the digest on "
              "card 1\n");
}

// True when the line is the fixed words, then name=value for every name with a value of
// digits, a point and exactly three digits, separated by single blanks.
bool forma(const std::string& riga, const std::vector<std::string>& fisse,
           const std::vector<std::string>& nomi) {
    std::vector<std::string> parole;
    std::istringstream in(riga);
    // Splitting on single blanks turns a double blank into an empty word, which then fails the
    // word count or a comparison.
    for (std::string p; std::getline(in, p, ' ');) parole.push_back(p);
    if (parole.size() != fisse.size() + nomi.size()) return false;
    for (std::size_t i = 0; i < fisse.size(); ++i) {
        if (parole[i] != fisse[i]) return false;
    }
    for (std::size_t i = 0; i < nomi.size(); ++i) {
        const std::string& p = parole[fisse.size() + i];
        // rfind at position 0 is a starts-with test for "name=".
        if (p.rfind(nomi[i] + "=", 0) != 0) return false;
        const std::string v = p.substr(nomi[i].size() + 1);
        const auto punto = v.find('.');
        // Needs at least one digit before the point and exactly three after it: "0.500" passes,
        // while ".500" and "1.50" fail.
        if (punto == std::string::npos || punto == 0 || v.size() != punto + 4) return false;
        for (std::size_t j = 0; j < v.size(); ++j) {
            if (j != punto && (v[j] < '0' || v[j] > '9')) return false;
        }
    }
    return true;
}

// Runs the software-card build as a child process with two cards configured through ZELK_SOFTCARD.
// Timings vary, so only the shape of each result line is checked. Warmups default to 2.
TEST(ModoProgramma, DueSchedeSoftwareDallInizioAllaFine) {
    zelk_test::RichiestaProcesso r;
    r.programma = ZELK_GPU_SOFTCARD_BINARY;
    r.argomenti = {"--benchmark-gpu", "--batch-size", "4096", "--repeats", "2", "--devices", "0,1"};
    r.ambiente["ZELK_SOFTCARD"] = "7.5,8.6";
    const auto e = zelk_test::esegui(r);
    EXPECT_EQ(e.codice, 0) << e.errori;
    EXPECT_EQ(e.errori, "");
    const std::string intestazione =
        "ZELK GPU benchmark v1 (offline, no network)\n"
        "  backend             : NVIDIA/CUDA\n"
        "  workload            : gpu-benchmark-v1, target zero\n"
        "  batch requested     : 4096 nonces per card\n"
        "  warmups / repeats   : 2 / 2\n"
        "  devices             : [0, 1]\n"
        "\n";
    ASSERT_EQ(e.uscita.substr(0, intestazione.size()), intestazione);
    std::vector<std::string> righe;
    std::istringstream resto(e.uscita.substr(intestazione.size()));
    for (std::string riga; std::getline(resto, riga);) righe.push_back(riga);
    // Each card has four lines: the check-count line, one line per repeat, and the summary.
    ASSERT_EQ(righe.size(), 8u) << e.uscita;
    for (int c = 0; c < 2; ++c) {
        const std::string d = std::to_string(c);
        const std::string conti = "full_digest=64/64 target_compare=101029/101029 search_path=2/2";
        EXPECT_EQ(righe[4 * c], "device=" + d + " " + conti);
        for (int k = 1; k <= 2; ++k) {
            EXPECT_TRUE(forma(righe[4 * c + k],
                              {"device=" + d, "repeat=" + std::to_string(k), "attempts=4096"},
                              {"kernel_ms", "kernel_mhs", "wall_ms", "wall_mhs"}))
                << righe[4 * c + k];
        }
        EXPECT_TRUE(forma(righe[4 * c + 3],
                          {"summary", "device=" + d, "full_digest=64/64",
                           "target_compare=101029/101029", "search_path=2/2"},
                          {"kernel_mhs_min", "kernel_mhs_median", "kernel_mhs_max", "wall_mhs_min",
                           "wall_mhs_median", "wall_mhs_max"}))
            << righe[4 * c + 3];
    }
}

// A fault injected into the elapsed-time call makes the first timed batch fail. The heading is
// printed, no device line follows and the exit code is 2. Only the last line of the error stream
// is compared.
TEST(ModoProgramma, UnGuastoCudaDopoLIntestazioneFinisceConDue) {
    zelk_test::RichiestaProcesso r;
    r.programma = ZELK_GPU_SOFTCARD_BINARY;
    r.argomenti = {"--benchmark-gpu", "--batch-size", "256", "--repeats", "1"};
    r.ambiente["ZELK_SOFTCARD"] = "7.5";
    // The first timed batch is the timed search-path check.
    r.ambiente["ZELK_SOFTCARD_GUASTI"] = "cudaEventElapsedTime:1:999";
    const auto e = zelk_test::esegui(r);
    EXPECT_EQ(e.codice, 2);
    EXPECT_NE(e.uscita.find("  devices             : [0]\n\n"), std::string::npos);
    EXPECT_EQ(e.uscita.find("device="), std::string::npos);
    const std::string riga =
        "  GPU benchmark failed: one-nonce search-path check on card 0: NVIDIA/CUDA runtime "
        "error 999; the card was reset\n";
    ASSERT_GE(e.errori.size(), riga.size());
    EXPECT_EQ(e.errori.substr(e.errori.size() - riga.size()), riga);
}

// The real program has no driver here. It exits 2 before printing even the heading, with a
// three-line explanation on the error stream.
TEST(ModoProgramma, IlProgrammaVeroSenzaDriverFinisceConDue) {
    zelk_test::RichiestaProcesso r;
    r.programma = ZELK_GPU_BINARY;
    r.argomenti = {"--benchmark-gpu"};
    const auto e = zelk_test::esegui(r);
    EXPECT_EQ(e.codice, 2);
    EXPECT_EQ(e.uscita, "");
    EXPECT_EQ(e.errori,
              "  GPU benchmark failed: the NVIDIA driver is too old for this miner.\n"
              "                     This build uses CUDA 13.3 and needs driver 580 or newer.\n"
              "  Update it from www.nvidia.com: the card is fine, it is only the driver.\n");
}

}  // namespace
