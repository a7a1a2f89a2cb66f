// fuzz-sorgenti: net/http/*.cpp base/ascii.cpp base/errore_io.cpp
// fuzz-sorgenti: base/esadecimale.cpp base/utf8.cpp
// Raw bytes as the peer's reply, fed through a socket pair into the same readers that every
// exchange uses: the one for a connection that is closed afterwards, and the one for a
// kept-alive connection, which must agree with it on every reply.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "http/connessione.hpp"
#include "http/risposta.hpp"
#include "utf8.hpp"

namespace {

// Runs `leggi` on the reading end of a socket pair while another thread writes `dati` and
// closes the writing end.
template <class F>
auto attraverso_socket(std::string_view dati, F leggi) {
    int coppia[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, coppia) != 0) std::abort();
    zelk::http::Connessione lettore(coppia[0]);
    // A reader that waited for more than the peer sends would hang instead of failing.
    timeval tv{5, 0};
    ::setsockopt(coppia[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::thread scrittore([fd = coppia[1], dati] {
        std::string_view resto = dati;
        while (!resto.empty()) {
            const ssize_t k = ::send(fd, resto.data(), resto.size(), MSG_NOSIGNAL);
            if (k <= 0) break;  // the reader stopped early and closed its end
            resto.remove_prefix(static_cast<std::size_t>(k));
        }
        ::close(fd);
    });
    auto r = leggi(lettore);
    lettore.chiudi();
    scrittore.join();
    return r;
}

template <class R>
bool interrotta(const R& r) {
    return !r && r.errore().testo().find("operation interrupted") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* byte, std::size_t n) {
    const std::string_view dati(reinterpret_cast<const char*>(byte), n);
    const auto r = attraverso_socket(dati, [](const auto& c) { return zelk::http::leggi_risposta_http(c); });
    const auto t = attraverso_socket(dati, [](const auto& c) { return zelk::http::leggi_risposta_da_tenere(c); });

    // Reading the trailer as well never changes the outcome, unless a signal (the fuzzer's
    // own timer) cut one of the receives short.
    const bool interrotto = interrotta(r) || interrotta(t);
    if (r) {
        if (!zelk::utf8::valido(*r) || r->size() > zelk::http::LIMITE_CORPO) std::abort();
        if (!interrotto && (!t || t->corpo != *r)) std::abort();
    } else {
        if (r.errore().testo().empty()) std::abort();
        if (!interrotto && (t || t.errore().testo() != r.errore().testo())) std::abort();
        if (const auto* h = r.errore().come<zelk::http::ErroreHttp::Stato>()) {
            if (h->stato == 200 || !zelk::utf8::valido(h->corpo)) std::abort();
            if (zelk::utf8::primi_caratteri(h->corpo, 200).size() != h->corpo.size()) std::abort();
        }
        if (!zelk::utf8::valido(r.errore().testo())) std::abort();
    }
    return 0;
}
