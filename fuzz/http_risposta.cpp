// fuzz-sorgenti: src/http/*.cpp src/rpc/errore.cpp src/utf8.cpp
// Raw bytes as the peer's reply, fed through a socket pair into the same reader that every
// exchange uses.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "http/connessione.hpp"
#include "http/risposta.hpp"
#include "utf8.hpp"
#include "rpc/errore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t n) {
    int coppia[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, coppia) != 0) std::abort();
    zelk::rpc::Connessione lettore(coppia[0]);
    // A reader that waited for more than the peer sends would hang instead of failing.
    timeval tv{5, 0};
    ::setsockopt(coppia[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::thread scrittore([fd = coppia[1], dati, n] {
        std::string_view resto(reinterpret_cast<const char*>(dati), n);
        while (!resto.empty()) {
            const ssize_t k = ::send(fd, resto.data(), resto.size(), MSG_NOSIGNAL);
            if (k <= 0) break;  // the reader stopped early and closed its end
            resto.remove_prefix(static_cast<std::size_t>(k));
        }
        ::close(fd);
    });
    const auto r = zelk::rpc::leggi_risposta_http(lettore);
    lettore.chiudi();
    scrittore.join();

    if (r) {
        if (!zelk::utf8::valido(*r) || r->size() > zelk::rpc::LIMITE_CORPO) std::abort();
    } else {
        if (r.errore().testo().empty()) std::abort();
        if (const auto* h = r.errore().come<zelk::rpc::ErroreRpc::Http>()) {
            if (h->stato == 200 || !zelk::utf8::valido(h->corpo)) std::abort();
            if (zelk::utf8::primi_caratteri(h->corpo, 200).size() != h->corpo.size()) std::abort();
        }
        if (!zelk::utf8::valido(r.errore().testo())) std::abort();
    }
    return 0;
}
