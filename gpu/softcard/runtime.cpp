// The runtime half of the software card: virtual cards, device memory, events, errors, launch
// checks and records, injected faults, and the control functions for tests.
#include <softcard/controllo.hpp>

#include "interno.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

// The object behind a `cudaEvent_t` handle: the card it was created on, whether it has been
// recorded, and the time `ora` gave when it was. A handle counts as live only while its pointer is
// in `Stato::eventi`.
struct softcard_evento_st {
    int scheda = 0;
    bool registrato = false;
    std::int64_t ns = 0;
};

namespace softcard {
namespace {

// `cudaMalloc` passes this alignment to the aligned `operator new`, and `libera` passes the same
// value to the aligned `operator delete`; the two must stay equal.
constexpr std::size_t ALLINEAMENTO = 256;  // what the device guarantees for allocations

// An armed fault: the `restanti`-th next call of `chiamata` fails with `errore`, and then the
// fault is gone. For example, `guasta(cudaMalloc, 3, e)` lets two calls through and fails the
// third.
struct Guasto {
    Chiamata chiamata;
    unsigned restanti;
    cudaError_t errore;
};

// Per-card state. `cudaDeviceReset` clears its memory, its copies, `limite_shared` and
// `appiccicoso`; `conf` is changed only by `configura_schede`.
struct StatoScheda {
    SchedaVirtuale conf;
    // Per kernel, the dynamic shared memory limit set through
    // `cudaFuncAttributeMaxDynamicSharedMemorySize`; a kernel absent here is held to
    // `conf.sharedMemPerBlock`.
    std::map<const void*, int> limite_shared;
    cudaError_t appiccicoso = cudaSuccess;  // a failed kernel spoils the card until its reset
    // Sum of the sizes of this card's live allocations, the budget that `cudaMalloc` and
    // `cudaMemGetInfo` subtract from `totalGlobalMem`.
    std::size_t byte_vivi = 0;
    std::map<const void*, std::unique_ptr<unsigned char[]>> copie;  // of per-card variables
};

// What `memoria` keeps per allocation: the card that was current when it was made, and its size.
struct Allocato {
    int scheda;
    std::size_t byte;
};

// A function, not a vector: kernels declare their launch bounds while the program's statics are
// still being built, and that first call builds the card's state.
std::vector<int> immagini_predefinite() { return {75, 80, 86, 89, 90, 120}; }

// All runtime state. Everything here is guarded by `m`, except `generazione`, which is atomic so
// it can be read before and after a grid runs.
struct Stato {
    std::mutex m;
    std::vector<StatoScheda> schede = std::vector<StatoScheda>(1);
    // Keyed by start address and ordered, so `in_dispositivo` can find the allocation at or below
    // a pointer with one `upper_bound`.
    std::map<std::uintptr_t, Allocato> memoria;
    std::set<softcard_evento_st*> eventi;
    // Returned by every call except the two error readers, until it is set back to `cudaSuccess`.
    cudaError_t errore_conteggio = cudaSuccess;
    std::vector<int> immagini = immagini_predefinite();
    std::vector<Guasto> guasti;
    // Calls made per `Chiamata`, failed ones included.
    std::uint64_t chiamate[NUMERO_CHIAMATE] = {};
    std::vector<Lancio> lanci;
    bool solo_registrazione = false;
    // Indices of the cards reset by `cudaDeviceReset`, in call order.
    std::vector<int> reset;
    std::string guasto_kernel;
    std::function<std::int64_t()> orologio;
    // Starts at 1 so that a thread record, which starts at 0, is always refreshed on its first
    // use.
    std::atomic<std::uint64_t> generazione{1};
    std::map<const void*, int (*)(int)> limiti_lancio;  // belong to the image: no reset clears them
};

// Global kernel counters. They are kept outside `Stato` and its lock; workers add to them with
// relaxed atomics.
std::atomic<std::uint64_t> contatori[NUMERO_CONTATORI];

// Never destroyed: worker threads and late host threads may still call in during exit.
Stato& stato() {
    // A function-local static, so it is built once even with concurrent first calls. The fork
    // handlers take the mutex before fork and release it in both parent and child, so the child
    // never inherits it held mid-change by another thread.
    static Stato* s = [] {
        pthread_atfork([] { stato().m.lock(); }, [] { stato().m.unlock(); }, [] { stato().m.unlock(); });
        return new Stato();
    }();
    return *s;
}

// What the runtime keeps per host thread: the current card and the last error. A full reset
// moves the generation on, which puts every thread back to card 0 with no error.
struct StatoThreadHost {
    // The `Stato` generation this record belongs to; while it lags, `stato_thread` discards the
    // record.
    std::uint64_t generazione = 0;
    int scheda = 0;
    cudaError_t ultimo = cudaSuccess;
};
thread_local StatoThreadHost stato_thread_attuale;

// Callers hold `s.m`. If the generation has moved on, the record is reset to card 0 with no error.
// For example, a thread that chose card 3 before `configura_schede` moved the generation from 1 to
// 2 finds card 0 on its next call.
StatoThreadHost& stato_thread(Stato& s) {
    const std::uint64_t g = s.generazione.load();
    if (stato_thread_attuale.generazione != g) stato_thread_attuale = StatoThreadHost{g, 0, cudaSuccess};
    return stato_thread_attuale;
}

using Lock = std::lock_guard<std::mutex>;

// Only failures are recorded; a success never clears the thread's last error.
cudaError_t esito(Stato& s, cudaError_t e) {
    if (e != cudaSuccess) stato_thread(s).ultimo = e;
    return e;
}

// Counts the call and gives the error it must fail with before doing anything: an armed fault,
// or the failed initialisation that the device count reported.
cudaError_t ingresso(Stato& s, Chiamata c) {
    // The call is counted even when it then fails.
    ++s.chiamate[static_cast<unsigned>(c)];
    cudaError_t iniettato = cudaSuccess;
    // Every armed fault for this call counts down by one, and all that reach zero are removed, but
    // only the first of them in arming order supplies the error. Two faults armed with n = 1 on
    // `cudaFree` both fire on the same call, and the first one's error is returned.
    for (auto it = s.guasti.begin(); it != s.guasti.end();) {
        if (it->chiamata == c && --it->restanti == 0) {
            if (iniettato == cudaSuccess) iniettato = it->errore;
            it = s.guasti.erase(it);
        } else {
            ++it;
        }
    }
    if (iniettato != cudaSuccess) return iniettato;
    // The two error readers are exempt from `errore_conteggio`, so errors can still be read while
    // it is set.
    if (c != Chiamata::cudaGetLastError && c != Chiamata::cudaPeekAtLastError) return s.errore_conteggio;
    return cudaSuccess;
}

// Null when the thread's card index is not among the present cards, as when there are none.
StatoScheda* scheda_corrente(Stato& s) {
    const int d = stato_thread(s).scheda;
    if (d < 0 || static_cast<std::size_t>(d) >= s.schede.size()) return nullptr;
    return &s.schede[static_cast<std::size_t>(d)];
}

// The calling thread's card, for the calls that work on it.
cudaError_t contesto(Stato& s, StatoScheda*& sc) {
    // The order fixes which error wins: no cards, then an out-of-range current card, then the
    // card's sticky error. A spoiled card therefore fails every call routed through here until it
    // is reset.
    if (s.schede.empty()) return cudaErrorNoDevice;
    sc = scheda_corrente(s);
    if (sc == nullptr) return cudaErrorInvalidDevice;
    return sc->appiccicoso;
}

// How every call that works on the current card begins: it is counted, takes an armed fault,
// and finds the card.
cudaError_t entra(Stato& s, Chiamata c, StatoScheda*& sc) {
    // An injected or count error takes precedence; the card is looked up only if `ingresso`
    // passed, so `sc` stays null on that path.
    const cudaError_t e = ingresso(s, c);
    return e != cudaSuccess ? e : contesto(s, sc);
}

// A call on the current card, under the lock: it begins as `entra` says, then runs
// `corpo(s, card)`; the error it ends with, if any, becomes the thread's last error.
template <class F>
cudaError_t sulla_scheda(Chiamata c, F&& corpo) {
    Stato& s = stato();
    Lock lk(s.m);
    StatoScheda* sc = nullptr;
    cudaError_t e = entra(s, c, sc);
    // `corpo` runs only when entry succeeded, so `sc` is non-null here.
    if (e == cudaSuccess) e = corpo(s, *sc);
    return esito(s, e);
}

// Whether [p, p + n) lies inside one live allocation.
bool in_dispositivo(const Stato& s, const void* p, std::size_t n) {
    // `upper_bound` gives the first allocation starting above `a`, so the one before it is the
    // only candidate. The test subtracts instead of adding, so `a + n` is never formed. With 256
    // bytes at 0x1000, p = 0x10f0: n = 16 gives 240 ≤ 240, inside; n = 17 gives 240 > 239,
    // outside.
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    auto it = s.memoria.upper_bound(a);
    if (it == s.memoria.begin()) return false;
    --it;
    return a >= it->first && n <= it->second.byte && a - it->first <= it->second.byte - n;
}

// Bytes come off the owning card recorded at allocation, not the caller's card. The iterator is
// erased, so callers must not use it afterwards.
void libera(Stato& s, std::map<std::uintptr_t, Allocato>::iterator it) {
    s.schede[static_cast<std::size_t>(it->second.scheda)].byte_vivi -= it->second.byte;
    ::operator delete(reinterpret_cast<void*>(it->first), std::align_val_t{ALLINEAMENTO});
    s.memoria.erase(it);
}

// A negative `scheda` means every card. `prossimo` is taken before `libera` erases the current
// entry. Events of the card are deleted too, and later calls with their handles find them absent
// from the set.
void libera_scheda(Stato& s, int scheda) {
    for (auto it = s.memoria.begin(); it != s.memoria.end();) {
        auto prossimo = std::next(it);
        if (scheda < 0 || it->second.scheda == scheda) libera(s, it);
        it = prossimo;
    }
    for (auto it = s.eventi.begin(); it != s.eventi.end();) {
        if (scheda < 0 || (*it)->scheda == scheda) {
            delete *it;
            it = s.eventi.erase(it);
        } else {
            ++it;
        }
    }
}

// The test clock, when one is set, replaces `steady_clock` in event timestamps.
std::int64_t ora(const Stato& s) {
    if (s.orologio) return s.orologio();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The image a device would pick for the card: the highest of its major number whose minor
// number is not above the card's; 0 when there is none.
int immagine_per(const Stato& s, const SchedaVirtuale& c) {
    int scelta = 0;
    for (int cap : s.immagini)
        if (cap / 10 == c.major && cap % 10 <= c.minor) scelta = std::max(scelta, cap);
    return scelta;
}

// Drops the cards' copies of per-card variables; the workers' caches of them go stale.
void dimentica_copie(Stato& s, StatoScheda* sc) {
    if (sc != nullptr) {
        sc->copie.clear();
    } else {
        for (StatoScheda& x : s.schede) x.copie.clear();
    }
    detail::epoca_copie.fetch_add(1, std::memory_order_acq_rel);
}

// A card's copy of a per-card variable, made from the image's value if it has none yet.
unsigned char* copia_di(StatoScheda& sc, const void* simbolo, const void* immagine, std::size_t byte) {
    auto& c = sc.copie[simbolo];
    if (!c) {
        c = std::make_unique<unsigned char[]>(byte);
        std::memcpy(c.get(), immagine, byte);
    }
    return c.get();
}

// With `maxThreadsPerBlock` 1024: block (32,32,1) gives 1024 threads and passes; (32,33,1) gives
// 1056 and fails. Depth is capped at 64, as `maxThreadsDim[2]` reports. The 64-bit product can
// only wrap when an earlier check in the same condition already fails.
cudaError_t valida_configurazione(const SchedaVirtuale& c, dim3 g, dim3 b) {
    const std::uint64_t fili = std::uint64_t{b.x} * b.y * b.z;
    const auto massimo = static_cast<unsigned>(std::max(0, c.maxThreadsPerBlock));
    if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > massimo || b.y > massimo || b.z > 64 || fili > massimo) {
        return cudaErrorInvalidConfiguration;
    }
    const unsigned gd[3] = {g.x, g.y, g.z};
    for (int i = 0; i < 3; ++i) {
        // Each grid dimension must lie in 1..`maxGridSize`; a negative card limit counts as 0, so
        // every launch on such a card fails.
        if (gd[i] == 0 || gd[i] > static_cast<unsigned>(std::max(0, c.maxGridSize[static_cast<std::size_t>(i)]))) {
            return cudaErrorInvalidConfiguration;
        }
    }
    return cudaSuccess;
}

// Forgets every card, with its memory, its events and its copies of per-card variables.
void togli_schede(Stato& s) {
    // Memory and events go before the card list is cleared, since `libera` indexes `schede` by
    // each allocation's card.
    libera_scheda(s, -1);
    dimentica_copie(s, nullptr);
    s.schede.clear();
}

}  // namespace

// ---- control for tests ----

void configura_schede(const std::vector<SchedaVirtuale>& nuove) {
    // Replaces every card; each new card starts healthy with no shared limits. The generation bump
    // sends every host thread back to card 0 with no error. Faults, call counts, launch records
    // and launch bounds are kept.
    Stato& s = stato();
    Lock lk(s.m);
    togli_schede(s);
    for (const SchedaVirtuale& c : nuove) s.schede.push_back(StatoScheda{c, {}, cudaSuccess, 0, {}});
    s.generazione.fetch_add(1);
}

std::vector<SchedaVirtuale> schede() {
    Stato& s = stato();
    Lock lk(s.m);
    std::vector<SchedaVirtuale> v;
    for (const StatoScheda& sc : s.schede) v.push_back(sc.conf);
    return v;
}

// Also makes `cudaGetDeviceCount` report 0 cards along with the error.
void imposta_errore_conteggio(cudaError_t errore) {
    Stato& s = stato();
    Lock lk(s.m);
    s.errore_conteggio = errore;
}

// Read by `immagine_per` at each launch, so it affects only later launches.
void imposta_immagini(const std::vector<int>& capacita) {
    Stato& s = stato();
    Lock lk(s.m);
    s.immagini = capacita;
}

void guasta(Chiamata chiamata, unsigned n, cudaError_t errore) {
    Stato& s = stato();
    Lock lk(s.m);
    // n = 0 is taken as 1, meaning the next call.
    s.guasti.push_back(Guasto{chiamata, std::max(1u, n), errore});
}

void togli_guasti() {
    Stato& s = stato();
    Lock lk(s.m);
    s.guasti.clear();
}

std::uint64_t chiamate(Chiamata chiamata) {
    Stato& s = stato();
    Lock lk(s.m);
    return s.chiamate[static_cast<unsigned>(chiamata)];
}

std::vector<Lancio> lanci() {
    Stato& s = stato();
    Lock lk(s.m);
    return s.lanci;
}

void azzera_lanci() {
    Stato& s = stato();
    Lock lk(s.m);
    s.lanci.clear();
}

void solo_registrazione(bool attiva) {
    Stato& s = stato();
    Lock lk(s.m);
    s.solo_registrazione = attiva;
}

// Reads only the global total; counts still held in a worker's locals before `versa_contatori` are
// not included.
std::uint64_t contatore(Contatore c) { return contatori[static_cast<unsigned>(c)].load(); }

// No lock is needed, since the counters are atomics outside `Stato`.
void azzera_contatori() {
    for (auto& c : contatori) c.store(0);
}

// In address order, as `memoria` is kept.
std::vector<Allocazione> allocazioni_vive() {
    Stato& s = stato();
    Lock lk(s.m);
    std::vector<Allocazione> v;
    for (const auto& [indirizzo, a] : s.memoria) {
        v.push_back(Allocazione{a.scheda, reinterpret_cast<const void*>(indirizzo), a.byte});
    }
    return v;
}

std::size_t eventi_vivi() {
    Stato& s = stato();
    Lock lk(s.m);
    return s.eventi.size();
}

std::vector<int> reset_eseguiti() {
    Stato& s = stato();
    Lock lk(s.m);
    return s.reset;
}

std::string ultimo_guasto_kernel() {
    Stato& s = stato();
    Lock lk(s.m);
    return s.guasto_kernel;
}

void imposta_orologio(std::function<std::int64_t()> orologio) {
    Stato& s = stato();
    Lock lk(s.m);
    s.orologio = std::move(orologio);
}

// Returns to one default card and the default settings. Launch bounds survive because they belong
// to the image. The counters are cleared after the lock is released, since they are not guarded by
// it.
void azzera() {
    Stato& s = stato();
    {
        Lock lk(s.m);
        togli_schede(s);
        s.schede.emplace_back();
        s.errore_conteggio = cudaSuccess;
        s.immagini = immagini_predefinite();
        s.guasti.clear();
        std::fill(std::begin(s.chiamate), std::end(s.chiamate), 0);
        s.lanci.clear();
        s.solo_registrazione = false;
        s.reset.clear();
        s.guasto_kernel.clear();
        s.orologio = nullptr;
        s.generazione.fetch_add(1);
    }
    azzera_contatori();
}

namespace detail {

void conta_globale(unsigned c, std::uint64_t n) { contatori[c].fetch_add(n, std::memory_order_relaxed); }

// The worker's local counts are zeroed once added, so a second call never counts them twice.
void versa_contatori() {
    for (unsigned c = 0; c < NUMERO_CONTATORI; ++c) {
        if (contatori_locali[c] != 0) {
            contatori[c].fetch_add(contatori_locali[c], std::memory_order_relaxed);
            contatori_locali[c] = 0;
        }
    }
}

// The null-kernel check runs only after `entra`, so a spoiled card reports its sticky error first.
// The limit is stored for the current card only. The carveout is range-checked and accepted but
// not stored; any other attribute is rejected.
cudaError_t imposta_attributo(const void* kernel, cudaFuncAttribute attr, int valore) {
    return sulla_scheda(Chiamata::cudaFuncSetAttribute, [&](Stato&, StatoScheda& sc) -> cudaError_t {
        if (kernel == nullptr) return cudaErrorInvalidDeviceFunction;
        switch (attr) {
            case cudaFuncAttributeMaxDynamicSharedMemorySize:
                if (valore < 0 || static_cast<std::size_t>(valore) > sc.conf.sharedMemPerBlockOptin) {
                    return cudaErrorInvalidValue;
                }
                sc.limite_shared[kernel] = valore;
                return cudaSuccess;
            case cudaFuncAttributePreferredSharedMemoryCarveout:
                return (valore >= -1 && valore <= 100) ? cudaSuccess : cudaErrorInvalidValue;
        }
        return cudaErrorInvalidValue;
    });
}

namespace {
// A copy to or from a symbol: `immagine` names the image's value of a per-card variable (the
// copy of the current card is used), null for a plain variable (the one copy is).
cudaError_t copia_con_simbolo(const void* simbolo, const void* immagine, std::size_t dimensione, const void* buffer,
                              std::size_t count, std::size_t offset, cudaMemcpyKind kind, bool verso_simbolo) {
    // The call counted, and any fault taken, depend on the direction.
    const Chiamata c = verso_simbolo ? Chiamata::cudaMemcpyToSymbol : Chiamata::cudaMemcpyFromSymbol;
    return sulla_scheda(c, [&](Stato& s, StatoScheda& sc) -> cudaError_t {
        // Written so that `offset + count` is never formed. With `dimensione` 16 and `offset` 12,
        // a `count` of 8 exceeds the remaining 4 and fails.
        if (offset > dimensione || count > dimensione - offset) return cudaErrorInvalidValue;
        const cudaMemcpyKind verso = verso_simbolo ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
        // A copy to a symbol accepts host-to-device; a copy from one accepts device-to-host. Both
        // accept device-to-device and default.
        if (kind != verso && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
            return cudaErrorInvalidMemcpyDirection;
        }
        // A zero count succeeds before the buffer is checked, so a null buffer passes then.
        if (count == 0) return cudaSuccess;
        if (buffer == nullptr) return cudaErrorInvalidValue;
        // Only a device-to-device copy requires the buffer to lie inside a live allocation.
        if (kind == cudaMemcpyDeviceToDevice && !in_dispositivo(s, buffer, count)) return cudaErrorInvalidValue;
        unsigned char* base = immagine != nullptr ? copia_di(sc, simbolo, immagine, dimensione)
                                                  : static_cast<unsigned char*>(const_cast<void*>(simbolo));
        if (verso_simbolo) {
            std::memcpy(base + offset, buffer, count);
        } else {
            std::memcpy(const_cast<void*>(buffer), base + offset, count);
        }
        return cudaSuccess;
    });
}
}  // namespace

cudaError_t copia_simbolo(void* simbolo, std::size_t dimensione, const void* buffer, std::size_t count,
                          std::size_t offset, cudaMemcpyKind kind, bool verso_simbolo) {
    return copia_con_simbolo(simbolo, nullptr, dimensione, buffer, count, offset, kind, verso_simbolo);
}

cudaError_t copia_simbolo_scheda(const void* simbolo, const void* immagine, std::size_t dimensione,
                                 const void* buffer, std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                                 bool verso_simbolo) {
    return copia_con_simbolo(simbolo, immagine, dimensione, buffer, count, offset, kind, verso_simbolo);
}

// Inside a running block it uses the grid's card; on a host thread it uses that thread's current
// card. With an out-of-range card it returns the image's own value. The lock guards the shared map
// of copies.
void* copia_lenta(const void* simbolo, const void* immagine, std::size_t byte) {
    Stato& s = stato();
    Lock lk(s.m);
    const int d = corrente.blocco != nullptr ? corrente.scheda : stato_thread(s).scheda;
    if (d < 0 || static_cast<std::size_t>(d) >= s.schede.size()) return const_cast<void*>(immagine);
    return copia_di(s.schede[static_cast<std::size_t>(d)], simbolo, immagine, byte);
}

// A launch checks, in order: entry (fault, count error, card), the kernel, the configuration, the
// image, the launch bounds, then shared memory. Every launch is recorded in `lanci`, failed ones
// included. The grid runs after the lock is released, because kernel code calls back in through
// `copia_lenta`, which takes the same lock.
void lancia_grezzo(const void* kernel, const char* nome, dim3 griglia, dim3 blocco, std::size_t shared,
                   const Invocazione& invocazione) {
    Stato& s = stato();
    int scheda = 0, immagine = 0;
    std::uint64_t generazione = 0;
    {
        Lock lk(s.m);
        Lancio l;
        l.kernel = kernel;
        l.nome = nome != nullptr ? nome : "";
        l.griglia = griglia;
        l.blocco = blocco;
        l.shared_dinamica = shared;
        // Read before `entra`, so the record names the thread's card even when entry fails.
        l.scheda = stato_thread(s).scheda;
        StatoScheda* sc = nullptr;
        cudaError_t e = entra(s, Chiamata::lancio, sc);
        if (e == cudaSuccess && kernel == nullptr) e = cudaErrorInvalidDeviceFunction;
        if (e == cudaSuccess) e = valida_configurazione(sc->conf, griglia, blocco);
        if (e == cudaSuccess) l.immagine = immagine_per(s, sc->conf);
        if (e == cudaSuccess && l.immagine == 0) e = cudaErrorNoKernelImageForDevice;
        if (e == cudaSuccess) {
            // A declared bound maps the chosen image to a thread limit. If it returns 256 for
            // image 86, a 16×32 block of 512 threads fails with `cudaErrorLaunchOutOfResources`.
            const auto it = s.limiti_lancio.find(kernel);
            if (it != s.limiti_lancio.end() &&
                std::uint64_t{blocco.x} * blocco.y * blocco.z > static_cast<std::uint64_t>(it->second(l.immagine))) {
                e = cudaErrorLaunchOutOfResources;
            }
        }
        if (e == cudaSuccess) {
            const auto it = sc->limite_shared.find(kernel);
            const std::size_t limite =
                it != sc->limite_shared.end() ? static_cast<std::size_t>(it->second) : sc->conf.sharedMemPerBlock;
            if (shared > limite) e = cudaErrorInvalidValue;
        }
        l.errore = e;
        l.eseguito = e == cudaSuccess && !s.solo_registrazione;
        s.lanci.push_back(l);
        // A rejected launch sets only the thread's last error; only a failed grid spoils the card.
        if (e != cudaSuccess) {
            esito(s, e);
            return;
        }
        if (!l.eseguito) return;
        scheda = l.scheda;
        immagine = l.immagine;
        // Saved so that a full reset or reconfiguration during the grid is detected afterwards.
        generazione = s.generazione.load();
    }
    const EsitoGriglia esito_griglia = esegui_griglia(invocazione, griglia, blocco, shared, scheda, immagine);
    if (esito_griglia.riuscita) return;
    std::fprintf(stderr, "softcard: kernel failed: %s\n", esito_griglia.diagnosi.c_str());
    Lock lk(s.m);
    s.guasto_kernel = esito_griglia.diagnosi;
    // The sticky error is set only if no full reset happened meanwhile and the card index still
    // exists; otherwise the failure is kept only in `guasto_kernel`.
    if (s.generazione.load() == generazione && static_cast<std::size_t>(scheda) < s.schede.size()) {
        s.schede[static_cast<std::size_t>(scheda)].appiccicoso = esito_griglia.errore;
    }
}

}  // namespace detail

// A later declaration for the same kernel replaces the earlier one. Returning a value lets the
// call initialise a static, which is when kernels declare their bounds.
bool dichiara_limite_lancio(const void* kernel, int (*limite)(int capacita)) {
    Stato& s = stato();
    Lock lk(s.m);
    s.limiti_lancio[kernel] = limite;
    return true;
}

}  // namespace softcard

