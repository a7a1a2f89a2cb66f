/*
 * Reads the digest input fields from a descriptor, hashes them with the given PoW scheme and
 * prints the digest as lowercase hex. Input that cannot be read gives its error text and exit code
 * 1.
 */
#include "modo_digest.hpp"

#include "campi_digest.hpp"

namespace zelk_worker {

std::string esadecimale(const zelk::Digest& digest) {
    static constexpr char CIFRE[] = "0123456789abcdef";
    std::string testo;
    testo.reserve(digest.size() * 2);
    for (const auto byte : digest) {
        // The high nibble comes first, so byte 0x3A prints as "3a".
        testo += CIFRE[byte >> 4];
        testo += CIFRE[byte & 0x0F];
    }
    return testo;
}

int modo_digest(int ingresso, std::ostream& uscita, std::ostream& errori,
                const zelk::pow::Schema& schema) {
    const auto letti = leggi_campi(ingresso);
    if (!letti) {
        errori << letti.errore() << std::flush;
        return 1;
    }
    uscita << esadecimale(schema.digest(*letti)) << '\n' << std::flush;
    return 0;
}

}  // namespace zelk_worker
