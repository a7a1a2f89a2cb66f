// Dynamic shared memory that ends at a guard, and the fault handler that turns a kernel's touch
// of the guard into the failure of its block.
#include "condivisa.hpp"

#include <softcard/cuda.hpp>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

#include "sanitizzatori.hpp"

#if defined(SOFTCARD_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace softcard::detail {
namespace {

// Past any block's shared memory on a device: an index the kernel believes valid lands in it.
constexpr std::size_t BYTE_GUARDIA = std::size_t{1} << 20;

thread_local const CondivisaDinamica* sorvegliata = nullptr;
thread_local std::size_t scostamento_guasto = 0;

}  // namespace

CondivisaDinamica::~CondivisaDinamica() { libera(); }

void* CondivisaDinamica::per_blocco(std::size_t byte) {
    const std::size_t allineati = (byte + 15) & ~std::size_t{15};
    if ((mappa_ == nullptr || allineati > utili_) && !cresci(allineati)) return nullptr;
    dato_ = mappa_ + utili_ - allineati;
    byte_ = byte;
#if defined(SOFTCARD_ASAN)
    // The padding up to the guard and what earlier, larger launches left below are off limits.
    if (byte != segnati_) {
        __asan_poison_memory_region(mappa_, utili_);
        __asan_unpoison_memory_region(dato_, byte);
        segnati_ = byte;
    }
#endif
    std::memset(dato_, 0xCD, byte);  // uninitialised, as on a device
    return dato_;
}

bool CondivisaDinamica::nella_guardia(const void* indirizzo, std::size_t& scostamento) const {
    if (mappa_ == nullptr) return false;
    const auto a = reinterpret_cast<std::uintptr_t>(indirizzo);
    const auto guardia = reinterpret_cast<std::uintptr_t>(mappa_ + utili_);
    if (a < guardia || a - guardia >= BYTE_GUARDIA) return false;
    scostamento = a - reinterpret_cast<std::uintptr_t>(dato_);
    return true;
}

bool CondivisaDinamica::cresci(std::size_t byte) {
    const auto pagina = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t utili = (byte + pagina - 1) / pagina * pagina;
    void* m = mmap(nullptr, utili + BYTE_GUARDIA, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return false;
    if (utili > 0 && mprotect(m, utili, PROT_READ | PROT_WRITE) != 0) {
        munmap(m, utili + BYTE_GUARDIA);
        return false;
    }
    libera();
    mappa_ = static_cast<char*>(m);
    utili_ = utili;
    segnati_ = SIZE_MAX;
    return true;
}

void CondivisaDinamica::libera() {
    if (mappa_ == nullptr) return;
#if defined(SOFTCARD_ASAN)
    __asan_unpoison_memory_region(mappa_, utili_);  // the addresses may be mapped again
#endif
    munmap(mappa_, utili_ + BYTE_GUARDIA);
    mappa_ = nullptr;
}

void sorveglia(const CondivisaDinamica& c) { sorvegliata = &c; }

std::size_t scostamento_fuori() { return scostamento_guasto; }

#if defined(__x86_64__)
namespace {

struct sigaction precedente {};
void (*uscita_guardia)() = nullptr;

void al_guasto(int segnale, siginfo_t* info, void* contesto) {
    const CondivisaDinamica* c = sorvegliata;
    std::size_t s = 0;
    if (c == nullptr || corrente.fibra == nullptr || !c->nella_guardia(info->si_addr, s)) {
        // Not a kernel's touch of the guard: the fault repeats under the handling it had.
        sigaction(segnale, &precedente, nullptr);
        return;
    }
    scostamento_guasto = s;
    // The thread goes on as if it had called `uscita` where it faulted; the frames above are
    // never resumed.
    mcontext_t& m = static_cast<ucontext_t*>(contesto)->uc_mcontext;
    const auto pila = static_cast<std::uintptr_t>(m.gregs[REG_RSP]);
    m.gregs[REG_RSP] = static_cast<greg_t>((pila & ~std::uintptr_t{15}) - 8);
    m.gregs[REG_RIP] = reinterpret_cast<greg_t>(uscita_guardia);
}

}  // namespace

void intercetta_guardia(void (*uscita)()) {
    uscita_guardia = uscita;
    struct sigaction a {};
    a.sa_sigaction = al_guasto;
    // On the thread's alternate stack when it has one (the sanitizers give one), so that a
    // fiber's stack overflow still reaches the handling it had.
    a.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&a.sa_mask);
    sigaction(SIGSEGV, &a, &precedente);
}
#else
// Elsewhere the guard only ends the process.
void intercetta_guardia(void (*)()) {}
#endif

}  // namespace softcard::detail
