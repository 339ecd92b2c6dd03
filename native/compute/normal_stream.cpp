#include "compute/normal_stream.hpp"

#include <cmath>
#include <cstring>

namespace compute {
namespace {

constexpr std::uint64_t kWordMask = 0x000fffffffffffffULL;  // 52 bits
constexpr double kDoubleUnit = 1.0 / 9007199254740992.0;    // 2^-53

// A word of the sampler split as the sampler splits it: the layer in the low
// 8 bits, then the sign bit, then 52 bits of magnitude.
struct Split {
    unsigned layer;
    bool negative;
    std::uint64_t magnitude;
};
Split split(std::uint64_t r) {
    return {static_cast<unsigned>(r & 0xff), ((r >> 8) & 1) != 0, (r >> 9) & kWordMask};
}
std::uint64_t word(unsigned layer, bool negative, std::uint64_t magnitude) {
    return (magnitude << 9) | (std::uint64_t{negative} << 8) | layer;
}

// The half word that numpy's bit generators keep between two 32-bit draws:
// a draw takes the low half of a new word and keeps its high half for the
// next one (64-bit draws pass it by, as numpy's do).
struct HalfWord {
    bool kept = false;
    std::uint32_t half = 0;
};
template <std::uint64_t (*Next64)(void*)>
std::uint32_t next32(void* st, HalfWord& h) {
    if (h.kept) {
        h.kept = false;
        return h.half;
    }
    const std::uint64_t w = Next64(st);
    h.kept = true;
    h.half = static_cast<std::uint32_t>(w >> 32);
    return static_cast<std::uint32_t>(w & 0xffffffffULL);
}

// A bit generator that gives one word again, then the rest of a stream.
struct Replay {
    Pcg64* gen;
    std::uint64_t first;
    bool pending;
    HalfWord half{};
};
std::uint64_t replay_next64(void* st) {
    auto* r = static_cast<Replay*>(st);
    if (r->pending) {
        r->pending = false;
        return r->first;
    }
    return r->gen->next();
}
std::uint32_t replay_next32(void* st) { return next32<replay_next64>(st, static_cast<Replay*>(st)->half); }
double replay_next_double(void* st) { return static_cast<double>(replay_next64(st) >> 11) * kDoubleUnit; }

// A bit generator that gives a chosen word, then 0 and all ones by turns
// (words with which every path of the sampler ends within a few), and
// counts the words taken.
struct Script {
    std::uint64_t first;
    std::size_t taken = 0;
    HalfWord half{};
};
std::uint64_t script_next64(void* st) {
    auto* s = static_cast<Script*>(st);
    const std::size_t at = s->taken++;
    if (at == 0) return s->first;
    return at % 2 == 1 ? 0 : ~std::uint64_t{0};
}
std::uint32_t script_next32(void* st) { return next32<script_next64>(st, static_cast<Script*>(st)->half); }
double script_next_double(void* st) { return static_cast<double>(script_next64(st) >> 11) * kDoubleUnit; }

// The sampler's value for one chosen first word, and how many words it took.
double sample_of(NormalSampler sampler, std::uint64_t first, std::size_t& taken) {
    Script s{first};
    BitGen g{&s, script_next64, script_next32, script_next_double, script_next64};
    const double v = sampler(&g);
    taken = s.taken;
    return v;
}

// Values from out[i] on while the sampler's fast path takes them: returns
// the position of the first it does not take (its word in r), or n. The
// state is stepped in a local whose address is never taken, so that it stays
// in registers.
std::size_t fast_run(Pcg64& gen, const NormalTables& t, double* out, std::size_t i, std::size_t n,
                     std::uint64_t& r) {
    Pcg64 local = gen;
    for (; i < n; ++i) {
        r = local.next();
        const Split s = split(r);
        if (s.magnitude >= t.ki[s.layer]) break;
        // The sign as a flipped bit, which -x is, without a branch on it.
        const double x = static_cast<double>(s.magnitude) * t.wi[s.layer];
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        bits ^= std::uint64_t{s.negative} << 63;
        std::memcpy(&out[i], &bits, sizeof bits);
    }
    gen = local;
    return i;
}

}  // namespace

bool read_normal_tables(NormalSampler sampler, NormalTables& t) {
    if (!sampler) return false;
    t.sampler = sampler;
    for (unsigned layer = 0; layer < 256; ++layer) {
        // Magnitude 1 taken at once gives the layer's scale. A layer that
        // takes no magnitude above 0 at once (numpy's has one) leaves every
        // value but 0 to the sampler, and needs no scale.
        std::size_t taken = 0;
        const double scale = sample_of(sampler, word(layer, false, 1), taken);
        if (taken != 1) {
            const double zero = sample_of(sampler, word(layer, false, 0), taken);
            t.wi[layer] = 0.0;
            t.ki[layer] = taken == 1 ? 1 : 0;
            if (taken == 1 && (zero != 0.0 || std::signbit(zero))) return false;
            continue;
        }
        if (!(scale > 0.0) || !std::isfinite(scale)) return false;
        t.wi[layer] = scale;
        // The bound: the least magnitude the sampler does not accept at once.
        std::uint64_t inside = 1, outside = kWordMask + 1;
        while (outside - inside > 1) {
            const std::uint64_t mid = inside + (outside - inside) / 2;
            const double v = sample_of(sampler, word(layer, false, mid), taken);
            if (taken == 1) {
                if (v != static_cast<double>(mid) * scale) return false;
                inside = mid;
            } else {
                outside = mid;
            }
        }
        t.ki[layer] = outside;
        // Taken at once, the sign as the sampler gives it.
        if (sample_of(sampler, word(layer, true, inside), taken) != -(static_cast<double>(inside) * scale) ||
            taken != 1) {
            return false;
        }
    }
    return true;
}

void fill_normal(Pcg64& gen, const NormalTables& t, double* out, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::uint64_t r = 0;
        i = fast_run(gen, t, out, i, n, r);
        if (i == n) break;
        // Beyond the fast path: numpy's sampler, from this word on.
        Replay rp{&gen, r, true};
        BitGen g{&rp, replay_next64, replay_next32, replay_next_double, replay_next64};
        out[i++] = t.sampler(&g);
    }
}

}  // namespace compute
