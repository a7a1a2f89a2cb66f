/*
 * Runs a std::function on a new POSIX thread with a 2 MiB stack and joins it when the Filo is
 * destroyed.
 */
#include "gpu/filo.hpp"

namespace zelk::gpu::detail {

namespace {

constexpr std::size_t PILA = 2 * 1024 * 1024;

void* esegui(void* arg) {
    // The thread takes ownership of the heap-held body and frees it when the body returns.
    std::unique_ptr<std::function<void()>> corpo(static_cast<std::function<void()>*>(arg));
    (*corpo)();
    return nullptr;
}

}  // namespace

bool Filo::avvia(std::function<void()> corpo) {
    auto* dato = new std::function<void()>(std::move(corpo));
    pthread_attr_t attributi;
    if (::pthread_attr_init(&attributi) != 0) {
        delete dato;
        return false;
    }
    ::pthread_attr_setstacksize(&attributi, PILA);
    const int r = ::pthread_create(&id_, &attributi, esegui, dato);
    ::pthread_attr_destroy(&attributi);
    // The thread never started, so the body still belongs to this call.
    if (r != 0) {
        delete dato;
        return false;
    }
    // Set only after a successful create, so the destructor joins only a real thread.
    attivo_ = true;
    return true;
}

Filo::~Filo() {
    if (attivo_) ::pthread_join(id_, nullptr);
}

}  // namespace zelk::gpu::detail
