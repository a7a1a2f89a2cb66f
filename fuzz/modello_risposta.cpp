// fuzz-sorgenti: net/rpc/modello_risposta.cpp net/rpc/errore.cpp net/http/errore.cpp net/json.cpp
// fuzz-sorgenti: base/ascii.cpp base/esadecimale.cpp base/utf8.cpp
// A template reply's body as the template request reads it: parsed as JSON, then through the
// same reader that turns every "getBlockTemplate" reply into a template or an error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "esadecimale.hpp"
#include "json.hpp"
#include "rpc/modello_risposta.hpp"
#include "utf8.hpp"

namespace {

using zelk::Modello;
using zelk::json::Valore;
using zelk::rpc::ErroreRpc;

// The id the request had; the fuzzer finds the others by changing the text.
constexpr std::uint64_t ID = 1;

// The template written back as a reply to the same request.
Valore risposta_di(const Modello& m) {
    std::string campi;
    for (const auto campo : m.campi) campi += zelk::esadecimale_le(campo);
    Valore::Oggetto r;
    r.emplace("template_id", Valore(m.id));
    r.emplace("pow_fields_hex", Valore(campi));
    r.emplace("nonce_field_index", Valore(m.indice_nonce));
    r.emplace("difficulty_target_hex", Valore(zelk::esadecimale(m.target)));
    r.emplace("expires_in_seconds",
              Valore(std::chrono::duration_cast<std::chrono::seconds>(m.validita).count()));
    if (m.altezza) r.emplace("height", Valore(*m.altezza));
    Valore::Oggetto busta;
    busta.emplace("jsonrpc", Valore("2.0"));
    busta.emplace("id", Valore(ID));
    busta.emplace("result", Valore(std::move(r)));
    return Valore(std::move(busta));
}

bool uguali(const Modello& a, const Modello& b) {
    return a.altezza == b.altezza && a.validita == b.validita && a.campi == b.campi &&
           a.target == b.target && a.id == b.id && a.indice_nonce == b.indice_nonce;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t n) {
    const std::string_view testo(reinterpret_cast<const char*>(dati), n);
    // A body reaches the JSON parser only once it has passed the UTF-8 test.
    if (!zelk::utf8::valido(testo)) return 0;
    const auto v = zelk::json::leggi(testo);
    if (!v) return 0;

    const auto m = zelk::rpc::modello_da_risposta(*v, ID);
    if (!m) {
        // A refusal, or an unusable reply whose outcome is unknown; nothing else.
        const ErroreRpc& e = m.errore();
        const auto* ignoto = e.come<ErroreRpc::EsitoIgnoto>();
        const bool rifiuto = e.come<ErroreRpc::Rifiuto>() != nullptr;
        if (!rifiuto && (ignoto == nullptr || !ignoto->errore().come<ErroreRpc::Risposta>())) {
            std::abort();
        }
        const std::string t = e.testo();
        if (t.empty() || !zelk::utf8::valido(t)) std::abort();
        return 0;
    }
    using namespace std::chrono_literals;
    if (m->indice_nonce >= 16 || m->validita < 0s || m->validita > 3'153'600'000s) std::abort();
    if (m->ricevuto != zelk::Orologio::time_point{}) std::abort();
    // Written back as a reply, the template reads the same.
    const auto di_nuovo = zelk::rpc::modello_da_risposta(risposta_di(*m), ID);
    if (!di_nuovo || !uguali(*m, *di_nuovo)) std::abort();
    return 0;
}
