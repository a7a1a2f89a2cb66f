#pragma once
// The command line: every option is found by exact match anywhere, the program name included.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_worker {

// Every argument in order, the program name first; read once and never changed.
using Argomenti = std::vector<std::string>;

Argomenti argomenti_da(int argc, const char* const* argv);

// True when some argument equals the name exactly (case-sensitive, any position).
bool presente(const Argomenti& argomenti, std::string_view nome);

// True when some argument equals any of the names.
bool presente(const Argomenti& argomenti, std::initializer_list<std::string_view> nomi);

// The argument after the first occurrence of `nome`, whatever it is. The alias is consulted
// only when `nome` is absent or its first occurrence is the last argument.
std::optional<std::string> valore_opzione(const Argomenti& argomenti, std::string_view nome,
                                          std::optional<std::string_view> alias = std::nullopt);

}  // namespace zelk_worker
