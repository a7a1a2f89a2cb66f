/*
 * Polls the tip on a detached thread and keeps the last good answer with its arrival time. nuova
 * gives the thread its own StatoOsservatore. The thread and the Vedetta share the Lettura record
 * and the attiva flag through shared_ptr, so either can outlive the other. ferma only clears the
 * flag: the thread notices it after its current probe and pause, then exits. punta returns the
 * stored answer only while it is no older than ETA_MASSIMA.
 */
#include "vedetta.hpp"

#include <mutex>
#include <thread>

#include <pthread.h>

#include "filo.hpp"

namespace zelk::vedetta {

namespace detail {

// arrivata and punta are written and read together under serratura. orologio is const, so it is
// called without the lock.
struct Lettura {
    explicit Lettura(FunzioneOrologio o) : orologio(std::move(o)) {}

    const FunzioneOrologio orologio;
    std::mutex serratura;
    std::optional<Orologio::time_point> arrivata;  // absent until the first good answer
    Punta punta;
};

}  // namespace detail

namespace {

// The watcher thread's own state; the thread owns it.
struct StatoOsservatore {
    FunzionePunta sonda;
    std::shared_ptr<detail::Lettura> stato;
    std::shared_ptr<std::atomic<bool>> attiva;
    // This is the wait between probes. It also bounds how long the thread outlives ferma, added to
    // the time of one probe.
    std::chrono::nanoseconds pausa;
};

void* corpo(void* argomento) {
    const std::unique_ptr<StatoOsservatore> filo(static_cast<StatoOsservatore*>(argomento));
    ::pthread_setname_np(::pthread_self(), "tip-watcher");
    while (filo->attiva->load()) {
        std::optional<Punta> risposta = filo->sonda();
        // An empty answer leaves the previous reading in place, where it ages until punta stops
        // returning it.
        if (risposta) {
            // Stamped on arrival, so a slow answer is fresh from when it came.
            const auto adesso = filo->stato->orologio();
            std::lock_guard<std::mutex> guardia(filo->stato->serratura);
            filo->stato->arrivata = adesso;
            filo->stato->punta = std::move(*risposta);
        }
        std::this_thread::sleep_for(filo->pausa);  // resumes for the time left when interrupted
    }
    return nullptr;
}

}  // namespace

Vedetta Vedetta::nuova(FunzionePunta sonda, std::chrono::nanoseconds pausa) {
    // Orologio::now is the default clock.
    return nuova(std::move(sonda), pausa, [] { return Orologio::now(); });
}

Vedetta Vedetta::nuova(FunzionePunta sonda, std::chrono::nanoseconds pausa,
                       FunzioneOrologio orologio) {
    Vedetta v;
    v.stato = std::make_shared<detail::Lettura>(std::move(orologio));
    v.attiva = std::make_shared<std::atomic<bool>>(true);
    auto filo = std::make_unique<StatoOsservatore>(
        StatoOsservatore{std::move(sonda), v.stato, v.attiva, pausa});

    avvia_staccato(corpo, filo.get(), "cannot start the tip watcher");
    // The pointer is released only after the start call returns; the thread deletes the state
    // through the unique_ptr in corpo.
    filo.release();  // the thread owns it now
    return v;
}

Vedetta& Vedetta::operator=(Vedetta&& altra) noexcept {
    if (this != &altra) {
        // The old thread is told to stop before its state is dropped, rather than left polling
        // with no owner.
        ferma();
        stato = std::move(altra.stato);
        attiva = std::move(altra.attiva);
    }
    return *this;
}

Vedetta::~Vedetta() { ferma(); }

void Vedetta::ferma() {
    if (attiva) attiva->store(false);
}

std::optional<Punta> Vedetta::punta() const {
    // A moved-from Vedetta has no stato and reports nothing.
    if (!stato) return std::nullopt;
    const auto adesso = stato->orologio();
    std::lock_guard<std::mutex> guardia(stato->serratura);
    if (!stato->arrivata) return std::nullopt;
    // An answer exactly ETA_MASSIMA old is still returned; one a tick older is not.
    if (trascorso(*stato->arrivata, adesso) > ETA_MASSIMA) return std::nullopt;
    return stato->punta;
}

}  // namespace zelk::vedetta
