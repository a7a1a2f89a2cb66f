#include "spedizioniere.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "filo.hpp"

namespace zelk::spedizioniere {

namespace detail {

// The share queue: unbounded, first in first out, any number of receivers. Its mutex is the
// receiver lock; a waiting receiver gives it up while it sleeps.
struct Coda {
    std::mutex serratura;
    std::condition_variable arrivo;
    std::deque<Carico> elementi;
    bool chiusa = false;         // the sending end is gone
    std::size_t riceventi = 0;   // sender threads still running

    // False when no sender thread is left to take the share.
    bool metti(Carico carico) {
        {
            std::lock_guard<std::mutex> guardia(serratura);
            if (chiusa || riceventi == 0) return false;
            elementi.push_back(std::move(carico));
        }
        arrivo.notify_one();
        return true;
    }

    // The next share; nothing once the queue is closed and empty.
    std::optional<Carico> prendi() {
        std::unique_lock<std::mutex> guardia(serratura);
        arrivo.wait(guardia, [&] { return !elementi.empty() || chiusa; });
        if (elementi.empty()) return std::nullopt;
        Carico c = std::move(elementi.front());
        elementi.pop_front();
        return c;
    }

    void chiudi() {
        {
            std::lock_guard<std::mutex> guardia(serratura);
            chiusa = true;
        }
        arrivo.notify_all();
    }
};

}  // namespace detail

namespace {

// One sender thread's own state: what it shares with the others and with the `Spedizioniere`,
// and its name.
struct StatoMittente {
    std::shared_ptr<detail::Coda> coda;
    std::shared_ptr<std::atomic<std::uint64_t>> in_coda;
    std::shared_ptr<StatisticheCondivise> statistiche;
    std::shared_ptr<const FunzioneInvio> invio;
    std::shared_ptr<const FunzioneNotizia> notizie;
    std::string nome;
};

void conta_scartata(Lavoro& lavoro, StatisticheCondivise* statistiche) {
    if (statistiche == nullptr) {  // a moved-from sender
        lavoro.scartate.fetch_add(1);
        return;
    }
    std::lock_guard<std::mutex> guardia(statistiche->serratura);
    lavoro.scartate.fetch_add(1);
    statistiche->valori.scartate += 1;
}

// The end of every handed-over share. Whoever sees the job closed with nothing left in
// flight tries to claim its summary; the compare-and-swap lets only one side have it.
void completa(const std::shared_ptr<Lavoro>& lavoro, const FunzioneNotizia& notizie) {
    lavoro->in_volo.fetch_sub(1, std::memory_order_seq_cst);
    if (lavoro->chiuso.load(std::memory_order_seq_cst) &&
        lavoro->in_volo.load(std::memory_order_seq_cst) == 0) {
        bool atteso = false;
        if (lavoro->bilancio_dato.compare_exchange_strong(atteso, true,
                                                          std::memory_order_seq_cst)) {
            notizie(Notizia::Bilancio{lavoro});
        }
    }
}

void tratta(const StatoMittente& filo, Carico& carico) {
    Lavoro& lavoro = *carico.lavoro;
    if (lavoro.sostituito.load()) {
        conta_scartata(lavoro, filo.statistiche.get());
        return;
    }
    EsitoInvio esito = (*filo.invio)(lavoro, carico.nonce, carico.velocita);
    {
        std::lock_guard<std::mutex> guardia(filo.statistiche->serratura);
        Statistiche& s = filo.statistiche->valori;
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, EsitoInvio::Accettato>) {
                    lavoro.accettate.fetch_add(1);
                    s.accettate += 1;
                    if (e.blocco) {
                        lavoro.blocchi.fetch_add(1);
                        s.blocchi += 1;
                    }
                } else if constexpr (std::is_same_v<T, EsitoInvio::Scaduto>) {
                    lavoro.scadute.fetch_add(1);
                    s.scadute += 1;
                } else {
                    lavoro.rifiutate.fetch_add(1);
                    s.rifiutate += 1;
                }
            },
            esito.valore);
    }
    if (auto* r = std::get_if<EsitoInvio::Rifiutato>(&esito.valore)) {
        (*filo.notizie)(Notizia::Rifiutata{carico.nonce, std::move(r->motivo), carico.segnala});
    } else if (auto* a = std::get_if<EsitoInvio::Accettato>(&esito.valore)) {
        if (a->blocco) {
            (*filo.notizie)(Notizia::Blocco{carico.nonce});
        } else if (carico.segnala) {
            (*filo.notizie)(Notizia::Accettata{carico.nonce});
        }
    }
}

