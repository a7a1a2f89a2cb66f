// The offline benchmark: per card, the lazy comparison, the digests and the search path
// against the CPU, then warm-up and measured batches on a zero target.
#include <cmath>
#include <limits>

#include <poseidon2b/basi.hpp>
#include <poseidon_gpu.h>

#include "cards/dati_benchmark.hpp"
#include "cards/gpu.hpp"
#include "cards/testo.hpp"
#include "esadecimale.hpp"

namespace zelk::gpu {

namespace {

using Errore = std::optional<std::string>;

// Short integer-to-text helper for the error messages below.
std::string n(std::int64_t x) { return std::to_string(x); }

// Each case takes 64 bytes (two 16-byte digest halves in the flat basis, then the 32-byte target),
// so the buffer must hold exactly 64 bytes per expected answer; for example 101029 cases need
// 6465856 bytes.
Errore confronto_pigro(const Modulo& m, std::int32_t c, const benchmark::CasiConfronto& casi) {
    if (casi.casi.size() != casi.attesi.size() * 64) {
        return std::string("internal lazy target-check buffer length mismatch");
    }
    // The count goes to the module as 32 bits, so a larger count could not be passed intact and is
    // refused first.
    if (casi.attesi.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::string("too many lazy target-check cases");
    }
    std::vector<std::uint8_t> esiti(casi.attesi.size(), 0);
    const int s = m.prova_confronto_lazy_dev(c, casi.casi.data(),
                                             static_cast<std::uint32_t>(casi.attesi.size()),
                                             esiti.data());
    // Status order: card not selectable, then codes from P2B_ERRORE_CUDA upward (the offset is
    // removed to show the runtime number), then any other non-OK status.
    if (s == P2B_SCHEDA_ERRATA) return "card " + n(c) + " cannot be selected";
    if (s >= P2B_ERRORE_CUDA) {
        return std::string(BACKEND) + " runtime error " + n(s - P2B_ERRORE_CUDA) +
               " while checking the lazy target comparison on card " + n(c);
    }
    if (s != P2B_OK) {
        return "card " + n(c) + " returned error " + n(s) + " during the lazy target comparison check";
    }
    // Reports the first case where the card's answer differs from the CPU's, with its index.
    for (std::size_t i = 0; i < esiti.size(); ++i) {
        if (esiti[i] != casi.attesi[i]) {
            return "lazy target comparison mismatch on card " + n(c) + ", case " +
                   std::to_string(i) + ": CPU " + n(casi.attesi[i]) + ", GPU " + n(esiti[i]);
        }
    }
    return std::nullopt;
}

// Each vector is set as the nonce, the digest is taken on the CPU, and the same 16 fields of 16
// bytes each (256 bytes in all) are sent to the card for its digest.
Errore digest(const Modulo& m, std::int32_t c, const pow::Schema& schema, const Modello& carico,
              const std::vector<u128>& vettori) {
    for (std::size_t i = 0; i < vettori.size(); ++i) {
        const pow::Campi campi = pow::campi_con_nonce(carico.campi, 10, vettori[i]);
        const Digest cpu = schema.digest(campi);
        std::uint8_t ingresso[256];
        for (std::size_t f = 0; f < 16; ++f) {
            const auto b = poseidon2b::in_byte(campi[f]);
            std::copy(b.begin(), b.end(), ingresso + 16 * f);
        }
        Digest gpu{};
        const int s = m.digest_buf_dev(c, ingresso, gpu.data());
        if (s == P2B_SCHEDA_ERRATA) return "card " + n(c) + " cannot be selected";
        if (s >= P2B_ERRORE_CUDA) {
            return std::string(BACKEND) + " runtime error " + n(s - P2B_ERRORE_CUDA) +
                   " while checking the digest on card " + n(c);
        }
        if (s != P2B_OK) return "card " + n(c) + " returned error " + n(s) + " while checking the digest";
        // Byte-for-byte comparison of the two 32-byte digests; the first differing vector ends the
        // check.
        if (cpu != gpu) {
            return "CPU/GPU mismatch on card " + n(c) + ", vector " + std::to_string(i) +
                   ", nonce " + esadecimale_0x(vettori[i]) + ": CPU " + esadecimale(cpu) +
                   ", GPU " + esadecimale(gpu);
        }
    }
    return std::nullopt;
}

// Milliseconds as a float to nanoseconds, rounded to the nearest; absurdly large values
// saturate instead of overflowing.
std::chrono::nanoseconds da_millisecondi(float ms) {
    // Example: 1.5 ms gives 1500000 ns. NaN fails `ns < 9.2e18` too, so it saturates like
    // infinity; the bound sits just below the largest 64-bit count.
    const double ns = std::round(static_cast<double>(ms) * 1e6);
    if (!(ns < 9.2e18)) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

void aggiungi_caso_confronto(std::vector<std::uint8_t>& casi, std::vector<std::uint8_t>& attesi,
                             const Digest& digest, const Digest& target) {
    // Each 16-byte digest half is converted from the tower to the flat basis before it is stored;
    // the target is stored unchanged, and the expected answer is computed on the CPU from the
    // unconverted digest.
    for (std::size_t meta = 0; meta < 2; ++meta) {
        const u128 tower = poseidon2b::da_byte(digest.data() + 16 * meta);
        const auto flat = poseidon2b::in_byte(poseidon2b::basi::tower_a_flat(tower));
        casi.insert(casi.end(), flat.begin(), flat.end());
    }
    casi.insert(casi.end(), target.begin(), target.end());
    attesi.push_back(modello::sotto_il_target(digest, target) ? 1 : 0);
}

Esito<std::vector<BenchmarkGpu>, std::string> Gpu::benchmark_offline(
    const pow::Schema& schema, std::uint64_t warmups, std::uint64_t repeats) const {
    // Keeps `warmups + repeats` in the loop bound from wrapping: warmups = 2^64 - 1 with repeats =
    // 1 is refused.
    if (warmups > std::numeric_limits<std::uint64_t>::max() - repeats) {
        return std::string("too many benchmark repetitions");
    }
    const Ambiente& a = *ambiente_;
    // The vectors, workload and comparison cases are built once and reused for every card.
    const std::vector<u128> vettori = benchmark::vettori_digest();
    const Modello carico = benchmark::carico(a.adesso());
    const benchmark::CasiConfronto casi = benchmark::casi_confronto();

    std::vector<BenchmarkGpu> risultati;
    // Per card: three correctness checks, then the timed batches; any failure ends the whole
    // benchmark with no partial results.
    for (const std::int32_t c : schede_) {
        if (auto e = confronto_pigro(a.modulo, c, casi)) return *e;
        if (auto e = digest(a.modulo, c, schema, carico, vettori)) return *e;
        if (auto e = verifica_percorso_ricerca(c, schema, carico)) return *e;

        BenchmarkGpu b;
        for (std::uint64_t k = 0; k < warmups + repeats; ++k) {
            float ms = 0.0f;
            const auto inizio = a.adesso();
            // Batch k starts at BASE + lotto x k, so batches cover consecutive, non-overlapping
            // nonce ranges; with lotto 16777216, batch 1 starts at BASE + 16777216. Passing &ms
            // selects the timed entry point.
            auto r = un_lotto_interno(lotto_, c, carico, benchmark::BASE + u128{lotto_} * k, &ms, a);
            const auto fine = a.adesso();
            if (!r) return "benchmark on card " + n(c) + ": " + r.errore().testo();
            const EsitoLotto& esito = *r;
            // The workload's target is zero, and any delivered nonce is treated as a failure.
            if (!esito.trovati.empty()) {
                return "card " + n(c) + " returned a nonce with the impossible zero target";
            }
            // A batch must report exactly lotto_ tries, neither fewer nor more.
            if (esito.tentativi != lotto_) {
                return "card " + n(c) + " tried " + std::to_string(esito.tentativi) +
                       " nonces instead of exact batch " + std::to_string(lotto_);
            }
            // Written as a negated test so NaN is rejected along with infinity, zero and negative
            // times.
            if (!(std::isfinite(ms) && ms > 0.0f)) {
                return "card " + n(c) + " returned an invalid kernel time: " +
                       testo::numero_float(ms) + " ms";
            }
            // Warm-ups are run but not recorded; repeat numbers start at 1, so with warmups = 2, k
            // = 2 is stored as repeat 1.
            if (k >= warmups) {
                b.campioni.push_back({k - warmups + 1, lotto_, da_millisecondi(ms),
                                      trascorso(inizio, fine)});
            }
        }
        // Records how many digest vectors and comparison cases passed, and the two search-path
        // checks.
        b.full_digest = vettori.size();
        b.target_compare = casi.attesi.size();
        b.search_path = 2;
        b.scheda = c;
        risultati.push_back(std::move(b));
    }
    return risultati;
}

}  // namespace zelk::gpu
