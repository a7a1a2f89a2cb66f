#pragma once
// The block template every search works on, and the target test.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <poseidon2b/tipi.hpp>

#include "orologio.hpp"

namespace zelk {
using poseidon2b::Digest;
using poseidon2b::u128;
}  // namespace zelk

namespace zelk::modello {

// Work on a template stops once its age plus this margin is no longer below its lifetime.
inline constexpr std::chrono::nanoseconds MARGINE = std::chrono::milliseconds(1500);

// Lifetime used when a reply gives no usable value.
inline constexpr std::chrono::nanoseconds VALIDITA_PREDEFINITA = std::chrono::seconds(30);

struct Modello {
    std::optional<std::uint64_t> altezza;
    Orologio::time_point ricevuto = Orologio::now();
    // Whole seconds when it comes from a node; finer values only in tests.
    std::chrono::nanoseconds validita = VALIDITA_PREDEFINITA;
    std::array<u128, 16> campi{};
    Digest target{};
    std::string id;
    unsigned indice_nonce = 10;

    // now - ricevuto, zero when the clock reads earlier.
    std::chrono::nanoseconds eta(Orologio::time_point adesso) const {
        return trascorso(ricevuto, adesso);
    }
    // True while the template may still be worked on at `adesso`.
    bool utilizzabile(Orologio::time_point adesso) const {
        return eta(adesso) + MARGINE < validita;
    }
};

// True when the digest is strictly below the target (byte 31 most significant).
bool sotto_il_target(const Digest& digest, const Digest& target);

}  // namespace zelk::modello

namespace zelk {
using modello::Modello;
}