using softcard::Chiamata;
using softcard::Lock;
using softcard::StatoScheda;

// Does not check a card's sticky error. With an injected or count error, `*count` is still set to
// 0 when given. With no cards, it reports 0 and succeeds.
cudaError_t cudaGetDeviceCount(int* count) {
    auto& s = softcard::stato();
    Lock lk(s.m);
    const cudaError_t e = softcard::ingresso(s, Chiamata::cudaGetDeviceCount);
    if (e != cudaSuccess) {
        if (count != nullptr) *count = 0;
        return softcard::esito(s, e);
    }
    if (count == nullptr) return softcard::esito(s, cudaErrorInvalidValue);
    *count = static_cast<int>(s.schede.size());
    return cudaSuccess;
}

// Changes only this thread's card, and ignores sticky errors, so a thread can switch away from a
// spoiled card.
cudaError_t cudaSetDevice(int device) {
    auto& s = softcard::stato();
    Lock lk(s.m);
    const cudaError_t e = softcard::ingresso(s, Chiamata::cudaSetDevice);
    if (e != cudaSuccess) return softcard::esito(s, e);
    if (device < 0 || static_cast<std::size_t>(device) >= s.schede.size()) {
        return softcard::esito(s, cudaErrorInvalidDevice);
    }
    softcard::stato_thread(s).scheda = device;
    return cudaSuccess;
}

