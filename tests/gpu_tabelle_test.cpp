// The GPU module's tables and field arithmetic, checked against their rules and the hash library.
// The kernel headers build here against the software card, so their device functions run on
// the host and the tables are the very ones the module reads.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include <poseidon2b/basi.hpp>
#include <poseidon2b/gf128.hpp>
#include <poseidon2b/permutazione.hpp>

#include "autoprova.cuh"
#include "r4_base.hpp"
#include "ricerca.cuh"

namespace {

using p2b::Parola128;
using p2b::R4Element;
using p2b::u64;
using poseidon2b::u128;
using poseidon2b::u128_da;
namespace basi = poseidon2b::basi;
namespace perm = poseidon2b::permutazione;

// The aggregate initializers in p128 and r4 put the low 64 bits of x in the first field and the
// high 64 bits in the second, while v128 joins the hi and lo fields back through u128_da.
u128 v128(Parola128 p) { return u128_da(p.hi, p.lo); }
u128 v128(R4Element p) { return u128_da(p.hi, p.lo); }
Parola128 p128(u128 x) { return {static_cast<u64>(x), static_cast<u64>(x >> 64)}; }
R4Element r4(u128 x) { return {static_cast<u64>(x), static_cast<u64>(x >> 64)}; }

// The function-local static builds the image tables once, on the first call, and every later call
// in any test returns that same object.
const p2b::ImmaginiR4& rho() {
    static const p2b::ImmaginiR4 m = p2b::immagini_r4();
    return m;
}
// in_r4 takes a tower-basis word into R4 through the direct images, and da_r4 brings it back
// through the inverse ones; the isomorphism test checks that the round trip gives the word back.
u128 in_r4(u128 torre) { return p2b::applica_immagini(rho().diretta, torre); }
u128 da_r4(u128 x) { return p2b::applica_immagini(rho().inversa, x); }

// Two generator draws make the two 64-bit halves of the random 128-bit value.
u128 casuale(std::mt19937_64& g) { return u128_da(g(), g()); }

// Bit-serial GF(2^64) product, independent of the module's.
u64 gf64_lento(u64 a, u64 b) {
    // Horner's rule runs from the top bit of b down: each step multiplies r by z by shifting it
    // left, and the bit pushed out of position 63 is folded back in as 0x1B. Example: for a =
    // 1<<63 and b = 2, step i=1 gives r = 1<<63, and step i=0 shifts that bit out, so the result
    // is 0x1B.
    u64 r = 0;
    for (int i = 63; i >= 0; --i) {
        r = (r << 1) ^ ((r >> 63) ? 0x1B : 0);
        if ((b >> i) & 1) r ^= a;
    }
    return r;
}

// Bit-serial carry-less 64 x 64 -> 128 product.
u128 clmul_lento(u64 a, u64 b) {
    // Widening a with u128{a} before the shift keeps the bits that pass position 63. Each set bit
    // of b XORs in a shifted copy of a, so a=3, b=3 gives 3^6 = 5, with no carries.
    u128 r = 0;
    for (int i = 0; i < 64; ++i)
        if ((b >> i) & 1) r ^= u128{a} << i;
    return r;
}

// Bit-serial R4 product from the definition (a0 + a1 W)(b0 + b1 W), W^2 = W + z^63.
u128 r4_lento(u128 a, u128 b) {
    // Each operand splits into its coefficients, with x0 as the low 64 bits and x1 as the high 64
    // bits.
    const u64 a0 = static_cast<u64>(a), a1 = static_cast<u64>(a >> 64);
    const u64 b0 = static_cast<u64>(b), b1 = static_cast<u64>(b >> 64);
    const u64 z63 = 1ull << 63;
    // hh = a1·b1 is the W^2 coefficient. Replacing W^2 by W + z^63 adds hh to the W coefficient
    // (hi) and hh·z^63 to the constant one (lo).
    const u64 hh = gf64_lento(a1, b1);
    const u64 lo = gf64_lento(a0, b0) ^ gf64_lento(hh, z63);
    const u64 hi = gf64_lento(a0, b1) ^ gf64_lento(a1, b0) ^ hh;
    return u128_da(hi, lo);
}

// The expected bytes of every table, computed by its rule without the generator.
struct Attese {
    // Every field is filled in the constructor, so the byte comparison in the second test covers
    // the whole struct.
    p2b::BancaCostanti b{};
    Attese() {
        const perm::Costanti& c = perm::costanti();
        // The R4 round constants are stored twice, in full and as their low 64 bits only. The
        // sample-values test checks that their high halves are zero, so the 64-bit copy drops
        // nothing.
        for (int i = 0; i < 264; ++i) {
            b.rc[i] = p128(basi::tower_a_flat(perm::RC_TOWER[i]));
            b.r4_rc[i] = r4(in_r4(perm::RC_TOWER[i]));
            b.r4_rc64[i] = static_cast<u64>(in_r4(perm::RC_TOWER[i]));
        }
        for (int i = 0; i < 16; ++i) {
            b.mds_piena[i] = p128(basi::tower_a_flat(perm::MDS_PIENA_TOWER[i]));
            // Each flag records whether its MDS entry is the field's 1 in the tower basis.
            b.mds_piena_uno[i] = perm::MDS_PIENA_TOWER[i] == 1;
            b.mds_parziale[i] = p128(basi::tower_a_flat(perm::MDS_PARZIALE_TOWER[i]));
            b.mds_parziale_uno[i] = perm::MDS_PARZIALE_TOWER[i] == 1;
            b.r4_mds_piena[i] = r4(in_r4(perm::MDS_PIENA_TOWER[i]));
            b.r4_mds_parziale[i] = r4(in_r4(perm::MDS_PARZIALE_TOWER[i]));
            // The flat image of the full MDS matrix must match the library's own constant for that
            // entry.
            EXPECT_EQ(c.mds_piena[i].valore, v128(b.mds_piena[i]));
        }
        b.mds_due = p128(basi::tower_a_flat(2));
        for (int i = 0; i < 4; ++i) {
            // Indices 0, 5, 10 and 15 are the diagonal of the row-major 4x4 matrix. XOR with 1
            // adds the identity, because addition in characteristic 2 is XOR.
            const u128 d = perm::MDS_PARZIALE_TOWER[5 * i] ^ 1;
            b.mds_parziale_diag_piu_uno[i] = p128(basi::tower_a_flat(d));
            b.r4_partial_diag_plus_one64[i] = static_cast<u64>(in_r4(d));
        }
        // Nibble tables: entry 16i + v converts the value v placed at nibble i.
        for (int i = 0; i < 32; ++i)
            for (int v = 0; v < 16; ++v) {
                // Each entry holds nibble value v shifted to nibble i; 32 nibbles times 16 values
                // gives 512 entries. Each conversion is additive, so XORing the entries picked out
                // by a word's 32 nibbles gives that word's conversion.
                const u128 x = static_cast<u128>(v) << (4 * i);
                b.tower_a_flat[16 * i + v] = p128(basi::tower_a_flat(x));
                b.flat_a_tower[16 * i + v] = p128(basi::flat_a_tower(x));
                b.tower_a_r4[16 * i + v] = r4(in_r4(x));
                b.r4_a_tower[16 * i + v] = p128(da_r4(x));
            }
        // Row masks: bit i of row j is bit j of the image of bit i.
        for (int j = 0; j < 128; ++j) {
            u128 psi = 0, rinv = 0;
            for (int i = 0; i < 128; ++i) {
                psi |= ((basi::flat_a_tower(u128{1} << i) >> j) & 1) << i;
                rinv |= ((da_r4(u128{1} << i) >> j) & 1) << i;
            }
            b.flat_a_tower_bit_mask[j] = p128(psi);
            b.r4_a_tower_bit_mask[j] = r4(rinv);
        }
        // Only the low halves are kept; the sample-values test shows that in_r4(2) has a zero high
        // half.
        b.r4_mds_two64 = static_cast<u64>(in_r4(2));
        b.r4_mds_four64 = static_cast<u64>(in_r4(4));
        // The table has 129 entries: entry k is the image of k low ones, 2^k - 1. Entry 128 is all
        // ones, written out directly because shifting a u128 by 128 is undefined. Going from n to
        // n+1 flips the low run of ones plus one more bit: 3 to 4 flips 3 ^ 4 = 7 = 2^3 - 1, which
        // is entry 3.
        for (int k = 0; k <= 128; ++k)
            b.r4_increment_delta[k] = r4(in_r4(k == 128 ? ~u128{0} : (u128{1} << k) - 1));
    }
};

// The 21 tables must sit back to back, in this order, with no padding. The sizes are the entry
// counts times the element size, for example rc 264·16 = 4224, r4_rc64 264·8 = 2112 and
// r4_increment_delta 129·16 = 2064.
TEST(GpuTabelle, LaBancaHaLeVentunoTabelleInOrdineSenzaBuchi) {
    struct Voce {
        const char* nome;
        std::size_t inizio;
        std::size_t byte;
    };
// #campo turns the field name into the trace label, and offsetof and sizeof give the field's place
// and size in the struct.
#define VOCE(campo) Voce{#campo, offsetof(p2b::BancaCostanti, campo), sizeof(p2b::BancaCostanti::campo)}
    const Voce voci[] = {
        VOCE(rc), VOCE(mds_piena), VOCE(mds_piena_uno), VOCE(mds_parziale), VOCE(mds_parziale_uno),
        VOCE(mds_due), VOCE(mds_parziale_diag_piu_uno), VOCE(tower_a_flat), VOCE(flat_a_tower),
        VOCE(flat_a_tower_bit_mask), VOCE(tower_a_r4), VOCE(r4_a_tower), VOCE(r4_rc), VOCE(r4_rc64),
        VOCE(r4_mds_piena), VOCE(r4_mds_parziale), VOCE(r4_mds_two64), VOCE(r4_mds_four64),
        VOCE(r4_partial_diag_plus_one64), VOCE(r4_increment_delta), VOCE(r4_a_tower_bit_mask),
    };
#undef VOCE
    const std::size_t byte_attesi[21] = {4224, 256, 64, 256, 64, 16, 64, 8192, 8192, 2048, 8192,
                                         8192, 4224, 2112, 256, 256, 8, 8, 32, 2064, 2048};
    std::size_t atteso = 0;
    for (int i = 0; i < 21; ++i) {
        SCOPED_TRACE(voci[i].nome);
        EXPECT_EQ(voci[i].inizio, atteso);
        EXPECT_EQ(voci[i].byte, byte_attesi[i]);
        atteso += voci[i].byte;
    }
    // The running sum must equal both the size of the whole bank and the size of the image that
    // P2B_BANCA carries.
    EXPECT_EQ(atteso, 50768u);
    EXPECT_EQ(sizeof(p2b::P2B_BANCA.immagine), 50768u);
}

TEST(GpuTabelle, OgniTabellaEUgualeAllaSuaRegolaByteAByte) {
    const Attese attese;
    // Reading both objects as unsigned char compares their raw object representations. The ASSERT
    // stops at the first byte that differs and reports its offset.
    const auto* visto = reinterpret_cast<const unsigned char*>(&p2b::P2B_BANCA.immagine);
    const auto* atteso = reinterpret_cast<const unsigned char*>(&attese.b);
    for (std::size_t i = 0; i < sizeof(p2b::BancaCostanti); ++i)
        ASSERT_EQ(visto[i], atteso[i]) << "first differing byte at offset " << i;
    // The flat tables are the hash library's own.
    const perm::Costanti& c = perm::costanti();
    // The module's flat round constants and nibble tables must equal the library's own, entry by
    // entry.
    for (int i = 0; i < 264; ++i) EXPECT_EQ(v128(P2B_RC[i]), c.rc[i]);
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(v128(P2B_TOWER_A_FLAT[i]), basi::tabella_t2f::T()[i]);
        EXPECT_EQ(v128(P2B_FLAT_A_TOWER[i]), basi::tabella_f2t::T()[i]);
    }
}

