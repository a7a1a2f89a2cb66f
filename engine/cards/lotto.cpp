// One batch on one card: the work message, the hits wanted, the status, the response.
#include <algorithm>
#include <cstdio>
#include <string>

#include <poseidon_gpu.h>

#include "cards/gpu.hpp"

namespace zelk::gpu {

namespace {

constexpr std::size_t BYTE_MESSAGGIO = 317;
constexpr std::size_t BYTE_RISPOSTA = 4112;
constexpr std::size_t SLOT = P2B_MAX_NONCE;

template <class T>
void aggiungi_le(std::vector<std::uint8_t>& v, T x, std::size_t byte) {
    for (std::size_t i = 0; i < byte; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

template <class T>
T leggi_le(const std::uint8_t* p, std::size_t byte) {
    T x = 0;
    for (std::size_t i = byte; i-- > 0;) x = static_cast<T>((x << 8) | p[i]);
    return x;
}

}  // namespace

std::string ErroreLotto::testo() const {
    if (const auto* c = std::get_if<Cuda>(&valore)) {
        if (c->codice == 2) return std::string(BACKEND) + " out of memory; the card was reset";
        return std::string(BACKEND) + " runtime error " + std::to_string(c->codice) +
               "; the card was reset";
    }
    return std::get<Messaggio>(valore).testo;
}

// 1 hit wanted when fewer than a quarter of a hit is expected in the batch, else 256.
std::uint32_t colpi_voluti(const Digest& target, std::uint64_t conteggio) {
    const std::uint64_t h = leggi_le<std::uint64_t>(target.data() + 24, 8);
    const double atteso =
        (static_cast<double>(h) + 1.0) * 0x1p-64 * static_cast<double>(conteggio);
    return atteso >= 0.25 ? P2B_MAX_NONCE : 1;
}

Esito<EsitoLotto, ErroreLotto> Gpu::un_lotto_interno(std::uint64_t conteggio,
                                                     std::int32_t scheda,
                                                     const Modello& modello, u128 inizio,
                                                     float* millisecondi,
                                                     const Ambiente& ambiente) {
    std::vector<std::uint8_t> messaggio;
    messaggio.reserve(BYTE_MESSAGGIO);
    for (const u128 campo : modello.campi) aggiungi_le(messaggio, campo, 16);
    messaggio.push_back(static_cast<std::uint8_t>(modello.indice_nonce & 0xFF));
    messaggio.insert(messaggio.end(), modello.target.begin(), modello.target.end());
    aggiungi_le(messaggio, inizio, 16);
    aggiungi_le(messaggio, conteggio, 8);
    aggiungi_le(messaggio, colpi_voluti(modello.target, conteggio), 4);
    if (messaggio.size() != BYTE_MESSAGGIO) {
        return ErroreLotto::messaggio("work message is " + std::to_string(messaggio.size()) +
                                      " bytes instead of " + std::to_string(BYTE_MESSAGGIO) +
                                      ": it does not match ricerca");
    }

    std::vector<std::uint8_t> risposta(BYTE_RISPOSTA, 0);
    const int stato =
        millisecondi
            ? ambiente.modulo.cerca_buf_dev_timed(scheda, messaggio.data(), risposta.data(),
                                                  millisecondi)
            : ambiente.modulo.cerca_buf_dev(scheda, messaggio.data(), risposta.data());
    if (stato >= P2B_ERRORE_CUDA) return ErroreLotto::cuda(stato - P2B_ERRORE_CUDA);
    switch (stato) {
        case P2B_OK:
            break;
        case P2B_INDICE_ERRATO:
            return ErroreLotto::messaggio(
                "the node asked for the nonce at index " + std::to_string(modello.indice_nonce) +
                " instead of 10: the protocol changed, stopping instead of mining on an old rule");
        case P2B_SCHEDA_ERRATA:
            return ErroreLotto::messaggio("card " + std::to_string(scheda) +
                                          " cannot be selected");
        default:
            return ErroreLotto::messaggio("card " + std::to_string(scheda) +
                                          " returned error " + std::to_string(stato));
    }

    const auto trovati = leggi_le<std::uint32_t>(risposta.data(), 4);
    const auto consegnati = leggi_le<std::uint32_t>(risposta.data() + 4, 4);
    const std::size_t k = std::min<std::size_t>(consegnati, SLOT);
    if (trovati > k) {
        std::fprintf(stderr,
                     "  card %d: %u valid nonces in one launch, but the response has only %zu "
                     "slots: %zu not delivered. Raise P2B_MAX_NONCE.\n",
                     static_cast<int>(scheda), static_cast<unsigned>(trovati), SLOT,
                     static_cast<std::size_t>(trovati) - k);
    }
    EsitoLotto esito;
    esito.tentativi = leggi_le<std::uint64_t>(risposta.data() + 8, 8);
    for (std::size_t i = 0; i < k; ++i) {
        esito.trovati.push_back(leggi_le<u128>(risposta.data() + 16 + 16 * i, 16));
    }
    return esito;
}

}  // namespace zelk::gpu
