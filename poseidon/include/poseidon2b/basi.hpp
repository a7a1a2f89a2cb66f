#pragma once
// The two bases of GF(2^128) and the fixed isomorphism between them.
//
// Tower basis (every interface): GF(2^8) = GF(2)[y]/(y^8+y^4+y^3+y+1), then four quadratic
// steps u^2 = u + d with d = 0x20, 0x2000, 0x2000_0000, 0x2000_0000_0000_0000.
// Flat basis (inside the permutation): GF(2)[x]/(x^128+x^7+x^2+x+1).
#include <array>

#include "tipi.hpp"

namespace poseidon2b::basi {

// Flat images of the tower generators y, u1, u2, u3, u4 (tower bits 1, 8, 16, 32, 64).
inline constexpr std::array<u128, 5> GENERATORI_FLAT = {
    u128_da(0x3d5bd35c94646a24, 0x7573da4a5f7710ed),
    u128_da(0x6198d3a7b756c056, 0xbd3d5a025c8d370a),
    u128_da(0x5c4feb37d9ad179b, 0x297b823812957b8c),
    u128_da(0x0c9ac57d3e240265, 0xa401dc6270f59c10),
    u128_da(0x9b027a35e430ddaa, 0x521ef0fd91f39162),
};

// Tower value of the flat element x (flat 0x2).
inline constexpr u128 X_IN_TOWER = u128_da(0xe9453afbbb5efa68, 0x3426e20fcdbc3b96);

// The constants d of the four quadratic steps, each in the tower basis of its half width.
inline constexpr std::array<u128, 4> D_PASSI = {
    0x20, 0x2000, 0x2000'0000, u128{0x2000'0000'0000'0000},
};

// Bit images: entry i is the image of basis bit i (entry 0 is 1 in both directions).
extern const std::array<u128, 128> IMMAGINI_T2F;  // tower bit i -> flat
extern const std::array<u128, 128> IMMAGINI_F2T;  // flat bit i  -> tower

// Nibble tables: entry 16i + v is the XOR of the images of bits 4i + b over the set bits b
// of v. Built on first use, once, then read-only.
struct tabella_t2f {
    static const std::array<u128, 512>& T();
};
struct tabella_f2t {
    static const std::array<u128, 512>& T();
};

// phi: tower -> flat, and psi: flat -> tower. Pure and total.
u128 tower_a_flat(u128 x);
u128 flat_a_tower(u128 x);

// Product in the tower field, by its defining rules. Nothing on a hot path multiplies in
// the tower basis; this is for deriving and checking tables and isomorphisms.
u128 prodotto_tower(u128 a, u128 b);

// Nibble table of any GF(2)-linear map given by its 128 bit images (the layout above).
std::array<u128, 512> tabella_nibble(const std::array<u128, 128>& immagini);

// Applies a nibble table: XOR over i of entry 16i + nibble i of x.
u128 applica_nibble(const std::array<u128, 512>& tabella, u128 x);

}  // namespace poseidon2b::basi