// The expected delta values follow from additivity. For example, DELTA[2] is in_r4(3) = in_r4(1) ^
// in_r4(2), which is 1 ^ …a656 = …a657, and P2B_R4_MDS_TWO64 is the low half of in_r4(2).
TEST(GpuTabelle, IValoriDiEsempioSiRiproducono) {
    // R4 images of the generators and of 2^127; rho(0) = 0, rho(1) = 1.
    EXPECT_EQ(in_r4(0), 0u);
    EXPECT_EQ(in_r4(1), 1u);
    EXPECT_EQ(in_r4(2), u128_da(0, 0x033ce8beddc8a656));
    EXPECT_EQ(in_r4(u128{1} << 64), u128_da(1, 0x730fe978b2b07cac));
    EXPECT_EQ(in_r4(u128{1} << 127), u128_da(0x3ca82bd01064cfa4, 0xe908ac2555251684));
    EXPECT_EQ(v128(P2B_R4_INCREMENT_DELTA[0]), 0u);
    EXPECT_EQ(v128(P2B_R4_INCREMENT_DELTA[1]), 1u);
    EXPECT_EQ(v128(P2B_R4_INCREMENT_DELTA[2]), u128_da(0, 0x033ce8beddc8a657));
    EXPECT_EQ(v128(P2B_R4_INCREMENT_DELTA[3]), u128_da(0, 0x521ac889831a075f));
    EXPECT_EQ(v128(P2B_R4_INCREMENT_DELTA[128]), u128_da(0x0b36aada480d3ed1, 0xaeed77180dc0f147));
    EXPECT_EQ(v128(P2B_MDS_DUE), u128_da(0x3d5bd35c94646a24, 0x7573da4a5f7710ed));
    EXPECT_EQ(P2B_R4_MDS_TWO64, 0x033ce8beddc8a656u);
    EXPECT_EQ(P2B_R4_MDS_FOUR64, 0x512620375ed2a108u);
    const u64 diag[4] = {0xba26e7904adb4a46, 0xb134ac307fbce5cd, 0xb5934db1f7af445f, 0xf61bd7c96096b49d};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(P2B_R4_PARTIAL_DIAG_PLUS_ONE64[i], diag[i]);
        // The coefficients held by upload_partial_mds_table must be the same four
        // diagonal-plus-one values.
        EXPECT_EQ(p2b::upload_partial_mds_table::coefficients[i], diag[i]);
    }
    // All 264 R4 round constants have a zero high half.
    for (int i = 0; i < 264; ++i) EXPECT_EQ(P2B_R4_RC[i].hi, 0u) << i;
}

