// The GPU module built by the host compiler against the software card, for the tests.
#include "modulo.inc"
