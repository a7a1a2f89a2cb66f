#pragma once
// The worker name the pool shows: --worker, then COMPUTERNAME or HOSTNAME, then `hostname`.
// A default that holds a control character is passed over like a blank one.
#include <functional>
#include <optional>
#include <string>

#include "opzioni.hpp"

namespace zelk_worker {

inline constexpr const char* NOME_WORKER_PREDEFINITO = "worker";

std::string nome_worker(const Argomenti& argomenti);

// Standard output of the `hostname` command found through PATH (exit status not consulted),
// or nothing when it could not be run.
std::optional<std::string> uscita_hostname();

namespace detail {

// Where the default name comes from; replaced in tests.
struct FontiNome {
    // The raw bytes of an environment variable, or nothing when it is not set.
    std::function<std::optional<std::string>(const char*)> variabile;
    std::function<std::optional<std::string>()> hostname;
};

std::string nome_worker(const Argomenti& argomenti, const FontiNome& fonti);

}  // namespace detail
}  // namespace zelk_worker
