/*
 * Prepares the standard streams, then runs the worker's main with the arguments.
 */
#include "console/flussi.hpp"
#include "opzioni.hpp"
#include "worker_main.hpp"

int main(int argc, char** argv) {
    zelk_worker::prepara_flussi();
    return zelk_worker::main(zelk_worker::argomenti_da(argc, argv));
}