// The device pointer is checked before the card list, so a null pointer is reported first.
cudaError_t cudaGetDevice(int* device) {
    auto& s = softcard::stato();
    Lock lk(s.m);
    const cudaError_t e = softcard::ingresso(s, Chiamata::cudaGetDevice);
    if (e != cudaSuccess) return softcard::esito(s, e);
    if (device == nullptr) return softcard::esito(s, cudaErrorInvalidValue);
    if (s.schede.empty()) return softcard::esito(s, cudaErrorNoDevice);
    *device = softcard::stato_thread(s).scheda;
    return cudaSuccess;
}

// Fields without a card setting get fixed values.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    auto& s = softcard::stato();
    Lock lk(s.m);
    const cudaError_t e = softcard::ingresso(s, Chiamata::cudaGetDeviceProperties);
    if (e != cudaSuccess) return softcard::esito(s, e);
    if (prop == nullptr) return softcard::esito(s, cudaErrorInvalidValue);
    if (device < 0 || static_cast<std::size_t>(device) >= s.schede.size()) {
        return softcard::esito(s, cudaErrorInvalidDevice);
    }
    const softcard::SchedaVirtuale& c = s.schede[static_cast<std::size_t>(device)].conf;
    std::memset(prop, 0, sizeof *prop);
    std::snprintf(prop->name, sizeof prop->name, "%s", c.name.c_str());
    prop->totalGlobalMem = c.totalGlobalMem;
    prop->sharedMemPerBlock = c.sharedMemPerBlock;
    prop->regsPerBlock = 65536;
    prop->warpSize = 32;
    prop->memPitch = 2147483647;
    prop->maxThreadsPerBlock = c.maxThreadsPerBlock;
    prop->maxThreadsDim[0] = c.maxThreadsPerBlock;
    prop->maxThreadsDim[1] = c.maxThreadsPerBlock;
    prop->maxThreadsDim[2] = 64;
    for (std::size_t i = 0; i < 3; ++i) prop->maxGridSize[i] = c.maxGridSize[i];
    prop->clockRate = 1500000;
    prop->totalConstMem = 65536;
    prop->major = c.major;
    prop->minor = c.minor;
    prop->textureAlignment = 512;
    prop->multiProcessorCount = c.multiProcessorCount;
    prop->l2CacheSize = 4 << 20;
    // Cards 7.5 get 1024; 8.x with minor above 0 (8.6, 8.9) get 1536; every other card, 8.0 and
    // 9.0 included, gets 2048.
    prop->maxThreadsPerMultiProcessor = c.major == 7 && c.minor == 5 ? 1024 : (c.major == 8 && c.minor > 0 ? 1536 : 2048);
    prop->sharedMemPerMultiprocessor = c.sharedMemPerBlockOptin + 1024;
    prop->regsPerMultiprocessor = 65536;
    prop->sharedMemPerBlockOptin = c.sharedMemPerBlockOptin;
    // Distinct per card, starting at 1.
    prop->pciBusID = device + 1;
    return cudaSuccess;
}

