// The node methods: the template request on its own connection and the tip poll.
#include <cmath>

#include "errore_io.hpp"
#include "esadecimale.hpp"
#include "http/risposta.hpp"
#include "rpc.hpp"

namespace zelk::rpc {

namespace detail {

std::optional<std::uint64_t> intero_u64(const json::Valore& v) {
    const double* x = v.come_numero();
    if (x == nullptr || !std::isfinite(*x) || *x != std::trunc(*x)) return std::nullopt;
    if (*x < 0.0 || *x > 18446744073709551616.0) return std::nullopt;
    if (*x == 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(*x);
}

}  // namespace detail

namespace {

constexpr std::size_t BYTE_CAMPI = 256;
constexpr std::size_t BYTE_TARGET = 32;
constexpr std::size_t NUMERO_CAMPI = 16;
constexpr double MASSIMO_CODICE = 9007199254740991.0;  // 2^53 - 1

// A lifetime this long is as good as for ever, and keeps instant arithmetic from overflowing.
constexpr std::uint64_t SECONDI_MASSIMI = 100ull * 365 * 24 * 3600;

ErroreRpc ignoto(std::string testo) {
    return ErroreRpc::EsitoIgnoto(ErroreRpc(ErroreRpc::Risposta{std::move(testo)}));
}

ErroreRpc non_inviata(std::string testo) {
    return ErroreRpc::NonInviata(ErroreRpc(ErroreRpc::Rete{std::move(testo)}));
}

}  // namespace

Esito<std::string, ErroreRpc> Nodo::posta_fresca_una_volta(std::string_view corpo) {
    auto aperta = collega();
    if (!aperta) return ErroreRpc(ErroreRpc::NonInviata(aperta.errore()));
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
    if (!r) return ErroreRpc(ErroreRpc::EsitoIgnoto(ErroreRpc(r.errore())));
    return std::move(*r);
}

Esito<Modello, ErroreRpc> Nodo::template_per(const std::optional<std::string>& pagamento) {
    json::Valore::Lista parametri;
    parametri.emplace_back(pagamento.value_or(std::string()));
    const std::uint64_t id = prossimo_id();
    json::Valore::Oggetto busta;
    busta.emplace("jsonrpc", json::Valore("2.0"));
    busta.emplace("id", json::Valore(id));
    busta.emplace("method", json::Valore(std::string(PREFISSO_METODO) + "getBlockTemplate"));
    busta.emplace("params", json::Valore(std::move(parametri)));
    std::string corpo;
    json::scrivi_in(json::Valore(std::move(busta)), corpo);

    auto testo = posta_fresca_una_volta(corpo);
    if (!testo) return testo.errore();
    const auto letto = json::leggi(*testo);
    if (!letto) return ignoto(letto.errore());
    const json::Valore& v = *letto;

    // The envelope.
    const json::Valore* versione = v.campo("jsonrpc");
    if (versione == nullptr || versione->come_testo() == nullptr || *versione->come_testo() != "2.0") {
        return ignoto("JSON-RPC reply without version '2.0'");
    }
    const json::Valore* id_letto = v.campo("id");
    if (id_letto == nullptr || detail::intero_u64(*id_letto) != id) {
        return ignoto("JSON-RPC reply with a different or invalid 'id'");
    }
    if (const json::Valore* errore = v.campo("error"); errore != nullptr && !errore->nullo()) {
        const json::Valore* codice = errore->campo("code");
        const double* x = codice != nullptr ? codice->come_numero() : nullptr;
        if (x == nullptr || !std::isfinite(*x) || *x != std::trunc(*x) ||
            std::fabs(*x) > MASSIMO_CODICE) {
            return ignoto("JSON-RPC error without an integer 'code'");
        }
        const json::Valore* messaggio = errore->campo("message");
        if (messaggio == nullptr || messaggio->come_testo() == nullptr) {
            return ignoto("JSON-RPC error without a string 'message'");
        }
        return ErroreRpc(ErroreRpc::Rifiuto{static_cast<std::int64_t>(*x), *messaggio->come_testo()});
    }
    const json::Valore* r = v.campo("result");
    if (r == nullptr) return ignoto("no 'result' field");

    // The template.
    Modello m;
    const json::Valore* id_modello = r->campo("template_id");
    if (id_modello == nullptr || id_modello->come_testo() == nullptr) {
        return ignoto("missing 'template_id'");
    }
    m.id = *id_modello->come_testo();

    const json::Valore* campi = r->campo("pow_fields_hex");
    if (campi == nullptr || campi->come_testo() == nullptr) return ignoto("missing 'pow_fields_hex'");
    const auto byte_campi = da_esadecimale(*campi->come_testo());
    if (!byte_campi) return ignoto(byte_campi.errore());
    if (byte_campi->size() != BYTE_CAMPI) {
        return ignoto("pow_fields_hex has " + std::to_string(byte_campi->size()) +
                      " bytes instead of " + std::to_string(BYTE_CAMPI) +
                      ": the protocol has changed; stop and review the upstream source");
    }
    for (std::size_t k = 0; k < NUMERO_CAMPI; ++k) {
        u128 x = 0;
        for (std::size_t b = 16; b-- > 0;) x = (x << 8) | (*byte_campi)[16 * k + b];
        m.campi[k] = x;
    }

    const json::Valore* indice = r->campo("nonce_field_index");
    const auto i = indice != nullptr ? detail::intero_u64(*indice) : std::nullopt;
    if (!i) return ignoto("missing 'nonce_field_index'");
    if (*i >= NUMERO_CAMPI) {
        return ignoto("nonce_field_index " + std::to_string(*i) + " is outside the " +
                      std::to_string(NUMERO_CAMPI) + " fields");
    }
    m.indice_nonce = static_cast<unsigned>(*i);

    const json::Valore* target = r->campo("difficulty_target_hex");
    if (target == nullptr || target->come_testo() == nullptr) {
        return ignoto("missing 'difficulty_target_hex'");
    }
    const auto byte_target = da_esadecimale(*target->come_testo());
    if (!byte_target) return ignoto(byte_target.errore());
    if (byte_target->size() != BYTE_TARGET) {
        return ignoto("target has " + std::to_string(byte_target->size()) +
                      " bytes instead of 32");
    }
    std::copy(byte_target->begin(), byte_target->end(), m.target.begin());

    const json::Valore* scade = r->campo("expires_in_seconds");
    std::uint64_t secondi = 30;
    if (scade != nullptr) {
        if (const auto s = detail::intero_u64(*scade)) secondi = std::min(*s, SECONDI_MASSIMI);
    }
    m.validita = std::chrono::seconds(static_cast<std::int64_t>(secondi));
    m.ricevuto = adesso();
    if (const json::Valore* altezza = r->campo("height")) m.altezza = detail::intero_u64(*altezza);
    return m;
}

Esito<Punta, ErroreRpc> Nodo::punta() {
    auto r = chiama(std::string(PREFISSO_METODO) + "getMiningInfo", json::Valore(json::Valore::Lista{}));
    if (!r) return r.errore();
    const json::Valore* altezza = r->campo("height");
    const auto h = altezza != nullptr ? detail::intero_u64(*altezza) : std::nullopt;
    if (!h) return ErroreRpc(ErroreRpc::Risposta{"getMiningInfo without height"});
    std::optional<std::string> id;
    if (const json::Valore* t = r->campo("template_id"); t != nullptr && t->come_testo() != nullptr &&
                                                        !t->come_testo()->empty()) {
        id = *t->come_testo();
    }
    return Punta{*h, std::move(id)};
}

}  // namespace zelk::rpc
