// The device self-tests on software cards: a sound card passes at full size (8.6) and at the
// reduced size (7.5); a corrupted product or table is reported with the exact lines; a failing
// CUDA call ends the process with status 1 after its numbered line.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <poseidon_gpu.h>

#include "autoprova.cuh"
#include "support/scheda_soft.hpp"

namespace {

using zelk_test::scheda;

using Atteso = zelk_test::LancioAtteso;
using zelk_test::controlla_lanci;

const void* const AUTOPROVA = softcard::identita(p2b::k_autoprova);
const void* const PERMUTAZIONI = softcard::identita(p2b::k_confronta_permutazioni);
const void* const R4_FLAT = softcard::identita(p2b::k_compare_r4_with_flat);
const void* const R4_TABELLA = softcard::identita(p2b::k_compare_r4_table_with_r4);


class GpuAutoprova : public ::testing::Test {
protected:
    void SetUp() override { softcard::azzera(); }
    void TearDown() override {
        // Undo any deliberate corruption of the products; the cards' tables go with the reset.
        p2b::guasti::autoprova_thread = 0;
        p2b::guasti::autoprova_coppia = -1;
        p2b::guasti::tabella_condivisa = false;
        EXPECT_TRUE(softcard::allocazioni_vive().empty());
        softcard::azzera();
    }

    // Runs the self-test of card 0 and returns its status; its standard output goes to `uscita`.
    int autoprova(std::string& uscita) {
        ::testing::internal::CaptureStdout();
        const int stato = p2b_autoprova_dev(0);
        uscita = ::testing::internal::GetCapturedStdout();
        return stato;
    }

