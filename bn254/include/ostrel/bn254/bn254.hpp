#pragma once
// BN254 (alt_bn128): fields, extension tower, groups and pairing.

#include "ostrel/bn254/curve.hpp"    // IWYU pragma: export
#include "ostrel/bn254/field.hpp"    // IWYU pragma: export
#include "ostrel/bn254/pairing.hpp"  // IWYU pragma: export
#include "ostrel/bn254/tower.hpp"    // IWYU pragma: export
