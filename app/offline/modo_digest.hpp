#pragma once
// The digest calculator: sixteen hexadecimal field values on standard input, one digest out.
#include <ostream>
#include <string>

#include "pow.hpp"

namespace zelk_worker {

// The whole mode; returns the exit code (0, or 1 on bad input).
int modo_digest(int ingresso, std::ostream& uscita, std::ostream& errori,
                const zelk::pow::Schema& schema);

}  // namespace zelk_worker
