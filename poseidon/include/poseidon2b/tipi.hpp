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

constexpr u128 u128_da(std::uint64_t alto, std::uint64_t basso) {
    return (static_cast<u128>(alto) << 64) | basso;
}

}  // namespace poseidon2b
