// Library start and end.
#include "support.h"

#include "dsp/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// `fft_len` doubles as the state of the cache: 0 means initialised with no tables built, -1 means
// not initialised. A second init must leave it at 0.
TEST(Init, InitTwiceThenQuitLeavesTheCacheNotInitialised)
{
  EXPECT_EQ(wyn_init(), 0);
  EXPECT_EQ(fft_len, 0);
  EXPECT_EQ(wyn_init(), 0);
  EXPECT_EQ(fft_len, 0);
  EXPECT_EQ(wyn_quit(), 0);
  EXPECT_EQ(fft_len, -1);
  EXPECT_EQ(vek_fft_br, nullptr);
  EXPECT_EQ(vek_fft_sc, nullptr);
}

TEST(Init, QuitTwiceIsHarmless)
{
  EXPECT_EQ(wyn_quit(), 0);
  EXPECT_EQ(wyn_quit(), 0);
  EXPECT_EQ(fft_len, -1);
}

// The first table entry is a quarter of the length, 1024 for 4096 and 64 for 256, so a table left
// over from before the restart would show at once.
TEST(Init, TablesAreBuiltAfreshAfterARestart)
{
  ASSERT_EQ(wyn_init(), 0);
  std::vector<double> a(4096, 0.0);
  a[1] = 1;
  vek_real_fft_inplace(4096, 1, a.data());
  EXPECT_EQ(fft_len, 4096);
  EXPECT_EQ(vek_fft_br[0], 1024);
  ASSERT_EQ(wyn_quit(), 0);
  ASSERT_EQ(wyn_init(), 0);
  EXPECT_EQ(fft_len, 0);
  std::vector<double> b(256, 0.0);
  b[1] = 1;
  vek_real_fft_inplace(256, 1, b.data());
  EXPECT_EQ(fft_len, 256);
  EXPECT_EQ(vek_fft_br[0], 64);
  EXPECT_EQ(vek_fft_br[1], 64);
  // An impulse at index 1 transforms to cosine and sine of 2 pi / 256 in bin 1, which checks the
  // rebuilt trigonometric table too.
  EXPECT_NEAR(b[2], std::cos(2 * M_PI / 256), 1e-15);
  EXPECT_NEAR(b[3], std::sin(2 * M_PI / 256), 1e-15);
  EXPECT_EQ(wyn_quit(), 0);
}

TEST(Init, SettingsSurviveARestart)
{
  wyn_globals_t *g = wyn_get_globals();
  size_t const saved = g->buffer_size;
  g->buffer_size = 1234;
  wyn_get_effects_globals()->plot = WYN_PLOT_DATA;
  EXPECT_EQ(wyn_init(), 0);
  EXPECT_EQ(wyn_quit(), 0);
  EXPECT_EQ(wyn_init(), 0);
  EXPECT_EQ(g->buffer_size, 1234u);
  EXPECT_EQ(wyn_get_effects_globals()->plot, WYN_PLOT_DATA);
  EXPECT_EQ(wyn_quit(), 0);
  g->buffer_size = saved;
  wyn_get_effects_globals()->plot = WYN_PLOT_OFF;
}
