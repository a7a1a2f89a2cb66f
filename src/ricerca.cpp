/*
 * Searches nonces on CPU threads for a digest below the model's target. intermedio absorbs the
 * first ten field words into the domain-seeded state once, and converts fields 11 to 15 as a tail;
 * digest_veloce then only absorbs the nonce and that tail. cerca starts n threads; thread i tries
 * inizio + i, inizio + i + n and so on, in batches of LOTTO. Every thread stops after a hit in any
 * thread, or when the model is no longer usable. Hits and attempt counts meet in a Condiviso read
 * only after all threads are joined.
 */
#include "ricerca.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <poseidon2b/basi.hpp>
#include <poseidon2b/spugna.hpp>

#include "invariante.hpp"

namespace zelk::ricerca {

namespace p2b = poseidon2b;

Intermedio intermedio(const pow::Campi& campi, const pow::Schema& schema) {
    Intermedio im{};
    im.stato = p2b::spugna::Spugna::nuova(schema.dominio).stato;
    const auto permuta = p2b::permutazione::scelta();
    // Five blocks of two fields each, fields 0 to 9.
    for (int k = 0; k < 5; ++k) {
        im.stato[0] ^= p2b::basi::tower_a_flat(campi[2 * k]);
        im.stato[1] ^= p2b::basi::tower_a_flat(campi[2 * k + 1]);
        permuta(im.stato);
    }
    // Field 10 is not kept: the fast path puts the nonce in its place.
    for (int k = 0; k < 5; ++k) im.coda[k] = p2b::basi::tower_a_flat(campi[11 + k]);
    return im;
}

Digest digest_veloce(const Intermedio& im, u128 nonce,
                     p2b::permutazione::FunzionePermuta permuta) {
    p2b::permutazione::Stato s = im.stato;
    // The nonce and field 11 form the sixth block; fields 12 to 15 follow as two more blocks.
    s[0] ^= p2b::basi::tower_a_flat(nonce);
    s[1] ^= im.coda[0];
    permuta(s);
    s[0] ^= im.coda[1];
    s[1] ^= im.coda[2];
    permuta(s);
    s[0] ^= im.coda[3];
    s[1] ^= im.coda[4];
    permuta(s);
    // The digest is words 0 and 1 in tower form, sixteen bytes each, as uscita builds it.
    const p2b::Byte16 o0 = p2b::in_byte(p2b::basi::flat_a_tower(s[0]));
    const p2b::Byte16 o1 = p2b::in_byte(p2b::basi::flat_a_tower(s[1]));
    Digest d{};
    std::copy(o0.begin(), o0.end(), d.begin());
    std::copy(o1.begin(), o1.end(), d.begin() + 16);
    return d;
}

namespace {

// What the threads of one pass share. The inner loop reads none of it.
struct Condiviso {
    std::atomic<bool> ferma{false};
    std::atomic<std::uint64_t> tentativi{0};
    std::mutex serratura;
    std::vector<u128> trovati;
};

void filo(const Modello& modello, const pow::Schema& schema, u128 primo, u128 passo,
          Condiviso& condiviso) {
    // Own copies: the loop touches only this thread's memory until it hits.
    const pow::Campi campi = modello.campi;
    const Digest target = modello.target;
    const unsigned indice = modello.indice_nonce;
    // Only this nonce position can use the precomputed prefix; any other rebuilds the whole digest
    // with the schema for each nonce.
    const bool veloce = indice == INDICE_VELOCE;
    const auto permuta = p2b::permutazione::scelta();
    const Intermedio im = veloce ? intermedio(campi, schema) : Intermedio{};

    u128 nonce = primo;
    std::uint64_t tentati = 0;
    // A hit in another thread before this one starts skips the search entirely.
    bool fermo = condiviso.ferma.load(std::memory_order_relaxed);
    // Usability is checked once per batch, not per nonce.
    while (!fermo && modello.utilizzabile(Orologio::now())) {
        for (std::uint64_t k = 0; k < LOTTO; ++k, nonce += passo) {
            const Digest d = veloce ? digest_veloce(im, nonce, permuta)
                                    : schema.digest(pow::campi_con_nonce(campi, indice, nonce));
            if (modello::sotto_il_target(d, target)) {
                {
                    const std::lock_guard<std::mutex> chiave(condiviso.serratura);
                    condiviso.trovati.push_back(nonce);
                }
                // Relaxed is enough: the vector is guarded by the mutex and read only after the
                // join.
                condiviso.ferma.store(true, std::memory_order_relaxed);
                fermo = true;
                break;
            }
        }
        tentati += LOTTO;
        // Other threads' hits are noticed only between batches.
        fermo = fermo || condiviso.ferma.load(std::memory_order_relaxed);
    }
    // The shared counter is touched once per thread, at the end.
    condiviso.tentativi.fetch_add(tentati, std::memory_order_relaxed);
}

}  // namespace

EsitoRicerca cerca(const Modello& modello, const pow::Schema& schema, unsigned fili, u128 inizio) {
    const auto inizio_passo = Orologio::now();
    // Checked before any thread starts, so that nothing is left running when it fails.
    if (modello.indice_nonce >= 16)
        violazione("nonce field index " + std::to_string(modello.indice_nonce) +
                   " is not below 16");

    // Zero threads is treated as one.
    const unsigned n = std::max(fili, 1u);
    Condiviso condiviso;
    bool avviati = true;
    {
        // jthreads join in their destructors at the end of this block, so everything after it
        // reads finished results.
        std::vector<std::jthread> fili_attivi;
        fili_attivi.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            try {
                // The stride is the thread count: with n = 4, thread 1 tries inizio + 1, inizio +
                // 5, inizio + 9.
                fili_attivi.emplace_back(filo, std::cref(modello), std::cref(schema),
                                         inizio + i, u128{n}, std::ref(condiviso));
            } catch (const std::system_error&) {
                // Stop the ones already running; they are joined when the vector goes.
                condiviso.ferma.store(true, std::memory_order_relaxed);
                avviati = false;
                break;
            }
        }
    }
    // Raised only after the started threads have been joined.
    if (!avviati) violazione("a search thread could not be started");

    EsitoRicerca esito;
    esito.trovati = std::move(condiviso.trovati);
    esito.tentativi = condiviso.tentativi.load(std::memory_order_relaxed);
    const auto adesso = Orologio::now();
    // Clamped to zero if the clock did not move forward.
    esito.durata = adesso > inizio_passo ? std::chrono::nanoseconds(adesso - inizio_passo)
                                         : std::chrono::nanoseconds::zero();
    return esito;
}

}  // namespace zelk::ricerca
