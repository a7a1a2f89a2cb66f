/*
 * Reads a getBlockTemplate reply into a Modello. The envelope is checked first: version "2.0", the
 * same id as sent, and then either an error object, returned as Rifiuto, or a "result". After
 * that, template_id, pow_fields_hex, nonce_field_index and difficulty_target_hex must all be
 * present and valid, in that order, and the first failure is returned. Every other failure is an
 * EsitoIgnoto wrapping a Risposta. The lifetime and the height are optional.
 */
#include "rpc/modello_risposta.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "esadecimale.hpp"

namespace zelk::rpc {

namespace detail {

std::optional<std::uint64_t> intero_u64(const json::Valore& v) {
    const double* x = v.come_numero();
    // Rejects NaN, infinities and fractions, so 3.5 and 1e400 give nothing.
    if (x == nullptr || !std::isfinite(*x) || *x != std::trunc(*x)) return std::nullopt;
    if (*x < 0.0 || *x > 18446744073709551616.0) return std::nullopt;
    // A double at 2^64 would overflow the cast, so it maps to UINT64_MAX.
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

const std::string* testo_di(const json::Valore& v, std::string_view chiave) {
    const json::Valore* m = v.campo(chiave);
    return m != nullptr ? m->come_testo() : nullptr;
}

// A refusal: an error object with an integer "code" and a string "message".
ErroreRpc rifiuto(const json::Valore& errore) {
    const json::Valore* codice = errore.campo("code");
    const double* x = codice != nullptr ? codice->come_numero() : nullptr;
    // The magnitude cap keeps the cast to int64 in range, and fractional codes are refused like
    // missing ones.
    if (x == nullptr || !std::isfinite(*x) || *x != std::trunc(*x) ||
        std::fabs(*x) > MASSIMO_CODICE) {
        return ignoto("JSON-RPC error without an integer 'code'");
    }
    const std::string* messaggio = testo_di(errore, "message");
    if (messaggio == nullptr) return ignoto("JSON-RPC error without a string 'message'");
    return ErroreRpc::Rifiuto{static_cast<std::int64_t>(*x), *messaggio};
}

// The envelope: the version, the id, then a refusal or the "result" member.
Esito<const json::Valore*, ErroreRpc> risultato(const json::Valore& v, std::uint64_t id) {
    const std::string* versione = testo_di(v, "jsonrpc");
    if (versione == nullptr || *versione != "2.0") {
        return ignoto("JSON-RPC reply without version '2.0'");
    }
    const json::Valore* id_letto = v.campo("id");
    // A missing or non-integer id compares unequal to the id sent, so it fails here too.
    if (id_letto == nullptr || detail::intero_u64(*id_letto) != id) {
        return ignoto("JSON-RPC reply with a different or invalid 'id'");
    }
    // An "error" of JSON null counts as absent, so the reply falls through to "result".
    if (const json::Valore* errore = v.campo("error"); errore != nullptr && !errore->nullo()) {
        return rifiuto(*errore);
    }
    const json::Valore* r = v.campo("result");
    if (r == nullptr) return ignoto("no 'result' field");
    return r;
}

// "pow_fields_hex": 256 bytes; field k is bytes 16k to 16k+15, little-endian.
Esito<std::array<u128, NUMERO_CAMPI>, ErroreRpc> campi(const json::Valore& r) {
    const std::string* testo = testo_di(r, "pow_fields_hex");
    if (testo == nullptr) return ignoto("missing 'pow_fields_hex'");
    const auto byte = da_esadecimale(*testo);
    if (!byte) return ignoto(byte.errore());
    if (byte->size() != BYTE_CAMPI) {
        return ignoto("pow_fields_hex has " + std::to_string(byte->size()) + " bytes instead of " +
                      std::to_string(BYTE_CAMPI) +
                      ": the protocol has changed; stop and review the upstream source");
    }
    std::array<u128, NUMERO_CAMPI> c{};
    for (std::size_t k = 0; k < NUMERO_CAMPI; ++k) {
        // Bytes are taken from the highest offset down, shifting each in at the bottom. So byte
        // 16k ends up lowest: a field of 01 followed by fifteen 00 bytes reads as 1.
        for (std::size_t b = 16; b-- > 0;) c[k] = (c[k] << 8) | (*byte)[16 * k + b];
    }
    return c;
}

Esito<unsigned, ErroreRpc> indice_nonce(const json::Valore& r) {
    const json::Valore* indice = r.campo("nonce_field_index");
    const auto i = indice != nullptr ? detail::intero_u64(*indice) : std::nullopt;
    if (!i) return ignoto("missing 'nonce_field_index'");
    // The index selects one of the 16 fields, so 16 or more is refused.
    if (*i >= NUMERO_CAMPI) {
        return ignoto("nonce_field_index " + std::to_string(*i) + " is outside the " +
                      std::to_string(NUMERO_CAMPI) + " fields");
    }
    return static_cast<unsigned>(*i);
}

// "difficulty_target_hex": 32 bytes, kept in the order of the text.
Esito<Digest, ErroreRpc> target(const json::Valore& r) {
    const std::string* testo = testo_di(r, "difficulty_target_hex");
    if (testo == nullptr) return ignoto("missing 'difficulty_target_hex'");
    const auto byte = da_esadecimale(*testo);
    if (!byte) return ignoto(byte.errore());
    if (byte->size() != BYTE_TARGET) {
        return ignoto("target has " + std::to_string(byte->size()) + " bytes instead of 32");
    }
    Digest t{};
    // The size was checked just above, so exactly 32 bytes fill t.
    std::copy(byte->begin(), byte->end(), t.begin());
    return t;
}

// "expires_in_seconds", or 30 when it gives no usable value.
std::chrono::seconds validita(const json::Valore& r) {
    std::uint64_t secondi = 30;
    if (const json::Valore* scade = r.campo("expires_in_seconds")) {
        // A lifetime that is negative, fractional or not a number keeps the 30 s default. A huge
        // value is capped at SECONDI_MASSIMI (3,153,600,000 s), which also keeps the int64 cast
        // below exact.
        if (const auto s = detail::intero_u64(*scade)) secondi = std::min(*s, SECONDI_MASSIMI);
    }
    return std::chrono::seconds(static_cast<std::int64_t>(secondi));
}

}  // namespace

Esito<Modello, ErroreRpc> modello_da_risposta(const json::Valore& risposta, std::uint64_t id) {
    const auto r = risultato(risposta, id);
    if (!r) return r.errore();
    const json::Valore& v = **r;

    Modello m;
    // Left empty here; Nodo::template_per stamps the receive time only after these checks pass.
    m.ricevuto = {};
    const std::string* id_modello = testo_di(v, "template_id");
    if (id_modello == nullptr) return ignoto("missing 'template_id'");
    m.id = *id_modello;
    const auto c = campi(v);
    if (!c) return c.errore();
    m.campi = *c;
    const auto i = indice_nonce(v);
    if (!i) return i.errore();
    m.indice_nonce = *i;
    const auto t = target(v);
    if (!t) return t.errore();
    m.target = *t;
    m.validita = validita(v);
    // An absent height leaves the default; a present but unusable one sets it to nullopt.
    if (const json::Valore* altezza = v.campo("height")) m.altezza = detail::intero_u64(*altezza);
    return m;
}

}  // namespace zelk::rpc
