// The GPU module built by nvcc for the real cards.
#include "modulo.inc"