// A zero size yields a null pointer with nothing recorded. The budget is total minus live bytes:
// with total 1024 and 1000 bytes live, 24 remain, and a request for 25 fails. The new block is
// charged to the current card.
cudaError_t cudaMalloc(void** ptr, std::size_t size) {
    return softcard::sulla_scheda(Chiamata::cudaMalloc, [&](softcard::Stato& s, StatoScheda& sc) -> cudaError_t {
        if (ptr == nullptr) return cudaErrorInvalidValue;
        if (size == 0) {
            *ptr = nullptr;
            return cudaSuccess;
        }
        if (size > sc.conf.totalGlobalMem - std::min(sc.byte_vivi, sc.conf.totalGlobalMem)) {
            return cudaErrorMemoryAllocation;
        }
        void* p = ::operator new(size, std::align_val_t{softcard::ALLINEAMENTO}, std::nothrow);
        if (p == nullptr) return cudaErrorMemoryAllocation;
        s.memoria[reinterpret_cast<std::uintptr_t>(p)] = softcard::Allocato{softcard::stato_thread(s).scheda, size};
        sc.byte_vivi += size;
        *ptr = p;
        return cudaSuccess;
    });
}

// The pointer must be the exact start of an allocation; an interior pointer fails. An allocation
// of any card can be freed from any current card, and its bytes come off its owning card.
cudaError_t cudaFree(void* ptr) {
    return softcard::sulla_scheda(Chiamata::cudaFree, [&](softcard::Stato& s, StatoScheda&) -> cudaError_t {
        if (ptr == nullptr) return cudaSuccess;
        const auto it = s.memoria.find(reinterpret_cast<std::uintptr_t>(ptr));
        if (it == s.memoria.end()) return cudaErrorInvalidValue;
        softcard::libera(s, it);
        return cudaSuccess;
    });
}

