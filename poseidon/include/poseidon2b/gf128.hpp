#pragma once
// Arithmetic in the flat basis of GF(2^128): GF(2)[x]/(x^128 + x^7 + x^2 + x + 1).
#include <cstdint>

#include "tipi.hpp"

namespace poseidon2b::gf128 {

// Reduces a 256-bit carry-less product w0 (least significant) .. w3 to a flat element.
u128 riduci(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3);

// Flat product, portable and bit-serial.
u128 prodotto(u128 a, u128 b);

// Flat square, portable: the bits of each half spread apart, then reduced.
u128 quadrato(u128 x);

// Flat product with the carry-less multiply instruction; only where the processor has it
// (varianti::capacita().pclmul).
u128 prodotto_clmul(u128 a, u128 b);

}  // namespace poseidon2b::gf128
