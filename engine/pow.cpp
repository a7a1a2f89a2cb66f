/*
 * Hashes the sixteen proof-of-work fields with a Poseidon2b sponge under the schema's eight-byte
 * domain tag. It uses either the permutation the library picks for this processor or one the
 * caller gives. It also builds copies of the fields with a nonce placed in them.
 */
#include "pow.hpp"

#include <string>

#include <poseidon2b/spugna.hpp>
#include <poseidon2b/varianti.hpp>

#include "invariante.hpp"

namespace zelk::pow {

Digest Schema::digest(const Campi& campi) const {
    return digest(campi, poseidon2b::varianti::permuta1(poseidon2b::varianti::scelta()));
}

Digest Schema::digest(const Campi& campi, poseidon2b::permutazione::FunzionePermuta permuta) const {
    auto spugna = poseidon2b::spugna::Spugna::nuova(dominio);
    // Fields are absorbed in order from campi[0], so swapping two fields changes the digest.
    for (const u128 campo : campi) spugna.assorbi(poseidon2b::in_byte(campo), permuta);
    return spugna.digest(permuta);
}

const Schema& schema() {
    // A function-local static is built once, on the first call, with thread-safe initialisation,
    // and every caller gets the same object.
    static const Schema s{
        "Reviewed 2026-12-12 against the consensus reference values: the digest over the "
        "sixteen proof-of-work fields, nonce field index 10, the 16-field schedule, the "
        "POWHDR__ domain tag, the sponge's absorb-pair, finalise-without-padding and 32-byte "
        "squeeze steps, and the 256-bit little-endian less-than test.",
        {'P', 'O', 'W', 'H', 'D', 'R', '_', '_'},
    };
    return s;
}

Campi campi_con_nonce(const Campi& campi, std::size_t indice, u128 nonce) {
    // The index is checked before the write, so an index of 16 or more ends the process instead of
    // writing past the array.
    if (indice >= campi.size())
        violazione("nonce field index " + std::to_string(indice) + " is not below 16");
    Campi c = campi;
    c[indice] = nonce;
    return c;
}

}  // namespace zelk::pow
