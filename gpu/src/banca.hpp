#pragma once
// Layout of the module's constant bank: the 21 device tables in their fixed order, without
// gaps (50,768 bytes). Shared by the device code and the build-time generator of its values.
#include <cstddef>

#include "aritmetica.hpp"

namespace p2b {

struct BancaCostanti {
    Parola128 rc[264];                  // P2B_RC: phi(rc)
    Parola128 mds_piena[16];            // P2B_MDS_PIENA: phi(M_E), row-major
    u32 mds_piena_uno[16];              // P2B_MDS_PIENA_UNO
    Parola128 mds_parziale[16];         // P2B_MDS_PARZIALE: phi(M_I)
    u32 mds_parziale_uno[16];           // P2B_MDS_PARZIALE_UNO
    Parola128 mds_due;                  // P2B_MDS_DUE: phi(2)
    Parola128 mds_parziale_diag_piu_uno[4];  // P2B_MDS_PARZIALE_DIAG_PIU_UNO
    Parola128 tower_a_flat[512];        // P2B_TOWER_A_FLAT: nibble table of phi
    Parola128 flat_a_tower[512];        // P2B_FLAT_A_TOWER: nibble table of psi
    Parola128 flat_a_tower_bit_mask[128];  // P2B_FLAT_A_TOWER_BIT_MASK: row masks of psi
    R4Element tower_a_r4[512];          // P2B_TOWER_A_R4: nibble table of rho
    Parola128 r4_a_tower[512];          // P2B_R4_A_TOWER: nibble table of rho^-1
    R4Element r4_rc[264];               // P2B_R4_RC: rho(rc)
    u64 r4_rc64[264];                   // P2B_R4_RC64
    R4Element r4_mds_piena[16];         // P2B_R4_MDS_PIENA
    R4Element r4_mds_parziale[16];      // P2B_R4_MDS_PARZIALE
    u64 r4_mds_two64;                   // P2B_R4_MDS_TWO64
    u64 r4_mds_four64;                  // P2B_R4_MDS_FOUR64
    u64 r4_partial_diag_plus_one64[4];  // P2B_R4_PARTIAL_DIAG_PLUS_ONE64
    R4Element r4_increment_delta[129];  // P2B_R4_INCREMENT_DELTA: rho(2^k - 1)
    R4Element r4_a_tower_bit_mask[128];  // P2B_R4_A_TOWER_BIT_MASK: row masks of rho^-1
};

static_assert(sizeof(BancaCostanti) == 50768, "the constant bank is 50,768 bytes");
static_assert(offsetof(BancaCostanti, tower_a_flat) == 4944, "tables follow without gaps");
static_assert(offsetof(BancaCostanti, r4_a_tower_bit_mask) == 48720, "tables follow without gaps");

// The run-time product table: 4 coefficients x 8 byte positions x 256 byte values.
constexpr int VOCI_TABELLA_PARZIALE = 8192;

}  // namespace p2b
