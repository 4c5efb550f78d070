// Pseudo-random numbers for game logic (names, picks): one generator for the process,
// seeded from the system's random source, safe to call from any thread.
#pragma once

#include "rtl/Types.h"

namespace rtl {

// A number from 0 to ARange - 1; 0 when ARange is 0 or less.
Integer Random(Integer ARange);
// A number in [0, 1).
double Random();
// Seeds the generator anew from the system's random source.
void Randomize();
// Seeds the generator with a fixed value, so that the numbers that follow repeat.
void RandSeed(Cardinal ASeed);

}  // namespace rtl
