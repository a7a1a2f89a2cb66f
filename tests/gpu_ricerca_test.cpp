// The GPU module's search, digest and comparison entries, run on software cards of compute
// capability 7.5 (small path) and 8.6 (large path) and checked against the CPU hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poseidon2b/basi.hpp>
#include <poseidon_gpu.h>

#include "pow.hpp"
#include "ricerca.cuh"
#include "support/scheda_soft.hpp"

namespace {

using poseidon2b::u128;
using poseidon2b::u128_da;
using zelk::pow::Campi;

// All 128 bits set: the last nonce before the 2^128 wrap.
constexpr u128 MAX128 = ~u128{0};

// Sets only the name, compute capability and multiprocessor count of a virtual card; later tests
// change single properties such as maxGridSize and sharedMemPerBlockOptin on the returned value.
softcard::SchedaVirtuale scheda(int major, int minor, int sm = 1) {
    softcard::SchedaVirtuale s;
    s.name = "soft " + std::to_string(major) + "." + std::to_string(minor);
    s.major = major;
    s.minor = minor;
    s.multiProcessorCount = sm;
    return s;
}

// Stores v as 16 bytes, least significant first, the layout the messages and responses use here.
void scrivi128(std::uint8_t* p, u128 v) {
    for (int b = 0; b < 16; ++b) p[b] = static_cast<std::uint8_t>(v >> (8 * b));
}
// Reads 16 little-endian bytes back, shifting in from byte 15 down so that byte 0 ends up lowest.
u128 leggi128(const std::uint8_t* p) {
    u128 v = 0;
    for (int b = 15; b >= 0; --b) v = (v << 8) | p[b];
    return v;
}
std::uint64_t leggi64(const std::uint8_t* p) { return static_cast<std::uint64_t>(leggi128(p)); }
// Four bytes, least significant first; byte 3 is widened before its shift so it never shifts into
// an int's sign bit.
std::uint32_t leggi32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Each field takes its high and low words from two draws of the generator, so a fixed seed gives
// the same template on every run.
Campi campi_casuali(std::mt19937_64& g) {
    Campi c{};
    for (auto& x : c) x = u128_da(g(), g());
    return c;
}

// Lays out a work message in little-endian bytes: the fields, nonce index 10, the 32-byte target,
// the start nonce, the 8-byte count and the 4-byte result limit. byte() hands the struct's memory
// to the module's C entries.
struct Messaggio {
    MessaggioLavoro m{};
    Messaggio(const Campi& campi, const poseidon2b::Digest& target, u128 inizio, std::uint64_t n,
              std::uint32_t massimo) {
        for (int i = 0; i < 16; ++i) scrivi128(m.campi[i], campi[i]);
        m.indice_nonce = 10;
        std::memcpy(m.target, target.data(), 32);
        scrivi128(m.inizio, inizio);
        for (int b = 0; b < 8; ++b) m.conteggio[b] = static_cast<std::uint8_t>(n >> (8 * b));
        for (int b = 0; b < 4; ++b) m.max_risultati[b] = static_cast<std::uint8_t>(massimo >> (8 * b));
    }
    const std::uint8_t* byte() const { return reinterpret_cast<const std::uint8_t*>(&m); }
};

// What one search call returned: its status and the response it wrote.
struct Ritorno {
    // Stays −1 until the entry's status is stored.
    int stato = -1;
    RispostaLavoro r{};
    std::uint32_t trovati() const { return leggi32(r.trovati); }
    std::uint32_t consegnati() const { return leggi32(r.consegnati); }
    std::uint64_t tentativi() const { return leggi64(r.tentativi); }
    // Reads consegnati slots but never more than P2B_MAX_NONCE, so a stored count larger than the
    // array cannot read past it.
    std::vector<u128> nonce() const {
        std::vector<u128> v;
        for (std::uint32_t i = 0; i < consegnati() && i < P2B_MAX_NONCE; ++i) v.push_back(leggi128(r.nonce[i]));
        return v;
    }
};

// Written over the whole response before each call, so any byte the module left alone still reads
// 0xAB; four such bytes read as a count give 0xABABABAB.
constexpr std::uint8_t RIEMPITIVO = 0xAB;

// Uses the timed entry, with ms, when cronometrato is set, and the plain entry on the same card
// otherwise.
Ritorno cerca(int card, const Messaggio& m, bool cronometrato = false, float* ms = nullptr) {
    Ritorno e;
    std::memset(&e.r, RIEMPITIVO, sizeof e.r);
    auto* out = reinterpret_cast<std::uint8_t*>(&e.r);
    e.stato = cronometrato ? p2b_cerca_buf_dev_timed(card, m.byte(), out, ms) : p2b_cerca_buf_dev(card, m.byte(), out);
    return e;
}

// CPU reference digest with the nonce at field index 10, the index every message here carries.
poseidon2b::Digest digest_cpu(const Campi& campi, u128 nonce) {
    return zelk::pow::schema().digest(zelk::pow::campi_con_nonce(campi, 10, nonce));
}

// The nonces of the range and a target with exactly `colpi` of their digests strictly below.
struct Scansione {
    // Each nonce of the range with its CPU digest, in range order.
    std::vector<std::pair<poseidon2b::Digest, u128>> digest;
    poseidon2b::Digest target{};
    std::set<u128> sotto;

