// The node methods: the template request with its strict checks and failure sorting, the tip
// poll, and the submit and tip-poll functions of the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "json.hpp"
#include "mining/identita.hpp"
#include "mining/invio.hpp"
#include "rpc/modello_risposta.hpp"
#include "rpc/nodo.hpp"
#include "spedizioniere.hpp"
#include "support/esa.hpp"
#include "support/json_testo.hpp"
#include "support/regressioni.hpp"
#include "support/server_http.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::u128;
using zelk::json::Valore;
using zelk_test::risposta_http;
using zelk_test::rispondi;
using zelk_test::ServerHttp;
using zelk::rpc::ErroreRpc;
using zelk::rpc::Nodo;
using zelk::spedizioniere::EsitoInvio;

using zelk_test::scrivi;

// Byte i holds da + i, and the cast wraps it modulo 256.
std::vector<std::uint8_t> sequenza(std::size_t n, std::uint8_t da = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(da + i);
    return v;
}

// A valid template "result"; tests change members of it.
Valore::Oggetto modello_valido() {
    // The template has 256 field bytes valued 0 to 255, nonce index 10, a 0x-prefixed target of
    // bytes 0xA0 to 0xBF, a 20 s lifetime and height 7.
    Valore::Oggetto r;
    r.emplace("template_id", Valore("t-1"));
    r.emplace("pow_fields_hex", Valore(zelk_test::esa_byte(sequenza(256))));
    r.emplace("nonce_field_index", Valore(10));
    r.emplace("difficulty_target_hex", Valore("0x" + zelk_test::esa_byte(sequenza(32, 0xA0))));
    r.emplace("expires_in_seconds", Valore(20));
    r.emplace("height", Valore(7));
    return r;
}

// The id is a double because the JSON value stores numbers that way. The id checks below compare
// it with the id the request carried.
Valore::Oggetto busta(Valore result, double id = 1) {
    Valore::Oggetto b;
    b.emplace("jsonrpc", Valore("2.0"));
    b.emplace("id", Valore(id));
    b.emplace("result", std::move(result));
    return b;
}

// One template request to a server that answers `corpo` and closes.
zelk::Esito<zelk::Modello, zelk::rpc::ErroreRpc> chiedi(const std::string& corpo,
                                          const std::optional<std::string>& pagamento = "addr") {
    // Each call builds a new node, so its first request carries id 1, the id the envelope defaults
    // to.
    ServerHttp server({rispondi({risposta_http(200, corpo)}, false)});
    auto nodo = Nodo::nuovo(server.indirizzo(), "tok", "/");
    return nodo->template_per(pagamento);
}

std::string descrivi(const zelk::Esito<zelk::Modello, zelk::rpc::ErroreRpc>& r) {
    // Both outcomes become one string, so a single expectation checks a success id or an error
    // text.
    return r ? "ok:" + r->id : r.errore().testo();
}

