#pragma once
// Tip watcher: one background thread that polls the chain tip over and over and keeps the
// last good answer, so that the mining loop can ask for a fresh reading without waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orologio.hpp"
#include "punta.hpp"

namespace zelk::vedetta {

// Thread-safe; nothing stands for a failed poll. Only the watcher thread calls it.
using FunzionePunta = std::function<std::optional<Punta>()>;

// The monotonic clock the watcher stamps and ages readings with (tests give their own).
using FunzioneOrologio = std::function<Orologio::time_point()>;

// A reading older than this is no reading; exactly this old is still fresh.
inline constexpr std::chrono::nanoseconds ETA_MASSIMA = std::chrono::seconds(5);

namespace detail {
struct Lettura;
}

class Vedetta {
public:
    // Starts the detached "tip-watcher" thread, which polls at once and then after every
    // `pausa`; a thread that cannot be started ends the process.
    static Vedetta nuova(FunzionePunta sonda, std::chrono::nanoseconds pausa);
    static Vedetta nuova(FunzionePunta sonda, std::chrono::nanoseconds pausa,
                         FunzioneOrologio orologio);

    Vedetta(Vedetta&&) noexcept = default;
    Vedetta& operator=(Vedetta&&) noexcept;
    Vedetta(const Vedetta&) = delete;
    Vedetta& operator=(const Vedetta&) = delete;
    // Stops the thread: it ends after the poll and the pause in progress.
    ~Vedetta();

    // The last good reading when it is at most ETA_MASSIMA old; never waits for the network.
    std::optional<Punta> punta() const;

private:
    Vedetta() = default;
    void ferma();

    std::shared_ptr<detail::Lettura> stato;
    std::shared_ptr<std::atomic<bool>> attiva;
};

}  // namespace zelk::vedetta
