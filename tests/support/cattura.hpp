#pragma once
// Runs a piece of code in a child process whose standard output and standard error are
// pipes, and returns the exact bytes written and how the child ended. Each child starts from
// the parent's state, so once-decided settings (status-line switch, offset) are fresh in it
// as long as the parent never decided them.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace zelk_test {

struct Uscita {
    int stato = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline Uscita in_un_figlio(const std::function<void()>& corpo) {
    std::fflush(stdout);
    std::fflush(stderr);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    const pid_t figlio = ::fork();
    if (figlio < 0) std::abort();
    if (figlio == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        corpo();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    Uscita u;
    pollfd fd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* dest[2] = {&u.out, &u.err};
    int aperti = 2;
    while (aperti > 0) {
        if (::poll(fd, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fd[i].fd < 0 || fd[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fd[i].fd);
                fd[i].fd = -1;
                --aperti;
            }
        }
    }
    int stato = 0;
    ::waitpid(figlio, &stato, 0);
    u.stato = WIFEXITED(stato) ? WEXITSTATUS(stato) : 128 + WTERMSIG(stato);
    return u;
}

// Sets or removes the status-line variable in the child that calls it.
inline void riga_di_stato(bool presente, const char* valore = "") {
    if (presente) {
        ::setenv("ZELK_RIGA_DI_STATO", valore, 1);
    } else {
        ::unsetenv("ZELK_RIGA_DI_STATO");
    }
}

}  // namespace zelk_test
