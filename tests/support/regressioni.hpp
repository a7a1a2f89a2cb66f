#pragma once
// The inputs a fuzzer once found troublesome, kept in tests/data/fuzz-regressions/<target>
// so that the tests replay every one of them.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_test {

struct Regressione {
    std::filesystem::path percorso;
    std::string dati;
};

// The folder of the kept inputs for fuzz target `bersaglio`.
inline std::filesystem::path cartella_regressioni(std::string_view bersaglio) {
    return std::filesystem::path(ZELK_TEST_DATA) / "fuzz-regressions" / bersaglio;
}

// Every regular file in `cartella`, read whole.
inline std::vector<Regressione> regressioni(const std::filesystem::path& cartella) {
    std::vector<Regressione> tutte;
    for (const auto& f : std::filesystem::directory_iterator(cartella)) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        tutte.push_back({f.path(), std::string((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>())});
    }
    return tutte;
}

}  // namespace zelk_test