// Entry (c, k, v) holds coefficient c times byte value v placed at byte k. (0,0,1) is the
// coefficient itself. (0,0,2) is the coefficient shifted once, with its top bit folded in: …4a46
// becomes …948c, and …948c ^ 0x1b = …9497. (0,1,1) is the coefficient times z^8: the pushed-out
// byte 0xba times 0x1b gives 0xfbe, and …4600 ^ 0xfbe = …49be.
TEST(GpuTabelle, LaTabellaDeiProdottiParzialiHaLeVociAttese) {
    static u64 t[p2b::VOCI_TABELLA_PARZIALE];
    p2b::upload_partial_mds_table::costruisci(t);
    const auto voce = [&](int c, int k, int v) { return t[2048 * c + 256 * k + v]; };
    EXPECT_EQ(voce(0, 0, 1), 0xba26e7904adb4a46u);
    EXPECT_EQ(voce(0, 0, 2), 0x744dcf2095b69497u);
    EXPECT_EQ(voce(0, 1, 1), 0x26e7904adb4a49beu);
    EXPECT_EQ(voce(1, 0, 1), 0xb134ac307fbce5cdu);
    EXPECT_EQ(voce(3, 7, 255), 0xca83acebe6473329u);
    // Its products equal the direct ones for any word.
    std::mt19937_64 g(7);
    const p2b::ParzialeTabella tab{t};
    for (int prova = 0; prova < 2000; ++prova) {
        const u64 x = g();
        for (int c = 0; c < 4; ++c) {
            const u64 diretto = gf64_lento(P2B_R4_PARTIAL_DIAG_PLUS_ONE64[c], x);
            ASSERT_EQ(tab.mezzo(c, x), diretto) << "c=" << c << " x=" << x;
        }
    }
}

