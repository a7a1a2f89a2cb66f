/*
 * Builds each transport failure's English display text by prefixing its kind; the instance method
 * dispatches on the held kind through std::visit to the matching static overload.
 */
#include "http/errore.hpp"

namespace zelk::http {

std::string ErroreHttp::testo(const Rete& e) { return "network: " + e.testo; }

std::string ErroreHttp::testo(const Stato& e) {
    return "HTTP " + std::to_string(e.stato) + ": " + e.corpo;
}

std::string ErroreHttp::testo(const Risposta& e) { return "malformed reply: " + e.testo; }

std::string ErroreHttp::testo() const {
    return std::visit([](const auto& e) { return ErroreHttp::testo(e); }, valore_);
}

}  // namespace zelk::http
