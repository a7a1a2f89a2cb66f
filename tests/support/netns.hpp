#pragma once
// An isolated network namespace for end-to-end tests of mining mode, which always contacts
// the built-in pools: only a loopback interface, and a hosts file that maps the given host
// names to 127.0.0.1. Created by the test and removed when it is dropped. Needs root and
// the `ip` tool; `crea` gives nothing otherwise.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zelk_test {

class SpazioRete {
public:
    static std::unique_ptr<SpazioRete> crea(const std::vector<std::string>& nomi_host) {
        if (::geteuid() != 0) return nullptr;
        if (std::system("ip netns list >/dev/null 2>&1") != 0) return nullptr;
        std::random_device caso;
        char nome[64];
        std::snprintf(nome, sizeof nome, "zelk-e2e-%08x%04x", caso(), caso() & 0xFFFFu);
        auto s = std::unique_ptr<SpazioRete>(new SpazioRete(nome));
        if (!s->esegui("ip netns add " + s->nome_) ||
            !s->esegui("ip -n " + s->nome_ + " link set lo up")) {
            return nullptr;
        }
        s->creato_ = true;
        std::filesystem::create_directories(s->cartella());
        std::ofstream hosts(s->cartella() + "/hosts");
        hosts << "127.0.0.1 localhost\n";
        for (const auto& h : nomi_host) hosts << "127.0.0.1 " << h << "\n";
        return hosts ? std::move(s) : nullptr;
    }

    SpazioRete(const SpazioRete&) = delete;
    SpazioRete& operator=(const SpazioRete&) = delete;

    ~SpazioRete() {
        if (creato_) esegui("ip netns del " + nome_);
        std::error_code ec;
        std::filesystem::remove_all(cartella(), ec);
    }

    const std::string& nome() const { return nome_; }

    // While it lives, the calling thread is inside the namespace: sockets it opens and
    // threads it starts belong there.
    class Dentro {
    public:
        explicit Dentro(const SpazioRete& s) {
            const std::string mio = "/proc/self/task/" + std::to_string(::gettid()) + "/ns/net";
            casa_ = ::open(mio.c_str(), O_RDONLY | O_CLOEXEC);
            const int fd = ::open(("/var/run/netns/" + s.nome_).c_str(), O_RDONLY | O_CLOEXEC);
            ok_ = casa_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
        }
        ~Dentro() {
            if (casa_ >= 0) {
                if (::setns(casa_, CLONE_NEWNET) != 0) std::abort();
                ::close(casa_);
            }
        }
        bool ok() const { return ok_; }

    private:
        int casa_ = -1;
        bool ok_ = false;
    };

private:
    explicit SpazioRete(std::string nome) : nome_(std::move(nome)) {}
    std::string cartella() const { return "/etc/netns/" + nome_; }
    static bool esegui(const std::string& comando) {
        return std::system((comando + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string nome_;
    bool creato_ = false;
};

// A program started inside a namespace with `ip netns exec`, its standard output and error
// collected into files; ended with SIGTERM when dropped.
class Processo {
public:
    Processo(const std::string& spazio, std::vector<std::string> argomenti,
             const std::string& cartella)
        : out_(cartella + "/out"), err_(cartella + "/err") {
        std::vector<std::string> tutti{"ip", "netns", "exec", spazio};
        tutti.insert(tutti.end(), argomenti.begin(), argomenti.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int n = ::open("/dev/null", O_RDONLY);
            ::dup2(n, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv;
            for (auto& a : tutti) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("ip", argv.data());
            ::_exit(127);
        }
    }
    ~Processo() { ferma(); }

    // Waits up to `limite` (0: only looks) for the program to end by itself; its exit status,
    // or nothing.
    std::optional<int> attendi(std::chrono::milliseconds limite) {
        const auto fine = std::chrono::steady_clock::now() + limite;
        for (;;) {
            if (auto s = raccogli(WNOHANG)) return s;
            if (std::chrono::steady_clock::now() >= fine) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Ends it (SIGTERM) if it still runs; its exit status or 128 + signal.
    int ferma() {
        if (stato_) return *stato_;
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        return raccogli(0).value_or(-1);
    }

    std::string out() const { return leggi(out_); }
    // The program's own: `ip netns exec` becomes it.
    pid_t pid() const { return pid_; }
    std::string err() const { return leggi(err_); }

private:
    std::optional<int> raccogli(int opzioni) {
        if (stato_) return stato_;
        if (pid_ <= 0) return -1;
        int s = 0;
        const pid_t r = ::waitpid(pid_, &s, opzioni);
        if (r != pid_) return std::nullopt;
        stato_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
        return stato_;
    }
    static std::string leggi(const std::string& percorso) {
        std::ifstream f(percorso);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::string out_, err_;
    pid_t pid_ = -1;
    std::optional<int> stato_;
};

}  // namespace zelk_test
