#pragma once
// The client of one node or pool endpoint: JSON-RPC 2.0 calls over HTTP/1.1 with idle
// keep-alive connections, request ids, and the node methods built on them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "esito.hpp"
#include "http/connessione.hpp"
#include "json.hpp"
#include "modello.hpp"
#include "orologio.hpp"
#include "punta.hpp"
#include "rpc/errore.hpp"

namespace zelk::rpc {

// Prefix of every method name on the wire.
inline constexpr std::string_view PREFISSO_METODO = "lunveth_";

// Idle connections kept per client, and the age from which one is no longer reused.
inline constexpr std::size_t MASSIMO_INATTIVE = 32;
inline constexpr std::chrono::seconds ETA_MASSIMA_INATTIVA{20};

// Time-outs and the clock; the defaults are the real ones, tests shorten them.
struct Regolazioni {
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // every send and receive
    std::chrono::milliseconds attesa_connessione = std::chrono::seconds(1);  // per address
    // Monotonic clock for idle ages and template receipt; empty means Orologio::now.
    std::function<Orologio::time_point()> orologio;
};

class Nodo {
public:
    static std::shared_ptr<Nodo> nuovo(std::string indirizzo, std::string token,
                                       std::string percorso, Regolazioni regolazioni = {});

    Nodo(const Nodo&) = delete;
    Nodo& operator=(const Nodo&) = delete;
    ~Nodo() = default;  // closes the idle connections

    const std::string indirizzo;  // "host:port", also the Host header
    const std::string token;      // bearer token, may be empty
    const std::string percorso;   // request path, begins with "/"
    const std::chrono::nanoseconds timeout;

    // A new connection to the endpoint, or ErroreRpc::Rete.
    Esito<http::Connessione, ErroreRpc> collega() const;

    // One POST exchange of `corpo` on `connessione` (absent: a new one). A status-200 reply
    // gives its body and the connection goes back to the idle list while there is room.
    Esito<std::string, ErroreRpc> un_giro(std::optional<http::Connessione> connessione,
                                          std::string_view corpo);

    // One JSON-RPC call: the reply's "result" (possibly null) or the error. A failure on a
    // reused connection is repeated once, with the same id, on a new connection.
    Esito<json::Valore, ErroreRpc> chiama(std::string_view metodo, json::Valore parametri);

    // "getBlockTemplate" on its own single-use connection, with strict reply checks.
    // Failures come wrapped as NonInviata or EsitoIgnoto, refusals as Rifiuto.
    Esito<Modello, ErroreRpc> template_per(const std::optional<std::string>& pagamento);

    // "getMiningInfo": the tip's height and its template id when the node gives one.
    Esito<Punta, ErroreRpc> punta();

    // The next request id (the first request of a client has id 1).
    std::uint64_t prossimo_id() { return ultimo_id_.fetch_add(1) + 1; }
    std::uint64_t ultimo_id() const { return ultimo_id_.load(); }

    std::size_t quante_inattive() const;

private:
    Nodo(std::string indirizzo, std::string token, std::string percorso, Regolazioni r);

    Orologio::time_point adesso() const;
    // The JSON-RPC 2.0 request body of call `id`.
    static std::string busta(std::uint64_t id, std::string_view metodo, json::Valore parametri);
    // The request text; `tieni` chooses keep-alive over close.
    std::string richiesta(std::string_view corpo, bool tieni) const;
    // Newest idle connection idle for under 20 s with nothing waiting to be read; others
    // are closed on the way.
    std::optional<http::Connessione> prendi_inattiva();
    void rimetti(http::Connessione c);
    // The template request's own exchange on a new connection with "Connection: close".
    Esito<std::string, ErroreRpc> posta_fresca_una_volta(std::string_view corpo);

    const Regolazioni regolazioni_;
    std::atomic<std::uint64_t> ultimo_id_{0};
    mutable std::mutex serratura_;
    struct Inattiva {
        http::Connessione connessione;
        Orologio::time_point dal;
    };
    std::vector<Inattiva> inattive_;  // newest last
};

}  // namespace zelk::rpc