    Scansione(const Campi& campi, u128 inizio, std::uint64_t n, std::size_t colpi) {
        for (std::uint64_t i = 0; i < n; ++i) digest.emplace_back(digest_cpu(campi, inizio + i), inizio + i);
        // Compared as 256-bit little-endian numbers: byte 31 first.
        const auto minore = [](const auto& a, const auto& b) {
            // Reverse iterators compare byte 31 first, which orders the digests as 256-bit
            // little-endian values.
            return std::lexicographical_compare(a.first.rbegin(), a.first.rend(), b.first.rbegin(), b.first.rend());
        };
        std::vector<std::pair<poseidon2b::Digest, u128>> ordinati = digest;
        std::sort(ordinati.begin(), ordinati.end(), minore);
        // The digest at position colpi of the sorted list becomes the target, so the colpi
        // smallest digests lie strictly below it; colpi = 3 takes the fourth smallest. When colpi
        // is at least the range size, the target is all 0xFF instead.
        target = colpi < ordinati.size() ? ordinati[colpi].first : poseidon2b::Digest{};
        if (colpi >= ordinati.size()) target.fill(0xFF);
        // The hit set is recomputed with the real comparison rather than taken from the sort, so
        // equal digests around the target show up as a size different from colpi.
        for (const auto& [d, x] : digest)
            if (zelk::modello::sotto_il_target(d, target)) sotto.insert(x);
    }
};

// Every test starts from a cleared card state and must end with no device buffer or event still
// alive, so each path through the module, failures included, has to free what it allocated.
class GpuSoft : public ::testing::Test {
protected:
    void SetUp() override { softcard::azzera(); }
    void TearDown() override {
        EXPECT_TRUE(softcard::allocazioni_vive().empty()) << "device buffers left allocated";
        EXPECT_EQ(softcard::eventi_vivi(), 0u);
        softcard::azzera();
    }
};

struct Capacita {
    int major, minor;
};
// Names the instances sm75 and sm86.
std::string nome_capacita(const ::testing::TestParamInfo<Capacita>& i) {
    return "sm" + std::to_string(i.param.major) + std::to_string(i.param.minor);
}

class GpuSoftCapacita : public GpuSoft, public ::testing::WithParamInterface<Capacita> {
protected:
    // Configures a single card of the parameter's capability after the base reset.
    void SetUp() override {
        GpuSoft::SetUp();
        softcard::configura_schede({scheda(GetParam().major, GetParam().minor)});
    }
};

TEST_P(GpuSoftCapacita, IlDigestDellaSchedaEQuelloDellaCpu) {
    // Six templates from seed 42. Each is sent as 256 bytes (16 fields of 16 bytes) to the digest
    // entry on card 0 and compared with the CPU digest.
    std::mt19937_64 g(42);
    for (int prova = 0; prova < 6; ++prova) {
        const Campi campi = campi_casuali(g);
        std::uint8_t byte[256];
        for (int i = 0; i < 16; ++i) scrivi128(byte + 16 * i, campi[i]);
        std::array<std::uint8_t, 32> out{};
        ASSERT_EQ(p2b_digest_buf_dev(0, byte, out.data()), 0);
        EXPECT_EQ(out, zelk::pow::schema().digest(campi)) << "seed 42, case " << prova;
    }
}

// One batch: the start nonce, the count, the result limit and the number of hits the built target
// must allow.
struct CasoRicerca {
    const char* nome;
    u128 inizio;
    std::uint64_t n;
    std::uint32_t massimo;
    std::size_t colpi;
};

// Each batch must return exactly the nonces the CPU finds below the target. V = 1024 on both
// paths with one multiprocessor, so these cover both passes, either alone, and the carries.
const CasoRicerca CASI_RICERCA[] = {
    {"alcuni colpi, due passate", u128_da(0x1234, 0x5678), 1100, 256, 5},
    {"N uguale a V", u128_da(3, 77), 1024, 256, 4},
    {"N minore di V", u128_da(0, 1000), 300, 256, 3},
    {"oltre 2^128 - 1", MAX128 - 4, 10, 256, 4},
    {"riporto nella meta alta", u128_da(5, ~0ull - 1030), 1060, 256, 6},
    {"riporto della passata di resto", u128_da(9, ~0ull - 1023), 1030, 256, 3},
    {"non esaustiva senza arresto", u128_da(1, 2), 1040, 10, 4},
    {"trecento colpi", u128_da(0, 5000), 600, 300, 300},
};

TEST_P(GpuSoftCapacita, UnLottoRestituisceINonceDellaScansioneCpu) {
    std::mt19937_64 g(7);
    const Campi campi = campi_casuali(g);
    for (const CasoRicerca& c : CASI_RICERCA) {
        SCOPED_TRACE(c.nome);
        // The target is built so that exactly colpi nonces of the range are hits, which is checked
        // before the card runs.
        const Scansione s(campi, c.inizio, c.n, c.colpi);
        ASSERT_EQ(s.sotto.size(), c.colpi);
        const Ritorno e = cerca(0, Messaggio(campi, s.target, c.inizio, c.n, c.massimo));
        ASSERT_EQ(e.stato, 0);
        EXPECT_EQ(e.trovati(), c.colpi);
        // At most 256 nonces are stored however many are found, so 300 found store 256.
        EXPECT_EQ(e.consegnati(), std::min<std::size_t>(c.colpi, 256));
        // Every case searches its whole range; this includes the limit-10 case, whose 4 hits never
        // reach the limit.
        EXPECT_EQ(e.tentativi(), c.n);
        const std::vector<u128> v = e.nonce();
        const std::set<u128> trovati(v.begin(), v.end());
        EXPECT_EQ(trovati.size(), v.size()) << "a nonce was stored twice";
        for (u128 x : v) EXPECT_TRUE(s.sotto.count(x)) << "nonce not below the target";
        // Only when every hit fits can the stored set equal the whole CPU set; with 300 hits, the
        // 256 stored are only checked to be hits.
        if (c.colpi <= 256) { EXPECT_EQ(trovati, s.sotto); }
        // Slots from consegnati on are never written.
        const auto* r = reinterpret_cast<const std::uint8_t*>(&e.r);
        // The slots start 16 bytes into the response, 16 bytes each; with 5 stored, every byte
        // from 96 to the end must still hold the filler.
        for (std::size_t b = 16 + 16 * std::size_t{e.consegnati()}; b < sizeof e.r; ++b)
            ASSERT_EQ(r[b], RIEMPITIVO) << "byte " << b;
    }
}

// Runs of four nonces per thread: the R4 image of each nonce comes from the previous one by
// one table lookup, also where a run carries into the high half or wraps past 2^128 - 1.
TEST_P(GpuSoftCapacita, INonceDiUnaCorsaSiIncrementanoSenzaRiconvertire) {
#if defined(__SANITIZE_THREAD__)
    // 1024-thread blocks run far too slowly here; the small path walks the same code.
    if (GetParam().major == 8) GTEST_SKIP() << "large path too slow under ThreadSanitizer";
#endif
    std::mt19937_64 g(31);
    const Campi campi = campi_casuali(g);
    // 4126 nonces: 1031 full runs of four, plus 2.
    const std::uint64_t n = 4 * 1024 + 30;
    // 2^128 − 2002 wraps after 2002 nonces, and 6 × 2^64 − 1201 carries into the high word after
    // 1201; neither 2002 nor 1201 is a multiple of four, so the carry lands inside a run.
    for (const u128 inizio : {u128_da(0, 0) - 4 * 500 - 2, u128_da(6, 0) - 4 * 300 - 1}) {
        SCOPED_TRACE(static_cast<std::uint64_t>(inizio >> 64));
        // 40 hits with a limit of 100, so the whole range is searched and every hit is stored.
        const Scansione s(campi, inizio, n, 40);
        const Ritorno e = cerca(0, Messaggio(campi, s.target, inizio, n, 100));
        ASSERT_EQ(e.stato, 0);
        EXPECT_EQ(e.tentativi(), n);
        const std::vector<u128> v = e.nonce();
        EXPECT_EQ(std::set<u128>(v.begin(), v.end()), s.sotto);
    }
}

// The comparison is strict: a digest equal to the target is not below it.
TEST_P(GpuSoftCapacita, UnTargetUgualeAlDigestNonEUnColpo) {
    std::mt19937_64 g(8);
    const Campi campi = campi_casuali(g);
    const u128 nonce = u128_da(4, 4);
    // One nonce, with the target equal to its own CPU digest.
    const Ritorno e = cerca(0, Messaggio(campi, digest_cpu(campi, nonce), nonce, 1, 256));
    ASSERT_EQ(e.stato, 0);
    EXPECT_EQ(e.trovati(), 0u);
    EXPECT_EQ(e.tentativi(), 1u);
}

// The search kernels' digest of a nonce is exactly the CPU's: with the target equal to the CPU's
// digest the nonce is no hit, with the target one above it, it is. Random templates, at nonces
// around the 2^64 carry and the 2^128 wrap; both kernels of each path.
TEST_P(GpuSoftCapacita, IlDigestDellaRicercaEQuelloDellaCpuAiRiporti) {
    std::mt19937_64 g(99);
    for (int modello = 0; modello < 3; ++modello) {
        const Campi campi = campi_casuali(g);
        // Nonces at 2^64 − 1, 2^64, 2^128 − 1 and 0 sit around the carry and the wrap.
        for (const u128 nonce : {u128_da(0, ~0ull), u128_da(1, 0), MAX128, u128{0}}) {
            SCOPED_TRACE("template " + std::to_string(modello) + ", nonce high word " +
                         std::to_string(static_cast<std::uint64_t>(nonce >> 64)));
            const poseidon2b::Digest d = digest_cpu(campi, nonce);
            // sopra is d + 1 as a 256-bit little-endian number: one is added to byte 0, and the
            // carry moves to the next byte only while a byte wraps to 0.
            poseidon2b::Digest sopra = d;
            for (auto& b : sopra)
                if (++b != 0) break;
            for (const bool cronometrato : {false, true}) {
                float ms = 0;
                // One nonce and a limit of 1 for each call; the first call must find nothing, the
                // second exactly that nonce.
                EXPECT_EQ(cerca(0, Messaggio(campi, d, nonce, 1, 1), cronometrato, &ms).trovati(), 0u);
                EXPECT_EQ(cerca(0, Messaggio(campi, sopra, nonce, 1, 1), cronometrato, &ms).nonce(),
                          std::vector<u128>{nonce});
            }
        }
    }
}

// Every GpuSoftCapacita test runs once on a 7.5 card and once on an 8.6 card.
INSTANTIATE_TEST_SUITE_P(Schede, GpuSoftCapacita, ::testing::Values(Capacita{7, 5}, Capacita{8, 6}), nome_capacita);

using Atteso = zelk_test::LancioAtteso;
using zelk_test::controlla_lanci;


// The kernels' identities as the software card records them, so a recorded launch can be matched
// to its kernel.
const void* const PREPARA = softcard::identita(p2b::k_prepara);
const void* const VERO = softcard::identita(p2b::k_cerca_nonce_specialized<true>);
const void* const FALSO = softcard::identita(p2b::k_cerca_nonce_specialized<false>);
const void* const UNO = softcard::identita(p2b::k_cerca_nonce_uno);

// A launch plan case: the card, the batch size, the result limit, the timing, and the expected
// launches in order, as kernel, grid, block and dynamic shared memory.
struct CasoPiano {
    const char* nome;
    int major, minor, sm;
    std::uint64_t n;
    std::uint32_t massimo;
    bool cronometrato;
    std::vector<Atteso> lanci;
    std::uint64_t tentativi;  // when the plan is only recorded: N when the kernels count none
};

TEST_F(GpuSoft, IPianiDiLancioSeguonoLeRegole) {
    const std::uint64_t N24 = std::uint64_t{1} << 24;
    // The cases fit V = grid × block of the full pass. On 8.6 with 82 SMs, V = 82 × 1024 = 83968,
    // and 2^24 = 199 × 83968 + 67584, so the remainder pass takes 67584 / 1024 = 66 blocks. On
    // 7.5, the grid is 8 blocks of 128 per SM (320 on 40 SMs), leaving 24576 / 128 = 192. A count
    // of 1500, below V = 2048, gets only a remainder of 2 blocks.
    const CasoPiano casi[] = {
        {"N = 0 lancia solo la preparazione", 8, 6, 1, 0, 1, false, {{PREPARA, 1, 1, 0}}, 0},
        {"N < V: solo il resto", 8, 6, 2, 1500, 1, false,
         {{PREPARA, 1, 1, 0}, {FALSO, 2, 1024, 65536}}, 0},
        {"N = V: solo la passata piena", 8, 6, 2, 2048, 1, false,
         {{PREPARA, 1, 1, 0}, {FALSO, 2, 1024, 65536}}, 0},
        {"2^24 su 8.6, non esaustivo", 8, 6, 82, N24, 1, false,
         {{PREPARA, 1, 1, 0}, {FALSO, 82, 1024, 65536}, {FALSO, 66, 1024, 65536}}, 0},
        {"2^24 su 8.6, cronometrato", 8, 6, 82, N24, 1, true,
         {{PREPARA, 1, 1, 0}, {VERO, 82, 1024, 65536}, {VERO, 66, 1024, 65536}}, N24},
        {"2^24 su 8.6, 300 risultati", 8, 6, 82, N24, 300, false,
         {{PREPARA, 1, 1, 0}, {VERO, 82, 1024, 65536}, {VERO, 66, 1024, 65536}}, N24},
        {"2^24 su 7.5, cronometrato: un nonce per thread", 7, 5, 40, N24, 1, true,
         {{PREPARA, 1, 1, 0}, {UNO, 131072, 128, 0}}, N24},
        {"2^24 su 7.5, non esaustivo", 7, 5, 40, N24, 1, false,
         {{PREPARA, 1, 1, 0}, {FALSO, 320, 128, 0}, {FALSO, 192, 128, 0}}, 0},
        {"7.5 esaustivo con griglia massima piccola", 7, 5, 1, 200000, 256, false,
         {{PREPARA, 1, 1, 0}, {FALSO, 8, 128, 0}, {FALSO, 3, 128, 0}}, 0},
    };
    for (const CasoPiano& c : casi) {
        SCOPED_TRACE(c.nome);
        softcard::azzera();
        softcard::SchedaVirtuale s = scheda(c.major, c.minor, c.sm);
        // The 200000-nonce case gets a grid limit of 1000 blocks.
        if (c.n == 200000) s.maxGridSize[0] = 1000;
        softcard::configura_schede({s});
        // Launches are recorded but not run, so nothing is searched and no kernel writes a
        // counter.
        softcard::solo_registrazione(true);
        Campi campi{};
        poseidon2b::Digest target{};
        // All-0xFF target; with no kernel running it still yields no hit.
        target.fill(0xFF);
        float ms = -1;
        const Ritorno e = cerca(0, Messaggio(campi, target, u128_da(1, 2), c.n, c.massimo), c.cronometrato, &ms);
        ASSERT_EQ(e.stato, 0);
        EXPECT_EQ(e.trovati(), 0u);
        // Timed batches and the 300-result batch report N tries even though nothing ran; the other
        // batches report 0.
        EXPECT_EQ(e.tentativi(), c.tentativi);
        if (c.cronometrato) { EXPECT_GE(ms, 0.0f); }
        controlla_lanci(c.lanci);
    }
}

TEST_F(GpuSoft, LArrestoLasciaITentativiSottoN) {
    // Large path, V = 1024: the full pass tries at most one nonce per thread and finds hits
    // (a warp that polls after a hit was counted tries nothing); every thread of the remainder
    // pass then sees the counter at its first poll and tries nothing.
    softcard::configura_schede({scheda(8, 6)});
    std::mt19937_64 g(21);
    const Campi campi = campi_casuali(g);
    const u128 inizio = u128_da(0, 100);
    // Target with 3 hits among the first 1024 nonces, the full pass; the 64 nonces after them
    // belong to the remainder pass.
    const Scansione s(campi, inizio, 1024, 3);
    for (std::uint32_t massimo : {0u, 1u}) {
        SCOPED_TRACE(massimo);
        // With limit 0 and with limit 1, at least one and at most all three hits come through.
        const Ritorno e = cerca(0, Messaggio(campi, s.target, inizio, 1024 + 64, massimo));
        ASSERT_EQ(e.stato, 0);
        EXPECT_GE(e.trovati(), 1u);
        EXPECT_LE(e.trovati(), 3u);
        // Tries come in whole warps of 32.
        EXPECT_EQ(e.tentativi() % 32, 0u);
        EXPECT_LE(e.tentativi(), 1024u);
        for (u128 x : e.nonce()) EXPECT_TRUE(s.sotto.count(x));
    }
}

TEST_F(GpuSoft, IlContatoreSiLeggeOgniSessantaquattroNonce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "65,536 nonces are too slow under ThreadSanitizer";
#endif
    // Small path, V = 1024, 65 nonces per thread, every nonce a hit, one hit wanted. A warp
    // that starts before any hit is counted tries 64 nonces per thread and stops at its next
    // poll; one that starts later (blocks run at different times) stops at its first poll.
    // So every warp tries 0 or 64 x 32 nonces, at least the first one tries, and every
    // nonce tried is a hit.
    softcard::configura_schede({scheda(7, 5)});
    poseidon2b::Digest target{};
    target.fill(0xFF);
    // 65 × 1024 = 66560 nonces on V = 1024 gives 65 per thread; the all-0xFF target makes every
    // nonce a hit, and the limit is 1.
    const Ritorno e = cerca(0, Messaggio(Campi{}, target, u128_da(2, 0), 65 * 1024, 1));
    ASSERT_EQ(e.stato, 0);
    // Each warp adds 0 or 64 × 32 = 2048 tries, up to all 32 warps of the 1024 threads, which is
    // 65536.
    EXPECT_EQ(e.tentativi() % (64 * 32), 0u);
    EXPECT_GE(e.tentativi(), 64u * 32);
    EXPECT_LE(e.tentativi(), 64u * 1024);
    EXPECT_EQ(e.trovati(), e.tentativi());
    // The found count includes every hit tried, while storing stops at the 256 slots.
    EXPECT_EQ(e.consegnati(), 256u);
}

TEST_F(GpuSoft, TreecentoRisultatiRendonoIlLottoEsaustivo) {
    softcard::configura_schede({scheda(8, 6)});
    std::mt19937_64 g(22);
    const Campi campi = campi_casuali(g);
    const u128 inizio = u128_da(0, 100);
    const Scansione s(campi, inizio, 1024, 3);
    // A limit of 300 puts the large path on the VERO kernel, which searches all 1088 nonces
    // although there are only 3 hits.
    const Ritorno e = cerca(0, Messaggio(campi, s.target, inizio, 1024 + 64, 300));
    ASSERT_EQ(e.stato, 0);
    EXPECT_EQ(e.tentativi(), 1024u + 64);
    const std::vector<softcard::Lancio> l = softcard::lanci();
    // The preparation, then the full pass and the remainder pass.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].nome, "k_prepara");
    EXPECT_EQ(l[1].kernel, VERO);
    EXPECT_EQ(l[1].nome, "k_cerca_nonce_specialized<true>");
    EXPECT_EQ(l[2].kernel, VERO);
}

TEST_F(GpuSoft, DueSchedeDiversePercorseInsiemeDaDueThread) {
    // The mining engine drives every card from its own thread: a 7.5 card and an 8.6 card
    // searched at the same time must each give the CPU's answer.
    softcard::configura_schede({scheda(7, 5), scheda(8, 6)});
    std::mt19937_64 g(77);
    const Campi campi = campi_casuali(g);
    const u128 inizio[2] = {u128_da(1, 0), u128_da(2, 0)};
    const std::uint64_t n = 300;
    const Scansione s0(campi, inizio[0], n, 4), s1(campi, inizio[1], n, 5);
    const Scansione* s[2] = {&s0, &s1};
    // Three rounds, both cards at once in each.
    for (int giro = 0; giro < 3; ++giro) {
        Ritorno e[2];
        std::thread fili[2];
        for (int c = 0; c < 2; ++c)
            fili[c] = std::thread([&, c] { e[c] = cerca(c, Messaggio(campi, s[c]->target, inizio[c], n, 100)); });
        for (auto& f : fili) f.join();
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE("card " + std::to_string(c));
            ASSERT_EQ(e[c].stato, 0);
            const std::vector<u128> v = e[c].nonce();
            EXPECT_EQ(std::set<u128>(v.begin(), v.end()), s[c]->sotto);
            EXPECT_EQ(e[c].tentativi(), n);
        }
    }
}

