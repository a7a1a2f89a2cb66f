#pragma once
// Runs a program as a child process for end-to-end tests: given arguments, standard input and
// environment; captures standard output, standard error and the exit status.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zelk_test {

struct EsitoProcesso {
    std::string uscita;   // standard output
    std::string errori;   // standard error
    int codice = -1;      // exit code, or -1 when a signal ended the child
    int segnale = 0;      // the signal that ended it, or 0
};

struct RichiestaProcesso {
    std::string programma;                // path of the program (not searched in PATH)
    std::vector<std::string> argomenti;   // after the program name
    std::string ingresso;                 // written to standard input, which is then closed
    // Changes to the inherited environment: a value sets the variable, nothing removes it.
    std::map<std::string, std::optional<std::string>> ambiente;
};

// A started child; `attendi` collects everything and reaps it.
class Processo {
public:
    explicit Processo(const RichiestaProcesso& r) : ingresso_(r.ingresso) {
        // A child that exits before reading all its input must not kill the test with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);

        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }

        std::vector<std::string> argv_testi{r.programma};
        argv_testi.insert(argv_testi.end(), r.argomenti.begin(), r.argomenti.end());
        std::vector<std::string> env_testi;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string voce = *e;
            const std::string nome = voce.substr(0, voce.find('='));
            if (r.ambiente.count(nome) == 0) env_testi.push_back(voce);
        }
        for (const auto& [nome, valore] : r.ambiente) {
            if (valore) env_testi.push_back(nome + "=" + *valore);
        }
        std::vector<char*> argv, envp;
        for (auto& a : argv_testi) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_testi) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            std::signal(SIGPIPE, SIG_DFL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        fd_in_ = in[1];
        fd_out_ = out[0];
        fd_err_ = err[0];
        if (ingresso_.empty()) chiudi(fd_in_);
    }

    Processo(const Processo&) = delete;
    Processo& operator=(const Processo&) = delete;

    ~Processo() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            attendi();
        }
    }

    EsitoProcesso attendi() {
        EsitoProcesso esito;
        std::size_t scritti = 0;
        while (fd_out_ >= 0 || fd_err_ >= 0) {
            pollfd p[3];
            nfds_t n = 0;
            if (fd_out_ >= 0) p[n++] = {fd_out_, POLLIN, 0};
            if (fd_err_ >= 0) p[n++] = {fd_err_, POLLIN, 0};
            if (fd_in_ >= 0) p[n++] = {fd_in_, POLLOUT, 0};
            if (::poll(p, n, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (nfds_t i = 0; i < n; ++i) {
                if (p[i].revents == 0) continue;
                if (p[i].fd == fd_in_) {
                    const ssize_t w =
                        ::write(fd_in_, ingresso_.data() + scritti, ingresso_.size() - scritti);
                    if (w > 0) scritti += static_cast<std::size_t>(w);
                    if (w < 0 && errno != EINTR && errno != EAGAIN) chiudi(fd_in_);
                    if (scritti == ingresso_.size()) chiudi(fd_in_);
                } else {
                    int& fd = p[i].fd == fd_out_ ? fd_out_ : fd_err_;
                    std::string& dove = p[i].fd == fd_out_ ? esito.uscita : esito.errori;
                    char blocco[65536];
                    const ssize_t letti = ::read(fd, blocco, sizeof blocco);
                    if (letti > 0) {
                        dove.append(blocco, static_cast<std::size_t>(letti));
                    } else if (letti == 0 || errno != EINTR) {
                        chiudi(fd);
                    }
                }
            }
        }
        chiudi(fd_in_);
        int stato = 0;
        while (::waitpid(pid_, &stato, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (WIFEXITED(stato)) esito.codice = WEXITSTATUS(stato);
        if (WIFSIGNALED(stato)) esito.segnale = WTERMSIG(stato);
        return esito;
    }

private:
    static void chiudi(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    std::string ingresso_;
    pid_t pid_ = -1;
    int fd_in_ = -1, fd_out_ = -1, fd_err_ = -1;
};

inline EsitoProcesso esegui(const RichiestaProcesso& richiesta) {
    Processo p(richiesta);
    return p.attendi();
}

}  // namespace zelk_test
