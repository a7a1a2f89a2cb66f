#include "ricerca.hpp"

#include <algorithm>
#include <string>

#include <poseidon2b/basi.hpp>
#include <poseidon2b/intermedio.hpp>
#include <poseidon2b/spugna.hpp>

#include "invariante.hpp"

namespace zelk::ricerca {

namespace p2b = poseidon2b;
using p2b::intermedio::Intermedio;

namespace {

constexpr std::size_t CORSIE = p2b::permutazione::CORSIE;
static_assert(LOTTO % CORSIE == 0, "a batch is whole groups of nonces");

// One batch on the fast path, eight consecutive nonces of the progression at a time, taken
// in order: the first hit ends the batch as in the one-at-a-time loop, and the digests
// computed after it in its group are dropped. Returns whether it hit; `nonce` moves on.
bool lotto_veloce(const Intermedio& im, const Digest& target, u128& nonce, u128 passo,
                  p2b::permutazione::FunzionePermuta8 permuta, passata::Passata& condiviso) {
    // Digest bytes 16-31 are the most significant: a digest whose upper half, read as an
    // integer, is above the target's cannot be below it, and its lower half is not needed.
    const u128 target_alto = p2b::da_byte(target.data() + 16);
    p2b::intermedio::Valori8 gruppo;
    for (std::uint64_t k = 0; k < LOTTO; k += CORSIE) {
        for (std::size_t j = 0; j < CORSIE; ++j, nonce += passo) gruppo[j] = nonce;
        const auto g = p2b::intermedio::stato_finale8(im, gruppo, permuta);
        for (std::size_t j = 0; j < CORSIE; ++j) {
            if (p2b::basi::flat_a_tower(g[1][j]) > target_alto) continue;
            const Digest d = p2b::spugna::uscita(g[0][j], g[1][j]);
            if (modello::sotto_il_target(d, target)) {
                condiviso.registra({&gruppo[j], 1});
                return true;
            }
        }
    }
    return false;
}

bool lotto_generale(const pow::Schema& schema, const pow::Campi& campi, unsigned indice,
                    const Digest& target, u128& nonce, u128 passo,
                    p2b::permutazione::FunzionePermuta permuta, passata::Passata& condiviso) {
    for (std::uint64_t k = 0; k < LOTTO; ++k, nonce += passo)
        if (modello::sotto_il_target(
                schema.digest(pow::campi_con_nonce(campi, indice, nonce), permuta), target)) {
            condiviso.registra({&nonce, 1});
            return true;
        }
    return false;
}

void filo(const Modello& modello, const pow::Schema& schema, u128 primo, u128 passo,
          const detail::Permutazioni& permuta, passata::Passata& condiviso) {
    // Own copies: the loop touches only this thread's memory until it hits.
    const pow::Campi campi = modello.campi;
    const Digest target = modello.target;
    const unsigned indice = modello.indice_nonce;
    const bool veloce = indice == INDICE_VELOCE;
    const Intermedio im =
        veloce ? p2b::intermedio::prepara(schema.dominio, campi, permuta.uno) : Intermedio{};

    u128 nonce = primo;
    std::uint64_t tentati = 0;
    bool fermo = condiviso.fermata();
    while (!fermo && modello.utilizzabile(Orologio::now())) {
        fermo = veloce
                    ? lotto_veloce(im, target, nonce, passo, permuta.otto, condiviso)
                    : lotto_generale(schema, campi, indice, target, nonce, passo, permuta.uno,
                                     condiviso);
        tentati += LOTTO;
        fermo = fermo || condiviso.fermata();
    }
    condiviso.conta(tentati);
}

// Checked before any thread starts, so that nothing is left running when it fails.
void controlla_indice(const Modello& modello) {
    if (modello.indice_nonce >= 16)
        violazione("nonce field index " + std::to_string(modello.indice_nonce) +
                   " is not below 16");
}

EsitoRicerca passa(const Modello& modello, const pow::Schema& schema, unsigned fili, u128 inizio,
                   const detail::Permutazioni& permuta, Orologio::time_point inizio_passo) {
    const unsigned n = std::max(fili, 1u);
    passata::Passata condiviso(inizio_passo);
    condiviso.esegui(n, "search", [&](std::size_t i) {
        filo(modello, schema, inizio + i, u128{n}, permuta, condiviso);
    });
    return condiviso.esito(Orologio::now());
}

}  // namespace

EsitoRicerca cerca(const Modello& modello, const pow::Schema& schema, unsigned fili, u128 inizio) {
    return detail::cerca_con(modello, schema, fili, inizio, p2b::varianti::scelta());
}

EsitoRicerca detail::cerca_con(const Modello& modello, const pow::Schema& schema, unsigned fili,
                               u128 inizio, p2b::varianti::Variante variante) {
    const auto inizio_passo = Orologio::now();
    controlla_indice(modello);
    if (!p2b::varianti::disponibile(variante))
        violazione("the permutation variant " + std::string(p2b::varianti::nome(variante)) +
                   " cannot run on this processor");
    return passa(modello, schema, fili, inizio,
                 {p2b::varianti::permuta1(variante), p2b::varianti::permuta8(variante)},
                 inizio_passo);
}

EsitoRicerca detail::cerca_con(const Modello& modello, const pow::Schema& schema, unsigned fili,
                               u128 inizio, const Permutazioni& permutazioni) {
    const auto inizio_passo = Orologio::now();
    controlla_indice(modello);
    return passa(modello, schema, fili, inizio, permutazioni, inizio_passo);
}

}  // namespace zelk::ricerca
