#pragma once
// The error of every operation on a node or pool endpoint, with its English display
// text and whether start-up should wait and try again.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "http/errore.hpp"

namespace zelk::rpc {

class ErroreRpc {
public:
    // Network and transport failures: the transport's kind, also for the template request's
    // own socket options.
    using Rete = http::ErroreHttp::Rete;
    // A reply whose status is not 200, with the first 200 characters of its body.
    using Http = http::ErroreHttp::Stato;
    // A reply that cannot be used: the transport's kind, also for a body that is not the
    // JSON-RPC reply it should be.
    using Risposta = http::ErroreHttp::Risposta;
    // A JSON-RPC error object in the reply.
    struct Rifiuto {
        std::int64_t codice = 0;
        std::string messaggio;
    };
    // A failure before the request could have reached the endpoint; owns what it wraps.
    struct NonInviata {
        explicit NonInviata(ErroreRpc e);
        const ErroreRpc& errore() const { return *interno; }

    private:
        // Immutable, so sharing it between copies is the same as copying it.
        std::shared_ptr<const ErroreRpc> interno;
    };
    // A failure after the request may have reached the endpoint; owns what it wraps.
    struct EsitoIgnoto {
        explicit EsitoIgnoto(ErroreRpc e);
        const ErroreRpc& errore() const { return *interno; }

    private:
        std::shared_ptr<const ErroreRpc> interno;
    };

    using Variante = std::variant<Rete, Http, Risposta, Rifiuto, NonInviata, EsitoIgnoto>;

    // The transport's error, kind for kind.
    explicit ErroreRpc(const http::ErroreHttp& e);
    ErroreRpc(Rete e) : valore_(std::move(e)) {}
    ErroreRpc(Http e) : valore_(std::move(e)) {}
    ErroreRpc(Risposta e) : valore_(std::move(e)) {}
    ErroreRpc(Rifiuto e) : valore_(std::move(e)) {}
    ErroreRpc(NonInviata e) : valore_(std::move(e)) {}
    ErroreRpc(EsitoIgnoto e) : valore_(std::move(e)) {}

    // The English display text.
    std::string testo() const;

    // True when start-up should wait and try again; wrapped errors are judged by
    // what they wrap, however deep.
    bool transitorio_all_avvio() const;

    const Variante& variante() const { return valore_; }
    // The variant T held, or nullptr.
    template <class T>
    const T* come() const {
        return std::get_if<T>(&valore_);
    }

private:
    Variante valore_;
};

inline ErroreRpc::NonInviata::NonInviata(ErroreRpc e)
    : interno(std::make_shared<const ErroreRpc>(std::move(e))) {}
inline ErroreRpc::EsitoIgnoto::EsitoIgnoto(ErroreRpc e)
    : interno(std::make_shared<const ErroreRpc>(std::move(e))) {}

}  // namespace zelk::rpc
