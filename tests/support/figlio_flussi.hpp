#pragma once
// Runs a program as a child whose standard streams are set up as a test needs them: a pipe,
// a pipe whose reader has already gone, a closed descriptor, /dev/full or /dev/null. A pipe
// on standard output or standard error is captured. The child starts with SIGPIPE at its
// default action, so only the program itself can make a broken pipe harmless.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace zelk_test {

enum class Flusso { Tubo, TuboSenzaLettore, Chiuso, DevFull, DevNull };

struct EsitoFiglio {
    int codice = -1;   // exit code, or -1 when a signal ended the child
    int segnale = 0;   // that signal, or 0
    bool scaduto = false;  // killed after the time limit
    std::string out, err;
};

// `argomenti[0]` is found through PATH. `dati` goes to a standard input that is a pipe.
inline EsitoFiglio esegui_con_flussi(const std::vector<std::string>& argomenti, Flusso ingresso,
                                     Flusso uscita, const std::string& dati = "",
                                     std::chrono::milliseconds limite = std::chrono::seconds(60),
                                     Flusso errori = Flusso::Tubo) {
    std::signal(SIGPIPE, SIG_IGN);  // the test itself writes to pipes whose reader may go
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    if (uscita == Flusso::TuboSenzaLettore) {
        ::close(out[0]);
        out[0] = -1;
    }
    if (errori == Flusso::TuboSenzaLettore) {
        ::close(err[0]);
        err[0] = -1;
    }
    std::vector<std::string> copia = argomenti;
    std::vector<char*> argv;
    for (auto& a : copia) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t figlio = ::fork();
    if (figlio < 0) return {};
    if (figlio == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        auto prepara = [](Flusso f, int fd, int tubo) {
            switch (f) {
                case Flusso::Tubo:
                case Flusso::TuboSenzaLettore: ::dup2(tubo, fd); break;
                case Flusso::Chiuso: ::close(fd); break;
                case Flusso::DevFull: ::dup2(::open("/dev/full", O_WRONLY), fd); break;
                case Flusso::DevNull: ::dup2(::open("/dev/null", O_RDWR), fd); break;
            }
        };
        prepara(ingresso, 0, in[0]);
        prepara(uscita, 1, out[1]);
        prepara(errori, 2, err[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (ingresso == Flusso::Tubo) {
        std::size_t scritti = 0;
        while (scritti < dati.size()) {
            const ssize_t w = ::write(in[1], dati.data() + scritti, dati.size() - scritti);
            if (w <= 0 && errno != EINTR) break;
            if (w > 0) scritti += static_cast<std::size_t>(w);
        }
    }
    ::close(in[1]);

    EsitoFiglio e;
    const auto fine = std::chrono::steady_clock::now() + limite;
    int fd[2] = {out[0], err[0]};
    std::string* dove[2] = {&e.out, &e.err};
    while (fd[0] >= 0 || fd[1] >= 0) {
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            fine - std::chrono::steady_clock::now());
        if (resta.count() <= 0) {
            e.scaduto = true;
            ::kill(figlio, SIGKILL);
            break;
        }
        pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(resta.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fd[i] < 0 || p[i].revents == 0) continue;
            char blocco[65536];
            const ssize_t n = ::read(fd[i], blocco, sizeof blocco);
            if (n > 0) {
                dove[i]->append(blocco, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fd[i]);
                fd[i] = -1;
            }
        }
    }
    for (const int f : fd) {
        if (f >= 0) ::close(f);
    }
    // With no stream to read, the time limit still holds.
    int stato = 0;
    for (;;) {
        const pid_t r = ::waitpid(figlio, &stato, e.scaduto ? 0 : WNOHANG);
        if (r == figlio || (r < 0 && errno != EINTR)) break;
        if (r == 0 && std::chrono::steady_clock::now() >= fine) {
            e.scaduto = true;
            ::kill(figlio, SIGKILL);
        } else if (r == 0) {
            ::poll(nullptr, 0, 10);
        }
    }
    if (WIFEXITED(stato)) e.codice = WEXITSTATUS(stato);
    if (WIFSIGNALED(stato)) e.segnale = WTERMSIG(stato);
    return e;
}

}  // namespace zelk_test