TEST(GpuTabelle, LIsomorfismoR4EMoltiplicativoEInvertibile) {
    std::mt19937_64 g(11);
    for (int i = 0; i < 200; ++i) {
        const u128 a = casuale(g), b = casuale(g);
        ASSERT_EQ(da_r4(in_r4(a)), a);
        // Applying in_r4 to a tower product must equal the R4 product of the two images, which
        // shows the map is multiplicative.
        ASSERT_EQ(in_r4(basi::prodotto_tower(a, b)), r4_lento(in_r4(a), in_r4(b)));
        // The module's nibble tables give the same conversions.
        const R4Element r = p2b::tower_a_r4(static_cast<u64>(a), static_cast<u64>(a >> 64));
        ASSERT_EQ(v128(r), in_r4(a));
        ASSERT_EQ(v128(p2b::r4_a_tower(r)), a);
    }
}

TEST(GpuTabelle, IProdottiDelModuloUguaglianoQuelliBitABit) {
    std::mt19937_64 g(3);
    // The edge words cover zero, one, all ones, a lone top bit, both ends set, and alternating
    // patterns. All 100 pairs of them run before the 3000 random pairs.
    const u64 bordi[] = {0, 1, 2, ~0ull, 1ull << 63, 0x8000000000000001ull, 0x7FFFFFFFFFFFFFFFull,
                         0x1111111111111111ull, 0x8888888888888888ull, 0xFFFFFFFF00000000ull};
    std::vector<std::pair<u64, u64>> casi;
    for (u64 a : bordi)
        for (u64 b : bordi) casi.emplace_back(a, b);
    for (int i = 0; i < 3000; ++i) casi.emplace_back(g(), g());
    for (auto [a, b] : casi) {
        const u64 atteso = gf64_lento(a, b);
        // The device's carry-less product and the self-test's shift-and-add one, unreduced.
        const Parola128 c = p2b::clmul64(a, b);
        ASSERT_EQ(v128(c), clmul_lento(a, b)) << a << " " << b;
        ASSERT_EQ(v128(p2b::clmul64_pettine(a, b)), clmul_lento(a, b)) << a << " " << b;
        ASSERT_EQ(v128(p2b::quadrato64(a)), clmul_lento(a, a)) << a;
        // Reducing the unreduced product from clmul64, passed as (lo, hi), must give the
        // bit-serial field product.
        ASSERT_EQ(p2b::riduci_gf64(c.lo, c.hi), atteso) << a << " " << b;
        ASSERT_EQ(p2b::gf64_mul(a, b), atteso) << a << " " << b;
        ASSERT_EQ(p2b::gf64_mul_comb16_corpo(a, b), atteso) << a << " " << b;
        ASSERT_EQ(p2b::gf64_quadrato(a), gf64_lento(a, a));
        ASSERT_EQ(p2b::gf64_per_z63(a), gf64_lento(a, 1ull << 63));
        // y is derived from a and b, so both R4 operands change from case to case; a*3 wraps
        // modulo 2^64.
        const u128 x = u128_da(a, b), y = u128_da(b ^ 0x55, a * 3);
        // The inline product reduces its three products together; the 7.5 routine one by one.
        ASSERT_EQ(v128(p2b::r4_mul(r4(x), r4(y), p2b::ProdottoInline{})), r4_lento(x, y));
        ASSERT_EQ(v128(p2b::r4_mul(r4(x), r4(y), p2b::ProdottoSm75{})), r4_lento(x, y));
        ASSERT_EQ(v128(p2b::r4_quadrato(r4(x), p2b::ProdottoInline{})), r4_lento(x, x));
        ASSERT_EQ(v128(p2b::r4_quadrato(r4(x), p2b::ProdottoSm75{})), r4_lento(x, x));
        // x^7 is built as x^3·x^4, entirely from the bit-serial product.
        const u128 x7 = r4_lento(r4_lento(r4_lento(x, x), x), r4_lento(r4_lento(x, x), r4_lento(x, x)));
        ASSERT_EQ(v128(p2b::r4_pow7(r4(x), p2b::ProdottoInline{})), x7);
        ASSERT_EQ(v128(p2b::r4_pow7(r4(x), p2b::ProdottoSm75{})), x7);
        // The flat-basis products and squares are checked against the library's GF(2^128)
        // routines.
        ASSERT_EQ(v128(p2b::flat_mul(p128(x), p128(y))), poseidon2b::gf128::prodotto(x, y));
        ASSERT_EQ(v128(p2b::flat_mul_quattro(p128(x), p128(y))), poseidon2b::gf128::prodotto(x, y));
        ASSERT_EQ(v128(p2b::flat_quadrato(p128(x))), poseidon2b::gf128::quadrato(x));
    }
}

