#include <poseidon2b/basi.hpp>
#include <poseidon2b/spugna.hpp>

#include <algorithm>

namespace poseidon2b::spugna {

namespace {

void assorbi_blocco(Spugna& s, permutazione::FunzionePermuta permuta) {
    s.stato[0] ^= basi::tower_a_flat(da_byte(s.blocco.data()));
    s.stato[1] ^= basi::tower_a_flat(da_byte(s.blocco.data() + 16));
    permuta(s.stato);
    s.lunghezza = 0;
}

}  // namespace

Spugna Spugna::nuova(const Dominio& tag) {
    std::uint64_t t = 0;
    for (std::uint8_t b : tag) t = (t << 8) | b;
    Spugna s{};
    s.stato = {0, 0, basi::tower_a_flat(u128_da(t, 0)), basi::tower_a_flat(u128_da(0, t))};
    s.blocco.fill(0);
    s.lunghezza = 0;
    return s;
}

void detail::assorbi_con(Spugna& s, const Byte16& elemento, permutazione::FunzionePermuta permuta) {
    if (s.lunghezza == 0) {
        std::copy(elemento.begin(), elemento.end(), s.blocco.begin());
        s.lunghezza = 16;
        return;
    }
    const std::size_t n = std::min<std::size_t>(32 - s.lunghezza, 16);
    std::copy_n(elemento.begin(), n, s.blocco.begin() + s.lunghezza);
    s.lunghezza += n;
    if (s.lunghezza == 32) {
        assorbi_blocco(s, permuta);
        const std::size_t resto = 16 - n;
        std::copy_n(elemento.begin() + n, resto, s.blocco.begin());
        s.lunghezza = resto;
    }
}

Digest detail::digest_con(Spugna& s, permutazione::FunzionePermuta permuta) {
    if (s.lunghezza != 0) {
        std::fill(s.blocco.begin() + s.lunghezza, s.blocco.end(), 0);
        s.blocco[s.lunghezza] |= 0x80;
        s.blocco[31] |= 0x01;
        assorbi_blocco(s, permuta);
    }
    const Byte16 o0 = in_byte(basi::flat_a_tower(s.stato[0]));
    const Byte16 o1 = in_byte(basi::flat_a_tower(s.stato[1]));
    permuta(s.stato);
    Digest d{};
    std::copy(o0.begin(), o0.end(), d.begin());
    std::copy(o1.begin(), o1.end(), d.begin() + 16);
    return d;
}

void Spugna::assorbi(const Byte16& elemento) {
    detail::assorbi_con(*this, elemento, permutazione::scelta());
}

Digest Spugna::digest() { return detail::digest_con(*this, permutazione::scelta()); }

}  // namespace poseidon2b::spugna
