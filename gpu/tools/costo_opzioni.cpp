/*
 * Reads the device cost tool's arguments left to right over the given defaults. --nvcc takes the
 * next argument as the path, --jobs takes a decimal of at least 1, and anything else fails with a
 * one-line message.
 */
#include "costo_opzioni.hpp"

#include "numeri.hpp"

namespace p2b_costo {

zelk::Esito<Opzioni, std::string> leggi_opzioni(const std::vector<std::string>& argomenti,
                                                Opzioni predefinite) {
    Opzioni o = std::move(predefinite);
    for (std::size_t i = 0; i < argomenti.size(); ++i) {
        const std::string& a = argomenti[i];
        // The option's value is read only when another argument follows, so a trailing "--jobs"
        // fails instead of reading past the vector.
        const bool con_valore = i + 1 < argomenti.size();
        if (a == "--nvcc") {
            if (!con_valore) return zelk::fallimento(std::string("--nvcc needs a path"));
            o.nvcc = argomenti[++i];
        } else if (a == "--jobs") {
            if (!con_valore) return zelk::fallimento(std::string("--jobs needs a number, 1 or more"));
            const auto n = zelk::decimale_u64(argomenti[++i]);
            // Zero is rejected so the runner always has at least one thread.
            if (!n || *n == 0)
                return zelk::fallimento("--jobs needs a number, 1 or more, not \"" + argomenti[i] + "\"");
            o.lavori = *n;
        } else {
            return zelk::fallimento("unknown argument \"" + a + "\"");
        }
    }
    return o;
}

}  // namespace p2b_costo
