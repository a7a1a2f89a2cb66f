#pragma once
// Fakes for the card code: the GPU module's functions (start from the real ones on the
// software card and replace some), a thread-safe clock whose pauses only move it on, and
// readers and writers of the work message and the response.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <poseidon_gpu.h>

#include "cards/ambiente.hpp"
#include "modello.hpp"

namespace zelk_test {

using zelk::u128;

// Starts at an arbitrary instant; a pause moves it on by the pause and returns at once.
class OrologioFinto {
public:
    zelk::Orologio::time_point adesso() const {
        return zelk::Orologio::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    void avanza(std::chrono::nanoseconds d) { ns_ += d.count(); }
    std::vector<std::chrono::nanoseconds> pause() const {
        std::lock_guard<std::mutex> g(m_);
        return pause_;
    }
    void pausa(std::chrono::nanoseconds d) {
        {
            std::lock_guard<std::mutex> g(m_);
            pause_.push_back(d);
        }
        avanza(d);
    }

private:
    std::atomic<std::int64_t> ns_{std::int64_t{1'000'000} * 1'000'000'000};
    mutable std::mutex m_;
    std::vector<std::chrono::nanoseconds> pause_;
};

// The real module and clock, with the clock and the pause taken from `orologio` when given.
inline std::shared_ptr<zelk::gpu::Ambiente> ambiente_finto(
    std::shared_ptr<OrologioFinto> orologio = nullptr) {
    auto a = std::make_shared<zelk::gpu::Ambiente>(*zelk::gpu::ambiente_reale());
    if (orologio) {
        a->adesso = [orologio] { return orologio->adesso(); };
        a->pausa = [orologio](std::chrono::nanoseconds d) { orologio->pausa(d); };
    }
    return a;
}

inline u128 leggi_u128(const std::uint8_t* p) {
    u128 x = 0;
    for (int i = 15; i >= 0; --i) x = (x << 8) | p[i];
    return x;
}

// The work message as the module reads it.
struct MessaggioLetto {
    std::array<u128, 16> campi{};
    unsigned indice_nonce = 0;
    zelk::Digest target{};
    u128 inizio = 0;
    std::uint64_t conteggio = 0;
    std::uint32_t max_risultati = 0;

    explicit MessaggioLetto(const std::uint8_t* m) {
        for (int i = 0; i < 16; ++i) campi[static_cast<std::size_t>(i)] = leggi_u128(m + 16 * i);
        indice_nonce = m[256];
        std::memcpy(target.data(), m + 257, 32);
        inizio = leggi_u128(m + 289);
        for (int i = 7; i >= 0; --i) conteggio = (conteggio << 8) | m[305 + i];
        for (int i = 3; i >= 0; --i) max_risultati = (max_risultati << 8) | m[313 + i];
    }
};

// Writes a response as a successful search call does.
inline void scrivi_risposta(std::uint8_t* r, std::uint32_t trovati, std::uint32_t consegnati,
                            std::uint64_t tentativi, const std::vector<u128>& nonce) {
    for (int i = 0; i < 4; ++i) r[i] = static_cast<std::uint8_t>(trovati >> (8 * i));
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(consegnati >> (8 * i));
    for (int i = 0; i < 8; ++i) r[8 + i] = static_cast<std::uint8_t>(tentativi >> (8 * i));
    for (std::size_t k = 0; k < nonce.size() && k < P2B_MAX_NONCE; ++k) {
        for (int i = 0; i < 16; ++i) r[16 + 16 * k + i] = static_cast<std::uint8_t>(nonce[k] >> (8 * i));
    }
}

}  // namespace zelk_test
