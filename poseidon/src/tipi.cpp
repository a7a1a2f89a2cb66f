#include <poseidon2b/tipi.hpp>
