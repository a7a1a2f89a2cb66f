/*
 * Runs indexed jobs on a few threads that claim indices from one shared atomic counter until none
 * are left.
 */
#include "in_parallelo.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace p2b_costo {

void in_parallelo(std::size_t quanti, std::uint64_t limite, const std::function<void(std::size_t)>& lavoro) {
    // For example, limit 0 with 6 jobs gives 1 thread, and limit 16 with 6 jobs gives 6 threads.
    const std::uint64_t fili = std::min<std::uint64_t>(std::max<std::uint64_t>(limite, 1), quanti);
    std::atomic<std::size_t> prossimo{0};
    std::vector<std::thread> attivi;
    for (std::uint64_t f = 0; f < fili; ++f) {
        attivi.emplace_back([&] {
            // Atomic increment hands each index to exactly one thread.
            for (std::size_t i = prossimo++; i < quanti; i = prossimo++) lavoro(i);
        });
    }
    for (std::thread& t : attivi) t.join();
}

}  // namespace p2b_costo
