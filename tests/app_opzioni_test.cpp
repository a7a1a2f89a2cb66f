// Command-line lookup, the lenient numeric options and the dispatch order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "mining/preparazione.hpp"
#include "opzioni.hpp"
#include "processori.hpp"

namespace zelk_worker {
namespace {

Argomenti riga(std::vector<std::string> dopo) {
    // Puts the program name in front, as argv[0].
    Argomenti a{"zelk-gpu"};
    a.insert(a.end(), dopo.begin(), dopo.end());
    return a;
}

TEST(Presenza, ExactMatchAnywhereIncludingValuesAndProgramName) {
    // presente matches whole arguments exactly and case-sensitively anywhere, including option
    // values and argv[0]. The list form matches if any listed spelling is present.
    EXPECT_TRUE(presente(riga({"--key", "-h"}), "-h"));
    EXPECT_TRUE(presente(riga({}), "zelk-gpu"));
    EXPECT_FALSE(presente(riga({"--GPU"}), "--gpu"));
    EXPECT_FALSE(presente(riga({"--gpu="}), "--gpu"));
    EXPECT_FALSE(presente(riga({" --gpu"}), "--gpu"));
    EXPECT_FALSE(presente(riga({"--gp"}), "--gpu"));
    EXPECT_TRUE(presente(riga({"--aiuto"}), {"--help", "--aiuto", "-h"}));
    EXPECT_FALSE(presente(riga({"--verbose"}), {"--help", "--aiuto", "-h"}));
}

struct CasoValore {
    std::vector<std::string> argomenti;
    std::string nome;
    std::optional<std::string> alias;
    // nullopt in atteso means the lookup finds no value.
    std::optional<std::string> atteso;
};

TEST(ValoreOpzione, LookupRules) {
    // The main name is searched first: its first occurrence followed by another argument gives
    // that argument verbatim, even if it looks like an option. If no such occurrence exists, the
    // alias is searched the same way, so --in-flight beats --invii wherever each appears.
    const std::vector<CasoValore> casi = {
        {{"--threads", "4", "--threads", "8"}, "--threads", "--thread", "4"},
        {{"--thread", "6", "--threads"}, "--threads", "--thread", "6"},
        {{"--threads", "--thread", "6"}, "--threads", "--thread", "--thread"},
        {{"--invii", "5"}, "--in-flight", "--invii", "5"},
        {{"--invii", "5", "--in-flight", "7"}, "--in-flight", "--invii", "7"},
        {{"--in-flight", "7", "--invii", "5"}, "--in-flight", "--invii", "7"},
        {{"--invii", "5", "--in-flight"}, "--in-flight", "--invii", "5"},
        {{"--in-flight"}, "--in-flight", "--invii", std::nullopt},
        {{"--invii"}, "--in-flight", "--invii", std::nullopt},
        {{}, "--in-flight", "--invii", std::nullopt},
        {{"--worker"}, "--worker", std::nullopt, std::nullopt},
        {{"--worker", ""}, "--worker", std::nullopt, ""},
        {{"--worker", "--gpu"}, "--worker", std::nullopt, "--gpu"},
        {{"--worker", "-1"}, "--worker", std::nullopt, "-1"},
        {{"--pool", "a", "--pool"}, "--pool", std::nullopt, "a"},
        {{"--key", "--pool", "x"}, "--pool", std::nullopt, "x"},
        {{"--key", "--pool", "x"}, "--key", std::nullopt, "--pool"},
        {{"--Worker", "x"}, "--worker", std::nullopt, std::nullopt},
    };
    for (const auto& c : casi) {
        const auto a = riga(c.argomenti);
        const auto valore = c.alias ? valore_opzione(a, c.nome, *c.alias) : valore_opzione(a, c.nome);
        std::string descrizione;
        for (const auto& s : c.argomenti) descrizione += "[" + s + "]";
        EXPECT_EQ(valore, c.atteso) << c.nome << " in " << descrizione;
    }
}

TEST(ValoreOpzione, ProgramNameIsSearchedToo) {
    // There is no program name in front here, so --worker sits at index 0 and is still found.
    const Argomenti a{"--worker", "rig"};
    EXPECT_EQ(valore_opzione(a, "--worker"), "rig");
}

TEST(FiliDiRicerca, ValueOrProcessorCount) {
    constexpr std::uint64_t cpu = 12;
    // A value is an unsigned decimal with an optional leading '+', and leading zeros are allowed;
    // 0 is kept. Blanks, '-', a bare '+' or a value of 2^64 fall back to the processor count. An
    // invalid main value does not fall through to --thread.
    const std::vector<std::pair<std::vector<std::string>, std::uint64_t>> casi = {
        {{}, cpu},
        {{"--threads", "4", "--threads", "8"}, 4},
        {{"--thread", "6", "--threads"}, 6},
        {{"--threads", "--thread", "6"}, cpu},
        {{"--threads", "+8"}, 8},
        {{"--threads", "08"}, 8},
        {{"--threads", "0"}, 0},
        {{"--threads", " 8"}, cpu},
        {{"--threads", "-1"}, cpu},
        {{"--threads", "+"}, cpu},
        {{"--threads", "18446744073709551616"}, cpu},
        {{"--threads", "x", "--thread", "3"}, cpu},
        {{"--threads"}, cpu},
        {{"--thread", "3"}, 3},
    };
    for (const auto& [argomenti, atteso] : casi) {
        EXPECT_EQ(fili_di_ricerca(riga(argomenti), cpu), atteso) << argomenti.size();
    }
}

TEST(InviiInVolo, ValueOrSixtyFour) {
    // Unlike the thread count, 0 here falls back to 64; the largest 64-bit value is accepted. A 0
    // given with --in-flight still beats a valid --invii.
    const std::vector<std::pair<std::vector<std::string>, std::uint64_t>> casi = {
        {{}, 64},
        {{"--in-flight", "0"}, 64},
        {{"--in-flight", "x"}, 64},
        {{"--in-flight"}, 64},
        {{"--in-flight", "1"}, 1},
        {{"--invii", "5"}, 5},
        {{"--invii", "5", "--in-flight", "9"}, 9},
        {{"--invii", "5", "--in-flight"}, 5},
        {{"--in-flight", "0", "--invii", "5"}, 64},
        {{"--in-flight", "+18446744073709551615"}, 18446744073709551615ULL},
    };
    for (const auto& [argomenti, atteso] : casi) {
        EXPECT_EQ(invii_in_volo(riga(argomenti)), atteso) << argomenti.size();
    }
}

TEST(ProcessoriLogici, AtLeastOne) {
    EXPECT_GE(zelk::processori_logici(), 1u);
}

TEST(Dispatch, EarlierTestsWin) {
    // Modes are tested in a fixed order: version, help, GPU benchmark, digest, self-test, then
    // mining. Only exact spellings count, and a flag that is an option value still counts, so
    // "--key -h" gives help.
    const std::vector<std::pair<std::vector<std::string>, Modo>> casi = {
        {{}, Modo::Mining},
        {{"--help", "--version"}, Modo::Versione},
        {{"-V"}, Modo::Versione},
        {{"--key", "-h"}, Modo::Aiuto},
        {{"--aiuto"}, Modo::Aiuto},
        {{"--benchmark-gpu", "--help"}, Modo::Aiuto},
        {{"--gpu-benchmark", "--digest"}, Modo::BenchmarkGpu},
        {{"--digest", "--self-test"}, Modo::Digest},
        {{"--self-test", "--pool", "lunveth", "--gpu"}, Modo::ProvaCatena},
        {{"--prova-catena"}, Modo::ProvaCatena},
        {{"--pool", "lunveth", "--verbose"}, Modo::Mining},
        {{"--worker", "--self-test"}, Modo::ProvaCatena},
        {{"--Version", "--HELP", "--selftest"}, Modo::Mining},
    };
    for (const auto& [argomenti, atteso] : casi) {
        EXPECT_EQ(scegli_modo(riga(argomenti)), atteso) << argomenti.size();
    }
}

TEST(Dispatch, GpuIsAPresenceTest) {
    // --gpu is found even as the value of --worker, and "--gpus" does not match.
    EXPECT_TRUE(usa_gpu(riga({"--worker", "--gpu"})));
    EXPECT_FALSE(usa_gpu(riga({"--gpus"})));
}

}  // namespace
}  // namespace zelk_worker
