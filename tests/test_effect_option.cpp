// The effects' one numeric-option reader: a word that must be a whole number
// in [lo, hi] (NaN never is), in its required and its optional form.
#include "effects/effect_option.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using wyntest::MessageCapture;

namespace {

wyn_effect_handler_t const named = {
    .name = "tester",
    .usage_text = "value",
    .flags = 0,
    .parse_options = nullptr,
    .start = nullptr,
    .flow = nullptr,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = 0
};

struct NumberCase {
  char const *word;
  double lo, hi;
  int range_word; // vek_range_word: 1 read, 0 no number, -1 refused
  bool option;    // vek_effect_number_option
  double value;   // when read
};

NumberCase const number_cases[] = {
    {"5", 0, 10, 1, true, 5},
    {"0", 0, 10, 1, true, 0},      // both ends belong to the range
    {"10", 0, 10, 1, true, 10},
    {"-0.5", -1, 1, 1, true, -0.5},
    {"10.001", 0, 10, -1, false, 0},
    {"-1", 0, 10, -1, false, 0},
    {"5x", 0, 10, -1, false, 0},   // more after the number
    {"nan", 0, 10, -1, false, 0},  // NaN is in no range
    {"inf", 0, 10, -1, false, 0},
    {"abc", 0, 10, 0, false, 0},   // no number: the optional form says nothing
    {"", 0, 10, 0, false, 0},
};

class NumberOption : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberOption, RangeWord)
{
  NumberCase const &c = GetParam();
  MessageCapture cap;
  double v = -99;
  EXPECT_EQ(vek_range_word("src", c.word, "p", c.lo, c.hi, &v), c.range_word) << c.word;
  EXPECT_EQ(v, c.range_word == 1 ? c.value : -99) << c.word;
  if (c.range_word < 0) {
    ASSERT_EQ(cap.messages().size(), 1u) << c.word;
    EXPECT_EQ(cap.messages()[0].source, "src");
    char expected[128];
    std::snprintf(expected, sizeof expected, "parameter `p' must be between %g and %g", c.lo, c.hi);
    EXPECT_EQ(cap.messages()[0].text, expected);
  } else {
    EXPECT_TRUE(cap.messages().empty()) << c.word;
  }
}

TEST_P(NumberOption, RequiredOption)
{
  NumberCase const &c = GetParam();
  MessageCapture cap;
  wyn_effect_t e{};
  e.handler = named;
  double v = -99;
  EXPECT_EQ(vek_effect_number_option(&e, "src", c.word, "p", c.lo, c.hi, &v), c.option) << c.word;
  EXPECT_EQ(v, c.option ? c.value : -99) << c.word;
  if (!c.option) {
    // The range message (also for a word that is no number), then the usage.
    ASSERT_EQ(cap.messages().size(), 2u) << c.word;
    EXPECT_NE(cap.messages()[0].text.find("must be between"), std::string::npos);
    EXPECT_EQ(cap.messages()[1].text, "usage: value");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NumberOption, testing::ValuesIn(number_cases));

TEST(NumberOptions, RangeOptionRefusesNaNWithoutAnEffect)
{
  MessageCapture cap;
  EXPECT_TRUE(vek_effect_range_option(nullptr, "src", 1, "p", 0, 1));
  EXPECT_FALSE(vek_effect_range_option(nullptr, "src", NAN, "p", 0, 1));
  ASSERT_EQ(cap.messages().size(), 1u); // no usage without an effect
}

TEST(NumberOptions, ScanReadsALeadingNumber)
{
  double d = 7;
  EXPECT_TRUE(vek_scan_double("2.5dB", &d));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(vek_scan_double("dB", &d));
  EXPECT_EQ(d, 2.5);
  float f = 3;
  vek_scan_float("x", &f);
  EXPECT_EQ(f, 3.0f);
  vek_scan_float("0.25,", &f);
  EXPECT_EQ(f, 0.25f);
}

} // namespace
