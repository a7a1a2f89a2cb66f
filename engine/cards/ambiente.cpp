#include "cards/ambiente.hpp"

#include <cerrno>
#include <ctime>

#include <poseidon_gpu.h>

#include "secondi.hpp"

namespace zelk::gpu {

namespace {

// An absolute wake-up time on the monotonic clock, so an interrupted sleep resumes for the
// time that is left and never for the whole span again.
void pausa_monotona(std::chrono::nanoseconds durata) {
    if (durata <= std::chrono::nanoseconds::zero()) return;
    timespec sveglia{};
    ::clock_gettime(CLOCK_MONOTONIC, &sveglia);
    const auto totale = std::chrono::nanoseconds(sveglia.tv_nsec) + durata;
    sveglia.tv_sec += static_cast<time_t>(secondi_interi(totale));
    sveglia.tv_nsec = static_cast<long>((totale % std::chrono::seconds(1)).count());
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &sveglia, nullptr) == EINTR) {
    }
}

}  // namespace

std::shared_ptr<const Ambiente> ambiente_reale() {
    static const std::shared_ptr<const Ambiente> reale = [] {
        auto a = std::make_shared<Ambiente>();
        a->modulo.conta_gpu = p2b_conta_gpu;
        a->modulo.perche_niente_gpu = p2b_perche_niente_gpu;
        a->modulo.autoprova_dev = p2b_autoprova_dev;
        a->modulo.cerca_buf_dev = p2b_cerca_buf_dev;
        a->modulo.cerca_buf_dev_timed = p2b_cerca_buf_dev_timed;
        a->modulo.digest_buf_dev = p2b_digest_buf_dev;
        a->modulo.prova_confronto_lazy_dev = p2b_prova_confronto_lazy_dev;
        a->adesso = [] { return Orologio::now(); };
        a->pausa = pausa_monotona;
        return std::shared_ptr<const Ambiente>(std::move(a));
    }();
    return reale;
}

}  // namespace zelk::gpu
