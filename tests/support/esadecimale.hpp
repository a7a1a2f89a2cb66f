#pragma once
// Hex helpers for the tests: readable failure messages, literal digests, hex fields.
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include <poseidon2b/tipi.hpp>

namespace prova {

using poseidon2b::u128;

inline std::string esa(u128 x) {
    static const char* cifre = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 31; i >= 0; --i, x >>= 4) s[i] = cifre[static_cast<unsigned>(x & 0xF)];
    return "0x" + s;
}

// Bytes as two lowercase hex digits each, first byte first.
inline std::string esa_byte(std::span<const std::uint8_t> byte) {
    static constexpr char CIFRE[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * byte.size());
    for (const auto b : byte) {
        s += CIFRE[b >> 4];
        s += CIFRE[b & 0xF];
    }
    return s;
}

inline std::string esa(const poseidon2b::Digest& d) { return esa_byte(d); }

// Parses 64 hex digits, first pair = byte 0.
inline poseidon2b::Digest digest_da(std::string_view hex) {
    poseidon2b::Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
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

}  // namespace prova
