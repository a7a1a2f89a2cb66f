#pragma once
// The dynamic shared memory of one worker thread: a launch's bytes end where a guard of
// unmapped memory begins, so that a block touching past them faults at once instead of reading
// what an earlier, larger launch left there.
#include <cstddef>
#include <cstdint>

namespace softcard::detail {

class CondivisaDinamica {
public:
    CondivisaDinamica() = default;
    ~CondivisaDinamica();
    CondivisaDinamica(const CondivisaDinamica&) = delete;
    CondivisaDinamica& operator=(const CondivisaDinamica&) = delete;

    // A block's `byte` bytes, 16-byte aligned and filled with 0xCD; with none, the start of
    // the guard. Null when memory runs out.
    void* per_blocco(std::size_t byte);
    std::size_t byte() const { return byte_; }
    // The byte of the block's memory that `indirizzo` is, when it lies in the guard.
    bool nella_guardia(const void* indirizzo, std::size_t& scostamento) const;

private:
    bool cresci(std::size_t byte);
    void libera();

    char* mappa_ = nullptr;
    std::size_t utili_ = 0;  // read-write bytes before the guard
    char* dato_ = nullptr;
    std::size_t byte_ = 0;
    std::size_t segnati_ = SIZE_MAX;  // the size the sanitizer's marks were made for
};

// Marks `c` as the calling worker's: a kernel thread of this worker that touches its guard
// resumes in the function given to intercetta_guardia, with the byte in scostamento_fuori().
void sorveglia(const CondivisaDinamica& c);
std::size_t scostamento_fuori();
// Once per process, before kernels run; `uscita` must not return. Other faults keep the
// handling they had. On x86-64 only: elsewhere a touch of the guard ends the process.
void intercetta_guardia(void (*uscita)());

}  // namespace softcard::detail
