#pragma once
// The developer-fee route: the first built-in pool endpoint that gives a template for the
// fee address, and the instant from which the fee window is counted.
#include <iosfwd>
#include <span>
#include <string_view>
#include <vector>

#include "console/tempo.hpp"
#include "esito.hpp"
#include "mining/ingressi.hpp"
#include "rpc/nodo.hpp"

namespace zelk_worker {

// The built-in pools in the order the fee route tries them: the user's built-in pool first,
// then the others in table order; every one in table order for a custom endpoint.
std::vector<const PoolIncorporato*> candidati_commissione(const PoolUtente& pool,
                                                          std::span<const PoolIncorporato> tabella);

// Passes over the candidates until one endpoint answers (the "dev fee" row is written to
// `out`); waits 3, 6, 12, 24, 30 ... s while some pool failed only transiently; otherwise
// writes STOPPED to `err` and gives the exit code 3. `chiave` goes only to the built-in pool
// the user chose; other candidates get no user token.
zelk::Esito<RottaCommissione, int> verifica_commissione(
    const PoolUtente& pool, std::string_view worker, std::string_view chiave,
    std::span<const PoolIncorporato> tabella, std::ostream& out, std::ostream& err,
    const Tempo& tempo, const zelk::rpc::Regolazioni& regolazioni = {});

}  // namespace zelk_worker
