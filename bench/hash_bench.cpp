// The hash on one core: both permutation variants, one proof-of-work digest, and the
// per-nonce digest of the search's fast path.
#include <benchmark/benchmark.h>

#include <string>

#include <poseidon2b/basi.hpp>
#include <poseidon2b/intermedio.hpp>
#include <poseidon2b/permutazione.hpp>
#include <poseidon2b/varianti.hpp>

#include "pow.hpp"

namespace {

namespace perm = poseidon2b::permutazione;

// A fixed starting state shared by the permutation benchmarks. One word is all ones, and another
// has only its top and bottom bits set.
perm::Stato stato_iniziale() {
    return {poseidon2b::u128_da(0x0123456789abcdef, 0x0fedcba987654321), 0x1111, ~poseidon2b::u128{0},
            (poseidon2b::u128{1} << 127) + 1};
}

void BM_PermutaPortatile(benchmark::State& state) {
    perm::Stato s = stato_iniziale();
    for (auto _ : state) {
        perm::permuta_portatile(s);
        // The state is permuted in place, so each step works on the last result, and DoNotOptimize
        // keeps the loop from being dropped.
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PermutaPortatile);

void BM_PermutaClmul(benchmark::State& state) {
    // On a processor without carry-less multiply, the run is reported as skipped.
    if (!poseidon2b::varianti::disponibile(poseidon2b::varianti::Variante::clmul)) {
        state.SkipWithError("no carry-less multiply on this processor");
        return;
    }
    perm::Stato s = stato_iniziale();
    for (auto _ : state) {
        perm::permuta_clmul(s);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PermutaClmul);

// Eight states per call; items are single-state permutations.
void BM_Permuta8(benchmark::State& state) {
    // Each argument from DenseRange(0, 2) becomes a Variante by its numeric value, and the run is
    // labelled with that variant's name.
    const auto v = static_cast<poseidon2b::varianti::Variante>(state.range(0));
    state.SetLabel(std::string(poseidon2b::varianti::nome(v)));
    if (!poseidon2b::varianti::disponibile(v)) {
        state.SkipWithError("variant not run: this processor or OS lacks it");
        return;
    }
    const auto permuta = poseidon2b::varianti::permuta8(v);
    perm::Gruppo g;
    for (std::size_t j = 0; j < perm::CORSIE; ++j) {
        const perm::Stato s = stato_iniziale();
        // Lane j gets the base state with j added to every word, so no two lanes are equal.
        for (int k = 0; k < perm::PAROLE; ++k) g[k][j] = s[k] + j;
    }
    for (auto _ : state) {
        permuta(g);
        benchmark::DoNotOptimize(g);
    }
    // Each call permutes CORSIE states, so items count lanes, not calls.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(perm::CORSIE));
}
BENCHMARK(BM_Permuta8)->DenseRange(0, 2);

zelk::pow::Campi campi_di_prova() {
    zelk::pow::Campi c;
    // Field i is built from i times a fixed constant and i itself, so field 0 is zero.
    for (unsigned i = 0; i < 16; ++i) c[i] = poseidon2b::u128_da(i * 0x9e3779b97f4a7c15, i);
    return c;
}

void BM_DigestPow(benchmark::State& state) {
    const auto& schema = zelk::pow::schema();
    zelk::pow::Campi c = campi_di_prova();
    for (auto _ : state) {
        benchmark::DoNotOptimize(schema.digest(c));
        // Changing field 10 each round gives every digest a new input.
        ++c[10];
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DigestPow);

void BM_DigestVeloce(benchmark::State& state) {
    const auto permuta = poseidon2b::varianti::permuta1(poseidon2b::varianti::scelta());
    // The intermediate state is prepared once, outside the loop, from the schema's domain and the
    // test fields, so the loop measures only the per-nonce digest.
    const auto im =
        poseidon2b::intermedio::prepara(zelk::pow::schema().dominio, campi_di_prova(), permuta);
    poseidon2b::u128 nonce = 0x1234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(poseidon2b::intermedio::digest(im, nonce, permuta));
        ++nonce;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DigestVeloce);

void BM_TowerAFlat(benchmark::State& state) {
    poseidon2b::u128 x = 0x1234;
    for (auto _ : state) {
        // Adding 1 and feeding the result back makes each call depend on the last one.
        x = poseidon2b::basi::tower_a_flat(x) + 1;
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TowerAFlat);

}  // namespace
