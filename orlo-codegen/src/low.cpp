#include "orlo/codegen/low.hpp"

// The identifier types are header-only; this unit keeps the header compiled on its own.
