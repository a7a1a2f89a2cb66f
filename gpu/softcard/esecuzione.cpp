// Runs grids: blocks in parallel on a small pool of worker threads, the threads of a block as
// cooperative fibers of one worker, with block barriers and warp operations as meeting points.
#include "interno.hpp"
#include "condivisa.hpp"
#include "sanitizzatori.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#if defined(SOFTCARD_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if defined(SOFTCARD_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__x86_64__)
// Switching stacks without the signal-mask system call of swapcontext: saves the callee-saved
// registers and the floating-point control words on the old stack, loads the new stack.
extern "C" void softcard_scambia(void** salva_sp, void* nuovo_sp);
// Pushes six registers, then an 8-byte slot holding MXCSR at offset 0 and the x87 control word at
// offset 4. It stores the resulting stack pointer through the first argument and loads the second.
// It then unwinds the same layout in reverse, and `ret` pops the new stack's return address. The
// frame built by inizializza must match this layout exactly.
asm(R"(
    .text
    .p2align 4
    .globl softcard_scambia
    .hidden softcard_scambia
    .type softcard_scambia, @function
softcard_scambia:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size softcard_scambia, .-softcard_scambia
)");
#endif

namespace softcard::detail {
namespace {

#if defined(__x86_64__)
// The saved stack pointer is all a context needs, because registers and control words live on the
// stack it points to.
struct Contesto {
    void* sp = nullptr;
};
// Saves the running execution into `da` and resumes wherever `a` was saved. The call returns only
// when a later switch targets `da` again.
void salta(Contesto& da, Contesto& a) { softcard_scambia(&da.sp, a.sp); }
// A fresh stack whose first switch "returns" into f, aligned as at a function's entry.
void inizializza(Contesto& c, char* pila, std::size_t byte, void (*f)()) {
    // Trace with the aligned top T: 0 goes at T-8, f at T-16, six zeros down to T-64, and the
    // control word at T-72 becomes sp. The first switch loads the word, pops six, and `ret` jumps
    // to f with rsp at T-8, which is the alignment of a function just called. The 0 serves as f's
    // return address.
    auto cima = reinterpret_cast<std::uintptr_t>(pila + byte) & ~std::uintptr_t{15};
    auto* p = reinterpret_cast<std::uint64_t*>(cima);
    *--p = 0;                                     // f never returns
    *--p = reinterpret_cast<std::uint64_t>(f);    // where the switch returns to
    for (int i = 0; i < 6; ++i) *--p = 0;         // rbp, rbx, r12-r15
    *--p = 0x037Full << 32 | 0x1F80u;             // x87 control word, MXCSR defaults
    c.sp = p;
}
#else
// The portable variant keeps a full ucontext, and swapcontext also saves and restores the signal
// mask on each switch.
struct Contesto {
    ucontext_t uc{};
};
void salta(Contesto& da, Contesto& a) { swapcontext(&da.uc, &a.uc); }
// getcontext must fill the context before makecontext may change it. With uc_link null, a return
// from f would end the thread, so f must never return.
void inizializza(Contesto& c, char* pila, std::size_t byte, void (*f)()) {
    getcontext(&c.uc);
    c.uc.uc_stack.ss_sp = pila;
    c.uc.uc_stack.ss_size = byte;
    c.uc.uc_link = nullptr;
    makecontext(&c.uc, f, 0);
}
#endif

#if defined(SOFTCARD_ASAN) || defined(SOFTCARD_TSAN)
// The usable stack of each fiber. nuova_fibra maps one page more below it as a guard.
constexpr std::size_t BYTE_PILA = 256 * 1024;  // instrumented frames are larger
#else
constexpr std::size_t BYTE_PILA = 64 * 1024;
#endif

// pronta runs on the scheduler's next pass, and bloccata waits at a barrier, a warp operation or
// __activemask. finita has ended its kernel call for this block. abbandonata left through lascia,
// so its stack must be rebuilt before reuse.
enum class StatoFibra : unsigned char { pronta, bloccata, finita, abbandonata };

std::string formato(const char* f, ...) __attribute__((format(printf, 1, 2)));
// The text is cut at 255 characters.
std::string formato(const char* f, ...) {
    char testo[256];
    va_list a;
    va_start(a, f);
    std::vsnprintf(testo, sizeof testo, f, a);
    va_end(a);
    return testo;
}

// Used only for diagnostic texts.
const char* nome_op(OpWarp op) {
    switch (op) {
        case OpWarp::sync: return "__syncwarp";
        case OpWarp::ballot: return "__ballot_sync";
        case OpWarp::any: return "__any_sync";
        case OpWarp::all: return "__all_sync";
        case OpWarp::shfl: return "__shfl_sync";
        case OpWarp::shfl_up: return "__shfl_up_sync";
        case OpWarp::shfl_down: return "__shfl_down_sync";
        case OpWarp::shfl_xor: return "__shfl_xor_sync";
    }
    return "?";
}

}  // namespace

// One device thread. memoria and byte_memoria cover the whole mapping including its guard page,
// while pila and byte_pila cover the usable stack. The fields from op on hold a pending call's
// arguments and outcome, which another fiber of the same block reads or writes when it completes a
// rendezvous.
struct Fibra {
    Contesto contesto;
    char* memoria = nullptr;
    std::size_t byte_memoria = 0;
    char* pila = nullptr;
    std::size_t byte_pila = 0;
    bool da_preparare = true;
    void* tsan = nullptr;
    void* asan_falsa = nullptr;

