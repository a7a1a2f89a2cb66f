#include "mining/nome_worker.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utf8.hpp"

extern char** environ;

namespace zelk_worker {
namespace detail {

std::string nome_worker(const Argomenti& argomenti, const FontiNome& fonti) {
    if (auto dato = valore_opzione(argomenti, "--worker")) return *dato;

    // The first variable that is set with valid text is the only candidate: a blank one does
    // not lead on to the next variable.
    std::optional<std::string> candidato = fonti.variabile("COMPUTERNAME");
    if (!candidato || !zelk::utf8::valido(*candidato)) candidato = fonti.variabile("HOSTNAME");
    // The name goes into requests unseen by the user: one holding a control character (a CR
    // or LF would add a header) is passed over like a blank one, never sent or altered.
    if (candidato && zelk::utf8::valido(*candidato) && !zelk::utf8::taglia(*candidato).empty() &&
        !zelk::utf8::contiene_controlli(*candidato)) {
        return *candidato;
    }

    if (const auto uscita = fonti.hostname(); uscita && zelk::utf8::valido(*uscita)) {
        const auto nome = zelk::utf8::taglia(*uscita);
        if (!nome.empty() && !zelk::utf8::contiene_controlli(nome)) return std::string(nome);
    }
    return NOME_WORKER_PREDEFINITO;
}

}  // namespace detail

namespace {

std::optional<std::string> variabile_ambiente(const char* nome) {
    const char* valore = std::getenv(nome);
    if (valore == nullptr) return std::nullopt;
    return std::string(valore);
}

// Closes the descriptor when it goes out of scope.
struct Descrittore {
    int fd = -1;
    ~Descrittore() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> uscita_hostname() {
    int tubo[2];
    if (::pipe2(tubo, O_CLOEXEC) != 0) return std::nullopt;
    Descrittore lettura{tubo[0]};
    Descrittore scrittura{tubo[1]};

    posix_spawn_file_actions_t azioni;
    if (posix_spawn_file_actions_init(&azioni) != 0) return std::nullopt;
    // Only standard output matters; the command reads nothing and its complaints are not ours.
    posix_spawn_file_actions_addopen(&azioni, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&azioni, scrittura.fd, 1);
    posix_spawn_file_actions_addopen(&azioni, 2, "/dev/null", O_WRONLY, 0);

    char nome[] = "hostname";
    char* const argv[] = {nome, nullptr};
    pid_t figlio = -1;
    const int esito = posix_spawnp(&figlio, "hostname", &azioni, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&azioni);
    ::close(scrittura.fd);
    scrittura.fd = -1;
    if (esito != 0) return std::nullopt;

    std::string uscita;
    char blocco[4096];
    for (;;) {
        const ssize_t letti = ::read(lettura.fd, blocco, sizeof blocco);
        if (letti > 0) {
            uscita.append(blocco, static_cast<std::size_t>(letti));
        } else if (letti < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    int stato = 0;
    while (::waitpid(figlio, &stato, 0) < 0 && errno == EINTR) {
    }
    return uscita;
}

std::string nome_worker(const Argomenti& argomenti) {
    return detail::nome_worker(argomenti, {variabile_ambiente, uscita_hostname});
}

}  // namespace zelk_worker