TEST_F(GpuSoft, IlPuntatoreNulloAlTempoDa4ELasciaLaSchedaScelta) {
    softcard::configura_schede({scheda(8, 6), scheda(8, 6)});
    // Ten nonces, limit 1, zero target.
    const Messaggio m(Campi{}, poseidon2b::Digest{}, 0, 10, 1);
    // Timed entry on card 1, with no time pointer.
    const Ritorno e = cerca(1, m, true, nullptr);
    EXPECT_EQ(e.stato, 4);
    int corrente = -1;
    // Card 1 is current afterwards: the entry selected the card before it refused the null
    // pointer, and it launched nothing.
    ASSERT_EQ(cudaGetDevice(&corrente), cudaSuccess);
    EXPECT_EQ(corrente, 1);
    EXPECT_TRUE(softcard::lanci().empty());
}

TEST_F(GpuSoft, UnMessaggioOUnaRispostaNullaDa4SenzaToccareLaScheda) {
    const Messaggio m(Campi{}, poseidon2b::Digest{}, 0, 10, 1);
    RispostaLavoro r{};
    auto* out = reinterpret_cast<std::uint8_t*>(&r);
    float ms = 0;
    // Each null message or null response gets 4 from both entries and from the plain one, and no
    // allocation is made.
    EXPECT_EQ(p2b_cerca_buf_dev(0, nullptr, out), 4);
    EXPECT_EQ(p2b_cerca_buf_dev(0, m.byte(), nullptr), 4);
    EXPECT_EQ(p2b_cerca_buf_dev_timed(0, nullptr, out, &ms), 4);
    EXPECT_EQ(p2b_cerca_buf_dev_timed(0, m.byte(), nullptr, &ms), 4);
    EXPECT_EQ(p2b_cerca_buf(nullptr, out), 4);
    EXPECT_EQ(softcard::chiamate(softcard::Chiamata::cudaMalloc), 0u);
    // The thread's current card serves the plain entry.
    EXPECT_EQ(p2b_cerca_buf(m.byte(), out), 0);
    // The 10-nonce message reports 10 tries.
    EXPECT_EQ(leggi64(r.tentativi), 10u);
}

