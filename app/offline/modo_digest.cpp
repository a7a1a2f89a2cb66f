/*
 * Reads sixteen fields from the descriptor. On bad input it writes the error text and returns 1;
 * otherwise it prints the schema's digest in hex and returns 0.
 */
#include "offline/modo_digest.hpp"

#include "esadecimale.hpp"
#include "offline/campi_digest.hpp"

namespace zelk_worker {

int modo_digest(int ingresso, std::ostream& uscita, std::ostream& errori,
                const zelk::pow::Schema& schema) {
    const auto letti = leggi_campi(ingresso);
    if (!letti) {
        errori << letti.errore() << std::flush;
        return 1;
    }
    uscita << zelk::esadecimale(schema.digest(*letti)) << '\n' << std::flush;
    return 0;
}

}  // namespace zelk_worker
