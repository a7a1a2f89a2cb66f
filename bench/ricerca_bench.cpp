// The CPU search's fast path in nonces per second, for each permutation variant: a target
// nothing meets, and a template whose lifetime ends each pass after about 400 ms. Items are
// the nonces tried per second of wall-clock time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>
#include <thread>

#include <poseidon2b/varianti.hpp>

#include "modello.hpp"
#include "pow.hpp"
#include "ricerca.hpp"

namespace {

using namespace std::chrono_literals;

// Processor time of the whole process (all threads), in seconds.
double secondi_cpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void BM_CercaVeloce(benchmark::State& state) {
    const auto variante = static_cast<poseidon2b::varianti::Variante>(state.range(0));
    const unsigned fili = static_cast<unsigned>(state.range(1));
    state.SetLabel(std::string(poseidon2b::varianti::nome(variante)));
    if (!poseidon2b::varianti::disponibile(variante)) {
        state.SkipWithError("variant not run: this processor or OS lacks it");
        return;
    }
    zelk::Modello m;
    for (unsigned i = 0; i < 16; ++i) m.campi[i] = poseidon2b::u128_da(i, i * 0x9e3779b97f4a7c15);
    m.target = {};
    m.indice_nonce = 10;
    std::uint64_t tentativi = 0;
    poseidon2b::u128 inizio = 0x1234;
    const double cpu_prima = secondi_cpu();
    for (auto _ : state) {
        m.ricevuto = zelk::Orologio::now();
        m.validita = zelk::modello::MARGINE + 400ms;
        const auto e =
            zelk::ricerca::detail::cerca_con(m, zelk::pow::schema(), fili, inizio, variante);
        tentativi += e.tentativi;
        inizio += e.tentativi;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(tentativi));
    state.counters["threads"] = fili;
    // Nonces per second of processor time: what one thread gets when it has a core to itself,
    // readable even when other work shares the machine.
    const double cpu = secondi_cpu() - cpu_prima;
    if (cpu > 0) state.counters["per_cpu_s"] = static_cast<double>(tentativi) / cpu;
}
void fili(benchmark::internal::Benchmark* b) {
    const int tutti = static_cast<int>(std::thread::hardware_concurrency());
    for (const auto v : poseidon2b::varianti::TUTTE) {
        const int variante = static_cast<int>(v);
        b->Args({variante, 1})->Args({variante, 8});
        if (tutti > 1 && tutti != 8) b->Args({variante, tutti});
    }
}

BENCHMARK(BM_CercaVeloce)
    ->Apply(fili)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
