// Build-time generator of the GPU module's constant bank. Every table follows by its rule
// from the hash library's constants and basis changes and from the R4 images of the five
// tower generators; the result is written as a C++ initialiser that nvcc and the host
// compiler both read. Usage: genera_banca <output file>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poseidon2b/basi.hpp>
#include <poseidon2b/permutazione.hpp>

#include "banca.hpp"
#include "r4_base.hpp"

namespace {

using poseidon2b::u128;
using p2b::Parola128;
using p2b::R4Element;
using p2b::u32;
using p2b::u64;

Parola128 parola(u128 x) { return {static_cast<u64>(x), static_cast<u64>(x >> 64)}; }
R4Element r4(u128 x) { return {static_cast<u64>(x), static_cast<u64>(x >> 64)}; }

// Row masks of a linear map: bit i of entry j is bit j of the image of bit i.
std::array<u128, 128> maschere_righe(const std::array<u128, 128>& immagini) {
    std::array<u128, 128> righe{};
    for (int i = 0; i < 128; ++i)
        for (int j = 0; j < 128; ++j)
            if ((immagini[i] >> j) & 1) righe[j] |= u128{1} << i;
    return righe;
}

void scrivi_u64(std::FILE* f, u64 v) { std::fprintf(f, "0x%016llxull", static_cast<unsigned long long>(v)); }

void scrivi_coppia(std::FILE* f, u64 lo, u64 hi) {
    std::fputc('{', f);
    scrivi_u64(f, lo);
    std::fputc(',', f);
    scrivi_u64(f, hi);
    std::fputc('}', f);
}

template <class T>
void scrivi_voce(std::FILE* f, const T& v) {
    if constexpr (sizeof(T) == 16) {
        scrivi_coppia(f, v.lo, v.hi);
    } else if constexpr (sizeof(T) == 8) {
        scrivi_u64(f, v);
    } else {
        std::fprintf(f, "%uu", static_cast<unsigned>(v));
    }
}

template <class T, std::size_t N>
void scrivi_tabella(std::FILE* f, const T (&t)[N]) {
    std::fputs(" {", f);
    for (std::size_t i = 0; i < N; ++i) {
        if (i) std::fputc(',', f);
        if (i % 4 == 0) std::fputs("\n  ", f);
        scrivi_voce(f, t[i]);
    }
    std::fputs("},\n", f);
}

template <class T>
void scrivi_singola(std::FILE* f, const T& v) {
    std::fputc(' ', f);
    scrivi_voce(f, v);
    std::fputs(",\n", f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: genera_banca <output file>\n");
        return 2;
    }
    namespace basi = poseidon2b::basi;
    namespace perm = poseidon2b::permutazione;

    static p2b::BancaCostanti b;
    std::memset(&b, 0, sizeof b);
    const perm::Costanti& c = perm::costanti();
    const p2b::ImmaginiR4 rho = p2b::immagini_r4();

    for (int i = 0; i < 264; ++i) b.rc[i] = parola(c.rc[i]);
    for (int i = 0; i < 16; ++i) {
        b.mds_piena[i] = parola(c.mds_piena[i].valore);
        b.mds_piena_uno[i] = perm::MDS_PIENA_TOWER[i] == 1 ? 1u : 0u;
        b.mds_parziale[i] = parola(c.mds_parziale[i].valore);
        b.mds_parziale_uno[i] = perm::MDS_PARZIALE_TOWER[i] == 1 ? 1u : 0u;
    }
    b.mds_due = parola(basi::tower_a_flat(2));
    for (int i = 0; i < 4; ++i)
        b.mds_parziale_diag_piu_uno[i] = parola(basi::tower_a_flat(perm::MDS_PARZIALE_TOWER[5 * i] ^ 1));

    const std::array<u128, 512>& t2f = basi::tabella_t2f::T();
    const std::array<u128, 512>& f2t = basi::tabella_f2t::T();
    const std::array<u128, 512> t2r = basi::tabella_nibble(rho.diretta);
    const std::array<u128, 512> r2t = basi::tabella_nibble(rho.inversa);
    for (int i = 0; i < 512; ++i) {
        b.tower_a_flat[i] = parola(t2f[i]);
        b.flat_a_tower[i] = parola(f2t[i]);
        b.tower_a_r4[i] = r4(t2r[i]);
        b.r4_a_tower[i] = parola(r2t[i]);
    }
    const std::array<u128, 128> righe_psi = maschere_righe(basi::IMMAGINI_F2T);
    const std::array<u128, 128> righe_rho_inv = maschere_righe(rho.inversa);
    for (int i = 0; i < 128; ++i) {
        b.flat_a_tower_bit_mask[i] = parola(righe_psi[i]);
        b.r4_a_tower_bit_mask[i] = r4(righe_rho_inv[i]);
    }

    const auto in_r4 = [&](u128 torre) { return basi::applica_nibble(t2r, torre); };
    for (int i = 0; i < 264; ++i) {
        b.r4_rc[i] = r4(in_r4(perm::RC_TOWER[i]));
        b.r4_rc64[i] = b.r4_rc[i].lo;
    }
    for (int i = 0; i < 16; ++i) {
        b.r4_mds_piena[i] = r4(in_r4(perm::MDS_PIENA_TOWER[i]));
        b.r4_mds_parziale[i] = r4(in_r4(perm::MDS_PARZIALE_TOWER[i]));
    }
    b.r4_mds_two64 = static_cast<u64>(in_r4(2));
    b.r4_mds_four64 = static_cast<u64>(in_r4(4));
    for (int i = 0; i < 4; ++i)
        b.r4_partial_diag_plus_one64[i] = static_cast<u64>(in_r4(perm::MDS_PARZIALE_TOWER[5 * i] ^ 1));
    for (int k = 0; k <= 128; ++k) {
        const u128 uni = k == 128 ? ~u128{0} : (u128{1} << k) - 1;
        b.r4_increment_delta[k] = r4(in_r4(uni));
    }

    // The scalars must really be scalars: the device multiplies only the GF(2^64) parts.
    for (int i = 0; i < 264; ++i)
        if (b.r4_rc[i].hi != 0) return std::fprintf(stderr, "R4 round constant %d is not a scalar\n", i), 1;
    if ((in_r4(2) >> 64) != 0 || (in_r4(4) >> 64) != 0)
        return std::fprintf(stderr, "R4 images of 2 and 4 are not scalars\n"), 1;

    std::FILE* f = std::fopen(argv[1], "w");
    if (!f) return std::perror(argv[1]), 1;
    std::fputs("// Generated at build time by genera_banca from the hash library: do not edit.\n", f);
    std::fputs("#define P2B_BANCA_INIZIALE { \\\n", f);
    std::FILE* corpo = f;
    // The initialiser is one macro: every line ends in a backslash.
    char* testo = nullptr;
    std::size_t lunghezza = 0;
    std::FILE* m = open_memstream(&testo, &lunghezza);
    if (!m) return std::perror("open_memstream"), 1;
    scrivi_tabella(m, b.rc);
    scrivi_tabella(m, b.mds_piena);
    scrivi_tabella(m, b.mds_piena_uno);
    scrivi_tabella(m, b.mds_parziale);
    scrivi_tabella(m, b.mds_parziale_uno);
    scrivi_singola(m, b.mds_due);
    scrivi_tabella(m, b.mds_parziale_diag_piu_uno);
    scrivi_tabella(m, b.tower_a_flat);
    scrivi_tabella(m, b.flat_a_tower);
    scrivi_tabella(m, b.flat_a_tower_bit_mask);
    scrivi_tabella(m, b.tower_a_r4);
    scrivi_tabella(m, b.r4_a_tower);
    scrivi_tabella(m, b.r4_rc);
    scrivi_tabella(m, b.r4_rc64);
    scrivi_tabella(m, b.r4_mds_piena);
    scrivi_tabella(m, b.r4_mds_parziale);
    scrivi_singola(m, b.r4_mds_two64);
    scrivi_singola(m, b.r4_mds_four64);
    scrivi_tabella(m, b.r4_partial_diag_plus_one64);
    scrivi_tabella(m, b.r4_increment_delta);
    scrivi_tabella(m, b.r4_a_tower_bit_mask);
    std::fclose(m);
    for (std::size_t i = 0; i < lunghezza; ++i) {
        if (testo[i] == '\n') std::fputs(" \\", corpo);
        std::fputc(testo[i], corpo);
    }
    std::free(testo);
    std::fputs(" }\n", f);
    std::fputs("#define P2B_COEFFICIENTI_PARZIALI {", f);
    for (int i = 0; i < 4; ++i) {
        if (i) std::fputc(',', f);
        scrivi_u64(f, b.r4_partial_diag_plus_one64[i]);
    }
    std::fputs("}\n", f);
    if (std::fclose(f) != 0) return std::perror(argv[1]), 1;
    return 0;
}
