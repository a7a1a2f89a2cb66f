// Peak resident memory of zelk-gpu while every share sender and the tip watcher read a
// reply at the size limits at the same moment. The program mines inside a network namespace
// of its own (root and `ip netns` needed) against a stand-in for the default built-in pool:
// templates are answered normally (every nonce is a share), every other call is held until
// all the readers are waiting, and then each gets headers just inside their limit and a body
// of exactly the body limit holding the JSON that builds the most values per byte, its last
// byte sent only once every reader has the rest. Built and run by tools/picco-memoria.
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/risposta.hpp"
#include "rilascio/pool.hpp"
#include "support/ascolto.hpp"
#include "support/messaggi_http.hpp"
#include "support/netns.hpp"
#include "support/nomi_incorporati.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t LIMITE_MIB = 256;
const std::string INDIRIZZO = "o1e2eaddressxxxxxxxxxxxxxxxxxxxx";

// Callers wait until `attesi` are here, or until `limite` has passed for one of them; then
// every caller waiting leaves, and each learns its round (from 0) and how many left with it.
class Raduno {
public:
    std::pair<std::uint64_t, std::size_t> aspetta(std::size_t attesi, std::chrono::milliseconds limite) {
        std::unique_lock<std::mutex> g(m_);
        const std::uint64_t mio = giro_;
        if (++presenti_ >= attesi || !cv_.wait_for(g, limite, [&] { return giro_ != mio; })) {
            if (giro_ == mio) {
                usciti_ = presenti_;
                presenti_ = 0;
                ++giro_;
                cv_.notify_all();
            }
        }
        return {mio, usciti_};
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t presenti_ = 0;
    std::size_t usciti_ = 0;
    std::uint64_t giro_ = 0;
};

// A field of /proc/PID/status in KiB, or nothing once the process has gone.
std::optional<std::uint64_t> stato_kib(pid_t pid, const std::string& campo) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string riga;
    while (std::getline(f, riga)) {
        if (riga.rfind(campo + ":", 0) == 0) return std::stoull(riga.substr(campo.size() + 1));
    }
    return std::nullopt;
}

std::string id_di(const std::string& corpo) {
    const auto p = corpo.find("\"id\":");
    if (p == std::string::npos) return "null";
    return corpo.substr(p + 5, corpo.find_first_of(",}", p + 5) - p - 5);
}

std::string modello(const std::string& id) {
    const std::string corpo = "{\"jsonrpc\":\"2.0\",\"id\":" + id +
                              ",\"result\":{\"template_id\":\"M1\",\"pow_fields_hex\":\"" +
                              std::string(512, '3') +
                              "\",\"nonce_field_index\":10,\"difficulty_target_hex\":\"" +
                              std::string(64, 'f') + "\",\"expires_in_seconds\":30,\"height\":1}}";
    return zelk_test::risposta_http(200, corpo);
}

// Headers that end inside their limit even when the receive that completes them also
// brings a full read of body bytes, and a body of exactly the body limit.
std::string ostile(const std::string& id) {
    std::string corpo = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":[";
    while (corpo.size() + 8 < zelk::http::LIMITE_CORPO) corpo += "[0],";
    corpo.back() = ']';
    corpo += '}';
    corpo.insert(corpo.size() - 1, zelk::http::LIMITE_CORPO - corpo.size(), ' ');
    std::string testa = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(corpo.size()) +
                        "\r\nX-Riempimento: ";
    const std::size_t fine = zelk::http::LIMITE_INTESTAZIONI - 4096 - 4;
    testa += std::string(fine - testa.size(), 'a') + "\r\n\r\n";
    return testa + corpo;
}

struct Stato {
    std::size_t lettori = 0;          // share senders plus the tip watcher
    Raduno arrivo, invio;
    std::atomic<pid_t> pid{0};
    std::atomic<std::uint64_t> base_kib{0};  // peak RSS before the first held reply went out
    std::mutex m;
    std::map<std::uint64_t, std::size_t> giri;  // readers whose last byte went out together, per round
};

