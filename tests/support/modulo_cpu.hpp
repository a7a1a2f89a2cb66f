#pragma once
// A GPU module that computes everything on the CPU, at once and exactly: comparisons, digests
// and searches. Timed batches report a chosen kernel time and move a fake clock.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <poseidon2b/spugna.hpp>

#include "cards/ambiente.hpp"
#include "pow.hpp"
#include "support/gpu_finta.hpp"

namespace zelk_test {

// A module that computes everything exactly as the CPU does, instantly; its timed batches
// report `ms` milliseconds and move the fake clock by `passo`.
struct ModuloCpu {
    std::shared_ptr<zelk_test::OrologioFinto> orologio = std::make_shared<zelk_test::OrologioFinto>();
    float ms = 1.5f;
    std::chrono::nanoseconds passo = std::chrono::milliseconds(2);
    std::vector<u128> inizi_cronometrati;  // starts of the full-size timed batches
    int confronti = 0;

    static void cerca_cpu(const std::uint8_t* m, std::uint8_t* r) {
        const MessaggioLetto l(m);
        std::vector<u128> trovati;
        for (std::uint64_t i = 0; i < l.conteggio && l.conteggio <= 4096; ++i) {
            const u128 n = l.inizio + i;
            auto campi = l.campi;
            campi[10] = n;
            if (zelk::modello::sotto_il_target(zelk::pow::schema().digest(campi), l.target)) trovati.push_back(n);
        }
        zelk_test::scrivi_risposta(r, static_cast<std::uint32_t>(trovati.size()),
                                   static_cast<std::uint32_t>(trovati.size()), l.conteggio, trovati);
    }

    std::shared_ptr<zelk::gpu::Ambiente> ambiente(int schede = 1) {
        auto a = zelk_test::ambiente_finto(orologio);
        a->modulo.conta_gpu = [schede] { return schede; };
        a->modulo.autoprova_dev = [](std::int32_t) { return 0; };
        a->modulo.prova_confronto_lazy_dev = [this](std::int32_t, const std::uint8_t* casi,
                                                    std::uint32_t n, std::uint8_t* esiti) {
            ++confronti;
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint8_t* c = casi + 64 * std::size_t{i};
                const zelk::Digest d =
                    poseidon2b::spugna::uscita(poseidon2b::da_byte(c), poseidon2b::da_byte(c + 16));
                zelk::Digest t;
                std::copy(c + 32, c + 64, t.begin());
                esiti[i] = zelk::modello::sotto_il_target(d, t) ? 1 : 0;
            }
            return 0;
        };
        a->modulo.digest_buf_dev = [](std::int32_t, const std::uint8_t* campi, std::uint8_t* d) {
            std::array<u128, 16> c;
            for (int i = 0; i < 16; ++i) c[static_cast<std::size_t>(i)] = poseidon2b::da_byte(campi + 16 * i);
            const zelk::Digest x = zelk::pow::schema().digest(c);
            std::copy(x.begin(), x.end(), d);
            return 0;
        };
        a->modulo.cerca_buf_dev = [](std::int32_t, const std::uint8_t* m, std::uint8_t* r) {
            cerca_cpu(m, r);
            return 0;
        };
        a->modulo.cerca_buf_dev_timed = [this](std::int32_t, const std::uint8_t* m,
                                               std::uint8_t* r, float* t) {
            const MessaggioLetto l(m);
            if (l.conteggio != 64) inizi_cronometrati.push_back(l.inizio);
            cerca_cpu(m, r);
            *t = ms;
            orologio->avanza(passo);
            return 0;
        };
        return a;
    }
};


}  // namespace zelk_test
