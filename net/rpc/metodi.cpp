// The node methods: the template request on its own connection and the tip poll.
#include "errore_io.hpp"
#include "http/risposta.hpp"
#include "rpc/modello_risposta.hpp"
#include "rpc/nodo.hpp"

namespace zelk::rpc {

namespace {

// Wraps a socket-option failure as NonInviata, because it happens before any byte is sent.
ErroreRpc non_inviata(std::string testo) {
    return ErroreRpc::NonInviata(ErroreRpc(ErroreRpc::Rete{std::move(testo)}));
}

}  // namespace

// Opens a new connection for each call and sends one request. Failures up to the send are
// NonInviata; a send or read failure is EsitoIgnoto, because the node may already have acted on
// the request.
Esito<std::string, ErroreRpc> Nodo::posta_fresca_una_volta(std::string_view corpo) {
    auto aperta = collega();
    if (!aperta) return ErroreRpc(ErroreRpc::NonInviata(aperta.errore()));
    // Kept as a local so the connection ends with this call and is never reused by a later
    // request.
    const http::Connessione c = std::move(*aperta);  // closed on every path out of here
    if (const auto e = c.timeout_lettura(timeout)) {
        return non_inviata("cannot set read timeout: " + errore_io_inglese(*e));
    }
    if (const auto e = c.timeout_scrittura(timeout)) {
        return non_inviata("cannot set write timeout: " + errore_io_inglese(*e));
    }
    if (const auto e = c.senza_ritardo()) {
        return non_inviata("cannot disable Nagle: " + errore_io_inglese(*e));
    }
    if (const auto e = c.invia_tutto(richiesta(corpo, false))) {
        return ErroreRpc(ErroreRpc::EsitoIgnoto(
            ErroreRpc(ErroreRpc::Rete{"send failed: " + errore_io_inglese(*e)})));
    }
    auto r = http::leggi_risposta_http(c);
    // A failed or unusable HTTP reply is reported as EsitoIgnoto too, since the request itself did
    // go out.
    if (!r) return ErroreRpc(ErroreRpc::EsitoIgnoto(ErroreRpc(r.errore())));
    return std::move(*r);
}

Esito<Modello, ErroreRpc> Nodo::template_per(const std::optional<std::string>& pagamento) {
    json::Valore::Lista parametri;
    // With no payout address, an empty string is sent as the single parameter, so the parameter
    // list always has one entry.
    parametri.emplace_back(pagamento.value_or(std::string()));
    const std::uint64_t id = prossimo_id();
    const std::string corpo = busta(id, std::string(PREFISSO_METODO) + "getBlockTemplate",
                                    json::Valore(std::move(parametri)));

    auto testo = posta_fresca_una_volta(corpo);
    if (!testo) return testo.errore();
    // A body that is not JSON comes after the send, so it is EsitoIgnoto wrapping a Risposta.
    const auto letto = json::leggi(*testo);
    if (!letto) {
        return ErroreRpc(ErroreRpc::EsitoIgnoto(ErroreRpc(ErroreRpc::Risposta{letto.errore()})));
    }
    auto m = modello_da_risposta(*letto, id);
    // Received once the reply has passed its checks.
    if (m) m->ricevuto = adesso();
    return m;
}

Esito<Punta, ErroreRpc> Nodo::punta() {
    // Unlike the template request, this goes through chiama with an empty parameter list.
    auto r = chiama(std::string(PREFISSO_METODO) + "getMiningInfo", json::Valore(json::Valore::Lista{}));
    if (!r) return r.errore();
    const json::Valore* altezza = r->campo("height");
    const auto h = altezza != nullptr ? detail::intero_u64(*altezza) : std::nullopt;
    // A missing height, or one that is not a non-negative integer, makes the whole reading fail.
    if (!h) return ErroreRpc(ErroreRpc::Risposta{"getMiningInfo without height"});
    std::optional<std::string> id;
    // The template id is kept only when it is a non-empty string; otherwise Punta.id stays empty.
    if (const json::Valore* t = r->campo("template_id"); t != nullptr && t->come_testo() != nullptr &&
                                                        !t->come_testo()->empty()) {
        id = *t->come_testo();
    }
    return Punta{*h, std::move(id)};
}

}  // namespace zelk::rpc
