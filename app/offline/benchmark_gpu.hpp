#pragma once
// The offline GPU benchmark mode.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cards/ambiente.hpp"
#include "esito.hpp"
#include "opzioni.hpp"

namespace zelk_worker {

// The value after the first `nome` as an unsigned 64-bit decimal ("+" allowed), the default
// when `nome` is absent, or an error text.
zelk::Esito<std::uint64_t, std::string> numero_benchmark(const Argomenti& argomenti,
                                                         std::string_view nome,
                                                         std::uint64_t predefinito);

// The --devices (--schede) list: no list when neither option is there, the card numbers in
// order, or an error text.
zelk::Esito<std::optional<std::vector<std::int32_t>>, std::string> schede_benchmark(
    const Argomenti& argomenti);

// The median by IEEE 754 total order; the list is never empty.
double mediana(std::vector<double> valori);

// Runs the benchmark on the cards the arguments select; returns the exit code.
int benchmark_gpu(const Argomenti& argomenti);
int benchmark_gpu(const Argomenti& argomenti, std::ostream& out, std::ostream& err,
                  std::shared_ptr<const zelk::gpu::Ambiente> ambiente);

}  // namespace zelk_worker
