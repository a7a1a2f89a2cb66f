#include "versione.hpp"
