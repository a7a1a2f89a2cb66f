/*
 * Sends JSON-RPC 2.0 calls as HTTP/1.1 POST requests and keeps up to MASSIMO_INATTIVE idle
 * keep-alive connections in a list guarded by one mutex. chiama builds the body with busta and
 * takes the newest usable idle connection from prendi_inattiva. It then runs un_giro, which
 * connects when it is given no connection, sends the text from richiesta and returns a reusable
 * connection through rimetti. Finally it parses the reply: a non-null "error" member becomes a
 * Rifiuto, and otherwise "result" is returned. Idle ages come from adesso, which uses the
 * configured clock when one is set.
 */
#include <cmath>
#include <limits>

#include "errore_io.hpp"
#include "http/risposta.hpp"
#include "rpc/nodo.hpp"
#include "secondi.hpp"

namespace zelk::rpc {

using http::Connessione;

Nodo::Nodo(std::string indirizzo_, std::string token_, std::string percorso_, Regolazioni r)
    : indirizzo(std::move(indirizzo_)),
      token(std::move(token_)),
      percorso(std::move(percorso_)),
      timeout(r.timeout),
      regolazioni_(std::move(r)) {}

std::shared_ptr<Nodo> Nodo::nuovo(std::string indirizzo, std::string token, std::string percorso,
                                  Regolazioni regolazioni) {
    return std::shared_ptr<Nodo>(new Nodo(std::move(indirizzo), std::move(token),
                                          std::move(percorso), std::move(regolazioni)));
}

Orologio::time_point Nodo::adesso() const {
    return regolazioni_.orologio ? regolazioni_.orologio() : Orologio::now();
}

Esito<Connessione, ErroreRpc> Nodo::collega() const {
    auto c = http::connetti(indirizzo, regolazioni_.attesa_connessione);
    if (!c) return ErroreRpc(c.errore());
    return std::move(*c);
}

std::string Nodo::richiesta(std::string_view corpo, bool tieni) const {
    std::string r;
    // The fixed header text plus at most 20 length digits comes to under 200 bytes, so the appends
    // below do not grow the string again.
    r.reserve(200 + indirizzo.size() + token.size() + percorso.size() + corpo.size());
    r += "POST ";
    r += percorso;
    r += " HTTP/1.1\r\nHost: ";
    r += indirizzo;
    r += "\r\nAuthorization: Bearer ";
    r += token;
    r += "\r\nContent-Type: application/json\r\nContent-Length: ";
    // The length is the byte count of the body, not its character count.
    r += std::to_string(corpo.size());
    r += tieni ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    r += corpo;
    return r;
}

std::size_t Nodo::quante_inattive() const {
    std::lock_guard<std::mutex> guardia(serratura_);
    return inattive_.size();
}

void Nodo::rimetti(Connessione c) {
    // The clock is read before the lock is taken, so a configured clock function never runs while
    // serratura_ is held.
    const auto ora = adesso();
    std::lock_guard<std::mutex> guardia(serratura_);
    // Otherwise `c` is closed when it goes out of scope.
    if (inattive_.size() < MASSIMO_INATTIVE) inattive_.push_back({std::move(c), ora});
}

std::optional<Connessione> Nodo::prendi_inattiva() {
    const auto ora = adesso();
    std::lock_guard<std::mutex> guardia(serratura_);
    // Entries are taken from the back, newest first. Each rejected entry is destroyed at the end
    // of its iteration, so one call can close several stale connections.
    while (!inattive_.empty()) {
        Inattiva ultima = std::move(inattive_.back());
        inattive_.pop_back();
        // Anything readable on an idle connection (late bytes of an earlier reply, or the
        // peer's close) would be read as the next reply; such a connection is not reused.
        if (secondi_interi(trascorso(ultima.dal, ora)) < ETA_MASSIMA_INATTIVA.count() &&
            !ultima.connessione.leggibile(std::chrono::milliseconds(0))) {
            return std::move(ultima.connessione);
        }
        // Too old or not clean: closed as `ultima` goes.
    }
    // The list is empty or every entry was rejected; the caller then connects anew.
    return std::nullopt;
}

Esito<std::string, ErroreRpc> Nodo::un_giro(std::optional<Connessione> connessione,
                                            std::string_view corpo) {
    // With no connection given, a connect failure is returned as it is, with no retry here.
    if (!connessione) {
        auto nuova = collega();
        if (!nuova) return nuova.errore();
        connessione.emplace(std::move(*nuova));
    }
    const Connessione& c = *connessione;
    // A failure to set these only costs speed or a longer wait.
    (void)c.timeout_lettura(timeout);
    (void)c.timeout_scrittura(timeout);
    (void)c.senza_ritardo();
    // The request always asks for keep-alive, on a new connection too, so any exchange can leave a
    // reusable connection.
    if (const auto e = c.invia_tutto(richiesta(corpo, true))) {
        return ErroreRpc(ErroreRpc::Rete{"send failed: " + errore_io_inglese(*e)});
    }
    auto r = http::leggi_risposta_da_tenere(c);
    if (!r) return ErroreRpc(r.errore());
    // A reply that overran its framing leaves bytes that the next exchange would take for
    // its own reply; such a connection is closed as `connessione` goes.
    if (r->riusabile) rimetti(std::move(*connessione));
    // The body is returned whether or not the connection was kept.
    return std::move(r->corpo);
}

namespace {

// Casting a double outside the int64 range is undefined, so the bounds are checked first. 2^63 is
// exact as a double: 1e20 gives INT64_MAX, -3.7 gives -3 and NaN gives 0.
std::int64_t intero_saturato(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);  // truncates toward zero
}

}  // namespace

