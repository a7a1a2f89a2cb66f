// Opening the cards: count, empty-system explanations, the card list, the self-tests.
#include <string>

#include "cards/gpu.hpp"

namespace zelk::gpu {

namespace {

// Spaces that indent the second line of a two-line message; each message below picks its own
// width.
std::string blank(std::size_t n) { return std::string(n, ' '); }

// Why there is no card, from the CUDA error the count gave.
std::string sistema_vuoto(int errore) {
    // Codes 0, 3, 35 and 100 get their own explanation; any other number falls to the default
    // text, which prints the number and points to `nvidia-smi`.
    switch (errore) {
        case 0:
            return "no NVIDIA card found";
        case 3:
            return "the NVIDIA driver is there but does not initialise.\n" + blank(20) +
                   "Usually a missing reboot after a driver update.";
        case 35:
            return "the NVIDIA driver is too old for this miner.\n" + blank(21) +
                   "This build uses CUDA 13.3 and needs driver 580 or newer.\n" +
                   "  Update it from www.nvidia.com: the card is fine, it is only the driver.";
        case 100:
            return "no NVIDIA card visible to this process.\n" + blank(22) +
                   "If the card is there: driver not installed, or this process cannot reach "
                   "/dev/nvidia* (container?).";
        default:
            return "CUDA cannot count the cards (error " + std::to_string(errore) + ").\n" +
                   blank(19) + "`nvidia-smi` shows whether card and driver are alive.";
    }
}

// The first entry out of range or listed twice, in list order; range before duplicate.
std::optional<std::string> elenco_sbagliato(const std::vector<std::int32_t>& schede, int n) {
    // An explicit but empty list is an error; only an absent list (nullopt) means every card.
    if (schede.empty()) return "empty card list";
    for (std::size_t i = 0; i < schede.size(); ++i) {
        const std::int32_t c = schede[i];
        // Compared unsigned, so a negative number is always out of range.
        if (static_cast<std::uint32_t>(c) >= static_cast<std::uint32_t>(n)) {
            return "you asked for card " + std::to_string(c) + " but there are " +
                   std::to_string(n) + " (0 to " + std::to_string(n - 1) + ")";
        }
        // Each entry is checked against all earlier ones, so a duplicate is reported at its second
        // occurrence: {0, 1, 0} fails at index 2 with card 0.
        for (std::size_t j = 0; j < i; ++j) {
            if (schede[j] == c) {
                return "card " + std::to_string(c) +
                       " is listed more than once; each GPU can have only one worker thread";
            }
        }
    }
    return std::nullopt;
}

}  // namespace

Esito<Gpu, std::string> Gpu::nuova(std::optional<std::uint64_t> lotto,
                                   std::optional<std::vector<std::int32_t>> schede,
                                   std::shared_ptr<const Ambiente> ambiente) {
    // A null environment falls back to the real one, so callers may pass nullptr as well as omit
    // it.
    if (!ambiente) ambiente = ambiente_reale();
    const Modulo& m = ambiente->modulo;

    const int n = m.conta_gpu();
    // A negative count is also treated as no card; the reason comes from a separate call, not from
    // the count itself.
    if (n < 1) return sistema_vuoto(m.perche_niente_gpu());

    std::vector<std::int32_t> elenco;
    if (schede) {
        if (auto errore = elenco_sbagliato(*schede, n)) return *errore;
        // The user's order is kept as given; self-tests and each card's position in the search
        // follow it.
        elenco = std::move(*schede);
    } else {
        for (int c = 0; c < n; ++c) elenco.push_back(c);
    }

    // Example: absent gives 16777216, 0 gives 1, and 5000 stays 5000.
    const std::uint64_t dimensione = !lotto ? LOTTO_PREDEFINITO : *lotto == 0 ? 1 : *lotto;

    // Stops at the first card whose self-test returns nonzero; later cards go untested and no Gpu
    // is built.
    for (const std::int32_t c : elenco) {
        const int s = m.autoprova_dev(c);
        if (s != 0) {
            return "the GPU self-check failed on card " + std::to_string(c) + " (code " +
                   std::to_string(s) +
                   "): the optimized backend and its independent reference disagree. Not "
                   "mining under these conditions.";
        }
    }
    return Gpu(std::move(elenco), dimensione, std::move(ambiente));
}

}  // namespace zelk::gpu
