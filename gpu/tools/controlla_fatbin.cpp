// Checks the device code embedded in a program: its .nv_fatbin section must hold exactly one
// machine-code image for each of the six architectures and no PTX.
// Usage: controlla_fatbin <program>   (exit 0 when it holds, 1 otherwise, 2 on unreadable input)
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t MAGIA_FATBIN = 0xBA55ED50;
constexpr std::uint16_t TIPO_PTX = 1;
constexpr std::uint16_t TIPO_ELF = 2;
// The program passes only if each of these six architectures has exactly one ELF entry, with no
// PTX, no entry of another kind and no other architecture.
const int ARCHITETTURE[] = {75, 80, 86, 89, 90, 120};

// Copies a T from byte pos of d with memcpy, so unaligned offsets are fine; it returns false when
// the T would run past the end, and the check never adds pos to sizeof(T), so a large offset taken
// from the file cannot wrap.
template <class T>
bool leggi(const std::vector<unsigned char>& d, std::size_t pos, T& out) {
    if (pos > d.size() || d.size() - pos < sizeof(T)) return false;
    std::memcpy(&out, d.data() + pos, sizeof(T));
    return true;
}

// One fat binary: a 16-byte header (magic, version, header size, size of what follows), then
// entries, each with its own header (kind, header size, payload size, architecture, ...).
struct IntestazioneFatbin {
    std::uint32_t magia;
    std::uint16_t versione;
    std::uint16_t dimensione_intestazione;
    std::uint64_t dimensione;
};

// Packed, so the struct lays out its fields as consecutive bytes, 32 in all, for the memcpy in
// leggi.
struct __attribute__((packed)) IntestazioneVoce {
    std::uint16_t tipo;
    std::uint16_t sconosciuto1;
    std::uint32_t dimensione_intestazione;
    std::uint64_t dimensione;
    std::uint32_t dimensione_compressa;
    std::uint32_t sconosciuto2;
    std::uint16_t minore;
    std::uint16_t maggiore;
    std::uint32_t architettura;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: controlla_fatbin <program>\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    // An unopenable file leaves d empty, so the ELF header read below fails and the exit is 2.
    const std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Elf64_Ehdr eh;
    if (!leggi(d, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
        std::fprintf(stderr, "%s: not a 64-bit ELF file\n", argv[1]);
        return 2;
    }
    Elf64_Shdr nomi;
    // Header of the section-name string table; every later header offset is checked by leggi, and
    // any read past the end exits 2.
    if (!leggi(d, eh.e_shoff + std::uint64_t{eh.e_shstrndx} * eh.e_shentsize, nomi)) return 2;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sezioni;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        if (!leggi(d, eh.e_shoff + std::uint64_t{i} * eh.e_shentsize, sh)) return 2;
        const std::size_t pos_nome = nomi.sh_offset + sh.sh_name;
        if (pos_nome >= d.size()) return 2;
        // strnlen stops at the end of the file, so a name with no terminating zero stays in range.
        const std::string nome(reinterpret_cast<const char*>(d.data() + pos_nome),
                               strnlen(reinterpret_cast<const char*>(d.data() + pos_nome), d.size() - pos_nome));
        // Every section with this name is kept and checked.
        if (nome == ".nv_fatbin") sezioni.emplace_back(sh.sh_offset, sh.sh_size);
    }
    if (sezioni.empty()) {
        std::printf("no .nv_fatbin section: the program carries no device code\n");
        return 1;
    }

    std::map<int, int> elf_per_arch;
    int ptx = 0, altri = 0;
    for (auto [inizio, dimensione] : sezioni) {
        std::size_t pos = inizio;
        const std::size_t fine = inizio + dimensione;
        while (pos + sizeof(IntestazioneFatbin) <= fine) {
            IntestazioneFatbin fh;
            if (!leggi(d, pos, fh)) return 2;
            if (fh.magia != MAGIA_FATBIN) {
                // Padding between fat binaries.
                pos += 8;
                continue;
            }
            // Entries start after the header's declared size, and fine_fatbin bounds them.
            std::size_t voce = pos + fh.dimensione_intestazione;
            const std::size_t fine_fatbin = voce + fh.dimensione;
            if (fine_fatbin > fine) {
                std::printf("fat binary at %zu runs past its section\n", pos);
                return 1;
            }
            while (voce + sizeof(IntestazioneVoce) <= fine_fatbin) {
                IntestazioneVoce vh;
                // A zero header size counts as unreadable: with a zero payload as well, voce would
                // never advance.
                if (!leggi(d, voce, vh) || vh.dimensione_intestazione == 0) return 2;
                const char* tipo = vh.tipo == TIPO_PTX ? "PTX" : vh.tipo == TIPO_ELF ? "SASS" : "other";
                std::printf("%-5s sm_%u, %llu bytes\n", tipo, vh.architettura,
                            static_cast<unsigned long long>(vh.dimensione));
                if (vh.tipo == TIPO_PTX)
                    ++ptx;
                else if (vh.tipo == TIPO_ELF)
                    ++elf_per_arch[static_cast<int>(vh.architettura)];
                else
                    ++altri;
                voce += vh.dimensione_intestazione + vh.dimensione;
            }
            // The next fat binary starts at the declared end, even if the entries left bytes
            // unread before it.
            pos = fine_fatbin;
        }
    }

    // For example, two sm_86 images keep the size at six but make elf_per_arch[86] == 2, so the
    // result is WRONG; an extra sm_87 makes the size seven. count() runs before [], so an absent
    // architecture is not inserted into the map.
    bool buono = ptx == 0 && altri == 0 && elf_per_arch.size() == std::size(ARCHITETTURE);
    for (int a : ARCHITETTURE) buono = buono && elf_per_arch.count(a) && elf_per_arch[a] == 1;
    std::printf("%s: %d PTX, %zu SASS architectures\n", buono ? "ok" : "WRONG", ptx, elf_per_arch.size());
    return buono ? 0 : 1;
}
