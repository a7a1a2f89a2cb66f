/*
 * Prepares the standard streams before anything runs, and gives a mode's exit code after checking
 * that standard output was fully written.
 */
#include "console/flussi.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace zelk_worker {

void prepara_flussi() {
    struct sigaction ignora {};
    ignora.sa_handler = SIG_IGN;
    ::sigemptyset(&ignora.sa_mask);
    ::sigaction(SIGPIPE, &ignora, nullptr);

    for (int fd = 0; fd <= 2; ++fd) {
        // Skips a descriptor that is open, or whose check failed for any reason other than EBADF.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open by now, so this takes `fd` itself.
        const int nulla = ::open("/dev/null", O_RDONLY);
        // When open returned another number, that descriptor is copied onto `fd` and the extra one
        // closed.
        if (nulla >= 0 && nulla != fd) {
            ::dup2(nulla, fd);
            ::close(nulla);
        }
    }
}

int dopo_la_scrittura(int codice, int codice_errore) {
    // A failed flush turns only a zero code into `codice_errore`.
    if (std::cout.flush()) return codice;
    std::cerr << "standard output could not be written\n" << std::flush;
    return codice != 0 ? codice : codice_errore;
}

}  // namespace zelk_worker
