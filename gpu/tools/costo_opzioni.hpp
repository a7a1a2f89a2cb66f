#pragma once
// The device cost tool's command line: which nvcc it runs, and how many at once.
#include <cstdint>
#include <string>
#include <vector>

#include "esito.hpp"

namespace p2b_costo {

inline constexpr const char* USO = "p2b_costo_dispositivo [--nvcc PATH] [--jobs N]";

struct Opzioni {
    std::string nvcc;
    std::uint64_t lavori = 1;  // nvcc runs at once, never 0
    bool operator==(const Opzioni&) const = default;
};

// The arguments after the program name over `predefinite`; an option given twice keeps its
// last value. The error is one line, without the program's name.
zelk::Esito<Opzioni, std::string> leggi_opzioni(const std::vector<std::string>& argomenti,
                                                Opzioni predefinite);

}  // namespace p2b_costo
