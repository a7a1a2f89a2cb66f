/*
 * Turns argv into a list of strings and answers exact-match queries on it. It can tell whether a
 * name occurs, or give the argument after its first occurrence, falling back to an alias.
 */
#include "opzioni.hpp"

#include <algorithm>

namespace zelk_worker {
namespace {

std::optional<std::string> dopo_la_prima(const Argomenti& argomenti, std::string_view nome) {
    const auto it = std::find(argomenti.begin(), argomenti.end(), nome);
    // A name that is absent, or whose first occurrence is the last argument, has no value; later
    // occurrences are never looked at.
    if (it == argomenti.end() || it + 1 == argomenti.end()) return std::nullopt;
    return *(it + 1);
}

}  // namespace

Argomenti argomenti_da(int argc, const char* const* argv) {
    Argomenti argomenti;
    // A null argv entry becomes an empty string, so the list keeps one entry per index.
    for (int i = 0; i < argc; ++i) argomenti.emplace_back(argv[i] ? argv[i] : "");
    return argomenti;
}

bool presente(const Argomenti& argomenti, std::string_view nome) {
    return std::find(argomenti.begin(), argomenti.end(), nome) != argomenti.end();
}

bool presente(const Argomenti& argomenti, std::initializer_list<std::string_view> nomi) {
    return std::any_of(nomi.begin(), nomi.end(),
                       [&](std::string_view nome) { return presente(argomenti, nome); });
}

std::optional<std::string> valore_opzione(const Argomenti& argomenti, std::string_view nome,
                                          std::optional<std::string_view> alias) {
    if (auto valore = dopo_la_prima(argomenti, nome)) return valore;
    if (alias) return dopo_la_prima(argomenti, *alias);
    return std::nullopt;
}

}  // namespace zelk_worker
