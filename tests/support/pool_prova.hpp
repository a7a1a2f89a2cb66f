#pragma once
// A stand-in pool for the mining tests: an HTTP/1.1 JSON-RPC server on 127.0.0.1 that
// answers "getBlockTemplate", "getMiningInfo" and "submitBlock" through a replaceable
// handler, records every call, and can check submitted nonces with the project's digest.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "esadecimale.hpp"
#include "json.hpp"
#include "modello.hpp"
#include "pow.hpp"
#include "support/ascolto.hpp"
#include "support/entro.hpp"
#include "support/esa.hpp"
#include "support/json_testo.hpp"
#include "support/messaggi_http.hpp"

namespace zelk_test {

namespace json = zelk::json;
namespace pow = zelk::pow;
namespace modello = zelk::modello;
using zelk::Digest;
using zelk::u128;

// One JSON-RPC call as the stand-in saw it.
struct Chiamata {
    std::string metodo;  // without the "lunveth_" prefix
    json::Valore parametri;
    std::string token;     // the bearer token, "" when none
    std::string percorso;  // the request path
    std::string host;      // the Host header
};

class PoolProva {
public:
    // Gives the whole JSON reply body for a call (`id` is the request's id as written), or a
    // raw HTTP reply when it begins with "HTTP/".
    using Gestore = std::function<std::string(const Chiamata&, const std::string& id)>;

    // Listens on 127.0.0.1 at `porta` (0: any free port).
    explicit PoolProva(std::uint16_t porta = 0) : ascolto_(porta) {
        ascolto_.avvia([this](int fd, std::size_t) { servi(fd); });
    }

    PoolProva(const PoolProva&) = delete;
    PoolProva& operator=(const PoolProva&) = delete;

    // Every connection ends before the state it uses goes.
    ~PoolProva() { ascolto_.ferma(); }

    std::string indirizzo() const { return ascolto_.indirizzo(); }
    std::uint16_t porta() const { return ascolto_.porta(); }

    void gestore(Gestore g) {
        std::lock_guard<std::mutex> guardia(m_);
        gestore_ = std::move(g);
    }

    // From now on JSON replies go out chunked, their closing CR LF held back for `pausa` in a
    // send of its own (0: plain Content-Length replies again).
    void fine_in_ritardo(std::chrono::milliseconds pausa) { fine_in_ritardo_ms_ = pausa.count(); }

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

    // Waits up to `limite` until `condizione()` holds, checked after every call.
    bool attendi(const std::function<bool()>& condizione,
                 std::chrono::milliseconds limite = std::chrono::seconds(10)) {
        return zelk_test::entro_avvisati(m_, cv_, condizione, limite);
    }

    // Reply bodies.
    static std::string risultato(const std::string& id, const std::string& risultato_json) {
        return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + risultato_json + "}";
    }
    static std::string errore(const std::string& id, std::int64_t codice,
                              const std::string& messaggio) {
        std::string m;
        json::scrivi_testo(messaggio, m);
        return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" +
               std::to_string(codice) + ",\"message\":" + m + "}}";
    }
    static std::string risposta_http(int stato, const std::string& corpo) {
        return zelk_test::risposta_http(stato, corpo);
    }

