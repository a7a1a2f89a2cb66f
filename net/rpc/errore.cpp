/*
 * Builds the English text for each kind of RPC error and decides whether start-up should retry. A
 * transport error is converted kind for kind into the matching alternative. NonInviata and
 * EsitoIgnoto wrap another ErroreRpc: testo prefixes the inner text, and transitorio_all_avvio
 * judges only the innermost error.
 */
#include "rpc/errore.hpp"

#include <array>
#include <string_view>

#include "ascii.hpp"

namespace zelk::rpc {

namespace {

constexpr std::string_view TESTO_401 =
    "HTTP 401: missing or wrong token. The node needs --mining-key and the worker the same "
    "value in --key";

// Refusals that say the node is still getting ready, in the order they are tested.
constexpr std::array<std::string_view, 10> FRASI_TRANSITORIE = {
    "template expired",
    "template just expired",
    "has no template",
    "no template",
    "still proving",
    "preparing external mining template",
    "not ready",
    "already in progress",
    "waiting for network synchronization",
    "build failed",
};

// Merges the lambdas' call operators into one overload set, so std::visit picks the lambda that
// matches each alternative.
template <class... F>
struct Visita : F... {
    using F::operator()...;
};
template <class... F>
Visita(F...) -> Visita<F...>;

}  // namespace

// Each http alternative is returned as a Variante, which converts it into the alternative of the
// same type.
ErroreRpc::ErroreRpc(const http::ErroreHttp& e)
    : valore_(std::visit([](const auto& tipo) -> Variante { return tipo; }, e.variante())) {}

std::string ErroreRpc::testo() const {
    using http::ErroreHttp;
    return std::visit(
        Visita{
            [](const Rete& e) { return ErroreHttp::testo(e); },
            [](const Http& e) {
                // A wrong token is the usual cause; say what to set on both sides.
                if (e.stato == 401) return std::string(TESTO_401);
                return ErroreHttp::testo(e);
            },
            [](const Risposta& e) { return ErroreHttp::testo(e); },
            [](const Rifiuto& e) {
                // For example, code -32601 with message "x" gives "node refused (-32601): x".
                return "node refused (" + std::to_string(e.codice) + "): " + e.messaggio;
            },
            [](const NonInviata& e) { return "request was not sent: " + e.errore().testo(); },
            [](const EsitoIgnoto& e) {
                return "request outcome is unknown: " + e.errore().testo();
            },
        },
        valore_);
}

// Peels off NonInviata and EsitoIgnoto layers until a plain error is reached, however deep they
// nest.
bool ErroreRpc::transitorio_all_avvio() const {
    const ErroreRpc* e = this;
    for (;;) {
        if (const auto* n = e->come<NonInviata>()) {
            e = &n->errore();
        } else if (const auto* i = e->come<EsitoIgnoto>()) {
            e = &i->errore();
        } else {
            break;
        }
    }
    if (e->come<Rete>()) return true;
    if (const auto* h = e->come<Http>()) {
        const unsigned s = h->stato;
        // Timeout, too-early, too-many-requests and every 5xx status are treated as temporary;
        // other statuses, 401 included, are not.
        return s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599);
    }
    if (const auto* r = e->come<Rifiuto>()) {
        // Lower-cased first, so "Template Expired" matches "template expired".
        const std::string m = minuscolo_ascii(r->messaggio);
        for (std::string_view frase : FRASI_TRANSITORIE) {
            if (m.find(frase) != std::string::npos) return true;
        }
        return false;
    }
    return false;  // Risposta
}

}  // namespace zelk::rpc
