#pragma once
// The opened NVIDIA cards: opening and self-testing them, one batch of nonces on one card,
// one search pass on every card at once, and the offline benchmark.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cards/ambiente.hpp"
#include "esito.hpp"
#include "modello.hpp"
#include "passata.hpp"
#include "pow.hpp"

namespace zelk::gpu {

// Nonces per batch and card when the user names no size; the help text states it in digits.
inline constexpr std::uint64_t LOTTO_PREDEFINITO = std::uint64_t{1} << 24;
static_assert(LOTTO_PREDEFINITO == 16777216, "the help text's default batch size");
inline constexpr const char* BACKEND = "NVIDIA/CUDA";

// The failure of one batch: a CUDA error number (the card was reset), or a final text.
struct ErroreLotto {
    struct Cuda {
        std::int32_t codice = 0;
    };
    struct Messaggio {
        std::string testo;
    };
    std::variant<Cuda, Messaggio> valore;

    static ErroreLotto cuda(std::int32_t codice) { return {Cuda{codice}}; }
    static ErroreLotto messaggio(std::string testo) { return {Messaggio{std::move(testo)}}; }
    bool e_cuda() const { return std::holds_alternative<Cuda>(valore); }
    // The text shown wherever the error is printed.
    std::string testo() const;
};

// One successful batch: the delivered nonces in slot order (at most 256), and the tries.
struct EsitoLotto {
    std::vector<u128> trovati;
    std::uint64_t tentativi = 0;
};

// One measured batch of the benchmark.
struct CampioneBenchmarkGpu {
    std::uint64_t repeat = 0;
    std::uint64_t attempts = 0;
    std::chrono::nanoseconds kernel{0};
    std::chrono::nanoseconds wall{0};
};

// The benchmark's result for one card.
struct BenchmarkGpu {
    std::vector<CampioneBenchmarkGpu> campioni;
    std::uint64_t full_digest = 0;
    std::uint64_t target_compare = 0;
    std::uint64_t search_path = 0;
    std::int32_t scheda = 0;
};

class Gpu {
public:
    // Counts the cards, explains an empty system, checks the list, fixes the batch size
    // (16,777,216 when absent, 1 when 0) and self-tests every listed card in order.
    static Esito<Gpu, std::string> nuova(
        std::optional<std::uint64_t> lotto, std::optional<std::vector<std::int32_t>> schede,
        std::shared_ptr<const Ambiente> ambiente = ambiente_reale());

    // One batch of `conteggio` consecutive nonces from `inizio` on card `scheda`; timed when
    // `millisecondi` is given (the kernels' time is stored there).
    static Esito<EsitoLotto, ErroreLotto> un_lotto_interno(
        std::uint64_t conteggio, std::int32_t scheda, const Modello& modello, u128 inizio,
        float* millisecondi, const Ambiente& ambiente = *ambiente_reale());

    // One search pass on every card at once; card position i tries the batches from
    // inizio + lotto x (i + j x K). An error text only when no card found anything.
    Esito<EsitoRicerca, std::string> cerca(const Modello& modello, u128 inizio) const;

    // Checks every card against the CPU, then times warm-ups + repeats full batches on it.
    Esito<std::vector<BenchmarkGpu>, std::string> benchmark_offline(
        const pow::Schema& schema, std::uint64_t warmups, std::uint64_t repeats) const;

    // The two search-path checks on one card (untimed, then timed); an error text or nothing.
    std::optional<std::string> verifica_percorso_ricerca(std::int32_t scheda,
                                                         const pow::Schema& schema,
                                                         const Modello& carico) const;

    const std::vector<std::int32_t>& schede() const { return schede_; }
    std::uint64_t lotto() const { return lotto_; }

private:
    Gpu(std::vector<std::int32_t> schede, std::uint64_t lotto,
        std::shared_ptr<const Ambiente> ambiente)
        : schede_(std::move(schede)), lotto_(lotto), ambiente_(std::move(ambiente)) {}

    std::vector<std::int32_t> schede_;
    std::uint64_t lotto_ = LOTTO_PREDEFINITO;
    std::shared_ptr<const Ambiente> ambiente_;
};

// Hits a batch asks for: 1 when (h + 1) x 2^-64 x conteggio < 0.25, h being the target's
// top 64 bits, else 256 (exhaustive).
std::uint32_t colpi_voluti(const Digest& target, std::uint64_t conteggio);

// Appends one 64-byte comparison case (both digest halves in the flat basis, then the
// target) and its expected answer (1 when the digest is below the target, else 0).
void aggiungi_caso_confronto(std::vector<std::uint8_t>& casi, std::vector<std::uint8_t>& attesi,
                             const Digest& digest, const Digest& target);

}  // namespace zelk::gpu