// A zero count succeeds even for null. Otherwise the whole range must lie inside one live
// allocation of any card.
cudaError_t cudaMemset(void* ptr, int value, std::size_t count) {
    return softcard::sulla_scheda(Chiamata::cudaMemset, [&](softcard::Stato& s, StatoScheda&) -> cudaError_t {
        if (count == 0) return cudaSuccess;
        if (!softcard::in_dispositivo(s, ptr, count)) return cudaErrorInvalidValue;
        std::memset(ptr, value, count);
        return cudaSuccess;
    });
}

// The kind is range-checked before anything else. Host-to-host and default only need non-null
// pointers. Host-to-device checks only `dst`, and device-to-host checks only `src`. `memmove`
// makes overlapping ranges copy correctly.
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    return softcard::sulla_scheda(Chiamata::cudaMemcpy, [&](softcard::Stato& s, StatoScheda&) -> cudaError_t {
        if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
        if (count == 0) return cudaSuccess;
        const bool dst_dispositivo = softcard::in_dispositivo(s, dst, count);
        const bool src_dispositivo = softcard::in_dispositivo(s, src, count);
        bool valida = dst != nullptr && src != nullptr;
        switch (kind) {
            case cudaMemcpyHostToDevice: valida = valida && dst_dispositivo; break;
            case cudaMemcpyDeviceToHost: valida = valida && src_dispositivo; break;
            case cudaMemcpyDeviceToDevice: valida = valida && dst_dispositivo && src_dispositivo; break;
            case cudaMemcpyHostToHost:
            case cudaMemcpyDefault: break;
        }
        if (!valida) return cudaErrorInvalidValue;
        std::memmove(dst, src, count);
        return cudaSuccess;
    });
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
    return softcard::sulla_scheda(Chiamata::cudaMemGetInfo, [&](softcard::Stato&, StatoScheda& sc) -> cudaError_t {
        if (free == nullptr || total == nullptr) return cudaErrorInvalidValue;
        *total = sc.conf.totalGlobalMem;
        *free = sc.conf.totalGlobalMem - std::min(sc.byte_vivi, sc.conf.totalGlobalMem);
        return cudaSuccess;
    });
}