    uint3 indice{0, 0, 0};
    unsigned corsia = 0;
    unsigned warp = 0;
    StatoFibra stato = StatoFibra::pronta;
    OpWarp op = OpWarp::sync;
    unsigned maschera = 0;
    std::uint64_t valore = 0;
    int parametro = 0;
    int larghezza = 32;
    std::uint64_t risultato = 0;
    const char* sito = nullptr;
    int riga = 0;
    bool alla_barriera = false;
    OpBarriera op_barriera = OpBarriera::semplice;
};

// Every field is a bit mask indexed by lane.
struct Warp {
    unsigned presenti = 0;  // lanes the block has
    unsigned vive = 0;      // lanes not yet exited
    unsigned bloccate = 0;  // lanes waiting at a barrier, a warp operation or __activemask
    unsigned in_op = 0;     // lanes waiting at a warp operation
    unsigned in_attiva = 0; // lanes waiting at __activemask
};

struct Officina;

// vive counts threads not yet exited and alla_barriera counts those waiting at the block barrier.
// conto_barriera, e_barriera and o_barriera accumulate the predicates of the barrier in progress.
// Only the first failure fills codice and diagnosi.
struct Blocco {
    Officina* officina = nullptr;
    const Invocazione* invocazione = nullptr;
    unsigned n = 0;
    unsigned vive = 0;
    unsigned alla_barriera = 0;
    int conto_barriera = 0;
    bool e_barriera = true;
    bool o_barriera = false;
    std::vector<Warp> warp;
    bool errore = false;
    cudaError_t codice = cudaErrorLaunchFailure;
    std::string diagnosi;
};

// What one worker thread keeps across blocks: its fibers with their stacks, the dynamic shared
// memory and the block being run.
struct Officina {
    // The worker thread's own context, which each fiber switches back into. asan_pila and
    // asan_byte describe the worker's stack for ASan's fiber bookkeeping.
    Contesto scheduler;
    void* tsan_scheduler = nullptr;
    const void* asan_pila = nullptr;
    std::size_t asan_byte = 0;
    std::vector<std::unique_ptr<Fibra>> fibre;
    CondivisaDinamica condivisa;
    Blocco blocco;

