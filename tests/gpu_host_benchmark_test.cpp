// The offline benchmark engine: its fixed inputs (generator, digest vectors, comparison cases,
// search fixture), the checks against the CPU with their failure texts, the timed batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <poseidon2b/basi.hpp>
#include <softcard/controllo.hpp>

#include "cards/dati_benchmark.hpp"
#include "cards/gpu.hpp"
#include "cards/testo.hpp"
#include "esadecimale.hpp"
#include "pow.hpp"
#include "support/gpu_finta.hpp"
#include "support/modulo_cpu.hpp"
#include "support/scheda_soft.hpp"

namespace {

using namespace std::chrono_literals;
using poseidon2b::u128_da;
using zelk::Digest;
using zelk::u128;
using zelk::gpu::BenchmarkGpu;
using zelk::gpu::Gpu;
using zelk_test::MessaggioLetto;
namespace bm = zelk::gpu::benchmark;

// The proof-of-work schema that every benchmark call and every CPU reference digest use.
const zelk::pow::Schema& schema() { return zelk::pow::schema(); }

// The CPU digest of sixteen fields, the reference a card's digest must match.
Digest digest_di(const std::array<u128, 16>& campi) { return schema().digest(campi); }

// Opens the environment with batch `lotto` and an optional card list, then unwraps the outcome
// directly. It is used only with environments whose count and self-test accept.
Gpu apri(const std::shared_ptr<zelk::gpu::Ambiente>& a, std::uint64_t lotto,
         std::optional<std::vector<std::int32_t>> schede = std::nullopt) {
    auto g = Gpu::nuova(lotto, std::move(schede), a);
    return *std::move(g);
}

// "(ok)" on success and the error text otherwise, so every case compares as one string.
std::string errore(const zelk::Esito<std::vector<BenchmarkGpu>, std::string>& r) {
    return r ? "(ok)" : r.errore();
}

// Hex is read most significant digit first, but a Digest stores its least significant byte at
// index 0, so the parsed bytes are copied in reverse. The first two hex digits land in d[31]. Text
// that does not parse to exactly 32 bytes leaves the digest zero-filled.
Digest da_esadecimale_256(const std::string& t) {  // most significant digit first
    const auto byte = zelk::da_esadecimale(t);
    Digest d{};
    if (byte && byte->size() == d.size()) std::copy(byte->rbegin(), byte->rend(), d.begin());
    return d;
}

// The first five vectors are fixed edge values: 0, 1, 2^64 - 1, 2^127 and 2^128 - 1. From index 5
// on they come from the generator, so only two of those are pinned.
TEST(DatiBenchmark, IlGeneratoreDaIVettoriDelDigest) {
    const auto v = bm::vettori_digest();
    ASSERT_EQ(v.size(), 64u);
    EXPECT_TRUE(v[0] == 0 && v[1] == 1);
    EXPECT_TRUE(v[2] == u128{~std::uint64_t{0}});
    EXPECT_TRUE(v[3] == u128{1} << 127);
    EXPECT_TRUE(v[4] == ~u128{0});
    EXPECT_EQ(zelk::esadecimale_0x(v[5]), "0x529711b9563e66094ad5720ae18e7161");
    EXPECT_EQ(zelk::esadecimale_0x(v[63]), "0x6d6cf7792d75270f1759a500d7c8d936");
}

// Each case takes 64 bytes and has one expected answer byte, so 101029 answers mean 64 × 101029
// bytes of cases.
TEST(DatiBenchmark, LaListaDeiCasiEILeSuePrimeRisposte) {
    const auto c = bm::casi_confronto();
    ASSERT_EQ(c.attesi.size(), 101029u);
    ASSERT_EQ(c.casi.size(), 64u * 101029u);
    EXPECT_EQ(std::vector<std::uint8_t>(c.attesi.begin(), c.attesi.begin() + 5),
              (std::vector<std::uint8_t>{0, 1, 0, 0, 1}));
    // b = 255: (2^255, 0) is case 1026 and expects 0, (2^255, 2^255 + 1) case 1028 expects 1.
    EXPECT_EQ(c.attesi[1026], 0);
    // Case 1027, which lies between the two cases named above, also expects 0.
    EXPECT_EQ(c.attesi[1027], 0);
    EXPECT_EQ(c.attesi[1028], 1);

    // The first random case: digest halves written in the flat basis, the target unchanged.
    const std::uint8_t* p = c.casi.data() + 64 * 1029;
    // Half h is bytes 16h to 16h + 15. It is stored in the flat basis, so it is converted to the
    // tower basis before printing, which is the form the CPU digest uses.
    const auto meta = [&](int h) {
        return zelk::esadecimale_0x(
            poseidon2b::basi::flat_a_tower(poseidon2b::da_byte(p + 16 * h)));
    };
    EXPECT_EQ(meta(0), "0x46f2b2b3bbff3ad91c8f9ef4a56869bf");
    EXPECT_EQ(meta(1), "0x9920549d49d1cade5784f95e20751a8e");
    // Bytes 32 to 63 hold the target unchanged, read here as two 16-byte values.
    EXPECT_EQ(zelk::esadecimale_0x(poseidon2b::da_byte(p + 32)),
              "0xdc9f498e867f89378c7c8d9e33896ef7");
    EXPECT_EQ(zelk::esadecimale_0x(poseidon2b::da_byte(p + 48)),
              "0x297d82fc104a4a25eb0c60107d8a90b6");
    EXPECT_EQ(c.attesi[1029], 0);
    // The reverse conversion, from tower back to flat, must reproduce the stored bytes of half 0.
    EXPECT_TRUE(poseidon2b::da_byte(p) == poseidon2b::basi::tower_a_flat(
                                              u128_da(0x46f2b2b3bbff3ad9ULL, 0x1c8f9ef4a56869bfULL)));
}

// Each call appends 64 bytes and one answer byte, which is 1 only when the digest is strictly
// below the target. Here d[31] = 32 and t[31] = 169, so (d, t) gives 1 and (t, d) gives 0. (d, d)
// gives 0 because equal does not count as below.
TEST(DatiBenchmark, AggiungiCasoConfrontoScriveLaBaseFlatEIlTarget) {
    std::vector<std::uint8_t> casi, attesi;
    Digest d{}, t{};
    for (std::size_t i = 0; i < 32; ++i) {
        d[i] = static_cast<std::uint8_t>(i + 1);
        t[i] = static_cast<std::uint8_t>(200 - i);
    }
    zelk::gpu::aggiungi_caso_confronto(casi, attesi, d, t);
    zelk::gpu::aggiungi_caso_confronto(casi, attesi, t, d);
    zelk::gpu::aggiungi_caso_confronto(casi, attesi, d, d);  // equal is not below
    // Three cases of 64 bytes each make 192 bytes.
    ASSERT_EQ(casi.size(), 192u);
    EXPECT_EQ(attesi, (std::vector<std::uint8_t>{1, 0, 0}));
    EXPECT_TRUE(poseidon2b::da_byte(casi.data()) ==
                poseidon2b::basi::tower_a_flat(poseidon2b::da_byte(d.data())));
    EXPECT_TRUE(poseidon2b::da_byte(casi.data() + 16) ==
                poseidon2b::basi::tower_a_flat(poseidon2b::da_byte(d.data() + 16)));
    // The target is copied without any basis conversion into bytes 32 to 63.
    EXPECT_TRUE(std::equal(t.begin(), t.end(), casi.begin() + 32));
}

// The benchmark template has a fixed id, 3600 s of validity, a zero target and no height. The
// search fixture found in it starts at BASE + 128, and its winner is BASE + 179, 51 nonces into
// that window. The target is written most significant digit first.
TEST(DatiBenchmark, LaFixtureDelProgrammaEDellaFinestraDue) {
    const auto carico = bm::carico(zelk::Orologio::now());
    EXPECT_EQ(carico.id, "gpu-benchmark-v1");
    EXPECT_EQ(carico.validita, 3600s);
    EXPECT_EQ(carico.target, Digest{});
    EXPECT_FALSE(carico.altezza);
    const auto r = bm::trova_fixture(schema(), carico);
    ASSERT_TRUE(r.ok());
    const auto& f = *r;
    EXPECT_TRUE(f.base == bm::BASE + 128);
    EXPECT_EQ(zelk::esadecimale_0x(f.vincitore), "0x0123456789abcdeffedcba98765432c3");
    EXPECT_TRUE(f.vincitore == bm::BASE + 179);
    EXPECT_EQ(f.target, da_esadecimale_256(
                            "0050369e7205d58102ec904d2ef5a3efedca21111ff57e145d92535fe6b3323a"));
}

// Digests compare as numbers whose most significant byte is byte 31, so a single 0x01 there
// outweighs 0xFF in byte 0.
TEST(DatiBenchmark, IDigestSiConfrontanoDalByte31) {
    Digest basso{}, alto{};
    basso[0] = 0xFF;  // least significant byte
    alto[31] = 0x01;  // most significant byte
    EXPECT_EQ(bm::confronta(basso, alto), -1);
    EXPECT_EQ(bm::confronta(alto, basso), 1);
    EXPECT_EQ(bm::confronta(alto, alto), 0);
}

// Each test gets a CPU-backed module that records the start of every timed batch and counts
// comparison calls. The software card is reset around each test as well.
class Motore : public ::testing::Test {
protected:
    void SetUp() override { softcard::azzera(); }
    void TearDown() override { softcard::azzera(); }
    zelk_test::ModuloCpu cpu;
};

TEST_F(Motore, RiscaldamentiERipetizioniSeguonoDallaBase) {
    const std::uint64_t l = 1000;
    // Two warm-ups and five repetitions on two cards with batch 1000.
    const auto r = apri(cpu.ambiente(2), l).benchmark_offline(schema(), 2, 5);
    ASSERT_EQ(errore(r), "(ok)");
    const auto& b = *r;
    ASSERT_EQ(b.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_EQ(b[s].scheda, static_cast<std::int32_t>(s));
        // The check counts equal the 64 digest vectors, the 101029 comparison cases and 2
        // search-path checks.
        EXPECT_EQ(b[s].full_digest, 64u);
        EXPECT_EQ(b[s].target_compare, 101029u);
        EXPECT_EQ(b[s].search_path, 2u);
        ASSERT_EQ(b[s].campioni.size(), 5u);
        for (std::size_t k = 0; k < 5; ++k) {
            // Warm-ups produce no samples. Samples are numbered from 1, and each tries exactly one
            // batch, with the kernel and wall times the CPU module reports.
            EXPECT_EQ(b[s].campioni[k].repeat, k + 1);
            EXPECT_EQ(b[s].campioni[k].attempts, l);
            EXPECT_EQ(b[s].campioni[k].kernel, 1500us);
            EXPECT_EQ(b[s].campioni[k].wall, 2ms);
        }
    }
    // Seven batches per card, from B on, each card starting again at B.
    ASSERT_EQ(cpu.inizi_cronometrati.size(), 14u);
    for (std::size_t k = 0; k < 14; ++k) {
        // k % 7 restarts the progression per card. Batch k = 7, card 1's first, starts at BASE
        // again, and k = 9 starts at BASE + 2000.
        EXPECT_TRUE(cpu.inizi_cronometrati[k] == bm::BASE + u128{l} * (k % 7)) << k;
    }
}

TEST_F(Motore, SenzaRiscaldamentiIlPrimoLottoEIlCampioneUno) {
    // A kernel time of 0.25 ms must come back as 250 µs.
    cpu.ms = 0.25f;
    // With no warm-up, the first and only timed batch is sample 1 and starts at BASE.
    const auto r = apri(cpu.ambiente(), 65).benchmark_offline(schema(), 0, 1);
    ASSERT_EQ(errore(r), "(ok)");
    const auto& b = *r;
    ASSERT_EQ(b.at(0).campioni.size(), 1u);
    EXPECT_EQ(b[0].campioni[0].repeat, 1u);
    EXPECT_EQ(b[0].campioni[0].attempts, 65u);
    EXPECT_EQ(b[0].campioni[0].kernel, 250us);
    ASSERT_EQ(cpu.inizi_cronometrati.size(), 1u);
    EXPECT_TRUE(cpu.inizi_cronometrati[0] == bm::BASE);
}

// A count of warm-ups or repetitions at the largest 64-bit value is refused before any card work.
// `confronti` stays 0, so no comparison reached the module.
TEST_F(Motore, TroppeRipetizioniFallisconoPrimaDelleSchede) {
    const auto gpu = apri(cpu.ambiente(), 64);
    EXPECT_EQ(errore(gpu.benchmark_offline(schema(), ~std::uint64_t{0}, 1)),
              "too many benchmark repetitions");
    EXPECT_EQ(cpu.confronti, 0);
    EXPECT_EQ(errore(gpu.benchmark_offline(schema(), 1, ~std::uint64_t{0})),
              "too many benchmark repetitions");
    EXPECT_EQ(cpu.confronti, 0);
}

// A kernel time must be positive and finite. 0, negative values, infinity, NaN and -0 are refused,
// and the value is printed as the float reads. The text names card 2, the only card in the list.
TEST_F(Motore, TempiDelKernelNonValidi) {
    const std::vector<std::pair<float, std::string>> casi = {
        {0.0f, "0"},
        {-1.5f, "-1.5"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {-0.0f, "-0"},
    };
    for (const auto& [ms, testo] : casi) {
        cpu.ms = ms;
        EXPECT_EQ(errore(apri(cpu.ambiente(3), 100, std::vector<std::int32_t>{2})
                             .benchmark_offline(schema(), 0, 1)),
                  "card 2 returned an invalid kernel time: " + testo + " ms");
    }
    // The smallest positive subnormal is a valid time (it rounds to 0 ns).
    cpu.ms = std::numeric_limits<float>::denorm_min();
    const auto r = apri(cpu.ambiente(), 100).benchmark_offline(schema(), 1, 1);
    ASSERT_EQ(errore(r), "(ok)");
    EXPECT_EQ((*r)[0].campioni[0].kernel, 0ns);
}

TEST_F(Motore, LaSchedaCheSbagliaIlCasoZeroFerma) {
    auto a = cpu.ambiente(2);
    // Wraps the real comparison and flips only answer 0, and only on card 1. Card 0 passes, and
    // the error names card 1, case 0 and both answers.
    auto vero = a->modulo.prova_confronto_lazy_dev;
    a->modulo.prova_confronto_lazy_dev = [vero](std::int32_t c, const std::uint8_t* casi,
                                                std::uint32_t n, std::uint8_t* esiti) {
        const int s = vero(c, casi, n, esiti);
        if (c == 1) esiti[0] = 1;
        return s;
    };
    EXPECT_EQ(errore(apri(a, 64).benchmark_offline(schema(), 0, 1)),
              "lazy target comparison mismatch on card 1, case 0: CPU 0, GPU 1");
}

// A status of 3 means the card cannot be selected. 1000 + e is reported as CUDA runtime error e.
// Any other status, including a negative one, is printed as it is. The same status reads
// differently in the comparison check and in the digest check.
TEST_F(Motore, GliStatiDeiControlliDiventanoTesti) {
    struct Caso {
        int stato;
        std::string confronto;
        std::string digest;
    };
    const std::vector<Caso> casi = {
        {3, "card 4 cannot be selected", "card 4 cannot be selected"},
        {1700, "NVIDIA/CUDA runtime error 700 while checking the lazy target comparison on card 4",
         "NVIDIA/CUDA runtime error 700 while checking the digest on card 4"},
        {4, "card 4 returned error 4 during the lazy target comparison check",
         "card 4 returned error 4 while checking the digest"},
        {-1, "card 4 returned error -1 during the lazy target comparison check",
         "card 4 returned error -1 while checking the digest"},
    };
    for (const auto& c : casi) {
        auto a = cpu.ambiente(5);
        const int stato = c.stato;
        auto confronto = a->modulo.prova_confronto_lazy_dev;
        a->modulo.prova_confronto_lazy_dev = [stato](std::int32_t, const std::uint8_t*,
                                                     std::uint32_t, std::uint8_t*) { return stato; };
        EXPECT_EQ(errore(apri(a, 64, std::vector<std::int32_t>{4}).benchmark_offline(schema(), 0, 1)),
                  c.confronto);
        // The real comparison is put back, so in the second run only the digest hook fails.
        a->modulo.prova_confronto_lazy_dev = confronto;
        a->modulo.digest_buf_dev = [stato](std::int32_t, const std::uint8_t*, std::uint8_t*) {
            return stato;
        };
        EXPECT_EQ(errore(apri(a, 64, std::vector<std::int32_t>{4}).benchmark_offline(schema(), 0, 1)),
                  c.digest);
    }
}

TEST_F(Motore, UnDigestDiversoPerIlVettore2Alla127) {
    auto a = cpu.ambiente();
    auto vero = a->modulo.digest_buf_dev;
    // Only an input whose field 10 equals 2^127 gets its top digest bit flipped. That value is
    // vector 3, so only vector 3 disagrees.
    a->modulo.digest_buf_dev = [vero](std::int32_t c, const std::uint8_t* campi, std::uint8_t* d) {
        const int s = vero(c, campi, d);
        // Fields are 16 bytes each, so offset 160 is field 10, where the vector is placed as the
        // nonce.
        if (poseidon2b::da_byte(campi + 160) == u128{1} << 127) d[31] ^= 0x80;
        return s;
    };
    auto campi = bm::carico(zelk::Orologio::now()).campi;
    // The expected CPU digest uses the benchmark fields with field 10 set to vector 3, mirroring
    // what the engine hashes.
    campi[10] = u128{1} << 127;
    const Digest cpu_d = digest_di(campi);
    Digest gpu_d = cpu_d;
    gpu_d[31] ^= 0x80;
    EXPECT_EQ(errore(apri(a, 64).benchmark_offline(schema(), 0, 1)),
              "CPU/GPU mismatch on card 0, vector 3, nonce 0x80000000000000000000000000000000: CPU " +
                  zelk::esadecimale(cpu_d) + ", GPU " +
                  zelk::esadecimale(gpu_d));
}

TEST_F(Motore, IControlliDelPercorsoDiRicerca) {
    const std::string w = "0x0123456789abcdeffedcba98765432c3";
    // The winner is printed in hex on the expected side, while returned nonces are printed in
    // decimal through testo::decimale.
    const std::string wd = zelk::gpu::testo::decimale(bm::BASE + 179);
    struct Caso {
        bool cronometrato;
        int stato;
        std::vector<u128> nonce;
        std::uint64_t tentativi;
        std::string testo;
    };
    // Untimed cases exercise the persistent path and timed ones the one-nonce path. A wrong nonce
    // list or a wrong attempt count (63 against 64) is a mismatch, and a status of 1700 on the
    // persistent path also reports a reset.
    const std::vector<Caso> casi = {
        {false, 0, {bm::BASE + 179, bm::BASE + 179}, 64,
         "persistent search-path mismatch on card 0: expected [" + w + "], got [" + wd + ", " + wd + "]"},
        {false, 0, {}, 64, "persistent search-path mismatch on card 0: expected [" + w + "], got []"},
        {false, 1700, {}, 0,
         "persistent search-path check on card 0: NVIDIA/CUDA runtime error 700; the card was reset"},
        {true, 0, {bm::BASE + 179}, 63,
         "one-nonce search-path mismatch on card 0: expected [" + w + "] in 64 attempts, got [" +
             wd + "] in 63 attempts"},
        {true, 0, {5}, 64,
         "one-nonce search-path mismatch on card 0: expected [" + w + "] in 64 attempts, got [5] in 64 attempts"},
        {true, 3, {}, 0, "one-nonce search-path check on card 0: card 0 cannot be selected"},
    };
    for (const auto& c : casi) {
        auto a = cpu.ambiente();
        // The reply buffer is written only on status 0. Otherwise it is left alone and only the
        // status is returned.
        const auto risposta = [c](std::uint8_t* r) {
            if (c.stato == 0) {
                zelk_test::scrivi_risposta(r, static_cast<std::uint32_t>(c.nonce.size()),
                                           static_cast<std::uint32_t>(c.nonce.size()), c.tentativi,
                                           c.nonce);
            }
            return c.stato;
        };
        if (c.cronometrato) {
            a->modulo.cerca_buf_dev_timed = [risposta](std::int32_t, const std::uint8_t*,
                                                       std::uint8_t* r, float*) {
                return risposta(r);
            };
        } else {
            a->modulo.cerca_buf_dev = [risposta](std::int32_t, const std::uint8_t*, std::uint8_t* r) {
                return risposta(r);
            };
        }
        EXPECT_EQ(errore(apri(a, 64).benchmark_offline(schema(), 0, 1)), c.testo);
    }
}

TEST_F(Motore, ILottiCronometratiVengonoControllati) {
    struct Caso {
        int stato;
        std::vector<u128> nonce;
        std::uint64_t tentativi;
        std::string testo;
    };
    // The cases cover a status of 1002 (reported as out of memory with a reset), a nonce found
    // against a zero target (which no digest can be below), 99 attempts against the exact batch of
    // 100, and status 2 (a protocol text).
    const std::vector<Caso> casi = {
        {1002, {}, 0, "benchmark on card 0: NVIDIA/CUDA out of memory; the card was reset"},
        {0, {7}, 100, "card 0 returned a nonce with the impossible zero target"},
        {0, {}, 99, "card 0 tried 99 nonces instead of exact batch 100"},
        {2, {}, 0, "benchmark on card 0: the node asked for the nonce at index 10 instead of 10: "
                   "the protocol changed, stopping instead of mining on an old rule"},
    };
    for (const auto& c : casi) {
        auto a = cpu.ambiente();
        auto vero = a->modulo.cerca_buf_dev_timed;
        a->modulo.cerca_buf_dev_timed = [vero, c](std::int32_t s, const std::uint8_t* m,
                                                  std::uint8_t* r, float* t) {
            // Batches of 64 are the one-nonce check and go to the real module. Only the timed
            // batches of 100 get the scripted reply.
            if (MessaggioLetto(m).conteggio == 64) return vero(s, m, r, t);
            if (c.stato == 0) {
                zelk_test::scrivi_risposta(r, static_cast<std::uint32_t>(c.nonce.size()),
                                           static_cast<std::uint32_t>(c.nonce.size()), c.tentativi,
                                           c.nonce);
                *t = 1.0f;
            }
            return c.stato;
        };
        EXPECT_EQ(errore(apri(a, 100).benchmark_offline(schema(), 1, 1)), c.testo);
    }
}

TEST_F(Motore, UnaSchedaCheFallisceScartaLeSchedePrecedenti) {
    auto a = cpu.ambiente(2);
    auto vero = a->modulo.digest_buf_dev;
    a->modulo.digest_buf_dev = [vero](std::int32_t c, const std::uint8_t* campi, std::uint8_t* d) {
        // Card 0 passes its digest check and card 1 fails. Only the error comes back, with no
        // results kept for card 0.
        return c == 1 ? 1801 : vero(c, campi, d);
    };
    EXPECT_EQ(errore(apri(a, 64).benchmark_offline(schema(), 0, 1)),
              "NVIDIA/CUDA runtime error 801 while checking the digest on card 1");
}

// All checks run on a software card with real arithmetic. Each of the two samples tries the full
// batch of 256, and its kernel time is above zero.
TEST_F(Motore, SuUnaSchedaSoftwareTuttiIControlliPassano) {
    softcard::configura_schede({zelk_test::scheda(7, 5)});
    auto g = Gpu::nuova(256, std::nullopt, zelk_test::ambiente_finto());
    ASSERT_TRUE(g.ok());
    const auto r = g->benchmark_offline(schema(), 1, 2);
    ASSERT_EQ(errore(r), "(ok)");
    const auto& b = *r;
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(b[0].campioni.size(), 2u);
    for (const auto& c : b[0].campioni) {
        EXPECT_EQ(c.attempts, 256u);
        EXPECT_GT(c.kernel, 0ns);
    }
}

}  // namespace