namespace {
// Exempt from `errore_conteggio`, and an injected error is returned without becoming the last
// error. A card's sticky error overrides the thread's last error. Reading never clears the sticky
// error, but `azzera` clears the thread's last error even when the sticky one is returned.
cudaError_t ultimo_errore(bool azzera) {
    auto& s = softcard::stato();
    Lock lk(s.m);
    const cudaError_t e =
        softcard::ingresso(s, azzera ? Chiamata::cudaGetLastError : Chiamata::cudaPeekAtLastError);
    if (e != cudaSuccess) return e;
    softcard::StatoThreadHost& t = softcard::stato_thread(s);
    cudaError_t r = t.ultimo;
    if (azzera) t.ultimo = cudaSuccess;
    const StatoScheda* sc = softcard::scheda_corrente(s);
    if (sc != nullptr && sc->appiccicoso != cudaSuccess) r = sc->appiccicoso;
    return r;
}
}  // namespace

cudaError_t cudaGetLastError() { return ultimo_errore(true); }
cudaError_t cudaPeekAtLastError() { return ultimo_errore(false); }

// Through `sulla_scheda`, this returns the card's sticky error when it has one.
cudaError_t cudaDeviceSynchronize() {
    // Kernels run inside their launch, so there is nothing to wait for but the card's errors.
    return softcard::sulla_scheda(Chiamata::cudaDeviceSynchronize,
                                  [](softcard::Stato&, StatoScheda&) { return cudaSuccess; });
}