std::string Nodo::busta(std::uint64_t id, std::string_view metodo, json::Valore parametri) {
    json::Valore::Oggetto b;
    b.emplace("jsonrpc", json::Valore("2.0"));
    b.emplace("id", json::Valore(id));
    b.emplace("method", json::Valore(metodo));
    b.emplace("params", std::move(parametri));
    std::string corpo;
    json::scrivi_in(json::Valore(std::move(b)), corpo);
    return corpo;
}

Esito<json::Valore, ErroreRpc> Nodo::chiama(std::string_view metodo, json::Valore parametri) {
    // The id is drawn once and the same body is reused below, so a retry carries the same id.
    const std::string corpo = busta(prossimo_id(), metodo, std::move(parametri));

    std::optional<Connessione> riusata = prendi_inattiva();
    const bool era_riusata = riusata.has_value();
    auto risposta = un_giro(std::move(riusata), corpo);
    // Only a failure on a reused connection is retried. When un_giro connected by itself its error
    // is returned directly, so at most two exchanges are made.
    if (!risposta && era_riusata) risposta = un_giro(std::nullopt, corpo);
    if (!risposta) return risposta.errore();

    // Text that does not parse becomes a Risposta error carrying the parser's message.
    auto letto = json::leggi(*risposta);
    if (!letto) return ErroreRpc(ErroreRpc::Risposta{letto.errore()});
    json::Valore& v = *letto;

    // "error": null counts as no error, so such a reply falls through to "result".
    if (const json::Valore* errore = v.campo("error"); errore != nullptr && !errore->nullo()) {
        // These defaults stay when "error" is not an object or its members have other types:
        // "error": "boom" gives code 0 and "(no message)".
        ErroreRpc::Rifiuto rifiuto{0, "(no message)"};
        if (errore->come_oggetto() != nullptr) {
            if (const auto* c = errore->campo("code"); c != nullptr && c->come_numero() != nullptr) {
                // A non-integer or huge code is truncated or clamped: -32601.0 gives -32601.
                rifiuto.codice = intero_saturato(*c->come_numero());
            }
            if (const auto* m = errore->campo("message"); m != nullptr && m->come_testo() != nullptr) {
                rifiuto.messaggio = *m->come_testo();
            }
        }
        return ErroreRpc(std::move(rifiuto));
    }
    // A present "result" is returned even when it is null, moved out of the parsed reply.
    if (json::Valore* risultato = v.campo("result")) return std::move(*risultato);
    return ErroreRpc(ErroreRpc::Risposta{"no 'result' field"});
}

}  // namespace zelk::rpc
