// Standard normal numbers as numpy's Generator(PCG64).standard_normal gives
// them, made natively: the PCG64 stream stepped inline and the fast path of
// numpy's ziggurat sampler taken here, with the tables read off numpy's own
// sampler by feeding it chosen words. The rare values beyond the fast path
// are left to numpy's sampler itself, so that every value is numpy's.
// Callers check the whole against numpy before relying on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <numpy/random/bitgen.h>

namespace compute {

__extension__ typedef unsigned __int128 Uint128;

// numpy's bit generator interface, from the header numpy ships for it.
using BitGen = ::bitgen_t;

// numpy's standard normal sampler: one value from a bit generator.
using NormalSampler = double (*)(BitGen*);

// PCG64 (the 128-bit LCG with the XSL-RR output) as numpy's PCG64 steps it:
// the state advances, then the new state gives the word.
struct Pcg64 {
    Uint128 state = 0, inc = 0;
    std::uint64_t next() {
        constexpr Uint128 kMultiplier =
            (Uint128{0x2360ED051FC65DA4ULL} << 64) | Uint128{0x4385DF649FCCF645ULL};
        state = state * kMultiplier + inc;
        const std::uint64_t hi = static_cast<std::uint64_t>(state >> 64), lo = static_cast<std::uint64_t>(state);
        const unsigned rot = static_cast<unsigned>(hi >> 58);
        const std::uint64_t x = hi ^ lo;
        return (x >> rot) | (x << ((64u - rot) & 63u));
    }
};

// The ziggurat's 256 layers: the scale of each layer's 52-bit word and the
// bound below which the word lands inside the layer.
struct NormalTables {
    double wi[256];
    std::uint64_t ki[256];
    NormalSampler sampler = nullptr;
};

// Reads the tables off `sampler`; false when its answers do not fit the
// layout assumed here (the native path is then not to be used).
bool read_normal_tables(NormalSampler sampler, NormalTables& tables);

// n values of gen's stream, as numpy's sampler draws them one by one.
void fill_normal(Pcg64& gen, const NormalTables& tables, double* out, std::size_t n);

}  // namespace compute
