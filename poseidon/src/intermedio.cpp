/*
 * Splits a sixteen-element sponge hash so the fixed elements are processed once. prepara runs the
 * sponge over elements 0-9 and converts 11-15 to flat. digest and stato_finale8 then replay the
 * last three blocks from that state, each block XORing two flat elements into rate words 0 and 1
 * and then permuting.
 */
#include <poseidon2b/basi.hpp>
#include <poseidon2b/intermedio.hpp>

namespace poseidon2b::intermedio {

static_assert(VARIABILE % 2 == 0, "the changing element opens a block");
static_assert(ELEMENTI % 2 == 0, "an even count is finished without padding");

Intermedio prepara(const spugna::Dominio& tag, const Elementi& elementi,
                   permutazione::FunzionePermuta permuta) {
    spugna::Spugna s = spugna::Spugna::nuova(tag);
    // Ten elements fill five blocks exactly, so nothing is pending in blocco and stato alone
    // carries the sponge.
    for (std::size_t i = 0; i < VARIABILE; ++i) s.assorbi(in_byte(elementi[i]), permuta);
    Intermedio im{};
    im.stato = s.stato;
    for (std::size_t k = 0; k < im.coda.size(); ++k)
        im.coda[k] = basi::tower_a_flat(elementi[VARIABILE + 1 + k]);
    return im;
}

Digest digest(const Intermedio& im, u128 x, permutazione::FunzionePermuta permuta) {
    permutazione::Stato s = im.stato;
    // Only x is converted per call; element 11, its block partner, was converted in prepara.
    s[0] ^= basi::tower_a_flat(x);
    s[1] ^= im.coda[0];
    permuta(s);
    s[0] ^= im.coda[1];
    s[1] ^= im.coda[2];
    permuta(s);
    s[0] ^= im.coda[3];
    s[1] ^= im.coda[4];
    permuta(s);
    // Sixteen elements leave no half block, so no padding is needed and the rate words are the
    // output.
    return spugna::uscita(s[0], s[1]);
}

permutazione::Gruppo stato_finale8(const Intermedio& im, const Valori8& x,
                                   permutazione::FunzionePermuta8 permuta) {
    constexpr std::size_t N = permutazione::CORSIE;
    permutazione::Gruppo g;
    for (std::size_t j = 0; j < N; ++j) {
        g[0][j] = im.stato[0] ^ basi::tower_a_flat(x[j]);
        g[1][j] = im.stato[1] ^ im.coda[0];
        // The capacity words enter every lane unchanged.
        g[2][j] = im.stato[2];
        g[3][j] = im.stato[3];
    }
    permuta(g);
    for (std::size_t j = 0; j < N; ++j) {
        g[0][j] ^= im.coda[1];
        g[1][j] ^= im.coda[2];
    }
    permuta(g);
    for (std::size_t j = 0; j < N; ++j) {
        g[0][j] ^= im.coda[3];
        g[1][j] ^= im.coda[4];
    }
    permuta(g);
    return g;
}

std::array<Digest, permutazione::CORSIE> digest8(const Intermedio& im, const Valori8& x,
                                                 permutazione::FunzionePermuta8 permuta) {
    const permutazione::Gruppo g = stato_finale8(im, x, permuta);
    std::array<Digest, permutazione::CORSIE> d;
    for (std::size_t j = 0; j < d.size(); ++j) d[j] = spugna::uscita(g[0][j], g[1][j]);
    return d;
}

}  // namespace poseidon2b::intermedio