// Does not go through `contesto`, so a spoiled card can be reset. Only the current card is reset:
// its memory, events, copies, shared limits and sticky error, plus this thread's last error. Other
// threads' last errors and the launch bounds stay.
cudaError_t cudaDeviceReset() {
    auto& s = softcard::stato();
    Lock lk(s.m);
    const cudaError_t e = softcard::ingresso(s, Chiamata::cudaDeviceReset);
    if (e != cudaSuccess) return softcard::esito(s, e);
    if (s.schede.empty()) return softcard::esito(s, cudaErrorNoDevice);
    StatoScheda* sc = softcard::scheda_corrente(s);
    if (sc == nullptr) return softcard::esito(s, cudaErrorInvalidDevice);
    const int d = softcard::stato_thread(s).scheda;
    softcard::libera_scheda(s, d);
    softcard::dimentica_copie(s, sc);
    sc->limite_shared.clear();
    sc->appiccicoso = cudaSuccess;
    softcard::stato_thread(s).ultimo = cudaSuccess;  // errors of the context just destroyed
    s.reset.push_back(d);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    return softcard::sulla_scheda(Chiamata::cudaEventCreate, [&](softcard::Stato& s, StatoScheda&) -> cudaError_t {
        if (event == nullptr) return cudaErrorInvalidValue;
        // The event belongs to the current card, and a reset of that card deletes it.
        auto* ev = new softcard_evento_st{softcard::stato_thread(s).scheda, false, 0};
        s.eventi.insert(ev);
        *event = ev;
        return cudaSuccess;
    });
}

