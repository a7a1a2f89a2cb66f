/*
 * Hashes a stream of 16-byte elements with a sponge over a chosen permutation. Words 0 and 1 of
 * the state take the data as one 32-byte block, and words 2 and 3 start from the domain tag.
 * assorbi buffers elements in `blocco` and XORs each full block into words 0 and 1 before
 * permuting. digest pads any partial block, reads the output from words 0 and 1, and permutes once
 * more. The overloads without a permutation use the one varianti picks.
 */
#include <poseidon2b/basi.hpp>
#include <poseidon2b/spugna.hpp>
#include <poseidon2b/varianti.hpp>

#include <algorithm>

namespace poseidon2b::spugna {

namespace {

void assorbi_blocco(Spugna& s, permutazione::FunzionePermuta permuta) {
    // Each 16-byte half of the block becomes one field word, converted to the flat basis before
    // the XOR.
    s.stato[0] ^= basi::tower_a_flat(da_byte(s.blocco.data()));
    s.stato[1] ^= basi::tower_a_flat(da_byte(s.blocco.data() + 16));
    permuta(s.stato);
    s.lunghezza = 0;
}

}  // namespace

Digest uscita(u128 parola0, u128 parola1) {
    const Byte16 o0 = in_byte(basi::flat_a_tower(parola0));
    const Byte16 o1 = in_byte(basi::flat_a_tower(parola1));
    Digest d{};
    std::copy(o0.begin(), o0.end(), d.begin());
    std::copy(o1.begin(), o1.end(), d.begin() + 16);
    return d;
}

Spugna Spugna::nuova(const Dominio& tag) {
    std::uint64_t t = 0;
    // The tag bytes are packed first byte highest; past eight bytes, the earliest ones shift out
    // of the 64 bits.
    for (std::uint8_t b : tag) t = (t << 8) | b;
    Spugna s{};
    s.stato = {0, 0, basi::tower_a_flat(u128_da(t, 0)), basi::tower_a_flat(u128_da(0, t))};
    s.blocco.fill(0);
    s.lunghezza = 0;
    return s;
}

void Spugna::assorbi(const Byte16& elemento, permutazione::FunzionePermuta permuta) {
    if (lunghezza == 0) {
        std::copy(elemento.begin(), elemento.end(), blocco.begin());
        lunghezza = 16;
        return;
    }
    // From these paths `lunghezza` is 0 or 16 here, so n is 16: the second element fills bytes 16
    // to 31, the block is absorbed, and `resto` is 0.
    const std::size_t n = std::min<std::size_t>(32 - lunghezza, 16);
    std::copy_n(elemento.begin(), n, blocco.begin() + lunghezza);
    lunghezza += n;
    if (lunghezza == 32) {
        assorbi_blocco(*this, permuta);
        const std::size_t resto = 16 - n;
        std::copy_n(elemento.begin() + n, resto, blocco.begin());
        lunghezza = resto;
    }
}

Digest Spugna::digest(permutazione::FunzionePermuta permuta) {
    if (lunghezza != 0) {
        // With 16 bytes pending, bytes 16 to 31 are zeroed, then byte 16 gets 0x80 and byte 31
        // gets 0x01. With nothing pending, no padding block is absorbed.
        std::fill(blocco.begin() + lunghezza, blocco.end(), 0);
        blocco[lunghezza] |= 0x80;
        blocco[31] |= 0x01;
        assorbi_blocco(*this, permuta);
    }
    const Digest d = uscita(stato[0], stato[1]);
    // Permuting after the squeeze means a second digest from the same object gives a different
    // value.
    permuta(stato);
    return d;
}

void Spugna::assorbi(const Byte16& elemento) {
    assorbi(elemento, varianti::permuta1(varianti::scelta()));
}

Digest Spugna::digest() { return digest(varianti::permuta1(varianti::scelta())); }

}  // namespace poseidon2b::spugna