// The general 4 x 4 product of an R4 matrix, every entry multiplied.
void r4_matrice(R4Element s[4], const R4Element* m) {
    // The new values go into a temporary first, so every row reads the original s. Row i is the
    // XOR of m[4i+j]·s[j] over j.
    R4Element nuovo[4];
    for (int i = 0; i < 4; ++i) {
        u128 acc = 0;
        for (int j = 0; j < 4; ++j) acc ^= r4_lento(v128(m[4 * i + j]), v128(s[j]));
        nuovo[i] = r4(acc);
    }
    for (int i = 0; i < 4; ++i) s[i] = nuovo[i];
}

TEST(GpuTabelle, LeFormeVelociDelleMatriciUguaglianoIProdottiGenerali) {
    std::mt19937_64 g(5);
    const p2b::ProdottoInline mul;
    for (int prova = 0; prova < 300; ++prova) {
        R4Element a[4], b[4], c[4], d[4];
        // The first trial uses the zero state, and all four arrays start from the same four
        // elements.
        for (int k = 0; k < 4; ++k) a[k] = b[k] = c[k] = d[k] = r4(prova == 0 ? 0 : casuale(g));
        p2b::r4_mds_piena(a, mul);
        r4_matrice(b, P2B_R4_MDS_PIENA);
        p2b::r4_mds_parziale(c, p2b::ParzialeDiretto<p2b::ProdottoInline>{mul});
        r4_matrice(d, P2B_R4_MDS_PARZIALE);
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(v128(a[k]), v128(b[k]));
            ASSERT_EQ(v128(c[k]), v128(d[k]));
        }
    }
}

