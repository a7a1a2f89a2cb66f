/*
 * Reads a signed 32-bit decimal: any sign is taken off, the magnitude is read as 64-bit digits,
 * and it is checked against 2^31.
 */
#include "numeri.hpp"

namespace zelk {

std::optional<std::int32_t> intero_i32(std::string_view testo) {
    const bool negativo = !testo.empty() && testo.front() == '-';
    if (!testo.empty() && (testo.front() == '+' || negativo)) testo.remove_prefix(1);
    const auto v = leggi_cifre<std::uint64_t>(testo, 10);
    constexpr std::uint64_t LIMITE = std::uint64_t{1} << 31;  // the magnitude of INT32_MIN
    // "-2147483648" passes with the magnitude equal to LIMITE, while "2147483648" fails. A lone
    // sign leaves empty text, which leggi_cifre rejects.
    if (!v || *v > LIMITE || (!negativo && *v == LIMITE)) return std::nullopt;
    // Negating in 64 bits keeps -2^31 from overflowing before the cast.
    return negativo ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*v))
                    : static_cast<std::int32_t>(*v);
}

}  // namespace zelk
