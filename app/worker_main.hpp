#pragma once
// The entry of zelk-gpu: reads the command line once and runs the mode it selects.
#include "opzioni.hpp"

namespace zelk_worker {

// Returns the process's exit code once a mode has finished (mining never finishes).
int main(const Argomenti& argomenti);

}  // namespace zelk_worker
