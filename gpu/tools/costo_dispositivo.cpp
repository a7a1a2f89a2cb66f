// The device cost of the GPU module, without a card: for each of the six architectures it has
// nvcc build (1) the GF(2^64) product and the R4 S-box alone (prodotto_solo.cu) and counts their
// machine instructions in the cubin, and (2) the whole module with ptxas's resource report, of
// which it prints the search kernels' registers and spills and the instructions of their
// sections (a kernel's section holds the functions it calls as well).
// On these architectures every instruction is 16 bytes of a kernel's .text section; the NOPs
// that align a section's end are not counted, and a computation's cost is its kernel minus a
// kernel that moves the same words.
// Usage: p2b_costo_dispositivo [--nvcc PATH] [--jobs N]   (N nvcc at once, by default one per
// processor available; exit 1 when a build fails, 2 on a bad argument)
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "costo_opzioni.hpp"
#include "in_parallelo.hpp"
#include "processori.hpp"

// Each nvcc that esegui starts gets this process's environment unchanged.
extern char** environ;

namespace {

// The builds are measured in this order. main keeps one Misura per entry at the same index, so the
// printed tables follow this order whatever the number of jobs.
const int ARCHITETTURE[] = {75, 80, 86, 89, 90, 120};
constexpr std::uint32_t CODICE_NOP = 0x918;  // low 12 bits of a NOP on 7.5 and later

// Runs a program with standard output and error into `registro`; true when it exits with 0.
bool esegui(const std::vector<std::string>& argomenti, const std::string& registro) {
    // argv points into the strings of argomenti, which stay alive and unchanged until the spawn
    // returns. The trailing nullptr ends the list as exec expects.
    std::vector<char*> argv;
    for (const std::string& a : argomenti) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t azioni;
    posix_spawn_file_actions_init(&azioni);
    // Descriptor 1 is opened onto the log, truncating it, and only then is 2 made a copy of 1.
    // Both streams therefore share one file and one position, so the log holds nvcc's errors and
    // ptxas's report together.
    posix_spawn_file_actions_addopen(&azioni, 1, registro.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&azioni, 1, 2);
    pid_t pid = 0;
    // posix_spawnp looks argv[0] up in PATH when it has no slash, so --nvcc may be a bare program
    // name. A nonzero e means the child never ran.
    const int e = posix_spawnp(&pid, argv[0], &azioni, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&azioni);
    if (e != 0) return false;
    int stato = 0;
    // The wait is repeated until it reaps the child, so an interrupted waitpid does not lose the
    // exit status.
    while (waitpid(pid, &stato, 0) < 0) {
    }
    // A child killed by a signal counts as a failure, as does any nonzero exit code.
    return WIFEXITED(stato) && WEXITSTATUS(stato) == 0;
}

// Reads the whole file as bytes; a missing or unreadable file gives an empty string.
std::string leggi_testo(const std::string& percorso) {
    std::ifstream f(percorso, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Instructions per kernel: every ".text.<name>" section, its trailing alignment NOPs left out.
std::map<std::string, long> istruzioni_per_kernel(const std::string& cubin) {
    // Every offset below is checked against d's size before use, so a short or malformed cubin
    // gives an empty or partial map.
    const std::string d = leggi_testo(cubin);
    std::map<std::string, long> conti;
    Elf64_Ehdr eh;
    if (d.size() < sizeof eh) return conti;
    std::memcpy(&eh, d.data(), sizeof eh);
    // Only a 64-bit ELF file is accepted; anything else gives an empty map.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return conti;
    // Reads section header i and returns false when the header, or the bytes it points to, fall
    // outside the file. The tests are written as d.size() - pos and d.size() - sh_offset so that
    // no sum can overflow.
    const auto intestazione = [&](unsigned i, Elf64_Shdr& sh) {
        const std::uint64_t pos = eh.e_shoff + std::uint64_t{i} * eh.e_shentsize;
        if (pos > d.size() || d.size() - pos < sizeof sh) return false;
        std::memcpy(&sh, d.data() + pos, sizeof sh);
        return sh.sh_offset <= d.size() && sh.sh_size <= d.size() - sh.sh_offset;
    };
    Elf64_Shdr nomi;
    // Section names are offsets into the section-name string table, so without that table no
    // kernel can be named.
    if (!intestazione(eh.e_shstrndx, nomi)) return conti;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        // A section whose name offset lies past the end is skipped. The name is read up to its
        // NUL, and c_str guarantees one at the end of the buffer.
        if (!intestazione(i, sh) || nomi.sh_offset + sh.sh_name >= d.size()) continue;
        const std::string nome(d.c_str() + nomi.sh_offset + sh.sh_name);
        if (nome.rfind(".text.", 0) != 0) continue;
        // For example, a 0x1A0-byte section holds 26 instructions; if its last three carry the NOP
        // code, the count becomes 23.
        long n = static_cast<long>(sh.sh_size / 16);
        while (n > 0) {
            std::uint32_t basso = 0;
            // The first 4 bytes of instruction n-1 are read. Counting stops at the first non-NOP
            // from the end, so NOPs inside the code are still counted.
            std::memcpy(&basso, d.data() + sh.sh_offset + 16 * static_cast<std::uint64_t>(n - 1), 4);
            if ((basso & 0xFFF) != CODICE_NOP) break;
            --n;
        }
        // The ".text." prefix is dropped, so the key is the kernel's mangled symbol, the same name
        // ptxas reports.
        conti[nome.substr(6)] = n;
    }
    return conti;
}

// Demangles a symbol, then cuts everything from the first '(' and a leading "void ". For example,
// "_Z3fooi" becomes "foo(int)" and then "foo". A name that does not demangle is used as it stands.
std::string leggibile(const std::string& simbolo) {
    int stato = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(simbolo.c_str(), nullptr, nullptr, &stato),
                                                  &std::free);
    std::string s = stato == 0 && d ? d.get() : simbolo;
    const auto parentesi = s.find('(');
    if (parentesi != std::string::npos) s.erase(parentesi);
    return s.rfind("void ", 0) == 0 ? s.substr(5) : s;
}

// One function as ptxas reports it.
struct Funzione {
    std::string nome;
    // -1 means no "Used N registers" line was assigned. That stays so for callees, since only the
    // kernel's count is ever set.
    int registri = -1;
    long spill_scritti = 0, spill_letti = 0;
};

// An entry function and the separate functions it calls, in ptxas's order.
struct Voce {
    Funzione kernel;
    std::vector<Funzione> chiamate;
};

// Parses ptxas -v output line by line. "Compiling entry function" opens a new Voce. "Function
// properties for X" makes the kernel, or a newly appended callee, the target of the next spill
// line. "Used N registers" always goes to the last entry's kernel. Lines before the first entry
// are ignored.
std::vector<Voce> leggi_ptxas(const std::string& testo) {
    static const std::regex ENTRATA(R"(Compiling entry function '([^']+)')");
    static const std::regex PROPRIETA(R"(Function properties for (\S+))");
    static const std::regex SPILL(R"((\d+) bytes spill stores, (\d+) bytes spill loads)");
    static const std::regex REGISTRI(R"(Used (\d+) registers)");
    std::vector<Voce> voci;
    Funzione* attuale = nullptr;
    std::istringstream righe(testo);
    std::string riga;
    std::smatch m;
    while (std::getline(righe, riga)) {
        if (std::regex_search(riga, m, ENTRATA)) {
            voci.push_back(Voce{Funzione{m[1]}, {}});
            // Resetting attuale keeps a spill line that comes before the next properties line from
            // being credited to the previous entry's function.
            attuale = nullptr;
        } else if (std::regex_search(riga, m, PROPRIETA) && !voci.empty()) {
            Voce& v = voci.back();
            if (m[1] == v.kernel.nome) {
                attuale = &v.kernel;
            } else {
                v.chiamate.push_back(Funzione{m[1]});
                // attuale points into chiamate, and it is reassigned right after each push_back,
                // so it never refers to an element that the push has moved.
                attuale = &v.chiamate.back();
            }
        } else if (std::regex_search(riga, m, SPILL) && attuale) {
            attuale->spill_scritti = std::stol(m[1]);
            attuale->spill_letti = std::stol(m[2]);
        } else if (std::regex_search(riga, m, REGISTRI) && !voci.empty()) {
            // The count goes to the kernel even when the last properties line named a callee.
            voci.back().kernel.registri = std::stoi(m[1]);
        }
    }
    return voci;
}

// Results for one architecture. The maps and ptxas are filled only when riuscita is true;
// otherwise errore holds the log of the failed build.
struct Misura {
    int arch = 0;
    bool riuscita = false;
    std::string errore;
    std::map<std::string, long> solo;     // prodotto_solo.cu
    std::map<std::string, long> modulo;   // the module's kernels
    std::vector<Voce> ptxas;
};

// Builds the standalone file, then the module, into per-sm file names in cartella, so parallel
// calls for different architectures never share a file. The module is built only if the first
// build succeeded.
Misura misura(int arch, const std::string& nvcc, const std::string& cartella, const std::string& sorgenti,
              const std::string& generati) {
    Misura r;
    r.arch = arch;
    const std::string sm = "sm_" + std::to_string(arch);
    const std::vector<std::string> comuni = {nvcc, "-cubin", "-arch=" + sm, "-O3", "-DNDEBUG", "-std=c++17",
                                             "--expt-relaxed-constexpr", "-I" + sorgenti + "/include",
                                             "-I" + sorgenti + "/src", "-I" + generati};
    std::vector<std::string> solo = comuni;
    const std::string cubin_solo = cartella + "/solo_" + sm + ".cubin", log_solo = cartella + "/solo_" + sm + ".log";
    solo.insert(solo.end(), {sorgenti + "/tools/prodotto_solo.cu", "-o", cubin_solo});
    if (!esegui(solo, log_solo)) {
        r.errore = leggi_testo(log_solo);
        return r;
    }
    std::vector<std::string> modulo = comuni;
    const std::string cubin = cartella + "/modulo_" + sm + ".cubin", log = cartella + "/modulo_" + sm + ".log";
    // -Xptxas=-v makes ptxas print the per-function report, which reaches the same log and is
    // parsed from there.
    modulo.insert(modulo.end(), {"-Xptxas=-v", sorgenti + "/cuda/poseidon_gpu.cu", "-o", cubin});
    if (!esegui(modulo, log)) {
        r.errore = leggi_testo(log);
        return r;
    }
    r.solo = istruzioni_per_kernel(cubin_solo);
    r.modulo = istruzioni_per_kernel(cubin);
    r.ptxas = leggi_ptxas(leggi_testo(log));
    r.riuscita = true;
    return r;
}

// Instructions of kernel k minus those of kernel base, or -1 when either is missing. For example,
// {k: 40, base: 12} gives 28.
long differenza(const std::map<std::string, long>& m, const char* k, const char* base) {
    const auto a = m.find(k), b = m.find(base);
    return a == m.end() || b == m.end() ? -1 : a->second - b->second;
}

// Matched as a substring of the mangled name, so every instantiation counts.
bool di_ricerca(const std::string& nome) { return nome.find("k_cerca_nonce") != std::string::npos; }

// Successful measurements only; main has already reported the failed ones on stderr.
void stampa(const std::vector<Misura>& misure) {
    std::printf("Device instructions (16 bytes each) of the computation alone\n");
    std::printf("%-8s %10s %10s %14s\n", "arch", "product", "R4 S-box", "7.5 routine");
    for (const Misura& m : misure) {
        if (!m.riuscita) continue;
        // The product and the 7.5 routine are measured against k_solo_base, and the S-box against
        // k_solo_base_r4.
        std::printf("sm_%-5d %10ld %10ld %14ld\n", m.arch, differenza(m.solo, "k_solo_prodotto", "k_solo_base"),
                    differenza(m.solo, "k_solo_sbox", "k_solo_base_r4"),
                    differenza(m.solo, "k_solo_prodotto_sm75", "k_solo_base"));
    }
    std::printf("\nSearch kernels (ptxas): registers, spill bytes stored/loaded by the kernel and by the\n"
                "separate functions it calls, instructions of the kernel's section (its called functions included)\n");
    std::printf("%-8s %-38s %5s %13s %17s %8s\n", "arch", "kernel", "regs", "spill st/ld", "callees st/ld",
                "instrs");
    for (const Misura& m : misure) {
        if (!m.riuscita) continue;
        for (const Voce& v : m.ptxas) {
            if (!di_ricerca(v.kernel.nome)) continue;
            // The callees' spill bytes are summed, so one column shows their total per kernel.
            long st = 0, ld = 0;
            for (const Funzione& f : v.chiamate) {
                st += f.spill_scritti;
                ld += f.spill_letti;
            }
            // Looked up by the mangled name that ptxas gave; -1 is printed when the cubin has no
            // section by that name.
            const auto istr = m.modulo.find(v.kernel.nome);
            const std::string spill = std::to_string(v.kernel.spill_scritti) + "/" + std::to_string(v.kernel.spill_letti);
            const std::string chiamate = std::to_string(st) + "/" + std::to_string(ld);
            std::printf("sm_%-5d %-38s %5d %13s %17s %8ld\n", m.arch, leggibile(v.kernel.nome).c_str(),
                        v.kernel.registri, spill.c_str(), chiamate.c_str(),
                        istr == m.modulo.end() ? -1L : istr->second);
            for (const Funzione& f : v.chiamate)
                std::printf("%-8s   calls %s: spill %ld/%ld\n", "", leggibile(f.nome).c_str(), f.spill_scritti,
                            f.spill_letti);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto opzioni =
        p2b_costo::leggi_opzioni({argv + 1, argv + argc}, {P2B_NVCC, zelk::processori_logici()});
    if (!opzioni) {
        std::fprintf(stderr, "p2b_costo_dispositivo: %s (usage: %s)\n", opzioni.errore().c_str(),
                     p2b_costo::USO);
        return 2;
    }
    // mkdtemp fills in the X's in place, and cartella points into modello, so modello must outlive
    // every use of cartella.
    char modello[] = "/tmp/p2b_costo_XXXXXX";
    const char* cartella = mkdtemp(modello);
    if (!cartella) {
        std::perror("mkdtemp");
        return 1;
    }
    // The vector is sized before the threads start, and each task writes only its own index, so no
    // lock is needed.
    std::vector<Misura> misure(std::size(ARCHITETTURE));
    p2b_costo::in_parallelo(misure.size(), opzioni->lavori, [&](std::size_t i) {
        misure[i] = misura(ARCHITETTURE[i], opzioni->nvcc, cartella, P2B_SORGENTI, P2B_GENERATI);
    });
    // Failures are printed with their logs before the tables; the tables still show the
    // architectures that built.
    bool tutte = true;
    for (const Misura& m : misure) {
        if (m.riuscita) continue;
        tutte = false;
        std::fprintf(stderr, "sm_%d: the build failed:\n%s\n", m.arch, m.errore.c_str());
    }
    stampa(misure);
    std::error_code e;
    // The error_code overload keeps a cleanup failure from throwing or changing the exit status.
    std::filesystem::remove_all(cartella, e);
    return tutte ? 0 : 1;
}