TEST_F(GpuSoft, LaSchedaOltreLUltimaDa3ConIlMessaggio) {
    // Two cards, so index 2 is one past the last.
    softcard::configura_schede({scheda(8, 6), scheda(7, 5)});
    // The message the search, digest and comparison entries print, built from the runtime's own
    // invalid-device text.
    const std::string atteso = std::string("GPU 2 cannot be selected: ") +
                               cudaGetErrorString(cudaErrorInvalidDevice) + "\n";
    const Messaggio m(Campi{}, poseidon2b::Digest{}, 0, 10, 1);
    std::uint8_t campi[256] = {}, out[32] = {}, caso[64] = {}, esito[1] = {};
    float ms = 0;
    const struct {
        const char* nome;
        std::function<int()> chiama;
        bool stampa;
    } casi[] = {
        {"cerca", [&] { return cerca(2, m).stato; }, true},
        {"cerca timed", [&] { return cerca(2, m, true, &ms).stato; }, true},
        {"digest", [&] { return p2b_digest_buf_dev(2, campi, out); }, true},
        {"confronto", [&] { return p2b_prova_confronto_lazy_dev(2, caso, 1, esito); }, true},
        {"autoprova", [&] { return p2b_autoprova_dev(2); }, false},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.chiama(), 3);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stampa ? atteso : "");
    }
    ::testing::internal::CaptureStderr();
    // A negative index is refused the same way.
    EXPECT_EQ(p2b_cerca_buf_dev(-1, m.byte(), out), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("GPU -1 cannot be selected: ") + cudaGetErrorString(cudaErrorInvalidDevice) + "\n");
}

TEST_F(GpuSoft, LIndiceNonceSbagliatoFermaPrimaDellaScheda) {
    softcard::configura_schede({scheda(8, 6)});
    Messaggio m(Campi{}, poseidon2b::Digest{}, 0, 10, 1);
    // Index 9 instead of 10.
    m.m.indice_nonce = 9;
    ::testing::internal::CaptureStderr();
    const Ritorno e = cerca(0, m);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nonce index 9 instead of 10: stopping\n");
    EXPECT_EQ(e.stato, 2);
    // The refusal comes before any card call: no device query, no allocation, no launch, and every
    // response byte still holds the filler.
    EXPECT_EQ(softcard::chiamate(softcard::Chiamata::cudaGetDevice), 0u);
    EXPECT_EQ(softcard::chiamate(softcard::Chiamata::cudaMalloc), 0u);
    EXPECT_TRUE(softcard::lanci().empty());
    const auto* r = reinterpret_cast<const std::uint8_t*>(&e.r);
    for (std::size_t b = 0; b < sizeof e.r; ++b) ASSERT_EQ(r[b], RIEMPITIVO);
}

