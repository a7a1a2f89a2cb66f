#pragma once
// Hexadecimal text: lower-case digits for everything the program writes, and the decoder of
// byte strings as the protocol carries them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "esito.hpp"

namespace zelk {

// Two lower-case digits per byte, first byte first.
std::string esadecimale(std::span<const std::uint8_t> byte);

// `x` in lower-case digits, most significant first, with leading zeros up to `cifre` digits.
std::string esadecimale(unsigned __int128 x, std::size_t cifre);

// "0x" and the 128-bit value in 32 lower-case digits, most significant first: a nonce or a
// field as the console shows it.
std::string esadecimale_0x(unsigned __int128 x);

// The 16 bytes of `x`, least significant first, two lower-case digits each: a nonce as a
// share carries it.
std::string esadecimale_le(unsigned __int128 x);

// Bytes from hexadecimal text with an optional leading "0x", two digits per byte, the first
// giving the high four bits; or the English reason it cannot.
Esito<std::vector<std::uint8_t>, std::string> da_esadecimale(std::string_view testo);

}  // namespace zelk