// Counts the thread out of the queue's receivers however it ends.
class Ricevente {
public:
    explicit Ricevente(detail::Coda& coda) : coda_(coda) {}
    ~Ricevente() {
        std::lock_guard<std::mutex> guardia(coda_.serratura);
        coda_.riceventi -= 1;
    }
    Ricevente(const Ricevente&) = delete;
    Ricevente& operator=(const Ricevente&) = delete;

private:
    detail::Coda& coda_;
};

void* corpo(void* argomento) {
    const std::unique_ptr<StatoMittente> filo(static_cast<StatoMittente*>(argomento));
    // The kernel keeps at most 15 bytes of a thread's name.
    ::pthread_setname_np(::pthread_self(), filo->nome.substr(0, 15).c_str());
    const Ricevente ricevente(*filo->coda);
    while (auto carico = filo->coda->prendi()) {
        filo->in_coda->fetch_sub(1);
        tratta(*filo, *carico);
        completa(carico->lavoro, *filo->notizie);
    }
    return nullptr;
}

}  // namespace

bool Lavoro::chiudi() {
    chiuso.store(true, std::memory_order_seq_cst);
    if (in_volo.load(std::memory_order_seq_cst) != 0) return false;
    bool atteso = false;
    return bilancio_dato.compare_exchange_strong(atteso, true, std::memory_order_seq_cst);
}

Spedizioniere Spedizioniere::nuovo(std::size_t in_volo, FunzioneInvio invio,
                                   FunzioneNotizia notizie,
                                   std::shared_ptr<StatisticheCondivise> statistiche) {
    Spedizioniere s;
    s.invio = std::make_shared<detail::Coda>();
    s.in_coda_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    s.statistiche = statistiche ? std::move(statistiche) : std::make_shared<StatisticheCondivise>();
    s.notizie = std::make_shared<const FunzioneNotizia>(std::move(notizie));
    const auto funzione_invio = std::make_shared<const FunzioneInvio>(std::move(invio));

    const std::size_t quanti = in_volo == 0 ? 1 : in_volo;
    for (std::size_t i = 0; i < quanti; ++i) {
        auto filo = std::make_unique<StatoMittente>(
            StatoMittente{s.invio, s.in_coda_, s.statistiche, funzione_invio, s.notizie,
                          "share-sender-" + std::to_string(i)});
        {
            // Counted before it runs, so that a share handed over at once finds a receiver.
            std::lock_guard<std::mutex> guardia(s.invio->serratura);
            s.invio->riceventi += 1;
        }
        // Nothing ever joins them, and a thread ended early must not linger unreaped.
        avvia_staccato(corpo, filo.get(), "cannot start a share sender");
        filo.release();  // the thread owns it now
    }
    return s;
}

Spedizioniere::Spedizioniere(Spedizioniere&& altro) noexcept = default;

Spedizioniere& Spedizioniere::operator=(Spedizioniere&& altro) noexcept {
    if (this != &altro) {
        lascia();
        invio = std::move(altro.invio);
        in_coda_ = std::move(altro.in_coda_);
        statistiche = std::move(altro.statistiche);
        notizie = std::move(altro.notizie);
    }
    return *this;
}

Spedizioniere::~Spedizioniere() { lascia(); }

void Spedizioniere::lascia() {
    // The threads finish what is queued, find the queue closed and end on their own.
    if (invio) invio->chiudi();
    invio.reset();
}

void Spedizioniere::consegna(const std::shared_ptr<Lavoro>& lavoro, u128 nonce,
                             std::uint64_t velocita, bool segnala) {
    if (!invio || in_coda_->load() >= MASSIMO_IN_CODA) {
        conta_scartata(*lavoro, statistiche.get());
        return;
    }
    lavoro->in_volo.fetch_add(1, std::memory_order_seq_cst);
    in_coda_->fetch_add(1);
    if (invio->metti(Carico{nonce, lavoro, velocita, segnala})) return;
    in_coda_->fetch_sub(1);
    conta_scartata(*lavoro, statistiche.get());
    completa(lavoro, *notizie);
}

std::uint64_t Spedizioniere::in_coda() const { return in_coda_ ? in_coda_->load() : 0; }

}  // namespace zelk::spedizioniere
