#pragma once
// The transport's own failures, each with its English display text: the network, a reply
// whose status is not 200, a reply that cannot be read. The layer above maps them to its own.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace zelk::http {

class ErroreHttp {
public:
    // Network and transport failures: resolving, connecting, sending, receiving.
    struct Rete {
        std::string testo;
    };
    // A reply whose status is not 200, with the first 200 characters of its body.
    struct Stato {
        std::uint16_t stato = 0;
        std::string corpo;
    };
    // A reply that cannot be used: its framing, its size, a body that is not UTF-8.
    struct Risposta {
        std::string testo;
    };

    using Variante = std::variant<Rete, Stato, Risposta>;

    ErroreHttp(Rete e) : valore_(std::move(e)) {}
    ErroreHttp(Stato e) : valore_(std::move(e)) {}
    ErroreHttp(Risposta e) : valore_(std::move(e)) {}

    // The English display text of each kind.
    static std::string testo(const Rete& e);
    static std::string testo(const Stato& e);
    static std::string testo(const Risposta& e);
    std::string testo() const;

    const Variante& variante() const { return valore_; }
    // The kind T held, or nullptr.
    template <class T>
    const T* come() const {
        return std::get_if<T>(&valore_);
    }

private:
    Variante valore_;
};

}  // namespace zelk::http
