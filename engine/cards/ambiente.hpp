#pragma once
// What the card code talks to: the GPU module's functions, the monotonic clock and the pause
// of a card thread. The real ones by default; tests put fakes in their place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "orologio.hpp"

namespace zelk::gpu {

// The GPU module's entry points, with their C signatures.
struct Modulo {
    std::function<int()> conta_gpu;
    std::function<int()> perche_niente_gpu;
    std::function<int(std::int32_t)> autoprova_dev;
    std::function<int(std::int32_t, const std::uint8_t*, std::uint8_t*)> cerca_buf_dev;
    std::function<int(std::int32_t, const std::uint8_t*, std::uint8_t*, float*)>
        cerca_buf_dev_timed;
    std::function<int(std::int32_t, const std::uint8_t*, std::uint8_t*)> digest_buf_dev;
    std::function<int(std::int32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*)>
        prova_confronto_lazy_dev;
};

struct Ambiente {
    Modulo modulo;
    std::function<Orologio::time_point()> adesso;
    // Pauses the calling thread for the whole span, also when a signal arrives meanwhile.
    std::function<void(std::chrono::nanoseconds)> pausa;
};

// The p2b_* functions, the monotonic clock and real pauses. Shared, never changed.
std::shared_ptr<const Ambiente> ambiente_reale();

}  // namespace zelk::gpu
