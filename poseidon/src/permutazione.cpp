/*
 * Builds the permutation's round constants and two 4×4 matrices from their tower-basis tables and
 * runs the portable permutation over a four-word state of gf128 field elements. costanti()
 * converts every table to the flat basis once, on first use, and the round loop reads only that
 * converted copy. permuta_portatile applies the full matrix first. Each of the ROUND rounds then
 * adds constants and raises to the 7th power, on all words in a full round or on word 0 alone in a
 * partial one, and ends with the matching matrix. permuta8_portatile runs the same permutation on
 * each of the CORSIE lanes of a group.
 */
#include <poseidon2b/basi.hpp>
#include <poseidon2b/gf128.hpp>
#include <poseidon2b/permutazione.hpp>

namespace poseidon2b::permutazione {

const std::array<u128, 16> MDS_PIENA_TOWER = {
    5, 7, 1, 3,  //
    4, 6, 1, 1,  //
    1, 3, 5, 7,  //
    1, 1, 4, 6,  //
};

const std::array<u128, 16> MDS_PARZIALE_TOWER = {
    0x20, 1,      1,     1,      //
    1,    0x2000, 1,     1,      //
    1,    1,      0x200, 1,      //
    1,    1,      1,     0x800,  //
};

const std::array<u128, NUMERO_RC> RC_TOWER = {
    // word 0
    0, 1, 0, 3, 7, 7, 6, 6, 2, 1, 7, 2, 2, 3, 3, 2, 6, 5, 7, 5, 0, 2, 2, 3, 1, 5, 2, 6, 1, 4, 1, 0,
    3, 7, 2, 0, 1, 2, 4, 1, 0, 0, 2, 5, 7, 2, 0, 4, 1, 5, 5, 1, 2, 7, 3, 1, 0, 1, 3, 7, 1, 6, 1, 6,
    6, 2,
    // word 1
    3, 3, 0, 6, 7, 1, 1, 2, 7, 3, 7, 5, 7, 1, 7, 3, 6, 1, 7, 5, 5, 5, 7, 1, 6, 5, 1, 2, 6, 3, 5, 4,
    4, 6, 3, 2, 3, 0, 4, 1, 0, 6, 1, 7, 6, 7, 1, 6, 4, 1, 4, 0, 4, 3, 4, 0, 3, 0, 0, 7, 3, 2, 3, 5,
    0, 2,
    // word 2
    6, 0, 5, 3, 2, 5, 6, 5, 6, 7, 2, 7, 6, 4, 1, 0, 6, 3, 2, 6, 2, 1, 5, 3, 1, 7, 7, 6, 7, 1, 1, 4,
    4, 4, 6, 2, 5, 4, 0, 3, 1, 4, 1, 6, 1, 6, 7, 7, 6, 2, 7, 3, 3, 3, 0, 2, 6, 4, 0, 0, 0, 3, 1, 4,
    1, 5,
    // word 3
    7, 1, 1, 5, 1, 2, 2, 7, 5, 0, 5, 5, 1, 4, 6, 5, 2, 4, 0, 1, 0, 4, 6, 4, 3, 7, 3, 2, 4, 0, 1, 6,
    3, 3, 2, 6, 3, 4, 6, 3, 2, 3, 5, 1, 1, 2, 4, 5, 5, 6, 0, 5, 5, 6, 4, 1, 2, 1, 5, 7, 1, 3, 1, 2,
    2, 2,
};

// Converts each entry to the flat basis and flags those whose flat value equals 1, so the matrix
// product can use the word directly instead of multiplying.
std::array<VoceMds, 16> converti_mds(const std::array<u128, 16>& tower) {
    std::array<VoceMds, 16> voci{};
    for (std::size_t i = 0; i < 16; ++i) {
        const u128 v = basi::tower_a_flat(tower[i]);
        voci[i] = VoceMds{v, v == 1};
    }
    return voci;
}

const Costanti& costanti() {
    // A function-local static is initialised once, even with concurrent first callers, so later
    // calls only return the reference.
    static const Costanti C = [] {
        Costanti c{};
        // The constants are laid out by word: full rounds read rc[ROUND * k + j] for word k and
        // round j.
        for (std::size_t i = 0; i < NUMERO_RC; ++i) c.rc[i] = basi::tower_a_flat(RC_TOWER[i]);
        c.mds_piena = converti_mds(MDS_PIENA_TOWER);
        c.mds_parziale = converti_mds(MDS_PARZIALE_TOWER);
        return c;
    }();
    return C;
}

// x^7 as x^3 · x^4, with two squarings and two products.
u128 pow7_lento(u128 x) {
    const u128 x2 = gf128::quadrato(x);
    const u128 x3 = gf128::prodotto(x, x2);
    const u128 x4 = gf128::quadrato(x2);
    return gf128::prodotto(x3, x4);
}

namespace {

// Row-major product, entry (i, j) at m[4 * i + j]. The result goes into a temporary because every
// output word reads all four old words, so writing into `s` directly would feed new values into
// later rows.
void moltiplica_matrice(const std::array<VoceMds, 16>& m, Stato& s) {
    Stato n{};
    for (int i = 0; i < 4; ++i) {
        u128 acc = 0;
        for (int j = 0; j < 4; ++j) {
            const VoceMds& v = m[4 * i + j];
            // Field addition is XOR.
            acc ^= v.uno ? s[j] : gf128::prodotto(v.valore, s[j]);
        }
        n[i] = acc;
    }
    s = n;
}

}  // namespace

void permuta_portatile(Stato& s) {
    const Costanti& c = costanti();
    moltiplica_matrice(c.mds_piena, s);
    for (int j = 0; j < ROUND; ++j) {
        if (round_pieno(j)) {
            for (int k = 0; k < PAROLE; ++k) s[k] = pow7_lento(s[k] ^ c.rc[ROUND * k + j]);
            moltiplica_matrice(c.mds_piena, s);
        } else {
            // A partial round touches only word 0 and takes its constant from word 0's stretch of
            // the table, rc[j].
            s[0] = pow7_lento(s[0] ^ c.rc[j]);
            moltiplica_matrice(c.mds_parziale, s);
        }
    }
}

void permuta8_portatile(Gruppo& g) {
    for (std::size_t j = 0; j < CORSIE; ++j) {
        // Word k of lane j sits at g[k][j]; the lane is gathered into one state, permuted, and
        // scattered back.
        Stato s{g[0][j], g[1][j], g[2][j], g[3][j]};
        permuta_portatile(s);
        for (int k = 0; k < PAROLE; ++k) g[k][j] = s[k];
    }
}

}  // namespace poseidon2b::permutazione
