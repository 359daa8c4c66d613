// Unpredictable numbers from the operating system's random source.
#pragma once

#include <cstdint>

namespace platform {

// Uniform in 0..65535; never a value derived from a clock.
uint16_t Random16();

// For fuzzing: Random16() returns source() until called with nullptr.
void SetRandom16ForTesting(uint16_t (*source)());

// A 64-bit value for seeding hash tables.
uint64_t Random64();

}  // namespace platform
