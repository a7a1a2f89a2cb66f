#pragma once
// The benchmark's fixed inputs: the generator, the digest vectors, the comparison cases,
// the workload and the search-path fixture. All deterministic.
#include <cstdint>
#include <string>
#include <vector>

#include "esito.hpp"
#include "modello.hpp"
#include "pow.hpp"

namespace zelk::gpu::benchmark {

// The nonce base of every benchmark batch.
inline constexpr u128 BASE = poseidon2b::u128_da(0x0123456789abcdefULL, 0xfedcba9876543210ULL);

inline constexpr std::size_t CASI = 101029;
inline constexpr std::size_t VETTORI = 64;

// xorshift on 128 bits plus a constant; each step's new state is its output.
struct Generatore {
    u128 stato;
    u128 prossimo();
};

// 0, 1, 2^64 - 1, 2^127, 2^128 - 1, then 59 generator outputs.
std::vector<u128> vettori_digest();

// The comparison cases back to back (64 bytes each) and their expected answers.
struct CasiConfronto {
    std::vector<std::uint8_t> casi;
    std::vector<std::uint8_t> attesi;
};
CasiConfronto casi_confronto();

// The workload: sixteen equal fields, zero target, lifetime 3600 s, received at `ricevuto`.
Modello carico(Orologio::time_point ricevuto);

// -1, 0 or 1 as a is below, equal to or above b, read as 256-bit little-endian integers.
int confronta(const Digest& a, const Digest& b);

// The window of 64 nonces with exactly one hit under `target`, and that hit.
struct Fixture {
    u128 base = 0;
    u128 vincitore = 0;
    Digest target{};
};
Esito<Fixture, std::string> trova_fixture(const pow::Schema& schema, const Modello& carico);

}  // namespace zelk::gpu::benchmark