// Builds the memory line expected after a search fails, from the card's free and total bytes in
// MiB (1048576 bytes, no decimals). It is read before the failing call, so it relies on the
// failure leaving those numbers unchanged.
std::string riga_memoria() {
    std::size_t libera = 0, totale = 0;
    EXPECT_EQ(cudaMemGetInfo(&libera, &totale), cudaSuccess);
    char riga[160];
    std::snprintf(riga, sizeof riga, "GPU memory before reset: %.0f MiB free out of %.0f MiB\n",
                  static_cast<double>(libera) / 1048576.0, static_cast<double>(totale) / 1048576.0);
    return riga;
}

TEST_F(GpuSoft, UnaSchedaConPocaMemoriaCondivisaFallisceCon1801) {
    softcard::SchedaVirtuale s = scheda(8, 6);
    // 49152 bytes of opt-in shared memory is below the 65536 the large kernel requires.
    s.sharedMemPerBlockOptin = 49152;
    softcard::configura_schede({s});
    const std::string memoria = riga_memoria();
    ::testing::internal::CaptureStderr();
    const Ritorno e = cerca(0, Messaggio(Campi{}, poseidon2b::Digest{}, 0, 100, 1));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // 1801 is 1000 plus the not-supported error the message names; the card is reset and the
    // response is left untouched.
    EXPECT_EQ(e.stato, 1801);
    EXPECT_EQ(err, std::string("GPU sm_86 cannot run allbyte64: maxThreadsPerBlock=1024, "
                               "sharedMemPerBlockOptin=49152, required=65536\n") +
                       "CUDA error at line 1009: " + cudaGetErrorString(cudaErrorNotSupported) + "\n" + memoria);
    EXPECT_EQ(softcard::reset_eseguiti(), std::vector<int>{0});
    const auto* r = reinterpret_cast<const std::uint8_t*>(&e.r);
    for (std::size_t b = 0; b < sizeof e.r; ++b) ASSERT_EQ(r[b], RIEMPITIVO);
}

TEST_F(GpuSoft, UnaSchedaSenzaImmagineFallisceAlLancioDellaPreparazione) {
    // On a 7.0 card, the launch of the preparation kernel finds no image for it.
    softcard::configura_schede({scheda(7, 0)});
    const std::string memoria = riga_memoria();
    ::testing::internal::CaptureStderr();
    const Ritorno e = cerca(0, Messaggio(Campi{}, poseidon2b::Digest{}, 0, 100, 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("CUDA error at line 1020: ") +
                                                            cudaGetErrorString(cudaErrorNoKernelImageForDevice) +
                                                            "\n" + memoria);
    EXPECT_EQ(e.stato, 1000 + cudaErrorNoKernelImageForDevice);
    EXPECT_EQ(softcard::reset_eseguiti(), std::vector<int>{0});
}

// One forced failure: the call, which occurrence of it fails, the location its message must name,
// whether the batch is timed, and the card's major version.
struct CasoGuasto {
    softcard::Chiamata chiamata;
    unsigned n;
    int riga;
    bool cronometrato;
    int major;
};

TEST_F(GpuSoft, OgniChiamataFallitaHaLaSuaRigaEResettaLaScheda) {
    using C = softcard::Chiamata;
    // Each case makes one occurrence of one call fail and expects the search to name its own
    // location for it.
    const CasoGuasto casi[] = {
        {C::cudaGetDevice, 1, 1004, false, 8},         {C::cudaGetDeviceProperties, 1, 1005, false, 8},
        {C::cudaFuncSetAttribute, 1, 1009, false, 8},  {C::cudaFuncSetAttribute, 3, 1009, false, 8},
        {C::cudaMemcpyToSymbol, 1, 1010, false, 8},    {C::cudaMalloc, 1, 1015, false, 8},
        {C::cudaMalloc, 2, 1016, false, 8},            {C::cudaMalloc, 3, 1017, false, 8},
        {C::cudaMemcpy, 1, 1018, false, 8},            {C::lancio, 1, 1020, false, 8},
        {C::cudaDeviceSynchronize, 1, 1021, false, 8}, {C::cudaMemcpy, 2, 1023, false, 8},
        {C::cudaMemcpy, 3, 1026, false, 8},            {C::cudaMalloc, 4, 1068, false, 8},
        {C::cudaMalloc, 5, 1069, false, 8},            {C::cudaMalloc, 6, 1070, false, 8},
        {C::cudaMemset, 1, 1071, false, 8},            {C::cudaMemset, 2, 1072, false, 8},
        {C::cudaMemset, 3, 1073, false, 8},            {C::cudaEventCreate, 1, 1076, true, 8},
        {C::cudaEventCreate, 2, 1077, true, 8},        {C::cudaEventRecord, 1, 1078, true, 8},
        {C::lancio, 2, 1084, true, 7},                 {C::lancio, 2, 1107, false, 8},
        {C::lancio, 3, 1130, false, 8},                {C::cudaEventRecord, 2, 1134, true, 8},
        {C::cudaEventSynchronize, 1, 1135, true, 8},   {C::cudaEventElapsedTime, 1, 1136, true, 8},
        {C::cudaDeviceSynchronize, 2, 1138, false, 8}, {C::cudaMemcpy, 4, 1144, false, 8},
        {C::cudaMemcpy, 5, 1145, false, 8},            {C::cudaMemcpy, 6, 1156, false, 8},
    };
    for (const CasoGuasto& c : casi) {
        SCOPED_TRACE("line " + std::to_string(c.riga));
        softcard::azzera();
        softcard::configura_schede({c.major == 8 ? scheda(8, 6) : scheda(7, 5)});
        const std::string memoria = riga_memoria();
        // Both passes on V = 1024 (N = 1030); every nonce is a hit. Recording only, except for
        // the copy of the slots, which needs hits that really happened (N = 5: remainder only).
        const bool slot = c.riga == 1156;
        softcard::solo_registrazione(!slot);
        poseidon2b::Digest target{};
        target.fill(0xFF);
        // Every case fails with the launch-failure error, so the status is 1000 plus that code.
        softcard::guasta(c.chiamata, c.n, cudaErrorLaunchFailure);
        float ms = -1;
        ::testing::internal::CaptureStderr();
        const Ritorno e = cerca(0, Messaggio(Campi{}, target, 0, slot ? 5 : 1030, 256), c.cronometrato, &ms);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.stato, 1000 + cudaErrorLaunchFailure);
        EXPECT_EQ(err, "CUDA error at line " + std::to_string(c.riga) + ": " +
                           cudaGetErrorString(cudaErrorLaunchFailure) + "\n" + memoria);
        // Each failure resets card 0 once and frees every buffer and event, whether the batch is
        // timed or not.
        EXPECT_EQ(softcard::reset_eseguiti(), std::vector<int>{0});
        EXPECT_TRUE(softcard::allocazioni_vive().empty());
        EXPECT_EQ(softcard::eventi_vivi(), 0u);
        // A failed timed batch leaves the reported time at 0 rather than the −1 it was given.
        if (c.cronometrato) { EXPECT_EQ(ms, 0.0f); }
        // Only the copy of the slots fails after the three counters were written.
        EXPECT_EQ(e.trovati(), slot ? 5u : 0xABABABABu);
    }
}