namespace {
// An event call: a call on the card whose handles must all name live events.
template <class F>
cudaError_t sugli_eventi(Chiamata c, std::initializer_list<cudaEvent_t> eventi, F&& corpo) {
    // Every handle must be live before `corpo` runs, so `corpo` may dereference them.
    return softcard::sulla_scheda(c, [&](softcard::Stato& s, StatoScheda&) -> cudaError_t {
        for (cudaEvent_t ev : eventi) {
            if (s.eventi.count(ev) == 0) return cudaErrorInvalidResourceHandle;
        }
        return corpo(s);
    });
}
}  // namespace

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    return sugli_eventi(Chiamata::cudaEventRecord, {event}, [&](softcard::Stato& s) -> cudaError_t {
        // Only the default null stream is accepted.
        if (stream != nullptr) return cudaErrorInvalidResourceHandle;
        event->registrato = true;
        event->ns = softcard::ora(s);  // work runs inside its call, so all of it is done by now
        return cudaSuccess;
    });
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    return sugli_eventi(Chiamata::cudaEventSynchronize, {event}, [](softcard::Stato&) { return cudaSuccess; });
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    return sugli_eventi(Chiamata::cudaEventElapsedTime, {start, end}, [&](softcard::Stato&) -> cudaError_t {
        if (ms == nullptr) return cudaErrorInvalidValue;
        if (!start->registrato || !end->registrato) return cudaErrorInvalidResourceHandle;
        *ms = static_cast<float>(static_cast<double>(end->ns - start->ns) / 1e6);
        return cudaSuccess;
    });
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    return sugli_eventi(Chiamata::cudaEventDestroy, {event}, [&](softcard::Stato& s) -> cudaError_t {
        // Removed from the set before deletion, so the handle is no longer live.
        s.eventi.erase(event);
        delete event;
        return cudaSuccess;
    });
}