    Officina() {
#if defined(SOFTCARD_TSAN)
        tsan_scheduler = __tsan_get_current_fiber();
#endif
    }
    // Each fiber owns one mapping: its stack plus the guard page below it.
    ~Officina() {
        for (auto& f : fibre) {
#if defined(SOFTCARD_TSAN)
            __tsan_destroy_fiber(f->tsan);
#endif
            munmap(f->memoria, f->byte_memoria);
        }
    }
    Officina(const Officina&) = delete;
    Officina& operator=(const Officina&) = delete;
};

namespace {

// corrente.fibra is set only while the scheduler runs a fiber, so any built-in reached from
// ordinary host code aborts here.
Fibra& fibra_attuale() {
    Fibra* f = corrente.fibra;
    if (f == nullptr) {
        std::fputs("softcard: a device built-in was called outside a kernel\n", stderr);
        std::abort();
    }
    return *f;
}

// Fibers are indexed by linear thread index, so lane l of warp w is w*32+l. esegui_blocco grows
// `fibre` to the block's size before any fiber runs.
Fibra& fibra_di(Blocco& b, unsigned warp, unsigned corsia) {
    return *b.officina->fibre[warp * 32 + corsia];
}

// For an abandoned fiber, null tells ASan that this stack is being left for good, so its fake
// frames are dropped.
void verso_scheduler(Fibra& f) {
    Officina& o = *corrente.blocco->officina;
#if defined(SOFTCARD_ASAN)
    __sanitizer_start_switch_fiber(f.stato == StatoFibra::abbandonata ? nullptr : &f.asan_falsa, o.asan_pila,
                                   o.asan_byte);
#endif
#if defined(SOFTCARD_TSAN)
    __tsan_switch_to_fiber(o.tsan_scheduler, 0);
#endif
    salta(f.contesto, o.scheduler);
#if defined(SOFTCARD_ASAN)
    __sanitizer_finish_switch_fiber(f.asan_falsa, &o.asan_pila, &o.asan_byte);
#endif
}

// Runs `f` until it blocks, finishes or is abandoned, since each of those switches back here.
void verso_fibra(Officina& o, Fibra& f) {
#if defined(SOFTCARD_ASAN)
    void* falsa = nullptr;
    __sanitizer_start_switch_fiber(&falsa, f.pila, f.byte_pila);
#endif
#if defined(SOFTCARD_TSAN)
    __tsan_switch_to_fiber(f.tsan, 0);
#endif
    salta(o.scheduler, f.contesto);
#if defined(SOFTCARD_ASAN)
    __sanitizer_finish_switch_fiber(falsa, nullptr, nullptr);
#endif
}

// The failing thread records why and leaves for good; the worker abandons the block. The text
// is formatted on the thread's stack and copied out, so the abandoned frames own no heap memory.
[[noreturn]] void lascia(Fibra& f, cudaError_t codice, const char* testo) {
    Blocco& b = *corrente.blocco;
    // The first failing thread's reason wins; later failures of the same block leave it unchanged.
    if (!b.errore) {
        b.errore = true;
        b.codice = codice;
        b.diagnosi.assign(testo);
    }
    // This state makes verso_scheduler drop ASan's fake stack and makes esegui_blocco rebuild the
    // stack before reuse.
    f.stato = StatoFibra::abbandonata;
    verso_scheduler(f);
    std::abort();  // an abandoned fiber is never resumed
}

[[noreturn]] void abbandona(Fibra& f, const char* formato_testo, ...) __attribute__((format(printf, 2, 3)));
// Every formatted failure is reported as cudaErrorLaunchFailure, with text cut at 255 characters.
[[noreturn]] void abbandona(Fibra& f, const char* formato_testo, ...) {
    char testo[256];
    va_list a;
    va_start(a, formato_testo);
    std::vsnprintf(testo, sizeof testo, formato_testo, a);
    va_end(a);
    lascia(f, cudaErrorLaunchFailure, testo);
}

// Where a thread resumes after touching the guard past its block's dynamic shared memory.
[[noreturn]] void fuori_dalla_condivisa() {
    // Entered through the fault handler on the faulting fiber's own stack, so corrente still
    // describes that thread. For example, with 100 bytes of shared memory the block's data sits
    // 112 bytes below the guard. A write at index 105 stays silent in the padding, while one at
    // index 112 faults and is reported as byte 112.
    Fibra& f = fibra_attuale();
    const uint3 b = corrente.block_idx;
    char testo[256];
    std::snprintf(testo, sizeof testo,
                  "thread (%u, %u, %u) of block (%u, %u, %u) touched dynamic shared memory at byte %zu, past the "
                  "%zu bytes of its launch",
                  f.indice.x, f.indice.y, f.indice.z, b.x, b.y, b.z, scostamento_fuori(),
                  corrente.blocco->officina->condivisa.byte());
    lascia(f, cudaErrorIllegalAddress, testo);
}

// The warp's bloccate mask must change together with the fiber's state, because controlla_attive
// reads it to know that no lane is still running.
void segna_bloccata(Blocco& b, Fibra& f) {
    f.stato = StatoFibra::bloccata;
    b.warp[f.warp].bloccate |= 1u << f.corsia;
}

void sveglia(Blocco& b, Fibra& f) {
    f.stato = StatoFibra::pronta;
    b.warp[f.warp].bloccate &= ~(1u << f.corsia);
}

// When this call itself completed the rendezvous, the fiber is already pronta and continues
// without a switch.
void attendi(Fibra& f) {
    if (f.stato == StatoFibra::bloccata) verso_scheduler(f);
}

// Releases the barrier only when every live thread waits, and threads that exited are not counted.
// For example, with 64 threads of which 10 exited, 54 waiting threads complete it. Each waiter
// gets the answer of its own variant. The accumulators are then reset for the next barrier.
void controlla_barriera(Blocco& b) {
    if (b.alla_barriera == 0 || b.alla_barriera != b.vive) return;
    for (unsigned i = 0; i < b.n; ++i) {
        Fibra& g = *b.officina->fibre[i];
        if (!g.alla_barriera) continue;
        g.alla_barriera = false;
        switch (g.op_barriera) {
            case OpBarriera::semplice: g.risultato = 0; break;
            case OpBarriera::conta: g.risultato = static_cast<std::uint64_t>(b.conto_barriera); break;
            case OpBarriera::e: g.risultato = b.e_barriera ? 1 : 0; break;
            case OpBarriera::o: g.risultato = b.o_barriera ? 1 : 0; break;
        }
        sveglia(b, g);
    }
    b.alla_barriera = 0;
    b.conto_barriera = 0;
    b.e_barriera = true;
    b.o_barriera = false;
}

// Lanes at __activemask answer once every live lane of their warp waits somewhere: those that
// reached the same call together form the mask, as converged lanes do on a device.
void controlla_attive(Blocco& b, unsigned w) {
    Warp& wp = b.warp[w];
    // Waits until every live lane is blocked somewhere, because a lane still running could yet
    // reach the same call.
    if (wp.in_attiva == 0 || (wp.bloccate & wp.vive) != wp.vive) return;
    // Groups waiting lanes by call site. For example, lanes 0-15 waiting at one line and lanes
    // 16-31 at another get masks 0x0000FFFF and 0xFFFF0000 respectively. File names are compared
    // as strings, not as pointers.
    unsigned restanti = wp.in_attiva;
    while (restanti != 0) {
        const Fibra& primo = fibra_di(b, w, static_cast<unsigned>(__builtin_ctz(restanti)));
        unsigned gruppo = 0;
        for (unsigned m = restanti; m != 0; m &= m - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
            const Fibra& g = fibra_di(b, w, l);
            if (g.riga == primo.riga && std::strcmp(g.sito, primo.sito) == 0) gruppo |= 1u << l;
        }
        for (unsigned m = gruppo; m != 0; m &= m - 1) {
            Fibra& g = fibra_di(b, w, static_cast<unsigned>(__builtin_ctz(m)));
            g.risultato = gruppo;
            sveglia(b, g);
        }
        restanti &= ~gruppo;
    }
    wp.in_attiva = 0;
}

// Called by the lane whose arrival makes every lane named in `m` wait. Any named lane in another
// operation or with another mask abandons the block in the caller's name.
void completa(Blocco& b, unsigned w, unsigned m, Fibra& chi) {
    Warp& wp = b.warp[w];
    for (unsigned r = m; r != 0; r &= r - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(r));
        const Fibra& g = fibra_di(b, w, l);
        if (g.op != chi.op || g.maschera != m) {
            abbandona(chi, "warp %u: lane %u is in %s with mask 0x%08x while lane %u is in %s with mask 0x%08x",
                                   w, chi.corsia, nome_op(chi.op), m, l, nome_op(g.op), g.maschera);
        }
    }
    // Bit l of the vote is set when lane l passed a nonzero value; ballot, any and all read it.
    std::uint64_t voto = 0;
    for (unsigned r = m; r != 0; r &= r - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(r));
        if (fibra_di(b, w, l).valore != 0) voto |= 1u << l;
    }
    for (unsigned r = m; r != 0; r &= r - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(r));
        Fibra& g = fibra_di(b, w, l);
        const unsigned larg = static_cast<unsigned>(g.larghezza);
        // The first lane of this lane's width segment. For example, with width 8 lane 13 has base
        // 8. shfl with 3 reads lane 11; shfl_up by 3 reads 10, but by 6 keeps its own value.
        // shfl_down by 2 reads 15, but by 3 keeps its own value. shfl_xor by 4 reads 9.
        const unsigned base = l & ~(larg - 1);
        unsigned sorgente = l;
        switch (chi.op) {
            // The synchronising and voting operations `continue`, so they skip the source check
            // below.
            case OpWarp::sync: g.risultato = 0; continue;
            case OpWarp::ballot: g.risultato = voto; continue;
            case OpWarp::any: g.risultato = voto != 0; continue;
            case OpWarp::all: g.risultato = voto == m; continue;
            case OpWarp::shfl: sorgente = base + (static_cast<unsigned>(g.parametro) & (larg - 1)); break;
            case OpWarp::shfl_up: {
                const unsigned d = static_cast<unsigned>(g.parametro);
                sorgente = (d <= l - base) ? l - d : l;
                break;
            }
            case OpWarp::shfl_down: {
                const unsigned d = static_cast<unsigned>(g.parametro);
                sorgente = (d < base + larg - l) ? l + d : l;
                break;
            }
            case OpWarp::shfl_xor: {
                const unsigned s = l ^ static_cast<unsigned>(g.parametro);
                sorgente = s < base + larg ? s : l;
                break;
            }
        }
        // A lane may only read from a lane named in the mask; otherwise the whole block fails.
        if ((m >> sorgente & 1u) == 0) {
            abbandona(chi, "warp %u: lane %u reads lane %u in %s, which mask 0x%08x does not name", w, l,
                                   sorgente, nome_op(chi.op), m);
        }
        g.risultato = fibra_di(b, w, sorgente).valore;
    }
    // Results are all written before any lane wakes, so no lane can start a new call while others
    // still read the old values.
    for (unsigned r = m; r != 0; r &= r - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(r));
        wp.in_op &= ~(1u << l);
        sveglia(b, fibra_di(b, w, l));
    }
}

