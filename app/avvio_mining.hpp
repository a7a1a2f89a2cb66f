#pragma once
// Mining start-up: header, payout check, cards, first contact, fee route, then the mining loop.
#include "opzioni.hpp"
#include "pow.hpp"
#include "preparazione.hpp"

namespace zelk_worker {

// Enters the mining loop, which never returns; returns only with the exit code of a failed
// start-up. Options are read from `argomenti` with `valore_opzione` and `presente`.
int avvio_mining(const Argomenti& argomenti, const Preparazione& preparazione,
                 const zelk::pow::Schema& schema);

}  // namespace zelk_worker
