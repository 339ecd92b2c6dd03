// The bit generator that replays a word and then a PCG64 stream, driven by
// a plan of calls: prints each value it gives, one per line. Usage:
//   replay_words STATE_HI STATE_LO INC_HI INC_LO PLAN
// with the 128-bit state and increment in hexadecimal halves and PLAN a word
// of '3' (next_uint32) and '6' (next_uint64). The replayed word is the
// stream's first, so the values are those of numpy's PCG64 from that state.
#include "compute/normal_stream.cpp"

#include <cstdio>
#include <cstdlib>

namespace {

compute::Uint128 wide(const char* hi, const char* lo) {
    return (compute::Uint128{std::strtoull(hi, nullptr, 16)} << 64) | compute::Uint128{std::strtoull(lo, nullptr, 16)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    compute::Pcg64 gen;
    gen.state = wide(argv[1], argv[2]);
    gen.inc = wide(argv[3], argv[4]);
    compute::Replay replay{&gen, gen.next(), true};
    compute::BitGen bits{&replay, compute::replay_next64, compute::replay_next32, compute::replay_next_double,
                         compute::replay_next64};
    for (const char* call = argv[5]; *call; ++call) {
        if (*call == '3') {
            std::printf("%lu\n", static_cast<unsigned long>(bits.next_uint32(bits.state)));
        } else {
            std::printf("%llu\n", static_cast<unsigned long long>(bits.next_uint64(bits.state)));
        }
    }
    return 0;
}
