#pragma once
// The device tables: the constant bank generated at build time from the hash library, and the
// run-time product table of the partial-round coefficients.
#include "banca.hpp"
#include "banca_dati.inc"
#include "piattaforma.hpp"

namespace p2b {

#if defined(__CUDACC__)
__constant__ BancaCostanti P2B_BANCA = P2B_BANCA_INIZIALE;

// Filled by upload_partial_mds_table, never by the image.
__device__ u64 P2B_R4_PARTIAL_MDS_LOOKUP[VOCI_TABELLA_PARZIALE];

#define P2B_BANCA_SCHEDA (::p2b::P2B_BANCA)
#else
// On the software card each virtual card has its own copy, as each device has, and a reset
// restores the image's values. Tests include these headers too: P2B_BANCA.immagine is the
// image's bank, and what a card holds is read or changed through the symbol copies.
inline ::softcard::Simbolo<BancaCostanti> P2B_BANCA = {P2B_BANCA_INIZIALE};
inline ::softcard::Simbolo<u64[VOCI_TABELLA_PARZIALE]> P2B_R4_PARTIAL_MDS_LOOKUP = {};

#define P2B_BANCA_SCHEDA (*::p2b::P2B_BANCA)
#endif

}  // namespace p2b

#define P2B_RC (P2B_BANCA_SCHEDA.rc)
#define P2B_MDS_PIENA (P2B_BANCA_SCHEDA.mds_piena)
#define P2B_MDS_PIENA_UNO (P2B_BANCA_SCHEDA.mds_piena_uno)
#define P2B_MDS_PARZIALE (P2B_BANCA_SCHEDA.mds_parziale)
#define P2B_MDS_PARZIALE_UNO (P2B_BANCA_SCHEDA.mds_parziale_uno)
#define P2B_MDS_DUE (P2B_BANCA_SCHEDA.mds_due)
#define P2B_MDS_PARZIALE_DIAG_PIU_UNO (P2B_BANCA_SCHEDA.mds_parziale_diag_piu_uno)
#define P2B_TOWER_A_FLAT (P2B_BANCA_SCHEDA.tower_a_flat)
#define P2B_FLAT_A_TOWER (P2B_BANCA_SCHEDA.flat_a_tower)
#define P2B_FLAT_A_TOWER_BIT_MASK (P2B_BANCA_SCHEDA.flat_a_tower_bit_mask)
#define P2B_TOWER_A_R4 (P2B_BANCA_SCHEDA.tower_a_r4)
#define P2B_R4_A_TOWER (P2B_BANCA_SCHEDA.r4_a_tower)
#define P2B_R4_RC (P2B_BANCA_SCHEDA.r4_rc)
#define P2B_R4_RC64 (P2B_BANCA_SCHEDA.r4_rc64)
#define P2B_R4_MDS_PIENA (P2B_BANCA_SCHEDA.r4_mds_piena)
#define P2B_R4_MDS_PARZIALE (P2B_BANCA_SCHEDA.r4_mds_parziale)
#define P2B_R4_MDS_TWO64 (P2B_BANCA_SCHEDA.r4_mds_two64)
#define P2B_R4_MDS_FOUR64 (P2B_BANCA_SCHEDA.r4_mds_four64)
#define P2B_R4_PARTIAL_DIAG_PLUS_ONE64 (P2B_BANCA_SCHEDA.r4_partial_diag_plus_one64)
#define P2B_R4_INCREMENT_DELTA (P2B_BANCA_SCHEDA.r4_increment_delta)
#define P2B_R4_A_TOWER_BIT_MASK (P2B_BANCA_SCHEDA.r4_a_tower_bit_mask)

namespace p2b {

// The host's own copy of the four partial-round coefficients, and the table built from them
// by shift and add (doubling with the reduction constant 0x1B).
struct upload_partial_mds_table {
    static constexpr u64 coefficients[4] = P2B_COEFFICIENTI_PARZIALI;

    static u64 prodotto_lento(u64 a, u64 b) {
        u64 r = 0;
        for (int i = 63; i >= 0; --i) {
            r = (r << 1) ^ ((r >> 63) ? RIDUZIONE_GF64 : 0);
            if ((b >> i) & 1) r ^= a;
        }
        return r;
    }

    static void costruisci(u64* tabella) {
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 8; ++k)
                for (int v = 0; v < 256; ++v)
                    tabella[2048 * c + 256 * k + v] =
                        prodotto_lento(coefficients[c], static_cast<u64>(v) << (8 * k));
    }

    // Builds the table and copies it to the current card; returns the copy's error number.
    static int carica() {
        static_assert(sizeof(u64) * VOCI_TABELLA_PARZIALE == 65536);
        u64* tabella = new (std::nothrow) u64[VOCI_TABELLA_PARZIALE];
        if (!tabella) return cudaErrorMemoryAllocation;
        costruisci(tabella);
        const cudaError_t e = cudaMemcpyToSymbol(P2B_R4_PARTIAL_MDS_LOOKUP, tabella,
                                                 sizeof(u64) * VOCI_TABELLA_PARZIALE, 0,
                                                 cudaMemcpyHostToDevice);
        delete[] tabella;
        return static_cast<int>(e);
    }
};

}  // namespace p2b