TEST_F(GpuSoft, SenzaLaMemoriaLiberaLaSchedaVieneResettataSenzaRiga) {
    softcard::configura_schede({scheda(8, 6)});
    // The allocation fails, and then the memory query itself fails, so the memory line is left
    // out.
    softcard::guasta(softcard::Chiamata::cudaMalloc, 1, cudaErrorMemoryAllocation);
    softcard::guasta(softcard::Chiamata::cudaMemGetInfo, 1, cudaErrorUnknown);
    ::testing::internal::CaptureStderr();
    const Ritorno e = cerca(0, Messaggio(Campi{}, poseidon2b::Digest{}, 0, 5, 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("CUDA error at line 1015: ") + cudaGetErrorString(cudaErrorMemoryAllocation) + "\n");
    // 1002 is 1000 plus the allocation error, which the host maps to the out-of-memory text.
    EXPECT_EQ(e.stato, 1002);
    EXPECT_EQ(softcard::reset_eseguiti(), std::vector<int>{0});
}

TEST_F(GpuSoft, IlDigestFallitoHaLaSuaRigaSenzaReset) {
    using C = softcard::Chiamata;
    const struct {
        C chiamata;
        unsigned n;
        int riga;
    } casi[] = {{C::cudaMalloc, 1, 859}, {C::cudaMalloc, 2, 860}, {C::cudaMemcpy, 1, 861},
                {C::lancio, 1, 863},     {C::cudaDeviceSynchronize, 1, 864}, {C::cudaMemcpy, 2, 865}};
    std::uint8_t campi[256] = {}, out[32];
    for (const auto& c : casi) {
        SCOPED_TRACE(c.riga);
        softcard::azzera();
        softcard::guasta(c.chiamata, c.n, cudaErrorLaunchFailure);
        ::testing::internal::CaptureStderr();
        // A digest failure returns 1719 and prints a "CUDA digest error" line; unlike the search,
        // it resets no card and leaves nothing allocated.
        EXPECT_EQ(p2b_digest_buf_dev(0, campi, out), 1719);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CUDA digest error at line " + std::to_string(c.riga) +
                                                                ": " + cudaGetErrorString(cudaErrorLaunchFailure) + "\n");
        EXPECT_TRUE(softcard::reset_eseguiti().empty());
        EXPECT_TRUE(softcard::allocazioni_vive().empty());
    }
    softcard::azzera();
    // Null fields or a null output get 4.
    EXPECT_EQ(p2b_digest_buf_dev(0, nullptr, out), 4);
    EXPECT_EQ(p2b_digest_buf_dev(0, campi, nullptr), 4);
}

// A comparison case: words 0 and 1 of a final flat state, then the target.
struct Caso {
    // 64 bytes: words 0 and 1 of the final flat state, then the 32-byte target.
    std::array<std::uint8_t, 64> b{};
    Caso(u128 w0, u128 w1, const poseidon2b::Digest& t) {
        scrivi128(b.data(), w0);
        scrivi128(b.data() + 16, w1);
        std::memcpy(b.data() + 32, t.data(), 32);
    }
    // The CPU's verdict: both words are converted from flat to tower form, stored little-endian as
    // the digest's 32 bytes, and compared with the target.
    bool sotto() const {
        poseidon2b::Digest d{};
        scrivi128(d.data(), poseidon2b::basi::flat_a_tower(leggi128(b.data())));
        scrivi128(d.data() + 16, poseidon2b::basi::flat_a_tower(leggi128(b.data() + 16)));
        poseidon2b::Digest t;
        std::memcpy(t.data(), b.data() + 32, 32);
        return zelk::modello::sotto_il_target(d, t);
    }
};

TEST_F(GpuSoft, IlConfrontoPigroUgualiaQuelloDellaCpu) {
    std::mt19937_64 g(5);
    std::vector<Caso> casi;
    // 257 cases, one more than a block of 256, so the launch needs 2 blocks.
    for (int i = 0; i < 257; ++i) {
        const u128 w0 = u128_da(g(), g()), w1 = u128_da(g(), g());
        poseidon2b::Digest t{};
        scrivi128(t.data(), poseidon2b::basi::flat_a_tower(w0));
        scrivi128(t.data() + 16, poseidon2b::basi::flat_a_tower(w1));
        // Equal, or one bit changed at a random place (above or below), or unrelated.
        const int tipo = i % 4;
        // Flips one random bit of the target's copy of the digest, which may make it larger or
        // smaller.
        if (tipo == 1 || tipo == 2) t[g() % 32] ^= static_cast<std::uint8_t>(1u << (g() % 8));
        if (tipo == 3)
            for (auto& x : t) x = static_cast<std::uint8_t>(g());
        casi.emplace_back(w0, w1, t);
    }
    // Eight extra output bytes preset to 0xEE must come back unchanged, since the kernel writes
    // one byte per case and no more.
    std::vector<std::uint8_t> in(64 * casi.size()), out(casi.size() + 8, 0xEE);
    for (std::size_t i = 0; i < casi.size(); ++i) std::memcpy(in.data() + 64 * i, casi[i].b.data(), 64);
    ASSERT_EQ(p2b_prova_confronto_lazy_dev(0, in.data(), static_cast<std::uint32_t>(casi.size()), out.data()), 0);
    for (std::size_t i = 0; i < casi.size(); ++i) {
        EXPECT_EQ(out[i], casi[i].sotto() ? 1 : 0) << "case " << i;
        // Every fourth case (type 0) has a target equal to its digest.
        if (i % 4 == 0) { EXPECT_EQ(out[i], 0) << "an equal digest is not below"; }
    }
    for (std::size_t i = casi.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
    const std::vector<softcard::Lancio> l = softcard::lanci();
    ASSERT_EQ(l.size(), 1u);
    // ceil(257 / 256) = 2 blocks of 256 threads.
    EXPECT_EQ(l[0].griglia.x, 2u);
    EXPECT_EQ(l[0].blocco.x, 256u);
}

TEST_F(GpuSoft, IlConfrontoRifiutaContiEPuntatoriFuoriRegola) {
    std::vector<std::uint8_t> in(64), out(1);
    // Zero cases or more than one million are refused with 4, as are null pointers, before any
    // allocation.
    EXPECT_EQ(p2b_prova_confronto_lazy_dev(0, in.data(), 0, out.data()), 4);
    EXPECT_EQ(p2b_prova_confronto_lazy_dev(0, in.data(), 1000001, out.data()), 4);
    EXPECT_EQ(p2b_prova_confronto_lazy_dev(0, nullptr, 1, out.data()), 4);
    EXPECT_EQ(p2b_prova_confronto_lazy_dev(0, in.data(), 1, nullptr), 4);
    EXPECT_EQ(softcard::chiamate(softcard::Chiamata::cudaMalloc), 0u);
    // The largest count is accepted (recorded only: a million cases are not run here).
    softcard::solo_registrazione(true);
    // 64,000,000 input bytes and a million result bytes on the host.
    std::vector<std::uint8_t> grandi(64 * std::size_t{1000000}), esiti(1000000);
    EXPECT_EQ(p2b_prova_confronto_lazy_dev(0, grandi.data(), 1000000, esiti.data()), 0);
}

TEST_F(GpuSoft, IlConfrontoFallitoHaLaSuaRiga) {
    using C = softcard::Chiamata;
    const struct {
        C chiamata;
        unsigned n;
        int riga;
    } casi[] = {{C::cudaMalloc, 1, 904}, {C::cudaMalloc, 2, 905}, {C::cudaMemcpy, 1, 906},
                {C::lancio, 1, 908},     {C::cudaMemcpy, 2, 909}};
    std::vector<std::uint8_t> in(64), out(1);
    for (const auto& c : casi) {
        SCOPED_TRACE(c.riga);
        softcard::azzera();
        softcard::guasta(c.chiamata, c.n, cudaErrorLaunchFailure);
        ::testing::internal::CaptureStderr();
        // A comparison failure returns 1719 with a "CUDA target-check error" line, no reset and
        // nothing left allocated.
        EXPECT_EQ(p2b_prova_confronto_lazy_dev(0, in.data(), 1, out.data()), 1719);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CUDA target-check error at line " +
                                                                std::to_string(c.riga) + ": " +
                                                                cudaGetErrorString(cudaErrorLaunchFailure) + "\n");
        EXPECT_TRUE(softcard::reset_eseguiti().empty());
        EXPECT_TRUE(softcard::allocazioni_vive().empty());
    }
}