    // Corrupts one 64-bit word of the constant bank the way a faulty upload would.
    static void guasta_banca(std::size_t offset) {
        std::uint64_t parola = 0;
        ASSERT_EQ(cudaMemcpyFromSymbol(&parola, p2b::P2B_BANCA, 8, offset), cudaSuccess);
        parola ^= 0x10;
        ASSERT_EQ(cudaMemcpyToSymbol(p2b::P2B_BANCA, &parola, 8, offset), cudaSuccess);
    }
};

TEST_F(GpuAutoprova, UnaSchedaSanaPassaAllaMisuraPiena) {
    softcard::configura_schede({scheda(8, 6)});
    std::string uscita;
    EXPECT_EQ(autoprova(uscita), 0);
    EXPECT_EQ(uscita, "");
    controlla_lanci({{AUTOPROVA, 64, 128, 0}, {PERMUTAZIONI, 16, 64, 0}, {R4_FLAT, 16, 64, 0},
                     {R4_TABELLA, 4, 128, 65536}});
}

TEST_F(GpuAutoprova, UnaScheda75PassaAllaMisuraRidotta) {
    softcard::configura_schede({scheda(7, 5)});
    std::string uscita;
    EXPECT_EQ(autoprova(uscita), 0);
    EXPECT_EQ(uscita, "");
    controlla_lanci({{AUTOPROVA, 1, 32, 0}, {PERMUTAZIONI, 1, 8, 0}, {R4_FLAT, 1, 8, 0}});
    // The same through the thread's current card.
    softcard::azzera_lanci();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(p2b_autoprova_c(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(softcard::lanci().size(), 3u);
}

TEST_F(GpuAutoprova, UnProdottoSbagliatoMostraLaPrimaCoppiaDelThreadPiuBasso) {
    // Threads 9 and 5 go wrong at pair 6, a pair drawn from the generator (the reduced size
    // has 8 pairs per thread).
    softcard::configura_schede({scheda(7, 5)});
    p2b::guasti::autoprova_coppia = 6;
    p2b::guasti::autoprova_thread = (1ull << 9) | (1ull << 5);
    std::uint64_t seme = p2b::seme_autoprova(5), a = 0, b = 0;
    for (int p = 0; p <= 6; ++p) p2b::operandi_autoprova(seme, p, a, b);
    char attesa[128];
    std::snprintf(attesa, sizeof attesa, "  MISMATCH on 2 pairs.\n  first: a=%016llx b=%016llx\n",
                  static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    std::string uscita;
    EXPECT_EQ(autoprova(uscita), 1);
    EXPECT_EQ(uscita, attesa);
    // Both tests of the first stage ran; the second stage did not.
    controlla_lanci({{AUTOPROVA, 1, 32, 0}, {PERMUTAZIONI, 1, 8, 0}});
}

// The pair check forms one side of each product without a multiplier, so a card whose widening
// multiply went wrong (keeping only the low word, or giving nothing) fails it on every pair.
TEST(GpuAutoprovaCoppie, UnaMoltiplicazioneLargaSbagliataSiVede) {
    struct Bassa {
        std::uint64_t operator()(std::uint32_t a, std::uint32_t b) const {
            return static_cast<std::uint32_t>(std::uint64_t{a} * b);
        }
    };
    struct Nulla {
        std::uint64_t operator()(std::uint32_t, std::uint32_t) const { return 0; }
    };
    std::uint64_t seme = p2b::seme_autoprova(3);
    for (int p = 0; p < 300; ++p) {
        std::uint64_t a = 0, b = 0;
        p2b::operandi_autoprova(seme, p, a, b);
        SCOPED_TRACE(p);
        EXPECT_FALSE(p2b::coppia_discorde(a, b));
        EXPECT_TRUE(p2b::coppia_discorde(a, b, Bassa{}));
        EXPECT_TRUE(p2b::coppia_discorde(a, b, Nulla{}));
    }
}

struct CasoGuastoTabella {
    int major, minor;
    std::size_t offset;
    const char* riga;
};

// A corrupted constant makes every test of its stage mismatch, at either size.
TEST_F(GpuAutoprova, UnaTabellaSbagliataSiVedeConLaRigaEsatta) {
    const std::size_t due = offsetof(p2b::BancaCostanti, mds_due);
    const std::size_t rc = offsetof(p2b::BancaCostanti, r4_rc64) + 8 * 10;
    const CasoGuastoTabella casi[] = {
        {7, 5, due, "  MISMATCH on 8 tests out of 8.\n"},
        {8, 6, due, "  MISMATCH on 40960 tests out of 40960.\n"},
        {7, 5, rc, "  R4 MISMATCH on 64 output elements.\n"},
        {8, 6, rc, "  R4 MISMATCH on 65536 output elements.\n"},
    };
    for (const CasoGuastoTabella& c : casi) {
        SCOPED_TRACE(c.riga);
        softcard::azzera();
        softcard::configura_schede({scheda(c.major, c.minor)});
        guasta_banca(c.offset);
        std::string uscita;
        EXPECT_EQ(autoprova(uscita), 1);
        EXPECT_EQ(uscita, c.riga);
    }
}

TEST_F(GpuAutoprova, UnaVoceSbagliataDellaTabellaCondivisaSiVedeNelConfrontoR4) {
    softcard::configura_schede({scheda(8, 0)});
    p2b::guasti::tabella_condivisa = true;
    std::string uscita;
    EXPECT_EQ(autoprova(uscita), 1);
    EXPECT_TRUE(std::regex_match(uscita, std::regex("  TABLE R4 MISMATCH on [1-9][0-9]* output elements\\.\n")))
        << uscita;
}

struct CasoFallimento {
    softcard::Chiamata chiamata;
    unsigned n;
    int riga;
};

// The child process of a death test: the self-test of card 0 with one call failing.
void autoprova_con_guasto(const softcard::SchedaVirtuale& s, const CasoFallimento& c) {
    softcard::azzera();
    softcard::configura_schede({s});
    softcard::guasta(c.chiamata, c.n, cudaErrorLaunchFailure);
    p2b_autoprova_dev(0);
    std::fprintf(stderr, "returned\n");
    std::exit(0);
}

std::string riga_attesa(int riga) {
    const std::string testo = "CUDA error at line " + std::to_string(riga) + ": " +
                              cudaGetErrorString(cudaErrorLaunchFailure) + "\n";
    std::string atteso = "^";
    atteso += std::regex_replace(testo, std::regex("[.()]"), "\\$&");
    atteso += "$";
    return atteso;
}

// Every failing call of a stage ends the process with status 1 after its numbered line. A 7.5
// card runs the reduced sizes, so each child process is quick.
TEST_F(GpuAutoprova, UnaChiamataFallitaTerminaIlProcessoConLaSuaRiga) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using C = softcard::Chiamata;
    const CasoFallimento casi[] = {
        {C::cudaGetDevice, 1, 979},          {C::cudaGetDeviceProperties, 1, 980},
        {C::cudaMalloc, 1, 992},             {C::cudaMalloc, 2, 993},
        {C::cudaMalloc, 3, 994},             {C::cudaMemset, 1, 995},
        {C::cudaMemset, 2, 996},             {C::lancio, 1, 999},
        {C::cudaDeviceSynchronize, 1, 1000}, {C::cudaMemcpy, 1, 1005},
        {C::cudaMemcpy, 2, 1006},            {C::cudaMemcpy, 3, 1007},
        {C::cudaMalloc, 4, 1035},            {C::cudaMalloc, 5, 1036},
        {C::cudaMemset, 3, 1037},            {C::lancio, 2, 1039},
        {C::cudaDeviceSynchronize, 2, 1040}, {C::cudaMemcpy, 4, 1042},
        {C::cudaGetDevice, 2, 1194},         {C::cudaGetDeviceProperties, 2, 1195},
        {C::cudaMalloc, 6, 1206},            {C::lancio, 3, 1210},
        {C::cudaDeviceSynchronize, 3, 1211}, {C::cudaMemcpy, 5, 1212},
    };
    for (const CasoFallimento& c : casi) {
        SCOPED_TRACE(c.riga);
        EXPECT_EXIT(autoprova_con_guasto(scheda(7, 5), c), ::testing::ExitedWithCode(1), riga_attesa(c.riga));
    }
}

// The table stage exists only on 8.0 and later, which run the first stage at full size.
TEST_F(GpuAutoprova, UnaChiamataFallitaNellaFaseDellaTabellaTerminaIlProcesso) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using C = softcard::Chiamata;
    const CasoFallimento casi[] = {{C::lancio, 4, 1248}};
    for (const CasoFallimento& c : casi) {
        SCOPED_TRACE(c.riga);
        EXPECT_EXIT(autoprova_con_guasto(scheda(8, 0), c), ::testing::ExitedWithCode(1), riga_attesa(c.riga));
    }
}

TEST_F(GpuAutoprova, UnaSchedaSenzaImmagineFallisceAlPrimoLancio) {
    // 7.0 counts as full size but none of the six images runs on it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string testo = std::string("CUDA error at line 999: ") +
                              cudaGetErrorString(cudaErrorNoKernelImageForDevice) + "\n";
    EXPECT_EXIT(
        {
            softcard::azzera();
            softcard::configura_schede({scheda(7, 0)});
            p2b_autoprova_dev(0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^" + std::regex_replace(testo, std::regex("[.()]"), "\\$&") + "$");
}

TEST_F(GpuAutoprova, UnaSchedaSenzaMemoriaCondivisaBastanteTermina) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            softcard::azzera();
            softcard::SchedaVirtuale s = scheda(8, 6);
            s.sharedMemPerBlockOptin = 49152;
            softcard::configura_schede({s});
            p2b_autoprova_dev(0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        "^GPU sm_86 cannot run allbyte64: maxThreadsPerBlock=1024, sharedMemPerBlockOptin=49152, "
        "required=65536\nCUDA error at line 1241: .*\n$");
}

}  // namespace