// An exiting lane that some waiting warp operation names in its mask would leave that operation
// unable to complete, so the block fails instead.
void termina(Fibra& f) {
    Blocco& b = *corrente.blocco;
    Warp& wp = b.warp[f.warp];
    const unsigned bit = 1u << f.corsia;
    for (unsigned att = wp.in_op; att != 0; att &= att - 1) {
        const Fibra& g = fibra_di(b, f.warp, static_cast<unsigned>(__builtin_ctz(att)));
        if ((g.maschera & bit) != 0) {
            abbandona(f, "warp %u: lane %u exited while lane %u waits for it in %s with mask 0x%08x", f.warp,
                                 f.corsia, g.corsia, nome_op(g.op), g.maschera);
        }
    }
    f.stato = StatoFibra::finita;
    --b.vive;
    wp.vive &= ~bit;
    // This exit may be the last thing a barrier or an __activemask group was waiting for.
    controlla_barriera(b);
    controlla_attive(b, f.warp);
    verso_scheduler(f);
}

// On the first switch, ASan's fiber switch is finished here rather than in verso_fibra.
void entrata_fibra() {
#if defined(SOFTCARD_ASAN)
    {
        Officina& o = *corrente.blocco->officina;
        __sanitizer_finish_switch_fiber(nullptr, &o.asan_pila, &o.asan_byte);
    }
#endif
    // A fiber that ends its thread parks in termina and starts over for the next block.
    for (;;) {
        // Read anew on each round, because the same fiber runs later blocks and other launches.
        const Invocazione& inv = *corrente.blocco->invocazione;
        inv.chiama(inv.dati);
        termina(fibra_attuale());
    }
}

