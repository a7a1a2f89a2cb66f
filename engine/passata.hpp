#pragma once
// One search pass, whatever searches: the state its threads share, their start and join, the
// report when one cannot start, and the result with its duration. The CPU search and the card
// backend each plug their own thread body into it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "modello.hpp"
#include "orologio.hpp"

namespace zelk {

// The result of one search pass, on the CPU or on the cards.
struct EsitoRicerca {
    std::vector<u128> trovati;            // in the order recorded
    std::chrono::nanoseconds durata{0};   // from the start of the call
    std::uint64_t tentativi = 0;          // 512 per batch begun, on the CPU
};

}  // namespace zelk

namespace zelk::passata {

// What the threads of one pass share: a stop flag, a tries counter and the nonces found.
// The flag and the counter are relaxed atomics: nothing else is published through them, and
// the found list is read only after every thread has been joined.
class Passata {
public:
    explicit Passata(Orologio::time_point avvio) : avvio_(avvio) {}
    Passata(const Passata&) = delete;
    Passata& operator=(const Passata&) = delete;

    bool fermata() const { return ferma_.load(std::memory_order_relaxed); }
    void conta(std::uint64_t tentati) { tentativi_.fetch_add(tentati, std::memory_order_relaxed); }
    // Appends the nonces in their order, then stops the pass.
    void registra(std::span<const u128> nonce);

    // Runs corpo(i) for i = 0 .. n - 1, each on its own thread, and returns when all have
    // ended. When a thread cannot be started, the ones running are stopped and joined and the
    // process ends with "a {chi} thread could not be started".
    void esegui(std::size_t n, std::string_view chi, const std::function<void(std::size_t)>& corpo);

    // After esegui: whether any nonce was found, and the result measured up to `fine`.
    bool trovato() const { return !trovati_.empty(); }
    EsitoRicerca esito(Orologio::time_point fine);

private:
    const Orologio::time_point avvio_;
    std::atomic<bool> ferma_{false};
    std::atomic<std::uint64_t> tentativi_{0};
    std::mutex serratura_;
    std::vector<u128> trovati_;
};

}  // namespace zelk::passata
