/*
 * Turns the command line into the worker name, the number of search threads and the limit on
 * shares in flight. Each value falls back to a default when its option is absent or its value is
 * unusable.
 */
#include "mining/preparazione.hpp"

#include "mining/nome_worker.hpp"
#include "numeri.hpp"
#include "processori.hpp"

namespace zelk_worker {

// A value that parses as 0 is returned unchanged. Only text that is not a plain decimal falls back
// to the processor count.
std::uint64_t fili_di_ricerca(const Argomenti& argomenti, std::uint64_t processori) {
    if (const auto testo = valore_opzione(argomenti, "--threads", "--thread")) {
        if (const auto n = zelk::decimale_u64(*testo)) return *n;
    }
    return processori;
}

std::uint64_t invii_in_volo(const Argomenti& argomenti) {
    if (const auto testo = valore_opzione(argomenti, "--in-flight", "--invii")) {
        if (const auto n = zelk::decimale_u64(*testo); n && *n > 0) return *n;
    }
    return IN_VOLO_PREDEFINITO;
}

Preparazione prepara(const Argomenti& argomenti) {
    Preparazione p;
    p.nome_worker = nome_worker(argomenti);
    p.fili = fili_di_ricerca(argomenti, zelk::processori_logici());
    p.in_volo = invii_in_volo(argomenti);
    return p;
}

}  // namespace zelk_worker
