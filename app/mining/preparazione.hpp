#pragma once
// The values every mining-related mode needs, prepared once by the dispatch.
#include <cstdint>
#include <string>

#include "opzioni.hpp"

namespace zelk_worker {

inline constexpr std::uint64_t IN_VOLO_PREDEFINITO = 64;

struct Preparazione {
    std::string nome_worker;  // may be empty
    std::uint64_t fili = 1;   // 0 is kept; the search runs at least one thread
    std::uint64_t in_volo = IN_VOLO_PREDEFINITO;  // never 0
};

// --threads (alias --thread); an absent or unusable value gives `processori`.
std::uint64_t fili_di_ricerca(const Argomenti& argomenti, std::uint64_t processori);

// --in-flight (alias --invii); an absent or unusable value, or 0, gives 64.
std::uint64_t invii_in_volo(const Argomenti& argomenti);

// Worker name, search threads and shares in flight, in this order.
Preparazione prepara(const Argomenti& argomenti);

}  // namespace zelk_worker