// Returns null when the mapping fails, which esegui_blocco reports as a launch failure.
// MAP_NORESERVE commits memory only for pages the stack actually touches.
std::unique_ptr<Fibra> nuova_fibra() {
    auto f = std::make_unique<Fibra>();
    const auto pagina = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    f->byte_memoria = BYTE_PILA + pagina;
    void* m = mmap(nullptr, f->byte_memoria, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (m == MAP_FAILED) return nullptr;
    mprotect(m, pagina, PROT_NONE);  // a guard page under the stack: an overflow faults at once
    f->memoria = static_cast<char*>(m);
    f->pila = f->memoria + pagina;
    f->byte_pila = BYTE_PILA;
#if defined(SOFTCARD_TSAN)
    f->tsan = __tsan_create_fiber(0);
#endif
    return f;
}

// The next switch into `f` starts entrata_fibra on an empty stack. Under TSan, an abandoned fiber
// also gets a fresh sanitizer fiber.
void prepara(Fibra& f, bool abbandonata) {
#if defined(SOFTCARD_ASAN)
    __asan_unpoison_memory_region(f.pila, f.byte_pila);  // frames left by an abandoned thread
#endif
#if defined(SOFTCARD_TSAN)
    if (abbandonata) {
        __tsan_destroy_fiber(f.tsan);
        f.tsan = __tsan_create_fiber(0);
    }
#else
    (void)abbandonata;
#endif
    inizializza(f.contesto, f.pila, f.byte_pila, entrata_fibra);
    f.da_preparare = false;
}

// Names the first lane stuck in a warp operation, along with the lanes its mask awaits. For
// example, mask 0xFF with lanes 0xF0 arrived reports 0x0000000f.
std::string descrivi_stallo(Blocco& b) {
    // A lane waiting in a warp operation is the likelier cause; the barrier count completes the picture.
    for (unsigned i = 0; i < b.n; ++i) {
        const Fibra& f = *b.officina->fibre[i];
        const Warp& wp = b.warp[f.warp];
        if (f.stato != StatoFibra::bloccata || (wp.in_op >> f.corsia & 1u) == 0) continue;
        return formato("warp %u: lane %u waits in %s with mask 0x%08x for lanes 0x%08x that never arrive (%u of %u "
                       "live threads wait at the block barrier)",
                       f.warp, f.corsia, nome_op(f.op), f.maschera, f.maschera & ~wp.in_op, b.alla_barriera, b.vive);
    }
    return formato("%u of %u live threads wait at the block barrier and the others never come", b.alla_barriera,
                   b.vive);
}

// One launch, shared by every worker that takes it. `prossimo` hands out block indices and
// `fallito` stops the others early.
struct Lavoro {
    const Invocazione* invocazione = nullptr;
    dim3 griglia;
    dim3 blocco;
    std::size_t shared = 0;
    int scheda = -1;
    int immagine = 0;
    std::uint64_t totale = 0;
    std::atomic<std::uint64_t> prossimo{0};
    std::atomic<bool> fallito{false};
    // under the pool's lock
    unsigned attivi = 0;
    bool ritirato = false;
    EsitoGriglia esito;
};

// Gives the block enough fibers and its shared memory, resets the block state, runs the block to
// its end, and reports failure through `guasto`.
bool esegui_blocco(Officina& o, const Lavoro& l, std::uint64_t indice, EsitoGriglia& guasto) {
    const unsigned n = l.blocco.x * l.blocco.y * l.blocco.z;
    while (o.fibre.size() < n) {
        auto f = nuova_fibra();
        if (!f) {
            guasto = EsitoGriglia{false, cudaErrorLaunchFailure, "no memory for the stacks of the block's threads"};
            return false;
        }
        o.fibre.push_back(std::move(f));
    }
    void* condivisa = o.condivisa.per_blocco(l.shared);
    if (condivisa == nullptr) {
        guasto = EsitoGriglia{false, cudaErrorLaunchFailure, "no memory for the block's dynamic shared memory"};
        return false;
    }
    Blocco& b = o.blocco;
    b.officina = &o;
    b.invocazione = l.invocazione;
    b.n = n;
    b.vive = n;
    b.alla_barriera = 0;
    b.conto_barriera = 0;
    b.e_barriera = true;
    b.o_barriera = false;
    b.errore = false;
    b.codice = cudaErrorLaunchFailure;
    b.diagnosi.clear();
    const unsigned nw = (n + 31) / 32;
    b.warp.assign(nw, Warp{});
    for (unsigned w = 0; w < nw; ++w) {
        // Lanes the block really has. For example, with 40 threads warp 0 has all 32 lanes and
        // warp 1 has resto 8, so its mask is 0xFF.
        const unsigned resto = n - w * 32;
        b.warp[w].presenti = resto >= 32 ? 0xFFFFFFFFu : (1u << resto) - 1;
        b.warp[w].vive = b.warp[w].presenti;
    }
    const std::uint64_t gx = l.griglia.x, gy = l.griglia.y;
    // The linear index splits with x varying fastest. For example, grid (4,3,2) and index 17 give
    // block (1,1,1). Thread indices below split the same way.
    corrente.block_idx = uint3{static_cast<unsigned>(indice % gx), static_cast<unsigned>((indice / gx) % gy),
                               static_cast<unsigned>(indice / (gx * gy))};
    corrente.block_dim = l.blocco;
    corrente.grid_dim = l.griglia;
    corrente.scheda = l.scheda;
    corrente.immagine = l.immagine;
    corrente.shared_dinamica = condivisa;
    corrente.blocco = &b;
    const unsigned bx = l.blocco.x, by = l.blocco.y;
    for (unsigned i = 0; i < n; ++i) {
        Fibra& f = *o.fibre[i];
        f.indice = uint3{i % bx, (i / bx) % by, i / (bx * by)};
        f.corsia = i % 32;
        f.warp = i / 32;
        const bool abbandonata = f.stato == StatoFibra::abbandonata;
        f.stato = StatoFibra::pronta;
        f.alla_barriera = false;
        if (f.da_preparare) prepara(f, abbandonata);
    }

    // Round-robin scheduling: each pass runs every ready fiber until it blocks or ends. A pass
    // that moves none while threads still live is a deadlock. It fails with codice left at
    // cudaErrorLaunchFailure from the reset above.
    for (;;) {
        bool mosso = false;
        for (unsigned i = 0; i < n && !b.errore; ++i) {
            Fibra& f = *o.fibre[i];
            if (f.stato != StatoFibra::pronta) continue;
            corrente.fibra = &f;
            corrente.thread_idx = f.indice;
            verso_fibra(o, f);
            mosso = true;
        }
        if (b.errore || b.vive == 0) break;
        if (!mosso) {
            b.errore = true;
            b.diagnosi = descrivi_stallo(b);
            break;
        }
    }
    // Cleared so that a built-in reached outside a kernel aborts instead of touching this block.
    corrente.fibra = nullptr;
    corrente.blocco = nullptr;
    corrente.shared_dinamica = nullptr;
    corrente.scheda = -1;
    corrente.immagine = 0;
    versa_contatori();
    if (!b.errore) return true;
    // Threads stopped half-way start from the beginning of their stack next time.
    for (unsigned i = 0; i < n; ++i) {
        Fibra& f = *o.fibre[i];
        // Only threads that ended their kernel call keep their stack as it is.
        if (f.stato != StatoFibra::finita) f.da_preparare = true;
    }
    guasto = EsitoGriglia{false, b.codice, b.diagnosi};
    return false;
}

// Runs launches on a fixed set of worker threads. Several workers may share one launch, each
// claiming blocks until they run out.
class Pool {
public:
    explicit Pool(unsigned operai) {
        for (unsigned i = 0; i < operai; ++i) operai_.emplace_back([this] { lavora(); });
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    EsitoGriglia esegui(Lavoro& l) {
        std::unique_lock lk(m_);
        coda_.push_back(&l);
        cv_lavoro_.notify_all();
        // The job may leave the queue before every worker is done with it, so the wait also needs
        // attivi to reach zero.
        cv_fatto_.wait(lk, [&] { return l.ritirato && l.attivi == 0; });
        return l.esito;
    }

    std::mutex& mutex() { return m_; }

private:
    // Each woken worker takes the front job and claims block indices with fetch_add until they are
    // exhausted or the job has failed.
    void lavora() {
        // Workers live as long as the process. Their workshops hang from the pool so that leak
        // checkers see them as reachable, also in a forked child where this thread is gone.
        Officina& o = *new Officina;
        sorveglia(o.condivisa);
        std::unique_lock lk(m_);
        officine_.push_back(&o);
        for (;;) {
            cv_lavoro_.wait(lk, [&] { return !coda_.empty(); });
            Lavoro& l = *coda_.front();
            ++l.attivi;
            lk.unlock();
            EsitoGriglia guasto;
            bool riuscito = true;
            while (!l.fallito.load(std::memory_order_relaxed)) {
                const std::uint64_t i = l.prossimo.fetch_add(1, std::memory_order_relaxed);
                if (i >= l.totale) break;
                if (!esegui_blocco(o, l, i, guasto)) {
                    riuscito = false;
                    break;
                }
            }
            lk.lock();
            // Only the first failing worker stores its result. The flag is also read without the
            // lock in the loop above, to stop other workers early.
            if (!riuscito && !l.fallito.load()) {
                l.esito = std::move(guasto);
                l.fallito.store(true);
            }
            // The first worker to come back removes the job, so workers woken later cannot take it
            // again.
            if (!l.ritirato) {
                coda_.erase(std::find(coda_.begin(), coda_.end(), &l));
                l.ritirato = true;
            }
            if (--l.attivi == 0) cv_fatto_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_lavoro_;
    std::condition_variable cv_fatto_;
    std::deque<Lavoro*> coda_;
    std::vector<std::thread> operai_;
    std::vector<Officina*> officine_;
};

// The pool lives as long as the process; a child made by fork (death tests) starts its own,
// since the parent's workers do not exist there.
std::mutex mutex_creazione;
// Created once per process, and again in a forked child, by pool().
Pool* pool_attuale = nullptr;
Pool* pool_lasciati[64] = {};  // pools of parent processes, kept reachable
unsigned numero_lasciati = 0;

// Holds both locks across fork, so that neither is taken mid-change at the moment the child is
// made.
void prima_del_fork() {
    mutex_creazione.lock();
    if (pool_attuale != nullptr) pool_attuale->mutex().lock();
}
void dopo_il_fork_padre() {
    if (pool_attuale != nullptr) pool_attuale->mutex().unlock();
    mutex_creazione.unlock();
}
// Only the creation lock is released in the child; the old pool, with its lock still held, is
// simply kept. At most 64 such pools are recorded, and beyond that the pointer is dropped.
void dopo_il_fork_figlio() {
    // Left behind: its workers and its lock belong to the parent.
    if (pool_attuale != nullptr && numero_lasciati < std::size(pool_lasciati)) {
        pool_lasciati[numero_lasciati++] = pool_attuale;
    }
    pool_attuale = nullptr;
    mutex_creazione.unlock();
}

// The first call registers the fork handlers and the guard handler once per process. The pool has
// as many workers as hardware threads, at least 1 and at most the cap.
Pool& pool() {
    static std::once_flag registrato;
    std::call_once(registrato, [] {
        pthread_atfork(prima_del_fork, dopo_il_fork_padre, dopo_il_fork_figlio);
        intercetta_guardia(fuori_dalla_condivisa);
    });
    std::lock_guard lk(mutex_creazione);
    if (pool_attuale == nullptr) {
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
#if defined(SOFTCARD_TSAN)
        const unsigned massimo = 2;  // every fiber is a thread for the sanitizer, which has a limit
#else
        const unsigned massimo = 8;
#endif
        pool_attuale = new Pool(std::min(massimo, hw));
    }
    return *pool_attuale;
}

}  // namespace

// Blocks the caller until every block has run or one has failed. The product is formed in 64 bits,
// so a grid of 65535^3 blocks does not wrap.
EsitoGriglia esegui_griglia(const Invocazione& invocazione, dim3 griglia, dim3 blocco, std::size_t shared,
                            int scheda, int immagine) {
    Lavoro l;
    l.invocazione = &invocazione;
    l.griglia = griglia;
    l.blocco = blocco;
    l.shared = shared;
    l.scheda = scheda;
    l.immagine = immagine;
    l.totale = std::uint64_t{griglia.x} * griglia.y * griglia.z;
    return pool().esegui(l);
}

// If this thread is the last live one to arrive, controlla_barriera wakes everyone including
// itself, and attendi returns at once. The lane's new blocked state may also complete an
// __activemask group.
int barriera(OpBarriera op, int predicato) {
    Fibra& f = fibra_attuale();
    Blocco& b = *corrente.blocco;
    f.alla_barriera = true;
    f.op_barriera = op;
    ++b.alla_barriera;
    if (predicato != 0) {
        ++b.conto_barriera;
        b.o_barriera = true;
    } else {
        b.e_barriera = false;
    }
    segna_bloccata(b, f);
    controlla_barriera(b);
    controlla_attive(b, f.warp);
    attendi(f);
    return static_cast<int>(f.risultato);
}

// Checks the mask and width first: the caller must be named, and every named lane must exist and
// still be live. The lane whose arrival completes the mask computes the results for all of them.
std::uint64_t operazione_warp(OpWarp op, unsigned m, std::uint64_t valore, int parametro, int larghezza) {
    Fibra& f = fibra_attuale();
    Blocco& b = *corrente.blocco;
    Warp& wp = b.warp[f.warp];
    const unsigned bit = 1u << f.corsia;
    if ((m & bit) == 0) {
        abbandona(f, "warp %u: lane %u calls %s with mask 0x%08x, which does not name it", f.warp, f.corsia,
                             nome_op(op), m);
    }
    if ((m & ~wp.presenti) != 0) {
        abbandona(f, "warp %u: lane %u calls %s with mask 0x%08x, naming lanes 0x%08x the block does not have",
                             f.warp, f.corsia, nome_op(op), m, m & ~wp.presenti);
    }
    if ((m & ~wp.vive) != 0) {
        abbandona(f, "warp %u: lane %u calls %s with mask 0x%08x, naming lanes 0x%08x that have exited", f.warp,
                             f.corsia, nome_op(op), m, m & ~wp.vive);
    }
    // Width must be a power of two from 1 to 32.
    if (larghezza < 1 || larghezza > 32 || (larghezza & (larghezza - 1)) != 0) {
        abbandona(f, "warp %u: lane %u calls %s with width %d", f.warp, f.corsia, nome_op(op), larghezza);
    }
    f.op = op;
    f.maschera = m;
    f.valore = valore;
    f.parametro = parametro;
    f.larghezza = larghezza;
    wp.in_op |= bit;
    segna_bloccata(b, f);
    if ((wp.in_op & m) == m) {
        completa(b, f.warp, m, f);
    } else {
        controlla_attive(b, f.warp);
    }
    attendi(f);
    return f.risultato;
}

// The answer comes from controlla_attive once the whole warp waits, and it groups lanes by `file`
// and `riga`.
unsigned maschera_attiva(const char* file, int riga) {
    Fibra& f = fibra_attuale();
    Blocco& b = *corrente.blocco;
    f.sito = file;
    f.riga = riga;
    b.warp[f.warp].in_attiva |= 1u << f.corsia;
    segna_bloccata(b, f);
    controlla_attive(b, f.warp);
    attendi(f);
    return static_cast<unsigned>(f.risultato);
}

}  // namespace softcard::detail

// Device-wide fence: a sequentially consistent read-modify-write is a full fence on the
// processor and, unlike a bare fence, is understood by ThreadSanitizer.
void __threadfence() {
    // One counter for the whole process; adding 0 leaves its value unchanged.
    static std::atomic<unsigned> recinto{0};
    recinto.fetch_add(0, std::memory_order_seq_cst);
}