    // The sixteen fields of every stand-in template.
    static pow::Campi campi() {
        pow::Campi c{};
        for (unsigned i = 0; i < 16; ++i) {
            c[i] = (static_cast<u128>(0x0123456789abcdefULL * (i + 1)) << 64) | (i * 0x1111u);
        }
        return c;
    }
    // A template whose target is 2^256 / 2^`bit_zero` (about one hit per 2^bit_zero nonces).
    static std::string template_json(const std::string& id_template, int scadenza = 30,
                                     std::uint64_t altezza = 100, unsigned bit_zero = 0) {
        std::vector<std::uint8_t> byte;
        for (const u128 v : campi()) {
            for (int b = 0; b < 16; ++b) byte.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
        const std::string campi_hex = zelk_test::esa_byte(byte);
        return "{\"template_id\":\"" + id_template + "\",\"pow_fields_hex\":\"" + campi_hex +
               "\",\"nonce_field_index\":10,\"difficulty_target_hex\":\"" +
               target_hex(bit_zero) + "\",\"expires_in_seconds\":" + std::to_string(scadenza) +
               ",\"height\":" + std::to_string(altezza) + "}";
    }
    static Digest target(unsigned bit_zero) {
        Digest t;
        t.fill(0xFF);
        for (unsigned b = 0; b < bit_zero && b < 256; ++b) {
            const unsigned bit = 255 - b;
            t[bit / 8] = static_cast<std::uint8_t>(t[bit / 8] & ~(1u << (bit % 8)));
        }
        return t;
    }
    static std::string target_hex(unsigned bit_zero) { return zelk_test::esa_byte(target(bit_zero)); }
    // A nonce as submitBlock carries it: 32 hex digits, least significant byte first.
    static std::optional<u128> nonce_da(const std::string& hex) {
        const auto byte = zelk::da_esadecimale(hex);
        if (hex.size() != 32 || !byte || hex != zelk::esadecimale(*byte)) return std::nullopt;
        u128 n = 0;
        for (std::size_t b = 16; b-- > 0;) n = (n << 8) | (*byte)[b];
        return n;
    }
    // Whether a submitted nonce meets the stand-in template's target.
    static bool nonce_buono(u128 nonce, unsigned bit_zero) {
        const auto digest = pow::schema().digest(pow::campi_con_nonce(campi(), 10, nonce));
        return modello::sotto_il_target(digest, target(bit_zero));
    }

    // Answers templates with `id_template`, tips with `altezza`, and shares by checking
    // their nonce (a bad one is refused with "bad nonce").
    static Gestore accogliente(std::string id_template = "T1", std::uint64_t altezza = 100,
                               unsigned bit_zero = 0) {
        return [id_template, altezza, bit_zero](const Chiamata& c, const std::string& id) {
            if (c.metodo == "getBlockTemplate") {
                return risultato(id, template_json(id_template, 30, altezza, bit_zero));
            }
            if (c.metodo == "getMiningInfo") {
                return risultato(id, "{\"height\":" + std::to_string(altezza) + "}");
            }
            const auto* l = c.parametri.come_lista();
            if (c.metodo == "submitBlock" && l && l->size() >= 2 && (*l)[1].come_testo()) {
                const auto n = nonce_da(*(*l)[1].come_testo());
                if (n && nonce_buono(*n, bit_zero)) return risultato(id, "true");
            }
            return errore(id, -7, "bad nonce");
        };
    }
    // Refuses every call with a JSON-RPC error.
    static Gestore rifiutante(std::string messaggio = "unknown miner") {
        return [messaggio](const Chiamata&, const std::string& id) {
            return errore(id, -1, messaggio);
        };
    }
    // Answers every call with HTTP 503, a transient failure.
    static Gestore occupato() {
        return [](const Chiamata&, const std::string&) { return risposta_http(503, "busy"); };
    }

private:
    void servi(int fd) {
        std::string resto;
        for (;;) {
            auto r = leggi_richiesta_http(fd, resto);
            if (!r) return;
            const auto& [testa, corpo] = *r;
            Chiamata chiamata;
            std::string id = "null";
            const std::string prima = testa.substr(0, testa.find("\r\n"));
            if (const auto a = prima.find(' '); a != std::string::npos) {
                chiamata.percorso = prima.substr(a + 1, prima.find(' ', a + 1) - a - 1);
            }
            if (const auto p = testa.find("\r\nHost: "); p != std::string::npos) {
                const auto da = p + 8;
                chiamata.host = testa.substr(da, testa.find("\r\n", da) - da);
            }
            if (const auto p = testa.find("Authorization: Bearer "); p != std::string::npos) {
                const auto da = p + 22;
                chiamata.token = testa.substr(da, testa.find("\r\n", da) - da);
            }
            if (auto valore = json::leggi(corpo)) {
                if (const auto* m = valore->campo("method")) {
                    if (const auto* t = m->come_testo()) {
                        chiamata.metodo = t->rfind("lunveth_", 0) == 0 ? t->substr(8) : *t;
                    }
                }
                if (const auto* p = valore->campo("params")) chiamata.parametri = *p;
                if (const auto* i = valore->campo("id")) id = zelk_test::scrivi(*i);
            }
            // Recorded before the reply goes out, so a caller that has its reply sees it.
            Gestore g;
            {
                std::lock_guard<std::mutex> guardia(m_);
                g = gestore_;
                chiamate_.push_back(chiamata);
            }
            cv_.notify_all();
            const std::string risposta = g ? g(chiamata, id) : errore(id, -1, "no handler");
            if (const auto pausa = fine_in_ritardo_ms_.load();
                pausa > 0 && risposta.rfind("HTTP/", 0) != 0) {
                if (!invia_in_ritardo(fd, risposta, std::chrono::milliseconds(pausa))) return;
                continue;
            }
            const std::string byte =
                risposta.rfind("HTTP/", 0) == 0 ? risposta : risposta_http(200, risposta);
            if (!invia_tutto(fd, byte)) return;
        }
    }

    static bool invia_in_ritardo(int fd, const std::string& corpo, std::chrono::milliseconds pausa) {
        char dimensione[32];
        std::snprintf(dimensione, sizeof dimensione, "%zx\r\n", corpo.size());
        const std::string testa = "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (!invia_tutto(fd, testa + dimensione + corpo + "\r\n0\r\n")) return false;
        std::this_thread::sleep_for(pausa);
        return invia_tutto(fd, "\r\n");
    }

    std::atomic<std::int64_t> fine_in_ritardo_ms_{0};
    mutable std::mutex m_;
    std::condition_variable cv_;
    Gestore gestore_;
    std::vector<Chiamata> chiamate_;
    // Last: built after, and dropped before, the state its threads use.
    Ascolto ascolto_;
};

}  // namespace zelk_test
