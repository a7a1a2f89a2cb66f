/*
 * Starts POSIX threads with a PILA_FILO stack. Filo moves its body to the heap and passes the raw
 * pointer to the thread, which takes ownership and frees it once the body returns; the destructor
 * joins. avvia_staccato starts a detached thread and ends the process like a violated invariant if
 * that fails.
 */
#include "filo.hpp"

#include <memory>
#include <string>

#include "errore_io.hpp"
#include "invariante.hpp"

namespace zelk {

namespace {

void* esegui(void* argomento) {
    // Taking ownership here frees the body when it returns.
    const std::unique_ptr<std::function<void()>> corpo(
        static_cast<std::function<void()>*>(argomento));
    (*corpo)();
    return nullptr;
}

int crea(pthread_t& id, void* (*corpo)(void*), void* argomento, bool staccato) {
    pthread_attr_t attributi;
    if (const int e = ::pthread_attr_init(&attributi); e != 0) return e;
    ::pthread_attr_setstacksize(&attributi, PILA_FILO);
    if (staccato) ::pthread_attr_setdetachstate(&attributi, PTHREAD_CREATE_DETACHED);
    const int e = ::pthread_create(&id, &attributi, corpo, argomento);
    ::pthread_attr_destroy(&attributi);
    return e;
}

}  // namespace

bool Filo::avvia(std::function<void()> corpo) {
    auto dato = std::make_unique<std::function<void()>>(std::move(corpo));
    // If creation fails, `dato` still owns the body and frees it on return.
    if (crea(id_, esegui, dato.get(), false) != 0) return false;
    dato.release();  // the thread owns it now
    attivo_ = true;
    return true;
}

Filo::~Filo() {
    // Only a thread that avvia started is joined.
    if (attivo_) ::pthread_join(id_, nullptr);
}

void avvia_staccato(void* (*corpo)(void*), void* argomento, std::string_view cosa) {
    pthread_t id;
    if (const int errore = crea(id, corpo, argomento, true); errore != 0) {
        violazione(std::string(cosa) + ": " + errore_io_inglese(ErroreIo::da_os(errore)));
    }
}

}  // namespace zelk
