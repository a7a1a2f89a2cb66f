/*
 * Checks that the key, the worker name and the payout address are valid UTF-8 without control
 * characters before any of them is placed into a request.
 */
#include "mining/valori_richiesta.hpp"

#include "utf8.hpp"

namespace zelk_worker {

bool inviabile(std::string_view testo) {
    return zelk::utf8::valido(testo) && !zelk::utf8::contiene_controlli(testo);
}

std::optional<std::string> valore_non_inviabile(const Argomenti& argomenti,
                                                std::string_view worker) {
    const auto rifiuto = [](std::string_view opzione) {
        return "  " + std::string(opzione) + " must be UTF-8 text without control characters\n";
    };
    // The checks run in a fixed order: --key, then the worker name, then --coinbase. Only the
    // first value that is unfit is reported.
    if (const auto chiave = valore_opzione(argomenti, "--key"); chiave && !inviabile(*chiave)) {
        return rifiuto("--key");
    }
    // Only a --worker value can fail here: a default name is already fit to send.
    if (!inviabile(worker)) return rifiuto("--worker");
    if (const auto c = valore_opzione(argomenti, "--coinbase"); c && !inviabile(*c)) {
        return rifiuto("--coinbase");
    }
    return std::nullopt;
}

}  // namespace zelk_worker