TEST_F(GpuSoft, IContiDelleSchedeSpieganoIlSistemaVuoto) {
    softcard::configura_schede({scheda(8, 6), scheda(7, 5), scheda(8, 0)});
    // Three cards are counted, and the reason is 0.
    EXPECT_EQ(p2b_conta_gpu(), 3);
    EXPECT_EQ(p2b_perche_niente_gpu(), 0);
    softcard::configura_schede({});
    // An empty system still gives reason 0; only a failing count returns its error as the reason.
    EXPECT_EQ(p2b_conta_gpu(), 0);
    EXPECT_EQ(p2b_perche_niente_gpu(), 0);
    for (cudaError_t e : {cudaErrorInsufficientDriver, cudaErrorNoDevice, cudaErrorInitializationError,
                          cudaErrorUnknown}) {
        softcard::azzera();
        softcard::imposta_errore_conteggio(e);
        EXPECT_EQ(p2b_conta_gpu(), 0);
        EXPECT_EQ(p2b_perche_niente_gpu(), static_cast<int>(e));
    }
}

TEST_F(GpuSoft, IlLottoCronometratoRiportaIlTempoDeiKernel) {
    softcard::configura_schede({scheda(8, 6)});
    std::int64_t adesso = 0;
    // Each clock read advances by 2,500,000 units, so the timed batch sees a positive elapsed
    // time.
    softcard::imposta_orologio([&] { return adesso += 2'500'000; });
    float ms = -1;
    const Ritorno e = cerca(0, Messaggio(Campi{}, poseidon2b::Digest{}, 0, 8, 1), true, &ms);
    ASSERT_EQ(e.stato, 0);
    EXPECT_GT(ms, 0.0f);
    EXPECT_EQ(e.tentativi(), 8u);
}

// Products and table lookups per nonce, from the software card's counters: a batch of N nonces
// minus a batch of none (the preparation alone).
struct Conti {
    // Products and lookups per nonce, averaged over the batch.
    double prodotti, letture;
};
Conti conti_per_nonce(int major, int minor) {
    softcard::azzera();
    softcard::configura_schede({scheda(major, minor)});
    const std::uint64_t n = 256;
    // Zeroes the counters, runs one batch of quanti nonces, and reads the two totals.
    const auto misura = [&](std::uint64_t quanti) {
        softcard::azzera_contatori();
        // One hit wanted and none possible: the stopping kernel on both paths, every nonce tried.
        EXPECT_EQ(cerca(0, Messaggio(Campi{}, poseidon2b::Digest{}, 0, quanti, 1)).stato, 0);
        return std::pair{softcard::contatore(softcard::Contatore::prodotti_gf64),
                         softcard::contatore(softcard::Contatore::letture_tabella)};
    };
    const auto base = misura(0);
    const auto lotto = misura(n);
    // The empty batch runs only the preparation, so subtracting it leaves the search alone, which
    // is then divided by 256 nonces.
    return {static_cast<double>(lotto.first - base.first) / n, static_cast<double>(lotto.second - base.second) / n};
}

TEST_F(GpuSoft, ProdottiELetturePerNonceSuEntrambiIPercorsi) {
    // Three permutations per nonce. Large path: 9 external layers of 8 scalar products and 90
    // S-boxes of 6 products in registers, the partial coefficients from the table (58 rounds x
    // 64 lookups), plus one lookup for the increment. Small path: the partial coefficients as
    // 8 products per round instead, and the increment lookup only.
    const Conti grande = conti_per_nonce(8, 6);
    const Conti piccolo = conti_per_nonce(7, 5);
    std::printf("per nonce: sm_86 %.1f GF(2^64) products, %.1f table lookups; sm_75 %.1f products, %.1f lookups\n",
                grande.prodotti, grande.letture, piccolo.prodotti, piccolo.letture);
    // Large path: 3 × (9 × 8 + 90 × 6) = 1836 products and 3 × 58 × 64 + 1 = 11137 lookups.
    EXPECT_EQ(grande.prodotti, 3.0 * (9 * 8 + 90 * 6));
    EXPECT_EQ(grande.letture, 3.0 * 58 * 64 + 1);
    // Small path: 1836 + 3 × 58 × 8 = 3228 products and the single increment lookup.
    EXPECT_EQ(piccolo.prodotti, 3.0 * (9 * 8 + 90 * 6 + 58 * 8));
    EXPECT_EQ(piccolo.letture, 1.0);
}


// One block of the stopping search kernel launched by hand, the way a driver with other shapes
// would: one nonce per thread, no hit possible (target zero). Returns the launch's own error.
cudaError_t cerca_a_mano(unsigned blocco, std::size_t condivisa) {
    // Counter, 16-byte result slots and tries buffers; the counter and the tries start at zero.
    void *contatore = nullptr, *risultati = nullptr, *tentativi = nullptr;
    EXPECT_EQ(cudaMalloc(&contatore, 4), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&risultati, 16 * P2B_MAX_NONCE), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&tentativi, 8), cudaSuccess);
    EXPECT_EQ(cudaMemset(contatore, 0, 4), cudaSuccess);
    EXPECT_EQ(cudaMemset(tentativi, 0, 8), cudaSuccess);
    const p2b::LavoroPow lavoro{};
    softcard::lancia(p2b::k_cerca_nonce_specialized<false>, dim3(1), dim3(blocco), condivisa, lavoro,
                     std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{blocco}, 1u,
                     static_cast<std::uint32_t*>(contatore), static_cast<std::uint64_t*>(risultati),
                     static_cast<std::uint64_t*>(tentativi));
    // The launch error is read before the frees, so they cannot change it.
    const cudaError_t e = cudaGetLastError();
    cudaFree(contatore);
    cudaFree(risultati);
    cudaFree(tentativi);
    return e;
}

// The large path (major 8 and up) needs 65536 bytes of dynamic shared memory, which must first be
// allowed on the kernel.
void consenti_tabella_condivisa(int major) {
    if (major < 8) return;
    ASSERT_EQ(cudaFuncSetAttribute(p2b::k_cerca_nonce_specialized<false>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                   65536),
              cudaSuccess);
}

