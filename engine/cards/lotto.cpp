// One batch on one card: the work message, the hits wanted, the status, the response.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <poseidon_gpu.h>

#include "cards/gpu.hpp"

namespace zelk::gpu {

namespace {

// Response slots, from the module's header.
constexpr std::size_t SLOT = P2B_MAX_NONCE;

// Little-endian into a field of the module's work message, whose width it fills.
template <class T, std::size_t N>
void scrivi_le(std::uint8_t (&campo)[N], T x) {
    // Writes exactly N bytes, lowest first; a u128 fills a 16-byte field, an integer wider than
    // the field keeps only its low bytes.
    for (std::size_t i = 0; i < N; ++i) campo[i] = static_cast<std::uint8_t>(x >> (8 * i));
}

template <class T>
T leggi_le(const std::uint8_t* p, std::size_t byte) {
    T x = 0;
    // Reads from the highest byte down, shifting each in, so p[0] ends as the lowest byte: {0x01,
    // 0x02} gives 0x0201.
    for (std::size_t i = byte; i-- > 0;) x = static_cast<T>((x << 8) | p[i]);
    return x;
}

template <class T, std::size_t N>
T leggi_le(const std::uint8_t (&campo)[N]) {
    return leggi_le<T>(campo, N);
}

}  // namespace

std::string ErroreLotto::testo() const {
    if (const auto* c = std::get_if<Cuda>(&valore)) {
        // Code 2 gets an out-of-memory text; every other code is shown by number. Both say the
        // card was reset.
        if (c->codice == 2) return std::string(BACKEND) + " out of memory; the card was reset";
        return std::string(BACKEND) + " runtime error " + std::to_string(c->codice) +
               "; the card was reset";
    }
    return std::get<Messaggio>(valore).testo;
}

// 1 hit wanted when fewer than a quarter of a hit is expected in the batch, else 256.
std::uint32_t colpi_voluti(const Digest& target, std::uint64_t conteggio) {
    // Bytes 24 to 31 of the little-endian target are its most significant 64 bits.
    const std::uint64_t h = leggi_le<std::uint64_t>(target.data() + 24, 8);
    // Example with conteggio = 2^24: h = 2^40 - 1 gives 2^40 x 2^-64 x 2^24 = 1, so 256 slots; h =
    // 2^37 - 1 gives 0.125, so 1 hit.
    const double atteso =
        (static_cast<double>(h) + 1.0) * 0x1p-64 * static_cast<double>(conteggio);
    return atteso >= 0.25 ? P2B_MAX_NONCE : 1;
}

Esito<EsitoLotto, ErroreLotto> Gpu::un_lotto_interno(std::uint64_t conteggio,
                                                     std::int32_t scheda,
                                                     const Modello& modello, u128 inizio,
                                                     float* millisecondi,
                                                     const Ambiente& ambiente) {
    // The module's own layout: its header pins every offset and the size at compile time.
    MessaggioLavoro messaggio{};
    for (std::size_t i = 0; i < modello.campi.size(); ++i) {
        scrivi_le(messaggio.campi[i], modello.campi[i]);
    }
    // Only the low byte of the index is sent; the status check below names the full index if the
    // module rejects it.
    messaggio.indice_nonce = static_cast<std::uint8_t>(modello.indice_nonce & 0xFF);
    std::copy(modello.target.begin(), modello.target.end(), messaggio.target);
    scrivi_le(messaggio.inizio, inizio);
    scrivi_le(messaggio.conteggio, conteggio);
    scrivi_le(messaggio.max_risultati, colpi_voluti(modello.target, conteggio));

    // On the heap: 4 KiB is a large share of a search thread's stack.
    const auto risposta = std::make_unique<RispostaLavoro>();
    const auto* m = reinterpret_cast<const std::uint8_t*>(&messaggio);
    auto* r = reinterpret_cast<std::uint8_t*>(risposta.get());
    // A non-null pointer selects the timed entry point, which stores the kernels' time there.
    const int stato = millisecondi
                          ? ambiente.modulo.cerca_buf_dev_timed(scheda, m, r, millisecondi)
                          : ambiente.modulo.cerca_buf_dev(scheda, m, r);
    // Statuses from P2B_ERRORE_CUDA upward carry a CUDA number; subtracting the offset recovers
    // it, so P2B_ERRORE_CUDA + 2 becomes code 2, out of memory.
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

    // trovati counts valid nonces found, consegnati those written; k is clamped to SLOT so no read
    // goes past the response's slots.
    const auto trovati = leggi_le<std::uint32_t>(risposta->trovati);
    const auto consegnati = leggi_le<std::uint32_t>(risposta->consegnati);
    const std::size_t k = std::min<std::size_t>(consegnati, SLOT);
    // Only a warning: the batch still succeeds with the k delivered nonces.
    if (trovati > k) {
        std::fprintf(stderr,
                     "  card %d: %u valid nonces in one launch, but the response has only %zu "
                     "slots: %zu not delivered. Raise P2B_MAX_NONCE.\n",
                     static_cast<int>(scheda), static_cast<unsigned>(trovati), SLOT,
                     static_cast<std::size_t>(trovati) - k);
    }
    EsitoLotto esito;
    esito.tentativi = leggi_le<std::uint64_t>(risposta->tentativi);
    // Nonces are read in slot order, 16 little-endian bytes each.
    for (std::size_t i = 0; i < k; ++i) esito.trovati.push_back(leggi_le<u128>(risposta->nonce[i]));
    return esito;
}

}  // namespace zelk::gpu
