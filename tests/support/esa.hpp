#pragma once
// Hex helpers for the tests: readable failure messages, literal digests, hex fields.
#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include <poseidon2b/tipi.hpp>

#include "esadecimale.hpp"

namespace zelk_test {

using poseidon2b::u128;

// "0x" and 32 digits, most significant first.
inline std::string esa(u128 x) { return zelk::esadecimale_0x(x); }

// Bytes as two lowercase hex digits each, first byte first.
inline std::string esa_byte(std::span<const std::uint8_t> byte) { return zelk::esadecimale(byte); }

inline std::string esa(const poseidon2b::Digest& d) { return esa_byte(d); }

// Parses 64 hex digits, first pair = byte 0; all zero when they are not.
inline poseidon2b::Digest digest_da(std::string_view hex) {
    poseidon2b::Digest d{};
    const auto byte = zelk::da_esadecimale(hex);
    if (byte && byte->size() == d.size()) std::copy(byte->begin(), byte->end(), d.begin());
    return d;
}

inline u128 casuale(std::mt19937_64& g) { return poseidon2b::u128_da(g(), g()); }

// Values that exercise the edges: zero, one, single top bits, all ones, alternating bits.
inline const u128 SPIGOLI[] = {
    0,
    1,
    2,
    u128{1} << 63,
    u128{1} << 64,
    u128{1} << 127,
    ~u128{0},
    ~u128{0} >> 1,
    poseidon2b::u128_da(0x5555555555555555, 0x5555555555555555),
    poseidon2b::u128_da(0xaaaaaaaaaaaaaaaa, 0xaaaaaaaaaaaaaaaa),
    poseidon2b::u128_da(0xffffffffffffffff, 0),
    poseidon2b::u128_da(0, 0xffffffffffffffff),
};

}  // namespace zelk_test
