#pragma once
// The version line and the help text.
#include <string>

namespace zelk_worker {

// The program name, a blank, the version and a newline.
std::string riga_versione();

// The help text with the fee percentage filled in; every line ends with a newline.
std::string testo_aiuto();

}  // namespace zelk_worker