// As on a device: a block above the launch bound of the kernel's image fails with the runtime's
// too-many-resources error before anything runs, and the error is the launch's alone.
TEST_F(GpuSoft, UnBloccoOltreIlLimiteDelKernelFallisceComeSuUnaScheda) {
    struct Caso {
        const char* nome;
        int major, minor;
        unsigned blocco;
        std::size_t condivisa;
        cudaError_t atteso;
    };
    // The cases mark the 7.5 bound: 128 threads run, 129 fail.
    const Caso casi[] = {
        {"the large path's shape on a 7.5 card", 7, 5, 1024, 65536, cudaErrorLaunchOutOfResources},
        {"the 7.5 kernel above its bound", 7, 5, 256, 0, cudaErrorLaunchOutOfResources},
        {"the 7.5 kernel one thread above its bound", 7, 5, 129, 0, cudaErrorLaunchOutOfResources},
        {"the 7.5 kernel at its bound", 7, 5, 128, 0, cudaSuccess},
        {"the large path on 8.6", 8, 6, 1024, 65536, cudaSuccess},
        {"the large path on 12.0", 12, 0, 1024, 65536, cudaSuccess},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        softcard::azzera();
        softcard::configura_schede({scheda(c.major, c.minor)});
        consenti_tabella_condivisa(c.major);
        softcard::solo_registrazione(true);
        EXPECT_EQ(cerca_a_mano(c.blocco, c.condivisa), c.atteso);
        // Synchronising after a failed launch still succeeds.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "a launch error is not sticky";
        ASSERT_EQ(softcard::lanci().size(), 1u);
        // The recorded launch carries the same error.
        EXPECT_EQ(softcard::lanci()[0].errore, c.atteso);
    }
    // The one-nonce kernel is bound to 128 threads on every image.
    softcard::azzera();
    softcard::configura_schede({scheda(8, 6)});
    softcard::solo_registrazione(true);
    const p2b::LavoroPow lavoro{};
    // The one-nonce kernel: 128 threads pass and 256 fail, even on an 8.6 card.
    for (const auto& [blocco, atteso] : {std::pair{128u, cudaSuccess}, std::pair{256u, cudaErrorLaunchOutOfResources}}) {
        softcard::lancia(p2b::k_cerca_nonce_uno, dim3(1), dim3(blocco), 0, lavoro, std::uint64_t{0},
                         std::uint64_t{0}, std::uint64_t{blocco}, static_cast<std::uint32_t*>(nullptr),
                         static_cast<std::uint64_t*>(nullptr));
        EXPECT_EQ(cudaGetLastError(), atteso) << blocco;
    }
}

// The driver gives every card the shapes its image accepts: every launch of a search (both
// passes, timed and not), a digest and a comparison succeeds on cards of each image, and each
// runs the image a device would pick for the card.
TEST_F(GpuSoft, IlDriverLanciaOgniImmagineEntroISuoiLimiti) {
    const struct {
        int major, minor, immagine;
    } casi[] = {{7, 5, 75}, {8, 0, 80}, {8, 6, 86}, {8, 7, 86}, {8, 9, 89}, {9, 0, 90}, {12, 0, 120}, {12, 1, 120}};
    for (const auto& c : casi) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        softcard::azzera();
        softcard::configura_schede({scheda(c.major, c.minor)});
        softcard::solo_registrazione(true);
        poseidon2b::Digest target{};
        float ms = 0;
        // 1029 nonces, above V = 1024, so each search launches both passes.
        const Messaggio m(Campi{}, target, u128_da(1, 2), 1024 + 5, 1);
        EXPECT_EQ(cerca(0, m).stato, 0);
        EXPECT_EQ(cerca(0, m, true, &ms).stato, 0);
        std::uint8_t campi[256] = {}, digest[32], caso[64] = {}, esito[1];
        EXPECT_EQ(p2b_digest_buf_dev(0, campi, digest), 0);
        EXPECT_EQ(p2b_prova_confronto_lazy_dev(0, caso, 1, esito), 0);
        const std::vector<softcard::Lancio> l = softcard::lanci();
        // At least the preparation and two passes for each of the two searches.
        EXPECT_GE(l.size(), 6u);
        for (const softcard::Lancio& x : l) {
            SCOPED_TRACE(x.nome);
            EXPECT_EQ(x.errore, cudaSuccess);
            EXPECT_EQ(x.immagine, c.immagine);
        }
    }
}

// A kernel takes the path of the image a device would run for its card, whatever block it is
// given: the table path reads 64 table entries per partial round, the 7.5 path none.
TEST_F(GpuSoft, IlPercorsoDelKernelSegueLImmagineNonIlBlocco) {
    const struct {
        int major, minor;
        unsigned blocco;
        std::size_t condivisa;
        double letture;  // table lookups per nonce
    } casi[] = {
        {8, 6, 128, 65536, 3.0 * 58 * 64 + 1},
        {12, 0, 64, 65536, 3.0 * 58 * 64 + 1},
        {7, 5, 128, 0, 1.0},
        {7, 5, 64, 0, 1.0},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + ", " + std::to_string(c.blocco));
        softcard::azzera();
        softcard::configura_schede({scheda(c.major, c.minor)});
        consenti_tabella_condivisa(c.major);
        ASSERT_EQ(cerca_a_mano(c.blocco, c.condivisa), cudaSuccess);
        // One nonce per thread, so the lookups divided by the block size give the lookups per
        // nonce.
        EXPECT_EQ(static_cast<double>(softcard::contatore(softcard::Contatore::letture_tabella)) / c.blocco,
                  c.letture);
    }
}

// Each card holds its own tables, as each device does: a constant corrupted on one card changes
// only that card's digests, the product table uploaded by a search is on that card alone, and a
// reset of the card brings back the image's values.
TEST_F(GpuSoft, OgniSchedaHaLeSueTabelleEIlResetLeRipristina) {
    softcard::configura_schede({scheda(8, 6), scheda(8, 6)});
    std::mt19937_64 g(12);
    const Campi campi = campi_casuali(g);
    std::uint8_t byte[256];
    for (int i = 0; i < 16; ++i) scrivi128(byte + 16 * i, campi[i]);
    const auto digest = [&](int card) {
        std::array<std::uint8_t, 32> out{};
        EXPECT_EQ(p2b_digest_buf_dev(card, byte, out.data()), 0);
        return out;
    };
    const poseidon2b::Digest cpu = zelk::pow::schema().digest(campi);

    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // Offset of entry 20 of the 8-byte r4_rc64 array inside the constant bank.
    const std::size_t rc = offsetof(p2b::BancaCostanti, r4_rc64) + 8 * 20;
    const std::uint64_t sbagliata = 0x123456789ull;
    // Overwritten on card 0 only, the current card.
    ASSERT_EQ(cudaMemcpyToSymbol(p2b::P2B_BANCA, &sbagliata, 8, rc), cudaSuccess);
    EXPECT_NE(digest(0), cpu);
    // Card 1's digest is still the CPU's.
    EXPECT_EQ(digest(1), cpu);

    // A search on card 1 uploads the product table there only.
    EXPECT_EQ(cerca(1, Messaggio(campi, poseidon2b::Digest{}, 0, 4, 1)).stato, 0);
    std::vector<std::uint64_t> tabella(p2b::VOCI_TABELLA_PARZIALE);
    const auto tabella_di = [&](int card) {
        EXPECT_EQ(cudaSetDevice(card), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(tabella.data(), p2b::P2B_R4_PARTIAL_MDS_LOOKUP, 65536), cudaSuccess);
        // Counts the zero entries of the 65536-byte table read from the given card.
        return std::count(tabella.begin(), tabella.end(), 0u);
    };
    // Card 0 holds only zeros.
    EXPECT_EQ(tabella_di(0), p2b::VOCI_TABELLA_PARZIALE) << "card 0 never had the table";
    EXPECT_LT(tabella_di(1), 100);
    // Entry 1 of the uploaded table must hold this exact value.
    EXPECT_EQ(tabella[2048 * 0 + 256 * 0 + 1], 0xba26e7904adb4a46u);

    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // The reset restores card 0's constant, so its digest matches the CPU's again, while card 1's
    // reset drops its uploaded table.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(digest(0), cpu);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(tabella_di(1), p2b::VOCI_TABELLA_PARZIALE) << "the reset drops the uploaded table";
}

}  // namespace