TEST(GpuTabelle, LaPermutazioneR4DelloStatoNulloDaIValoriAttesi) {
    // With a zero starting state, the R4 outputs have zero high halves, and converted back to the
    // tower basis each is a 16-bit value.
    R4Element s[4] = {};
    const p2b::ProdottoInline mul;
    p2b::permuta_r4(s, mul, p2b::ParzialeDiretto<p2b::ProdottoInline>{mul});
    const u64 attesi[4] = {0x5c3652e4e9437567, 0xabf5bce8b4145c63, 0xb7194376bd1de4c8, 0xae10a605dbb6c9bb};
    const u128 torre[4] = {0xf45a, 0xf2b6, 0xd578, 0x0bf8};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(s[k].lo, attesi[k]);
        EXPECT_EQ(s[k].hi, 0u);
        EXPECT_EQ(v128(p2b::r4_a_tower(s[k])), torre[k]);
    }
}

TEST(GpuTabelle, LePermutazioniDelModuloUguaglianoQuellaDellaLibreria) {
    std::mt19937_64 g(9);
    // Static storage keeps the table off the stack; it is built once before the trials.
    static u64 t[p2b::VOCI_TABELLA_PARZIALE];
    p2b::upload_partial_mds_table::costruisci(t);
    for (int prova = 0; prova < 12; ++prova) {
        perm::Stato flat{};
        u128 torre[4];
        for (int k = 0; k < 4; ++k) {
            torre[k] = prova == 0 ? 0 : casuale(g);
            // The same element is held in two bases: tower_a_flat feeds the library's flat side,
            // and in_r4 feeds the R4 side.
            flat[k] = basi::tower_a_flat(torre[k]);
        }
        Parola128 veloce[4], piana[4];
        R4Element diretta[4], tabella[4], sm75[4];
        for (int k = 0; k < 4; ++k) {
            veloce[k] = piana[k] = p128(flat[k]);
            diretta[k] = tabella[k] = sm75[k] = r4(in_r4(torre[k]));
        }
        // The library's portable permutation is the reference. Both flat variants must match it
        // directly, and the three R4 variants must match it once they are mapped back to the tower
        // basis.
        perm::permuta_portatile(flat);
        p2b::permuta_flat<true>(veloce);
        p2b::permuta_flat<false>(piana);
        const p2b::ProdottoInline mul;
        p2b::permuta_r4(diretta, mul, p2b::ParzialeDiretto<p2b::ProdottoInline>{mul});
        p2b::permuta_r4(tabella, mul, p2b::ParzialeTabella{t});
        const p2b::ProdottoSm75 mul75;
        p2b::permuta_r4(sm75, mul75, p2b::ParzialeDiretto<p2b::ProdottoSm75>{mul75});
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(v128(veloce[k]), flat[k]);
            ASSERT_EQ(v128(piana[k]), flat[k]);
            const u128 t_flat = basi::flat_a_tower(flat[k]);
            ASSERT_EQ(da_r4(v128(diretta[k])), t_flat);
            ASSERT_EQ(da_r4(v128(tabella[k])), t_flat);
            ASSERT_EQ(da_r4(v128(sm75[k])), t_flat);
        }
    }
}

