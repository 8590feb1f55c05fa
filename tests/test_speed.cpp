// speed, upsample and downsample.
#include "core/getters.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using wyntest::MessageCapture;

namespace {

// Drives one effect directly, without a chain: the constructor creates it and reads the options,
// the test calls start, and flow passes samples. State kept by the effect carries over from one
// flow call to the next.
struct Fx {
  wyn_effect_t *e;
  int rc;
  Fx(wyn_effect_handler_t const *h, std::vector<std::string> args)
  {
    e = wyn_create_effect(h);
    std::vector<char *> w;
    // The pointers lead into this constructor's own copy of the arguments, which gives the option
    // parser writable strings but ends when the constructor returns.
    for (auto &a : args) w.push_back(a.data());
    rc = wyn_effect_options(e, int(w.size()), w.data());
    // The input has rate 1000 and length 77, the values the tests later compare with. It must be
    // set before start, which derives the output signal from it.
    e->in_signal = {1000, 1, 16, 77, nullptr};
  }
  ~Fx()
  {
    // A size of zero frees the block. The private data goes first, because it is reached through
    // e.
    vek_realloc(e->private_data, 0);
    vek_realloc(e, 0);
  }
  std::vector<wyn_sample_t> flow(std::vector<wyn_sample_t> const &in, size_t room,
                                 size_t *taken)
  {
    std::vector<wyn_sample_t> out(room);
    // Both counts go in as what is available and come back as what was used. Room is thus the most
    // the effect may write, and the output is cut to what it did write.
    size_t isamp = in.size(), osamp = room;
    EXPECT_EQ(e->handler.flow(e, in.data(), out.data(), &isamp, &osamp), 0);
    out.resize(osamp);
    *taken = isamp;
    return out;
  }
};

struct SpeedCase {
  char const *arg;
  int rc;
  double factor; // 0: usage failure; 1: no-op
};

class Speed : public testing::TestWithParam<SpeedCase> {};

TEST_P(Speed, Factor)
{
  SpeedCase const &c = GetParam();
  MessageCapture cap;
  Fx fx(vek_speed_effect_fn(), {c.arg});
  EXPECT_EQ(fx.rc, c.rc);
  // After refused options the effect must not be started, so the usage message is the last thing
  // checked.
  if (c.rc != 0) {
    EXPECT_TRUE(cap.contains("usage: factor[c]"));
    return;
  }
  int const start = fx.e->handler.start(fx.e);
  // At factor 1 the effect has nothing to do and start says so, which is why the output signal is
  // not looked at.
  if (c.factor == 1) {
    EXPECT_EQ(start, WYN_EFFECT_NO_OP);
    return;
  }
  EXPECT_EQ(start, 0);
  EXPECT_NEAR(fx.e->out_signal.sample_rate, 1000 * c.factor, 1e-9);
  // Speed changes the rate the samples are played at and not their number, so the length stays 77.
  EXPECT_EQ(fx.e->out_signal.total_samples, 77u);
}

// Cents are hundredths of a semitone, 1200 to the octave: 1200c doubles, -1200c halves and 0c is
// factor 1. Zero, negative factors and trailing text are refused.
INSTANTIATE_TEST_SUITE_P(Table, Speed,
                         testing::Values(SpeedCase{"2", 0, 2}, SpeedCase{"1200c", 0, 2},
                                         SpeedCase{"-1200c", 0, 0.5}, SpeedCase{"0.5", 0, 0.5},
                                         SpeedCase{"1", 0, 1}, SpeedCase{"0c", 0, 1},
                                         SpeedCase{"0", -1, 0}, SpeedCase{"-2", -1, 0},
                                         SpeedCase{"2x", -1, 0}, SpeedCase{"2c x", -1, 0},
                                         SpeedCase{"fast", -1, 0}));

TEST(Speed, NeedsExactlyOneArgument)
{
  MessageCapture cap;
  Fx none(vek_speed_effect_fn(), {});
  EXPECT_EQ(none.rc, WYN_FAILURE);
  Fx two(vek_speed_effect_fn(), {"2", "3"});
  EXPECT_EQ(two.rc, WYN_FAILURE);
}

// A null message means that no text is checked. The factor is not used when rc is a failure.
struct FactorCase {
  bool up;
  std::vector<std::string> args;
  int rc;
  unsigned factor;
  char const *message;
};

class Factors : public testing::TestWithParam<FactorCase> {};

TEST_P(Factors, Parse)
{
  FactorCase const &c = GetParam();
  MessageCapture cap;
  Fx fx(c.up ? vek_upsample_effect_fn() : vek_downsample_effect_fn(), c.args);
  EXPECT_EQ(fx.rc, c.rc);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
  if (c.rc != 0) return;
  int const start = fx.e->handler.start(fx.e);
  EXPECT_EQ(start, c.factor == 1 ? WYN_EFFECT_NO_OP : 0);
  EXPECT_DOUBLE_EQ(fx.e->out_signal.sample_rate, c.up ? 1000.0 * c.factor : 1000.0 / c.factor);
}

// Fractions are truncated before the range check: 2.9 becomes 2, while 0.5 becomes 0 and is out of
// range. A number with text after it gets the range message, but a word with no number at all gets
// the usage.
INSTANTIATE_TEST_SUITE_P(
    Table, Factors,
    testing::Values(FactorCase{true, {}, 0, 2, nullptr}, FactorCase{true, {"3"}, 0, 3, nullptr},
                    FactorCase{true, {"2.9"}, 0, 2, nullptr}, FactorCase{true, {"1"}, 0, 1, nullptr},
                    FactorCase{true, {"256"}, 0, 256, nullptr},
                    FactorCase{true, {"257"}, -1, 0, "parameter `factor' must be between 1 and 256"},
                    FactorCase{true, {"3x"}, -1, 0, "parameter `factor' must be between 1 and 256"},
                    FactorCase{true, {"x"}, -1, 0, "usage: [factor (2)]"},
                    FactorCase{true, {"2", "3"}, -1, 0, "usage: [factor (2)]"},
                    FactorCase{false, {"16384"}, 0, 16384, nullptr},
                    FactorCase{false, {"3"}, 0, 3, nullptr},
                    FactorCase{false, {"16385"}, -1, 0, "parameter `factor' must be between 1 and 16384"},
                    FactorCase{false, {"0.5"}, -1, 0, "parameter `factor' must be between 1 and 16384"}));

TEST(Upsample, InsertsZerosAndResumesAGroup)
{
  Fx fx(vek_upsample_effect_fn(), {"3"});
  ASSERT_EQ(fx.e->handler.start(fx.e), 0);
  size_t taken = 0;
  EXPECT_EQ(fx.flow({1, 2}, 100, &taken), (std::vector<wyn_sample_t>{1, 0, 0, 2, 0, 0}));
  EXPECT_EQ(taken, 2u);
  // A group cut short by a full output continues on the next call.
  EXPECT_EQ(fx.flow({5, 6}, 4, &taken), (std::vector<wyn_sample_t>{5, 0, 0, 6}));
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(fx.flow({7}, 3, &taken), (std::vector<wyn_sample_t>{0, 0, 7}));
  EXPECT_EQ(taken, 1u);
}

TEST(Downsample, KeepsTheFirstOfEachGroup)
{
  Fx fx(vek_downsample_effect_fn(), {"3"});
  ASSERT_EQ(fx.e->handler.start(fx.e), 0);
  size_t taken = 0;
  EXPECT_EQ(fx.flow({1, 2, 3, 4, 5, 6, 7}, 100, &taken), (std::vector<wyn_sample_t>{1, 4, 7}));
  EXPECT_EQ(taken, 7u);
  // The group begun by 7 drops two more.
  EXPECT_EQ(fx.flow({8, 9, 10, 11}, 100, &taken), (std::vector<wyn_sample_t>{10}));
  EXPECT_EQ(taken, 4u);
  // That group (begun by 10) owes one more; with no room nothing else is taken.
  EXPECT_EQ(fx.flow({12, 13, 14}, 0, &taken), (std::vector<wyn_sample_t>{}));
  EXPECT_EQ(taken, 1u);
}
}
