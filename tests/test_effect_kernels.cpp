// The cheap effects' block loops (vol, gain, dcshift, remix and the biquads'
// output) have vectorised variants: each must give the samples and the clip
// counts of the plain per-sample rule, for every variant the processor runs.
// Whole chains are also pinned by checksums of their output, computed with
// the plain loops, so that the effects' results stay what they were.
#include "chain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace wyntest;

namespace {

// Full-scale noise with the values where rounding and saturation change
// mixed in. Its own generator, so that every build sees the same samples.
Samples edgy_noise(size_t frames, unsigned channels, uint32_t seed)
{
  static wyn_sample_t const edges[] = {WYN_SAMPLE_MIN, WYN_SAMPLE_MAX, 0, 1, -1,
                                       WYN_SAMPLE_MIN + 1, WYN_SAMPLE_MAX - 1, 1 << 30,
                                       -(1 << 30), 0x7fff8000, -0x7fff8000};
  Samples v(frames * channels);
  uint32_t x = seed;
  for (size_t i = 0; i < v.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    uint32_t const r = x;
    if (r % 61 == 0)
      v[i] = edges[(r >> 8) % (sizeof edges / sizeof *edges)];
    else if (r % 7 == 0)
      v[i] = wyn_sample_t(r) >> 8; // quiet stretches keep the filters off the rails
    else
      v[i] = wyn_sample_t(r);
  }
  return v;
}

// FNV-1a over the samples' bytes in a fixed order.
uint64_t checksum(Samples const &s)
{
  uint64_t h = 14695981039346656037ull;
  for (wyn_sample_t v : s) {
    uint32_t const u = uint32_t(v);
    for (int b = 0; b < 4; ++b) {
      h ^= (u >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

struct ChecksumCase {
  std::vector<Words> effects;
  unsigned channels;
  uint64_t sum;
  uint64_t clips;
};

std::ostream &operator<<(std::ostream &os, ChecksumCase const &c)
{
  for (Words const &w : c.effects) {
    for (std::string const &s : w) os << s << ' ';
    os << "| ";
  }
  return os << c.channels << " channels";
}

class ChainChecksum : public testing::TestWithParam<ChecksumCase> {};

// The same output and clips whatever the chain's buffer size, so that block
// boundaries of any length are crossed.
TEST_P(ChainChecksum, UnchangedOutput)
{
  ChecksumCase const &c = GetParam();
  Samples const in = edgy_noise(40000, c.channels, 12345 + c.channels);
  for (size_t buffer : {size_t(8192), size_t(1001), size_t(30)}) {
    ChainSetup setup;
    setup.rate = 44100;
    setup.channels = c.channels;
    setup.buffer = buffer;
    ChainResult const r = run_effects(c.effects, in, setup);
    ASSERT_EQ(r.flow, 0) << "buffer " << buffer;
    EXPECT_EQ(checksum(r.out), c.sum) << "buffer " << buffer << ", " << r.out.size() << " samples";
    EXPECT_EQ(r.clips, c.clips) << "buffer " << buffer;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChainChecksum,
    testing::Values(
        ChecksumCase{{{"vol", "0.999"}}, 2, 752718610743546238u, 0u},
        ChecksumCase{{{"vol", "-1.5"}}, 3, 6695485598661590420u, 34726u},
        ChecksumCase{{{"vol", "2"}}, 1, 8552567374523260794u, 17423u},
        ChecksumCase{{{"vol", "-1"}}, 6, 17469079694788877867u, 341u},
        ChecksumCase{{{"gain", "-0.01"}}, 2, 9482445740289498951u, 0u},
        ChecksumCase{{{"gain", "3"}}, 3, 16999679597137117906u, 30530u},
        ChecksumCase{{{"gain", "-6.0206"}}, 6, 6796265218945822502u, 0u},
        ChecksumCase{{{"dcshift", "0.001"}}, 2, 2035290332659451699u, 378u},
        ChecksumCase{{{"dcshift", "-0.5"}}, 1, 14720683507323295912u, 8760u},
        ChecksumCase{{{"remix", "1v.6,2v.4", "1v.4,2v.6"}}, 2, 12417477581718003030u, 0u},
        ChecksumCase{{{"remix", "2", "1"}}, 2, 2707115223387195455u, 0u},
        ChecksumCase{{{"remix", "-"}}, 3, 2128426279319459626u, 0u},
        ChecksumCase{{{"remix", "3v2,1", "0", "2i3", "1-3"}}, 3, 9867734874093311931u, 27568u},
        ChecksumCase{{{"remix", "1,2", "3v0.7,4", "5-6", "6p-3", "1", "2v-1.25"}}, 6, 12130235013882344957u, 12293u},
        ChecksumCase{{{"remix", "1v3"}}, 1, 7309970574917681868u, 23099u},
        ChecksumCase{{{"equalizer", "1000", "1q", "-3"}}, 2, 11521356091711887483u, 722u},
        ChecksumCase{{{"equalizer", "300", "2q", "12"}}, 1, 6084565308230923423u, 1904u},
        ChecksumCase{{{"highpass", "100"}}, 3, 18062339952208701295u, 2758u},
        ChecksumCase{{{"bass", "6"}}, 6, 4581128706270271343u, 4911u},
        ChecksumCase{{{"vol", "0.999"}, {"gain", "-0.5"}, {"remix", "2", "1"}, {"dcshift", "0.01"},
                      {"equalizer", "1000", "1q", "-3"}, {"vol", "1.2"}},
                     2, 2710262441832414380u, 7187u}));

} // namespace