TEST(GpuTabelle, LeMaschereDiRigaDannoUnBitConvertito) {
    std::mt19937_64 g(13);
    for (int prova = 0; prova < 50; ++prova) {
        const u128 x = casuale(g);
        const u128 t_da_r4 = da_r4(x), t_da_flat = basi::flat_a_tower(x);
        for (int j = 0; j < 128; ++j) {
            const R4Element m = P2B_R4_A_TOWER_BIT_MASK[j];
            const Parola128 f = P2B_FLAT_A_TOWER_BIT_MASK[j];
            // Bit j of the converted word must equal the parity of x ANDed with row mask j, taken
            // across both halves.
            ASSERT_EQ(p2b::parita128(static_cast<u64>(x) & m.lo, static_cast<u64>(x >> 64) & m.hi),
                      static_cast<unsigned>((t_da_r4 >> j) & 1));
            ASSERT_EQ(p2b::parita128(static_cast<u64>(x) & f.lo, static_cast<u64>(x >> 64) & f.hi),
                      static_cast<unsigned>((t_da_flat >> j) & 1));
        }
    }
}

TEST(GpuTabelle, LIncrementoConUnaVoceUgualiaLaConversioneDaCapo) {
    // Runs across 2^64 in the low half and across 2^128 - 1.
    const u128 inizi[] = {0, u128_da(0, ~0ull) - 3, ~u128{0} - 3, u128_da(7, 0x0fffffffffffffff) - 2};
    for (u128 n : inizi) {
        R4Element r = r4(in_r4(n));
        for (int i = 0; i < 8; ++i) {
            // The entry is picked from n before the increment. For the result to match, it must be
            // the image of n ^ (n+1). ++n wraps from 2^128 - 1 to 0 in unsigned arithmetic.
            const int k = p2b::voce_incremento(static_cast<u64>(n), static_cast<u64>(n >> 64));
            const R4Element d = P2B_R4_INCREMENT_DELTA[k];
            r.lo ^= d.lo;
            r.hi ^= d.hi;
            ++n;
            ASSERT_EQ(v128(r), in_r4(n));
        }
    }
}

}  // namespace