void servi(Stato& s, int fd) {
    std::string resto;
    while (auto r = zelk_test::leggi_richiesta_http(fd, resto)) {
        const std::string& corpo = r->second;
        const std::string id = id_di(corpo);
        if (corpo.find("getBlockTemplate") != std::string::npos) {
            if (!zelk_test::invia_tutto(fd, modello(id))) return;
            continue;
        }
        const std::size_t insieme = s.arrivo.aspetta(s.lettori, 8s).second;
        if (s.base_kib.load() == 0) s.base_kib = stato_kib(s.pid, "VmHWM").value_or(0);
        const std::string risposta = ostile(id);
        const std::string_view tutto(risposta);
        if (!zelk_test::invia_tutto(fd, tutto.substr(0, tutto.size() - 1))) return;
        const auto [giro, insieme_ultimo] = s.invio.aspetta(insieme, 5s);
        {
            std::lock_guard<std::mutex> g(s.m);
            s.giri[giro] = insieme_ultimo;
        }
        if (!zelk_test::invia_tutto(fd, tutto.substr(tutto.size() - 1))) return;
    }
}




double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: picco_memoria ZELK_GPU [IN_FLIGHT [ROUNDS]]\n";
        return 2;
    }
    const std::string programma = argv[1];
    const int in_volo = argc > 2 ? std::atoi(argv[2]) : 64;
    const std::size_t giri = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 3;

    auto spazio = zelk_test::SpazioRete::crea(zelk_test::nomi_incorporati());
    if (!spazio) {
        std::cerr << "picco_memoria: needs root and `ip netns`\n";
        return 2;
    }
    Stato s;
    s.lettori = static_cast<std::size_t>(in_volo) + 1;
    std::optional<zelk_test::Ascolto> pool;
    {
        zelk_test::SpazioRete::Dentro dentro(*spazio);
        if (!dentro.ok()) return 2;
        pool.emplace(zelk_test::porta_di(zelk::rilascio::POOL_INCORPORATI[0].indirizzo));
        pool->avvia([&s](int fd, std::size_t) { servi(s, fd); });
    }
    std::string cartella = "/tmp/picco-memoria-XXXXXX";
    if (::mkdtemp(cartella.data()) == nullptr) return 2;
    zelk_test::Processo programma_in_corso(spazio->nome(),
                                           {programma, "--pool", "lunveth", "--coinbase", INDIRIZZO,
                                            "--threads", "1", "--in-flight", std::to_string(in_volo)},
                                           cartella);
    const pid_t pid = programma_in_corso.pid();
    s.pid = pid;

    std::uint64_t picco = 0;
    const auto fine = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        if (const auto v = stato_kib(pid, "VmHWM")) picco = std::max(picco, *v);
        {
            std::lock_guard<std::mutex> g(s.m);
            if (s.giri.size() >= giri) break;
        }
        if (programma_in_corso.attendi(0ms)) {
            std::cerr << "picco_memoria: the program ended; see " << cartella << "\n";
            return 1;
        }
        if (std::chrono::steady_clock::now() > fine) {
            std::cerr << "picco_memoria: fewer than " << giri << " rounds in 120 s; see " << cartella << "\n";
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (const auto v = stato_kib(pid, "VmHWM")) picco = std::max(picco, *v);
    programma_in_corso.ferma();
    pool->ferma();

    std::vector<std::size_t> fatti;
    {
        std::lock_guard<std::mutex> g(s.m);
        for (const auto& [giro, n] : s.giri) fatti.push_back(n);
    }
    std::printf("readers at once (%d share senders + tip watcher): ", in_volo);
    for (const std::size_t n : fatti) std::printf("%zu ", n);
    std::printf("\nreply: %zu header bytes + %zu body bytes of nested lists\n",
                zelk::http::LIMITE_INTESTAZIONI - 4096, zelk::http::LIMITE_CORPO);
    std::printf("peak RSS before the replies: %.1f MiB\n", mib(s.base_kib.load()));
    std::printf("peak RSS of zelk-gpu:        %.1f MiB (bound %zu MiB)\n", mib(picco), LIMITE_MIB);
    std::filesystem::remove_all(cartella);
    const bool pieni = fatti.size() >= giri &&
                       std::all_of(fatti.begin(), fatti.end(), [&](std::size_t n) { return n == s.lettori; });
    if (!pieni) std::printf("warning: not every round had every reader\n");
    return picco <= LIMITE_MIB * 1024 ? 0 : 1;
}
