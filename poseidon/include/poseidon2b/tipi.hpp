#pragma once
// Plain value types shared by the hash library and its users.
#include <array>
#include <cstdint>

namespace poseidon2b {

// A field element of GF(2^128): which basis it is in is fixed by where it is used
// (tower at every interface, flat inside the permutation and the sponge).
using u128 = unsigned __int128;

// 32 bytes, compared as a 256-bit little-endian integer wherever it is compared.
using Digest = std::array<std::uint8_t, 32>;

// A field element as it crosses every interface: 16 bytes, least significant first.
using Byte16 = std::array<std::uint8_t, 16>;

constexpr u128 u128_da(std::uint64_t alto, std::uint64_t basso) {
    return (static_cast<u128>(alto) << 64) | basso;
}

constexpr std::uint64_t basso(u128 x) { return static_cast<std::uint64_t>(x); }
constexpr std::uint64_t alto(u128 x) { return static_cast<std::uint64_t>(x >> 64); }

constexpr Byte16 in_byte(u128 x) {
    Byte16 b{};
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(x >> (8 * i));
    return b;
}

constexpr u128 da_byte(const std::uint8_t* b) {
    u128 x = 0;
    for (int i = 15; i >= 0; --i) x = (x << 8) | b[i];
    return x;
}

constexpr u128 da_byte(const Byte16& b) { return da_byte(b.data()); }

}  // namespace poseidon2b
