#pragma once
// Share sender: a fixed pool of threads that submits found shares without making the
// mining loop wait for the network, counts every outcome and gives each job's summary
// exactly once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <poseidon2b/tipi.hpp>

#include "orologio.hpp"
#include "statistiche.hpp"

namespace zelk {
using poseidon2b::u128;
}

namespace zelk::rpc {
class Nodo;
}

namespace zelk::spedizioniere {

// Where the shares of a job go: whom they pay and through which client they are sent.
// Immutable once made; shared by everything that mines for it and by every job opened from
// one of its templates.
struct Destinazione {
    // Payout address sent with template requests and shares; absent for a pool that takes
    // the payout address as its login (the bearer token carries it then).
    std::optional<std::string> coinbase;
    std::shared_ptr<zelk::rpc::Nodo> nodo;
};

// The outcome of one submission, as the submit function returns it.
struct EsitoInvio {
    struct Accettato {
        bool blocco = false;  // the share completed a block
    };
    struct Scaduto {};  // the node or pool called the share stale or expired
    struct Rifiutato {
        std::string motivo;
    };

    std::variant<Accettato, Scaduto, Rifiutato> valore;

    EsitoInvio(Accettato a) : valore(a) {}
    EsitoInvio(Scaduto s) : valore(s) {}
    EsitoInvio(Rifiutato r) : valore(std::move(r)) {}
};

// One job as the sender sees it. Shared by the loop (its current job), by every queued
// share of the job and, for one call, by a summary report.
struct Lavoro {
    Lavoro(std::string id_, Orologio::time_point inizio_, std::uint64_t generazione_,
           std::shared_ptr<const Destinazione> destinazione_ = nullptr)
        : id(std::move(id_)),
          inizio(inizio_),
          generazione(generazione_),
          destinazione(std::move(destinazione_)) {}
    Lavoro(const Lavoro&) = delete;
    Lavoro& operator=(const Lavoro&) = delete;

    const std::string id;
    const Orologio::time_point inizio;
    const std::uint64_t generazione;  // the previous job's plus one; the first job has 1
    // Where the template the job came from was asked for: every share of the job goes there,
    // whatever mines when it is sent. The sender itself never looks at it.
    const std::shared_ptr<const Destinazione> destinazione;
    // Set by the loop when a newer template from the same identity replaced the job: its
    // queued shares can only be stale there and are dropped unsent. A job left because the
    // loop moved to another identity is still live on its own pool and keeps it false.
    std::atomic<bool> sostituito{false};
    // Handed over and not yet finished (queued or being submitted).
    std::atomic<std::uint64_t> in_volo{0};
    std::atomic<std::uint64_t> accettate{0};
    std::atomic<std::uint64_t> scadute{0};
    std::atomic<std::uint64_t> rifiutate{0};
    // Queue full, queue closed, or job replaced before submission.
    std::atomic<std::uint64_t> scartate{0};
    std::atomic<std::uint64_t> blocchi{0};
    std::atomic<bool> chiuso{false};
    std::atomic<bool> bilancio_dato{false};

    // The loop's half of the summary handshake, done when it replaces the job: marks the
    // job closed and returns true when the summary falls to the caller (nothing in flight
    // and nobody gave it before). The senders then give it never for this job.
    bool chiudi();
};

// One queued share.
struct Carico {
    u128 nonce = 0;
    std::shared_ptr<Lavoro> lavoro;
    std::uint64_t velocita = 0;  // hashes per second at hand-over; 0 when not yet known
    bool segnala = false;        // announced on the console: report acceptance and refusal at once
};

// A report to the notification function.
struct Notizia {
    struct Blocco {
        u128 nonce = 0;
    };
    struct Accettata {
        u128 nonce = 0;
    };
    struct Rifiutata {
        u128 nonce = 0;
        std::string motivo;
        bool segnala = false;
    };
    // A closed job whose summary has fallen due; the notification keeps it only during the call.
    struct Bilancio {
        std::shared_ptr<const Lavoro> lavoro;
    };

    std::variant<Blocco, Accettata, Rifiutata, Bilancio> valore;

    Notizia(Blocco b) : valore(b) {}
    Notizia(Accettata a) : valore(a) {}
    Notizia(Rifiutata r) : valore(std::move(r)) {}
    Notizia(Bilancio b) : valore(std::move(b)) {}
};

// Thread-safe; several sender threads call them at the same time, always with no lock held.
// The submit function gets the share's job: its id and where the share goes.
using FunzioneInvio =
    std::function<EsitoInvio(const Lavoro& lavoro, u128 nonce, std::uint64_t velocita)>;
using FunzioneNotizia = std::function<void(Notizia)>;

namespace detail {
struct Coda;
}

class Spedizioniere {
public:
    // Starts max(1, in_volo) sender threads "share-sender-{i}"; a thread that cannot be
    // started ends the process.
    static Spedizioniere nuovo(std::size_t in_volo, FunzioneInvio invio, FunzioneNotizia notizie,
                               std::shared_ptr<StatisticheCondivise> statistiche);

    Spedizioniere(Spedizioniere&&) noexcept;
    Spedizioniere& operator=(Spedizioniere&&) noexcept;
    Spedizioniere(const Spedizioniere&) = delete;
    Spedizioniere& operator=(const Spedizioniere&) = delete;
    // Closes the queue: the threads finish what is queued and end on their own.
    ~Spedizioniere();

    // Hands one share over without waiting. Only the mining loop's thread calls it. A
    // moved-from sender counts every share as dropped.
    void consegna(const std::shared_ptr<Lavoro>& lavoro, u128 nonce, std::uint64_t velocita,
                  bool segnala);

    // Shares queued and not yet taken by a sender thread.
    std::uint64_t in_coda() const;

    static constexpr std::uint64_t MASSIMO_IN_CODA = 4096;

private:
    Spedizioniere() = default;
    void lascia();

    std::shared_ptr<detail::Coda> invio;  // absent: every share counts as dropped
    std::shared_ptr<std::atomic<std::uint64_t>> in_coda_;
    std::shared_ptr<StatisticheCondivise> statistiche;
    std::shared_ptr<const FunzioneNotizia> notizie;
};

}  // namespace zelk::spedizioniere
