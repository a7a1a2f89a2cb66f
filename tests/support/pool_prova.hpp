#pragma once
// A stand-in pool for the mining tests: a loopback HTTP/1.1 JSON-RPC server that answers
// "getBlockTemplate", "getMiningInfo" and "submitBlock" through replaceable handlers and
// records every call.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "json.hpp"
#include "support/server_http.hpp"

namespace zelk::prova {

// One JSON-RPC call as the stand-in saw it.
struct Chiamata {
    std::string metodo;       // without the "lunveth_" prefix
    json::Valore parametri;
    std::string token;        // the bearer token, "" when none
    std::string percorso;     // the request path
};

class PoolProva {
public:
    // Gives the whole JSON reply body for a call; `id` is the request's id as written.
    using Gestore = std::function<std::string(const Chiamata&, const std::string& id)>;

    PoolProva() : server_({}, [this](Canale& c) { servi(c); }) {}

    std::string indirizzo() const { return server_.indirizzo(); }
    std::uint16_t porta() const { return server_.porta(); }

    void gestore(Gestore g) {
        std::lock_guard<std::mutex> guardia(m_);
        gestore_ = std::move(g);
    }

    std::vector<Chiamata> chiamate() const {
        std::lock_guard<std::mutex> guardia(m_);
        return chiamate_;
    }
    std::vector<Chiamata> chiamate(const std::string& metodo) const {
        std::vector<Chiamata> scelte;
        for (auto& c : chiamate()) {
            if (c.metodo == metodo) scelte.push_back(c);
        }
        return scelte;
    }

    bool attendi(const std::function<bool()>& condizione,
                 std::chrono::milliseconds limite = std::chrono::seconds(10)) {
        return server_.attendi(condizione, limite);
    }

    // Reply bodies.
    static std::string risultato(const std::string& id, const std::string& risultato_json) {
        return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + risultato_json + "}";
    }
    static std::string errore(const std::string& id, std::int64_t codice,
                              const std::string& messaggio) {
        return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" +
               std::to_string(codice) + ",\"message\":" + scrivi(json::Valore(messaggio)) + "}}";
    }
    // A template whose target every digest but the all-0xff one meets.
    static std::string template_facile(const std::string& id_template, int scadenza = 30,
                                       std::uint64_t altezza = 100) {
        std::string campi;
        for (int i = 0; i < 256; ++i) {
            const char* cifre = "0123456789abcdef";
            campi += cifre[(i * 7) % 16];
            campi += cifre[(i * 3) % 16];
        }
        return "{\"template_id\":\"" + id_template + "\",\"pow_fields_hex\":\"" + campi +
               "\",\"nonce_field_index\":10,\"difficulty_target_hex\":\"" +
               std::string(64, 'f') + "\",\"expires_in_seconds\":" + std::to_string(scadenza) +
               ",\"height\":" + std::to_string(altezza) + "}";
    }
    // Answers every template request with `template_facile(id)`, tips with `altezza`, and
    // accepts every share.
    static Gestore accogliente(std::string id_template = "T1", std::uint64_t altezza = 100) {
        return [id_template, altezza](const Chiamata& c, const std::string& id) {
            if (c.metodo == "getBlockTemplate") {
                return risultato(id, template_facile(id_template, 30, altezza));
            }
            if (c.metodo == "getMiningInfo") {
                return risultato(id, "{\"height\":" + std::to_string(altezza) + "}");
            }
            return risultato(id, "true");
        };
    }
    // Refuses template requests with a JSON-RPC error that is not transient.
    static Gestore rifiutante(std::string messaggio = "unknown miner") {
        return [messaggio](const Chiamata&, const std::string& id) {
            return errore(id, -1, messaggio);
        };
    }

private:
    static std::string scrivi(const json::Valore& v) {
        std::string t;
        json::scrivi_in(v, t);
        return t;
    }

    void servi(Canale& c) {
        for (;;) {
            auto r = c.leggi_richiesta();
            if (!r) return;
            Chiamata chiamata;
            std::string id = "null";
            const std::string prima = r->testa.substr(0, r->testa.find("\r\n"));
            if (const auto a = prima.find(' '); a != std::string::npos) {
                chiamata.percorso = prima.substr(a + 1, prima.find(' ', a + 1) - a - 1);
            }
            if (const auto p = r->testa.find("Authorization: Bearer "); p != std::string::npos) {
                const auto da = p + 22;
                chiamata.token = r->testa.substr(da, r->testa.find("\r\n", da) - da);
            }
            auto valore = json::leggi(r->corpo);
            if (valore) {
                if (const auto* m = valore->campo("method")) {
                    if (const auto* t = m->come_testo()) {
                        chiamata.metodo = t->rfind("lunveth_", 0) == 0 ? t->substr(8) : *t;
                    }
                }
                if (const auto* p = valore->campo("params")) chiamata.parametri = *p;
                if (const auto* i = valore->campo("id")) id = scrivi(*i);
            }
            Gestore g;
            {
                std::lock_guard<std::mutex> guardia(m_);
                chiamate_.push_back(chiamata);
                g = gestore_;
            }
            const std::string corpo = g ? g(chiamata, id) : errore(id, -1, "no handler");
            if (corpo.rfind("HTTP/", 0) == 0) {
                c.invia(corpo);  // a raw reply, for HTTP-level failures
            } else {
                c.invia(risposta_http(200, corpo, "Content-Type: application/json\r\n"));
            }
        }
    }

    mutable std::mutex m_;
    Gestore gestore_;
    std::vector<Chiamata> chiamate_;
    ServerHttp server_;  // last: its threads stop before the handler goes
};

}  // namespace zelk::prova
