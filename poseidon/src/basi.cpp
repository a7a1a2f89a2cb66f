#include <poseidon2b/basi.hpp>

namespace poseidon2b::basi {

namespace {

constexpr u128 RIDUZIONE_FLAT = 0x87;  // x^7 + x^2 + x + 1

// Flat product by shift and add; only used to build the constant images.
constexpr u128 prodotto_flat_costante(u128 a, u128 b) {
    u128 r = 0;
    for (int i = 127; i >= 0; --i) {
        const bool riporto = (r >> 127) != 0;
        r <<= 1;
        if (riporto) r ^= RIDUZIONE_FLAT;
        if ((b >> i) & 1) r ^= a;
    }
    return r;
}

constexpr u128 prodotto_gf256(u128 a, u128 b) {
    unsigned r = 0;
    unsigned x = static_cast<unsigned>(a);
    for (int i = 0; i < 8; ++i) {
        if ((b >> i) & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11B;
    }
    return r;
}

// Product of two tower elements of the given width (8, 16, 32, 64 or 128 bits), by
// Karatsuba on the quadratic step: (a0 + a1 u)(b0 + b1 u) with u^2 = u + d.
constexpr u128 prodotto_tower_largo(u128 a, u128 b, int larghezza) {
    if (larghezza == 8) return prodotto_gf256(a, b);
    const int meta = larghezza / 2;
    const u128 maschera = (u128{1} << meta) - 1;
    int passo = 0;
    for (int w = meta; w > 8; w /= 2) ++passo;
    const u128 a0 = a & maschera, a1 = a >> meta;
    const u128 b0 = b & maschera, b1 = b >> meta;
    const u128 p00 = prodotto_tower_largo(a0, b0, meta);
    const u128 p11 = prodotto_tower_largo(a1, b1, meta);
    const u128 pm = prodotto_tower_largo(a0 ^ a1, b0 ^ b1, meta);
    const u128 basso = p00 ^ prodotto_tower_largo(p11, D_PASSI[passo], meta);
    const u128 alto = pm ^ p00;  // a0 b1 + a1 b0 + a1 b1
    return basso | (alto << meta);
}

constexpr std::array<u128, 128> calcola_t2f() {
    std::array<u128, 128> img{};
    // Powers of phi(y) for the byte part.
    std::array<u128, 8> y{};
    y[0] = 1;
    for (int k = 1; k < 8; ++k) y[k] = prodotto_flat_costante(y[k - 1], GENERATORI_FLAT[0]);
    for (int j = 0; j < 16; ++j) {
        u128 u = 1;
        for (int s = 0; s < 4; ++s)
            if ((j >> s) & 1) u = prodotto_flat_costante(u, GENERATORI_FLAT[1 + s]);
        for (int k = 0; k < 8; ++k) img[8 * j + k] = prodotto_flat_costante(y[k], u);
    }
    return img;
}

constexpr std::array<u128, 128> calcola_f2t() {
    std::array<u128, 128> img{};
    img[0] = 1;
    for (int i = 1; i < 128; ++i) img[i] = prodotto_tower_largo(img[i - 1], X_IN_TOWER, 128);
    return img;
}

}  // namespace

constinit const std::array<u128, 128> IMMAGINI_T2F = calcola_t2f();
constinit const std::array<u128, 128> IMMAGINI_F2T = calcola_f2t();

std::array<u128, 512> tabella_nibble(const std::array<u128, 128>& immagini) {
    std::array<u128, 512> t{};
    for (int i = 0; i < 32; ++i)
        for (int v = 0; v < 16; ++v) {
            u128 e = 0;
            for (int b = 0; b < 4; ++b)
                if ((v >> b) & 1) e ^= immagini[4 * i + b];
            t[16 * i + v] = e;
        }
    return t;
}

u128 applica_nibble(const std::array<u128, 512>& tabella, u128 x) {
    u128 r = 0;
    const std::uint64_t parti[2] = {basso(x), alto(x)};
    for (int h = 0; h < 2; ++h) {
        std::uint64_t w = parti[h];
        const u128* riga = tabella.data() + 256 * h;
        for (int i = 0; i < 16; ++i, w >>= 4) r ^= riga[16 * i + (w & 0xF)];
    }
    return r;
}

// Function-local statics: built once by the first caller, others wait for it.
const std::array<u128, 512>& tabella_t2f::T() {
    static const std::array<u128, 512> t = tabella_nibble(IMMAGINI_T2F);
    return t;
}

const std::array<u128, 512>& tabella_f2t::T() {
    static const std::array<u128, 512> t = tabella_nibble(IMMAGINI_F2T);
    return t;
}

u128 tower_a_flat(u128 x) { return applica_nibble(tabella_t2f::T(), x); }

u128 flat_a_tower(u128 x) { return applica_nibble(tabella_f2t::T(), x); }

u128 prodotto_tower(u128 a, u128 b) { return prodotto_tower_largo(a, b, 128); }

}  // namespace poseidon2b::basi