TEST(TemplatePer, RequestTextAndDecodedTemplate) {
    ServerHttp server({rispondi({risposta_http(200, scrivi(Valore(busta(Valore(modello_valido())))))}, false)});
    const auto base = zelk::Orologio::now() + 1h;
    zelk::rpc::Regolazioni reg;
    // The injected clock makes ricevuto equal a known instant instead of the current time.
    reg.orologio = [base] { return base; };
    auto nodo = Nodo::nuovo(server.indirizzo(), "tok", "/p", reg);
    const auto m = nodo->template_per("addr");
    ASSERT_TRUE(m) << m.errore().testo();
    EXPECT_EQ(m->id, "t-1");
    EXPECT_EQ(m->indice_nonce, 10u);
    EXPECT_EQ(m->validita, 20s);
    EXPECT_EQ(m->altezza, std::optional<std::uint64_t>(7));
    EXPECT_EQ(m->ricevuto, base);
    // Field k is bytes 16k..16k+15 read little-endian; here byte i holds i.
    for (unsigned k = 0; k < 16; ++k) {
        u128 atteso = 0;
        // The loop shifts in bytes from 15 down to 0, so byte 16k ends up as the lowest byte. For
        // k = 0 the value is 0x0F0E…0100.
        for (int b = 15; b >= 0; --b) atteso = (atteso << 8) | static_cast<u128>(16 * k + b);
        EXPECT_TRUE(m->campi[k] == atteso) << k;
    }
    // Target bytes keep the order in which they were received.
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(m->target[i], 0xA0 + i);

    const auto r = server.richieste();
    ASSERT_EQ(r.size(), 1u);
    const std::string corpo = R"({"id":1,"jsonrpc":"2.0","method":"lunveth_getBlockTemplate","params":["addr"]})";
    // The whole request is pinned: POST to the path, the host, the bearer token, the body length
    // and a request to close the connection.
    EXPECT_EQ(r[0].testa + r[0].corpo,
              "POST /p HTTP/1.1\r\nHost: " + server.indirizzo() +
                  "\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(corpo.size()) + "\r\nConnection: close\r\n\r\n" + corpo);
    // Never kept: the connection is closed and nothing goes to the idle list.
    EXPECT_EQ(nodo->quante_inattive(), 0u);
}

TEST(TemplatePer, NoPayoutAddressSendsTheEmptyString) {
    ServerHttp server({rispondi({risposta_http(200, scrivi(Valore(busta(Valore(modello_valido())))))}, false)});
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    ASSERT_TRUE(nodo->template_per(std::nullopt));
    // With no payout address, the single parameter is the empty string.
    EXPECT_EQ(server.richieste().at(0).corpo,
              R"({"id":1,"jsonrpc":"2.0","method":"lunveth_getBlockTemplate","params":[""]})");
}

struct CasoModello {
    const char* nome;
    std::function<void(Valore::Oggetto& busta, Valore::Oggetto& result)> cambia;
    std::string atteso;
};

const std::string IGNOTO = "request outcome is unknown: malformed reply: ";

class Controlli : public ::testing::TestWithParam<CasoModello> {};

// The case changes the envelope and the template; the template then goes into the
// envelope's "result" unless the case removed "result", set it itself, or emptied the template.
TEST_P(Controlli, Risultato) {
    Valore::Oggetto result = modello_valido();
    Valore::Oggetto b = busta(Valore());
    GetParam().cambia(b, result);
    // A case that removed "result", set it itself, or emptied the template is left as it made it.
    if (b.count("result") != 0 && b["result"].nullo() && !result.empty()) b["result"] = Valore(std::move(result));
    const std::string corpo = scrivi(Valore(std::move(b)));
    // The same reply is checked twice: once over the network through template_per, and once
    // through the reader alone.
    EXPECT_EQ(descrivi(chiedi(corpo)), GetParam().atteso);
    // The reply's value alone, through the reader, with the id the request had.
    const auto letto = zelk::json::leggi(corpo);
    ASSERT_TRUE(letto) << letto.errore();
    EXPECT_EQ(descrivi(zelk::rpc::modello_da_risposta(*letto, 1)), GetParam().atteso);
}

INSTANTIATE_TEST_SUITE_P(
    Casi, Controlli,
    ::testing::Values(
        CasoModello{"valid", [](auto&, auto&) {}, "ok:t-1"},
        CasoModello{"version_200", [](auto& b, auto&) { b["jsonrpc"] = Valore("2.00"); },
                    IGNOTO + "JSON-RPC reply without version '2.0'"},
        CasoModello{"version_number", [](auto& b, auto&) { b["jsonrpc"] = Valore(2.0); },
                    IGNOTO + "JSON-RPC reply without version '2.0'"},
        CasoModello{"version_missing", [](auto& b, auto&) { b.erase("jsonrpc"); },
                    IGNOTO + "JSON-RPC reply without version '2.0'"},
        CasoModello{"id_as_string", [](auto& b, auto&) { b["id"] = Valore("1"); },
                    IGNOTO + "JSON-RPC reply with a different or invalid 'id'"},
        CasoModello{"id_other", [](auto& b, auto&) { b["id"] = Valore(2); },
                    IGNOTO + "JSON-RPC reply with a different or invalid 'id'"},
        CasoModello{"id_fraction", [](auto& b, auto&) { b["id"] = Valore(1.5); },
                    IGNOTO + "JSON-RPC reply with a different or invalid 'id'"},
        CasoModello{"id_missing", [](auto& b, auto&) { b.erase("id"); },
                    IGNOTO + "JSON-RPC reply with a different or invalid 'id'"},
        CasoModello{"error_null_is_fine", [](auto& b, auto&) { b["error"] = Valore(); }, "ok:t-1"},
        CasoModello{"refusal_wins_over_result",
                    [](auto& b, auto&) {
                        // An error object wins even when a valid result is present.
                        Valore::Oggetto e;
                        e.emplace("code", Valore(-5));
                        e.emplace("message", Valore("busy now"));
                        b["error"] = Valore(std::move(e));
                    },
                    "node refused (-5): busy now"},
        CasoModello{"refusal_code_2_53_minus_1",
                    [](auto& b, auto&) {
                        // The accepted code −(2^53 − 1) here and the rejected 2^53 below bound the
                        // integer codes that are taken.
                        Valore::Oggetto e;
                        e.emplace("code", Valore(-9007199254740991.0));
                        e.emplace("message", Valore(""));
                        b["error"] = Valore(std::move(e));
                    },
                    "node refused (-9007199254740991): "},
        CasoModello{"code_fraction",
                    [](auto& b, auto&) {
                        // A fractional code is not an integer code.
                        Valore::Oggetto e;
                        e.emplace("code", Valore(1.5));
                        e.emplace("message", Valore("m"));
                        b["error"] = Valore(std::move(e));
                    },
                    IGNOTO + "JSON-RPC error without an integer 'code'"},
        CasoModello{"code_2_53",
                    [](auto& b, auto&) {
                        Valore::Oggetto e;
                        e.emplace("code", Valore(9007199254740992.0));
                        e.emplace("message", Valore("m"));
                        b["error"] = Valore(std::move(e));
                    },
                    IGNOTO + "JSON-RPC error without an integer 'code'"},
        CasoModello{"code_missing",
                    [](auto& b, auto&) {
                        // An error object without a code is rejected the same way as one with a
                        // bad code.
                        Valore::Oggetto e;
                        e.emplace("message", Valore("m"));
                        b["error"] = Valore(std::move(e));
                    },
                    IGNOTO + "JSON-RPC error without an integer 'code'"},
        CasoModello{"error_string", [](auto& b, auto&) { b["error"] = Valore("bad"); },
                    IGNOTO + "JSON-RPC error without an integer 'code'"},
        CasoModello{"message_number",
                    [](auto& b, auto&) {
                        // The message must be a string. A number is rejected even when the code is
                        // valid.
                        Valore::Oggetto e;
                        e.emplace("code", Valore(3));
                        e.emplace("message", Valore(4));
                        b["error"] = Valore(std::move(e));
                    },
                    IGNOTO + "JSON-RPC error without a string 'message'"},
        CasoModello{"no_result", [](auto& b, auto& r) { b.erase("result"); r.clear(); }, IGNOTO + "no 'result' field"},
        CasoModello{"result_null", [](auto&, auto& r) { r.clear(); }, IGNOTO + "missing 'template_id'"},
        CasoModello{"result_array", [](auto& b, auto& r) { r.clear(); b["result"] = Valore(Valore::Lista{}); },
                    IGNOTO + "missing 'template_id'"},
        CasoModello{"result_empty_object", [](auto& b, auto& r) { r.clear(); b["result"] = Valore(Valore::Oggetto{}); },
                    IGNOTO + "missing 'template_id'"},
        CasoModello{"template_id_number", [](auto&, auto& r) { r["template_id"] = Valore(5); },
                    IGNOTO + "missing 'template_id'"},
        CasoModello{"template_id_empty", [](auto&, auto& r) { r["template_id"] = Valore(""); }, "ok:"},
        CasoModello{"pow_missing", [](auto&, auto& r) { r.erase("pow_fields_hex"); }, IGNOTO + "missing 'pow_fields_hex'"},
        CasoModello{"pow_255_bytes", [](auto&, auto& r) { r["pow_fields_hex"] = Valore(std::string(510, 'a')); },
                    IGNOTO + "pow_fields_hex has 255 bytes instead of 256: the protocol has changed; stop and "
                             "review the upstream source"},
        CasoModello{"pow_511_digits", [](auto&, auto& r) { r["pow_fields_hex"] = Valore(std::string(511, 'a')); },
                    IGNOTO + "odd-length hexadecimal input: 511 characters"},
        CasoModello{"pow_not_hex", [](auto&, auto& r) { r["pow_fields_hex"] = Valore("00zz" + std::string(508, '0')); },
                    IGNOTO + "not hexadecimal: zz"},
        CasoModello{"index_15", [](auto&, auto& r) { r["nonce_field_index"] = Valore(15); }, "ok:t-1"},
        CasoModello{"index_16", [](auto&, auto& r) { r["nonce_field_index"] = Valore(16); },
                    IGNOTO + "nonce_field_index 16 is outside the 16 fields"},
        CasoModello{"index_huge", [](auto&, auto& r) { r["nonce_field_index"] = Valore(1e30); },
                    IGNOTO + "missing 'nonce_field_index'"},
        CasoModello{"index_2_64", [](auto&, auto& r) { r["nonce_field_index"] = Valore(18446744073709551616.0); },
                    IGNOTO + "nonce_field_index 18446744073709551615 is outside the 16 fields"},
        CasoModello{"index_negative", [](auto&, auto& r) { r["nonce_field_index"] = Valore(-1); },
                    IGNOTO + "missing 'nonce_field_index'"},
        CasoModello{"index_fraction", [](auto&, auto& r) { r["nonce_field_index"] = Valore(3.5); },
                    IGNOTO + "missing 'nonce_field_index'"},
        CasoModello{"index_string", [](auto&, auto& r) { r["nonce_field_index"] = Valore("10"); },
                    IGNOTO + "missing 'nonce_field_index'"},
        CasoModello{"target_missing", [](auto&, auto& r) { r.erase("difficulty_target_hex"); },
                    IGNOTO + "missing 'difficulty_target_hex'"},
        CasoModello{"target_31_bytes", [](auto&, auto& r) { r["difficulty_target_hex"] = Valore(std::string(62, 'f')); },
                    IGNOTO + "target has 31 bytes instead of 32"},
        CasoModello{"target_not_hex", [](auto&, auto& r) { r["difficulty_target_hex"] = Valore("0X" + std::string(62, 'f')); },
                    IGNOTO + "not hexadecimal: 0X"},
        CasoModello{"height_fraction_still_fine", [](auto&, auto& r) { r["height"] = Valore(1.5); }, "ok:t-1"}),
    [](const ::testing::TestParamInfo<CasoModello>& i) { return std::string(i.param.nome); });

TEST(ModelloDaRisposta, NeSocketNeOrologio) {
    const Valore risposta(busta(Valore(modello_valido()), 41));
    // Reading a value alone needs no socket or clock, so ricevuto stays at the epoch.
    const auto m = zelk::rpc::modello_da_risposta(risposta, 41);
    ASSERT_TRUE(m) << m.errore().testo();
    EXPECT_EQ(m->id, "t-1");
    EXPECT_EQ(m->validita, 20s);
    EXPECT_EQ(m->altezza, std::optional<std::uint64_t>(7));
    EXPECT_EQ(m->ricevuto, zelk::Orologio::time_point{});  // the caller stamps it
    EXPECT_EQ(m->target[31], 0xA0 + 31);

    // Another id is an unusable reply; a refusal stays a refusal, not wrapped.
    const auto altro = zelk::rpc::modello_da_risposta(risposta, 42);
    ASSERT_FALSE(altro);
    EXPECT_EQ(altro.errore().testo(), IGNOTO + "JSON-RPC reply with a different or invalid 'id'");
    // The result is null and the error object carries the refusal.
    Valore::Oggetto rifiutata = busta(Valore(), 41);
    Valore::Oggetto errore;
    errore.emplace("code", Valore(-5));
    errore.emplace("message", Valore("no template yet"));
    rifiutata["error"] = Valore(std::move(errore));
    const auto r = zelk::rpc::modello_da_risposta(Valore(std::move(rifiutata)), 41);
    ASSERT_FALSE(r);
    // come<Rifiuto> returning non-null shows that the refusal kind is kept, not folded into the
    // unknown-outcome kind.
    ASSERT_NE(r.errore().come<ErroreRpc::Rifiuto>(), nullptr);
    EXPECT_EQ(r.errore().testo(), "node refused (-5): no template yet");
}

TEST(TemplatePer, LifetimeAndHeightFallbacks) {
    struct Caso {
        std::optional<Valore> scade;
        std::chrono::seconds validita;
    };
    // A lifetime that is missing, negative, fractional, a string or 1e30 falls back to 30 s. Zero
    // is kept as 0 s. 1e18 is capped at 100 years of seconds.
    const std::vector<Caso> casi = {
        {std::nullopt, 30s}, {Valore(-1), 30s},  {Valore(2.5), 30s}, {Valore("60"), 30s},
        {Valore(0), 0s},     {Valore(45), 45s},  {Valore(1e30), 30s},
        {Valore(1e18), std::chrono::seconds(100ll * 365 * 24 * 3600)},
    };
    for (const auto& c : casi) {
        auto r = modello_valido();
        r.erase("expires_in_seconds");
        if (c.scade) r.emplace("expires_in_seconds", *c.scade);
        const auto m = chiedi(scrivi(Valore(busta(Valore(std::move(r))))));
        ASSERT_TRUE(m) << m.errore().testo();
        EXPECT_EQ(m->validita, c.validita) << (c.scade ? scrivi(*c.scade) : "missing");
    }
    // A height that is missing, fractional, a string or negative becomes no height. Zero is kept.
    // 2^64 clamps to UINT64_MAX.
    const std::vector<std::pair<std::optional<Valore>, std::optional<std::uint64_t>>> altezze = {
        {std::nullopt, std::nullopt},
        {Valore(1.5), std::nullopt},
        {Valore("7"), std::nullopt},
        {Valore(-1), std::nullopt},
        {Valore(0), 0},
        {Valore(18446744073709551616.0), UINT64_MAX},
    };
    for (const auto& [h, atteso] : altezze) {
        auto r = modello_valido();
        r.erase("height");
        if (h) r.emplace("height", *h);
        const auto m = chiedi(scrivi(Valore(busta(Valore(std::move(r))))));
        ASSERT_TRUE(m) << m.errore().testo();
        EXPECT_EQ(m->altezza, atteso);
    }
}

TEST(TemplatePer, FailuresAreSortedByWhetherTheRequestLeft) {
    // Nothing listening: not sent, and the id is used up all the same.
    {
        // The name cannot resolve, so nothing is sent. That failure is of the not-sent kind and
        // transient at start-up, and id 1 is still used up.
        auto nodo = Nodo::nuovo("name.invalid:80", "", "/");
        const auto m = nodo->template_per(std::nullopt);
        ASSERT_FALSE(m);
        EXPECT_NE(m.errore().come<ErroreRpc::NonInviata>(), nullptr);
        EXPECT_EQ(m.errore().testo(), "request was not sent: network: cannot resolve name.invalid:80: I/O operation failed: DNS lookup failed");
        EXPECT_TRUE(m.errore().transitorio_all_avvio());
        EXPECT_EQ(nodo->ultimo_id(), 1u);
    }
    struct Caso {
        std::string risposta;
        std::string atteso;
        bool transitorio;
    };
    // Each of these fails after the request may have left, so all are of the unknown-outcome kind.
    // A 401 and a malformed body are not transient at start-up; a 503 and a close before the
    // headers are complete are.
    const std::vector<Caso> casi = {
        {risposta_http(401, "x"),
         "request outcome is unknown: HTTP 401: missing or wrong token. The node needs --mining-key and the "
         "worker the same value in --key",
         false},
        {risposta_http(503, "later"), "request outcome is unknown: HTTP 503: later", true},
        {"HTTP/1.1 200 OK\r\n", "request outcome is unknown: network: connection closed before the HTTP headers were complete", true},
        {risposta_http(200, "{"), "request outcome is unknown: malformed reply: expected object field name", false},
        {risposta_http(200, "\xFF"), "request outcome is unknown: malformed reply: body is not UTF-8", false},
    };
    for (const auto& c : casi) {
        ServerHttp server({rispondi({c.risposta}, false)});
        auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
        const auto m = nodo->template_per(std::nullopt);
        ASSERT_FALSE(m);
        EXPECT_NE(m.errore().come<ErroreRpc::EsitoIgnoto>(), nullptr);
        EXPECT_EQ(m.errore().testo(), c.atteso);
        EXPECT_EQ(m.errore().transitorio_all_avvio(), c.transitorio) << c.atteso;
    }
    // A refusal is not wrapped.
    const auto m = chiedi(R"({"jsonrpc":"2.0","id":1,"error":{"code":-7,"message":"Template Expired Or Replaced"}})");
    ASSERT_FALSE(m);
    ASSERT_NE(m.errore().come<ErroreRpc::Rifiuto>(), nullptr);
    EXPECT_TRUE(m.errore().transitorio_all_avvio());
}

TEST(TemplatePer, TakesItsOwnIdFromTheSharedCounter) {
    // The template reply echoes the request id, so it passes the id check. The tip reply carries
    // neither jsonrpc nor id, yet punta accepts it.
    ServerHttp server({}, zelk_test::rispondi_sempre([](const zelk_test::Richiesta& r) {
                          const auto v = zelk::json::leggi(r.corpo);
                          const double id = *v->campo("id")->come_numero();
                          if (v->campo("method")->come_testo()->find("getBlockTemplate") != std::string::npos) {
                              return risposta_http(200, scrivi(Valore(busta(Valore(modello_valido()), id))));
                          }
                          return risposta_http(200, R"({"result":{"height":3}})");
                      }));
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    // Tip polls and the template request draw from one counter: the tip takes 1, the template 2
    // and the tip again 3.
    ASSERT_TRUE(nodo->punta());
    const auto m = nodo->template_per(std::nullopt);
    ASSERT_TRUE(m) << m.errore().testo();  // the reply had to carry id 2
    ASSERT_TRUE(nodo->punta());
    EXPECT_EQ(nodo->ultimo_id(), 3u);
}

TEST(Punta, HeightAndOptionalTemplateId) {
    struct Caso {
        std::string result;
        std::string atteso;
    };
    // The height must be a non-negative integer. The template id is kept only as a non-empty
    // string; otherwise it becomes none, shown here as "-".
    const std::vector<Caso> casi = {
        {R"({"height":5,"template_id":"abc"})", "5/abc"},
        {R"({"height":5,"template_id":""})", "5/-"},
        {R"({"height":5,"template_id":7})", "5/-"},
        {R"({"height":0})", "0/-"},
        {R"({"template_id":"abc"})", "malformed reply: getMiningInfo without height"},
        {R"({"height":"5"})", "malformed reply: getMiningInfo without height"},
        {R"({"height":-1})", "malformed reply: getMiningInfo without height"},
        {R"([5])", "malformed reply: getMiningInfo without height"},
    };
    std::vector<std::string> risposte;
    for (const auto& c : casi) risposte.push_back(risposta_http(200, R"({"result":)" + c.result + "}"));
    ServerHttp server({rispondi(risposte)});
    auto nodo = Nodo::nuovo(server.indirizzo(), "", "/");
    for (const auto& c : casi) {
        const auto p = nodo->punta();
        EXPECT_EQ(p ? std::to_string(p->altezza) + "/" + p->id.value_or("-") : p.errore().testo(), c.atteso)
            << c.result;
    }
    // The tip poll asks for getMiningInfo with empty parameters.
    EXPECT_EQ(server.richieste().at(0).corpo, R"({"id":1,"jsonrpc":"2.0","method":"lunveth_getMiningInfo","params":[]})");
}

TEST(Invio, ParametersArePositional) {
    using zelk_worker::detail::parametri_invio;
    struct Caso {
        std::optional<std::string> coinbase;
        std::uint64_t velocita;
        std::string worker;
        std::string atteso;
    };
    // Nonce 2 is written as its 16 bytes in little-endian order, in hexadecimal: "02" followed by
    // 30 zeros.
    const std::string n = "\"02" + std::string(30, '0') + "\"";
    // Parameters are positional, so each one is sent only after every earlier one. With no
    // coinbase only two are sent. A rate of 0 ends the list after the address. An empty worker
    // name ends it after the rate.
    const std::vector<Caso> casi = {
        {std::nullopt, 1000, "w", "[\"j\"," + n + "]"},
        {"addr", 0, "w", "[\"j\"," + n + ",\"addr\"]"},
        {"addr", 1000, "", "[\"j\"," + n + ",\"addr\",1000]"},
        {"addr", 1000, "w", "[\"j\"," + n + ",\"addr\",1000,\"w\"]"},
    };
    for (const auto& c : casi) EXPECT_EQ(scrivi(parametri_invio("j", 2, c.coinbase, c.velocita, c.worker)), c.atteso);
}

std::string descrivi(const EsitoInvio& e) {
    // The result is "block" or "accepted" for an acceptance, "stale" for a stale share, or
    // "refused:" followed by the reason.
    if (const auto* a = std::get_if<EsitoInvio::Accettato>(&e.valore)) return a->blocco ? "block" : "accepted";
    if (std::holds_alternative<EsitoInvio::Scaduto>(e.valore)) return "stale";
    return "refused:" + std::get<EsitoInvio::Rifiutato>(e.valore).motivo;
}

TEST(Invio, OutcomeOfTheReply) {
    using zelk_worker::detail::esito_invio;
    using R = zelk::Esito<Valore, zelk::rpc::ErroreRpc>;
    // These literals are valid JSON, so the parse result is dereferenced without a check.
    auto leggi = [](const char* s) { return R(*zelk::json::leggi(s)); };
    struct Caso {
        R risultato;
        std::string atteso;
    };
    // Any successful result counts as accepted. It counts as a block only when it is an object
    // whose block member is exactly true. By these cases, a refusal whose message contains
    // expired, stale, scaduto or sostituito in any letter case is stale. Other refusals and HTTP
    // or network failures are refused, carrying the error text.
    const std::vector<Caso> casi = {
        {leggi("true"), "accepted"},
        {leggi("null"), "accepted"},
        {leggi(R"({"block":true})"), "block"},
        {leggi(R"({"block":false})"), "accepted"},
        {leggi(R"({"block":"true"})"), "accepted"},
        {leggi(R"({"block":1})"), "accepted"},
        {leggi(R"([{"block":true}])"), "accepted"},
        {R(ErroreRpc(ErroreRpc::Rifiuto{-1, "Share EXPIRED"})), "stale"},
        {R(ErroreRpc(ErroreRpc::Rifiuto{-1, "stale share"})), "stale"},
        {R(ErroreRpc(ErroreRpc::Rifiuto{-1, "lavoro Scaduto"})), "stale"},
        {R(ErroreRpc(ErroreRpc::Rifiuto{-1, "template SOSTITUITO"})), "stale"},
        {R(ErroreRpc(ErroreRpc::Rifiuto{-1, "Bad Nonce"})), "refused:node refused (-1): Bad Nonce"},
        {R(ErroreRpc(ErroreRpc::Http{500, "Oops"})), "refused:HTTP 500: Oops"},
        {R(ErroreRpc(ErroreRpc::Rete{"x"})), "refused:network: x"},
    };
    for (const auto& c : casi) EXPECT_EQ(descrivi(esito_invio(c.risultato)), c.atteso);
}

zelk_test::Copione accetta_tutto(const char* result) {
    // Every request gets the same reply, which carries neither jsonrpc nor id, and the sends below
    // still come back as outcomes from it.
    return zelk_test::rispondi_sempre([result](const auto&) {
        return risposta_http(200, std::string(R"({"result":)") + result + "}");
    });
}

std::string parametri_di(const zelk_test::Richiesta& r) {
    const auto v = zelk::json::leggi(r.corpo);
    EXPECT_EQ(*v->campo("method")->come_testo(), "lunveth_submitBlock");
    // The method is checked on every submit, and the parameters are returned as text for
    // comparison.
    return scrivi(*v->campo("params"));
}

// A job opened from a template of `identita`.
std::shared_ptr<zelk::spedizioniere::Lavoro> lavoro_di(std::string id,
                                                       std::shared_ptr<const zelk_worker::Identita> identita) {
    return std::make_shared<zelk::spedizioniere::Lavoro>(std::move(id), zelk::Orologio::now(), 1,
                                                         std::move(identita));
}

TEST(Invio, EachShareGoesToTheIdentityOfItsJob) {
    ServerHttp primo({}, accetta_tutto(R"({"block":true})"));
    ServerHttp secondo({}, accetta_tutto("true"));
    auto identita1 = std::make_shared<const zelk_worker::Identita>(
        zelk_worker::Identita{std::string("addr1"), Nodo::nuovo(primo.indirizzo(), "", "/")});
    auto identita2 = std::make_shared<const zelk_worker::Identita>(
        zelk_worker::Identita{std::nullopt, Nodo::nuovo(secondo.indirizzo(), "", "/")});
    const auto job = lavoro_di("job", identita1);
    const auto job2 = lavoro_di("job2", identita2);
    const auto invia = zelk_worker::funzione_invio("rig");

    // The first and third sends use the job on the first identity, which has a payout address. Its
    // rate of 0 drops both rate and worker, as in the third request.
    EXPECT_EQ(descrivi(invia(*job, 1, 500)), "block");
    // 1 << 120 sets only byte 15, so its little-endian text is 30 zeros followed by "01".
    EXPECT_EQ(descrivi(invia(*job2, u128(1) << 120, 500)), "accepted");
    EXPECT_EQ(descrivi(invia(*job, 1, 0)), "block");

    const std::string uno = "\"01" + std::string(30, '0') + "\"";
    const auto a = primo.richieste();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(parametri_di(a[0]), "[\"job\"," + uno + ",\"addr1\",500,\"rig\"]");
    EXPECT_EQ(parametri_di(a[1]), "[\"job\"," + uno + ",\"addr1\"]");
    const auto b = secondo.richieste();
    ASSERT_EQ(b.size(), 1u);
    // Without a payout address exactly two parameters, even with a rate and a worker name.
    EXPECT_EQ(parametri_di(b[0]), "[\"job2\",\"" + std::string(30, '0') + "01\"]");
}

TEST(Invio, FailuresBecomeOutcomes) {
    ServerHttp server({}, zelk_test::rispondi_sempre([](const auto&) {
                          return risposta_http(200, R"({"error":{"code":-2,"message":"Share is STALE"}})");
                      }));
    const auto qui = lavoro_di("j", std::make_shared<const zelk_worker::Identita>(
        zelk_worker::Identita{std::string("a"), Nodo::nuovo(server.indirizzo(), "", "/")}));
    // A stale refusal becomes the stale outcome, not an error.
    EXPECT_EQ(descrivi(zelk_worker::funzione_invio("")(*qui, 0, 0)), "stale");

    const auto altrove = lavoro_di("j", std::make_shared<const zelk_worker::Identita>(
        zelk_worker::Identita{std::nullopt, Nodo::nuovo("name.invalid:1", "", "/")}));
    // A name that cannot resolve becomes a refused outcome carrying the network error text.
    EXPECT_EQ(descrivi(zelk_worker::funzione_invio("")(*altrove, 0, 0)),
              "refused:network: cannot resolve name.invalid:1: I/O operation failed: DNS lookup failed");
}

TEST(Invio, ManySendersAtOnceOnTwoIdentities) {
    ServerHttp primo({}, accetta_tutto("true"));
    ServerHttp secondo({}, accetta_tutto("true"));
    const auto a = lavoro_di("ja", std::make_shared<const zelk_worker::Identita>(
                                       zelk_worker::Identita{std::string("a"), Nodo::nuovo(primo.indirizzo(), "", "/")}));
    const auto b = lavoro_di("jb", std::make_shared<const zelk_worker::Identita>(
                                       zelk_worker::Identita{std::string("b"), Nodo::nuovo(secondo.indirizzo(), "", "/")}));
    const auto invia = zelk_worker::funzione_invio("w");
    std::atomic<int> accettate{0};
    std::vector<std::thread> fili;
    // Six threads each send 10 shares. For each thread, (f + i) % 2 splits them 5 and 5 between
    // the two jobs, so each endpoint should see 30 requests and all 60 should be accepted.
    for (int f = 0; f < 6; ++f) {
        fili.emplace_back([&, f] {
            for (int i = 0; i < 10; ++i) {
                if (descrivi(invia((f + i) % 2 ? *a : *b, static_cast<u128>(i), 1)) == "accepted") ++accettate;
            }
        });
    }
    for (auto& f : fili) f.join();
    EXPECT_EQ(accettate.load(), 60);
    // Every share reached its own job's endpoint with its own address.
    for (const auto& [server, job, indirizzo] : {std::tuple<ServerHttp*, std::string, std::string>{&primo, "ja", "a"},
                                                 std::tuple<ServerHttp*, std::string, std::string>{&secondo, "jb", "b"}}) {
        const auto richieste = server->richieste();
        EXPECT_EQ(richieste.size(), 30u);
        for (const auto& r : richieste) {
            const auto p = zelk::json::leggi(parametri_di(r));
            ASSERT_TRUE(p);
            EXPECT_EQ(*p->come_lista()->at(0).come_testo(), job);
            EXPECT_EQ(*p->come_lista()->at(2).come_testo(), indirizzo);
        }
    }
}

TEST(FunzionePunta, ReadingOrNothing) {
    ServerHttp buono({}, accetta_tutto(R"({"height":9,"template_id":"t"})"));
    const auto p = zelk_worker::funzione_punta(Nodo::nuovo(buono.indirizzo(), "", "/"))();
    // A successful poll yields the reading, and an HTTP 500 yields none.
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (zelk::Punta{9, "t"}));

    ServerHttp cattivo({}, zelk_test::rispondi_sempre([](const auto&) { return risposta_http(500, "no"); }));
    EXPECT_FALSE(zelk_worker::funzione_punta(Nodo::nuovo(cattivo.indirizzo(), "", "/"))());
}

// Every input the template reader's fuzzer found worth keeping, through the parser and the
// reader as a template reply goes.
TEST(RegressioniFuzz, ModelloRisposta) {
    // Every kept input that parses as JSON must give either a template with a nonce index below 16
    // or a non-empty error text. Inputs that do not parse are skipped, and the directory must hold
    // at least one input.
    const auto dir = zelk_test::cartella_regressioni("modello_risposta");
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    const auto casi = zelk_test::regressioni(dir);
    for (const auto& [percorso, dati] : casi) {
        const auto v = zelk::json::leggi(dati);
        if (!v) continue;
        const auto m = zelk::rpc::modello_da_risposta(*v, 1);
        EXPECT_TRUE(m ? m->indice_nonce < 16 : !m.errore().testo().empty()) << percorso;
    }
    EXPECT_GT(casi.size(), 0u);
}

}  // namespace
