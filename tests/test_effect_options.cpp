// Effect option helpers: usage failures, joined usage texts, wave tables,
// durations, positions, note names, frequencies and the effect input opener.
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <clocale>
#include <cmath>
#include <optional>

using wyntest::MessageCapture;

namespace {

// Handlers without callbacks: the tests below read just the name and the usage text, and the two
// records differ in whether there is a usage text at all.
wyn_effect_handler_t const named = {"tester", "[-x] value", 0, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0};
wyn_effect_handler_t const bare = {"plain", nullptr, 0, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, 0};

// One row: `text` is parsed at `rate`, and `unit` says how a plain number counts, 's' as samples
// and 't' as seconds.
struct DurationCase {
  double rate;
  char const *text;
  int unit;
  std::optional<uint64_t> samples; // nullopt: the parse fails
  char const *rest;                // what follows the parsed text
};

class Durations : public testing::TestWithParam<DurationCase> {};

TEST_P(Durations, Parse)
{
  auto const &c = GetParam();
  // Starts at a value no row expects, so a parse that never stores its result cannot pass, not
  // even in the row that expects 0.
  uint64_t samples = 12345;
  char const *end = vek_parse_duration(c.rate, c.text, &samples, c.unit);
  // For a refused text the null return is all that is checked; `samples` and `rest` are not looked
  // at.
  if (!c.samples) {
    EXPECT_EQ(end, nullptr) << c.text;
    return;
  }
  ASSERT_NE(end, nullptr) << c.text;
  EXPECT_EQ(samples, *c.samples) << c.text;
  EXPECT_STREQ(end, c.rest) << c.text;
}

// At rate 8000, "1.5" is 12000 samples even with unit 's', because the decimal point makes it a
// time, while "2e3" with 's' is 2000 samples. "10-20" would be -10 and stops at 0. Each 1e19 fits
// in 64 bits but their sum, 2e19, is above the limit of about 1.84e19, so it has to be refused,
// not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, Durations,
    testing::Values(DurationCase{8000, "1:02:03", 's', uint64_t(3723) * 8000, ""},
                    DurationCase{8000, "1.5", 's', 12000, ""},
                    DurationCase{8000, "100", 't', 800000, ""},
                    DurationCase{8000, "100", 's', 100, ""},
                    DurationCase{8000, "100s", 't', 100, ""},
                    DurationCase{8000, "100s", 's', 100, ""},
                    DurationCase{8000, "2e3s", 't', 2000, ""},
                    DurationCase{8000, "2e3", 's', 2000, ""},
                    DurationCase{8000, "2e3", 't', std::nullopt, ""},
                    DurationCase{8000, "10-20", 's', 0, ""},
                    DurationCase{44100, "1:00+0.5", 's', uint64_t(60.5 * 44100), ""},
                    DurationCase{8000, "2t", 's', 16000, ""},
                    DurationCase{8000, ".25", 's', 2000, ""},
                    DurationCase{8000, "  3 rest", 's', 3, " rest"},
                    DurationCase{8000, "1:2:3:4", 's', std::nullopt, ""},
                    DurationCase{8000, "1+", 's', std::nullopt, ""},
                    DurationCase{8000, "", 's', std::nullopt, ""},
                    DurationCase{8000, "x", 's', std::nullopt, ""},
                    DurationCase{8000, "1e400s", 's', std::nullopt, ""},
                    DurationCase{8000, "1e19s+1e19s", 's', std::nullopt, ""},
                    DurationCase{8000, "99999999999999999999999:00", 's', std::nullopt, ""},
                    // An exponent sign is not part of a term: "2e" alone is no number.
                    DurationCase{8000, "2e+3s", 's', std::nullopt, ""}));

// `anchor` is the sign assumed for a text that starts with none: '=' counts from the start, '+'
// from the latest position and '-' back from the end.
struct PositionCase {
  char const *text;
  int anchor;
  uint64_t end;
  std::optional<uint64_t> position;
};

class Positions : public testing::TestWithParam<PositionCase> {};

// Rate 10, latest position 100, as the table's end says.
TEST_P(Positions, Parse)
{
  auto const &c = GetParam();
  uint64_t position = 7;
  char const *end = vek_parse_audio_position(10, c.text, &position, 100, c.end, c.anchor);
  if (!c.position) {
    EXPECT_EQ(end, nullptr) << c.text;
    return;
  }
  ASSERT_NE(end, nullptr) << c.text;
  EXPECT_EQ(*end, '\0') << c.text;
  EXPECT_EQ(position, *c.position) << c.text;
  // The syntax check agrees with the real parse.
  if (c.end != WYN_LENGTH_UNKNOWN) {
    // With rate, latest position and end all 0 and nowhere to store a result, the call can judge
    // the text alone. Refused rows have returned above, so agreement is checked for accepted texts
    // only.
    EXPECT_NE(vek_parse_audio_position(0, c.text, nullptr, 0, 0, c.anchor), nullptr) << c.text;
  }
}

// A plain number is seconds here, so "5" is 50 samples: 50 from the start, 100 + 50 = 150 from the
// latest position, 1000 - 50 = 950 from the end. "-200" would be 1000 - 2000 and stops at 0. With
// an unknown end there is nothing to subtract from, so "-1" fails; "-0" alone names the end itself
// and yields the unknown length.
INSTANTIATE_TEST_SUITE_P(
    Table, Positions,
    testing::Values(PositionCase{"=1:00", '+', 1000, 600}, PositionCase{"+5", '=', 1000, 150},
                    PositionCase{"-2", '=', 1000, 980}, PositionCase{"-+2", '=', 1000, 1020},
                    PositionCase{"5", '=', 1000, 50}, PositionCase{"5", '+', 1000, 150},
                    PositionCase{"5", '-', 1000, 950}, PositionCase{"-200", '=', 1000, 0},
                    PositionCase{"--2", '=', 1000, 980}, PositionCase{"+-5", '=', 1000, 50},
                    PositionCase{"-0", '=', WYN_LENGTH_UNKNOWN, WYN_LENGTH_UNKNOWN},
                    PositionCase{"-1", '=', WYN_LENGTH_UNKNOWN, std::nullopt},
                    PositionCase{"-00", '=', WYN_LENGTH_UNKNOWN, std::nullopt},
                    PositionCase{"5", 'x', 1000, std::nullopt}));

// `note` counts semitones from A4, with INT_MAX for a text that is no note, and `used` is how many
// characters the parser took.
struct NoteCase {
  char const *text;
  int note;
  size_t used;
};

class Notes : public testing::TestWithParam<NoteCase> {};

TEST_P(Notes, Parse)
{
  auto const &c = GetParam();
  char const *end = nullptr;
  EXPECT_EQ(vek_parse_note_name(c.text, &end), c.note) << c.text;
  // `end` has to be set for a refused text too: a `used` of 0 means it points back at the start of
  // the text.
  EXPECT_EQ(size_t(end - c.text), c.used) << c.text;
}

// Octave numbers change at C, not at A, so C4 lies 9 semitones below A4 and C5 lies 3 above, which
// makes C#5 4. Bb3 is A3 plus one: -12 + 1 = -11. Without a digit the octave is 4, so "G#x" gives
// -1 and stops at the x.
INSTANTIATE_TEST_SUITE_P(Table, Notes,
                         testing::Values(NoteCase{"A4", 0, 2}, NoteCase{"C4", -9, 2},
                                         NoteCase{"Bb3", -11, 3}, NoteCase{"C#5", 4, 3},
                                         NoteCase{"A", 0, 1}, NoteCase{"G#x", -1, 2},
                                         NoteCase{"H4", INT_MAX, 0}, NoteCase{"a4", INT_MAX, 0},
                                         NoteCase{"", INT_MAX, 0}));

// `key` picks the tuning of notes: INT_MAX is equal temperament, a note number is just intonation
// in that key, with 0 for A.
struct FrequencyCase {
  char const *text;
  int key;
  double hz; // -1: refused
  char const *rest;
};

class Frequencies : public testing::TestWithParam<FrequencyCase> {};

TEST_P(Frequencies, Parse)
{
  auto const &c = GetParam();
  char *end = nullptr;
  double hz = vek_parse_frequency(c.text, &end, c.key);
  EXPECT_NEAR(hz, c.hz, 1e-6) << c.text;
  // Where the parser refuses, only the -1 matters; the position of `end` is left open.
  if (c.hz >= 0) {
    EXPECT_STREQ(end, c.rest) << c.text;
  }
}

// E5 is 7 semitones above A4. Equal temperament gives 440 * 2^(7/12), about 659.26 Hz, and the key
// of A gives 440 * 3/2 = 660, so the 1e-6 tolerance tells the two tunings apart.
INSTANTIATE_TEST_SUITE_P(
    Table, Frequencies,
    testing::Values(FrequencyCase{"1k", INT_MAX, 1000, ""},
                    FrequencyCase{"%12", INT_MAX, 880, ""},
                    FrequencyCase{"-5", INT_MAX, -1, ""},
                    FrequencyCase{"A4", INT_MAX, 440, ""},
                    FrequencyCase{"E5", INT_MAX, 440 * std::exp2(7 / 12.0), ""},
                    FrequencyCase{"E5", 0, 660, ""},
                    FrequencyCase{"%7", 0, 660, ""},
                    FrequencyCase{"250.5q", INT_MAX, 250.5, "q"},
                    FrequencyCase{"%", INT_MAX, -1, ""},
                    FrequencyCase{"x", INT_MAX, -1, ""},
                    FrequencyCase{"nan", INT_MAX, -1, ""},
                    FrequencyCase{"1e999", INT_MAX, -1, ""}));

} // namespace

TEST(NoteToFrequency, JustIntonationFollowsTheTable)
{
  // In the key of A: the fifth is 3/2, the major third 5/4, the octave 2.
  EXPECT_NEAR(vek_note_to_frequency(7, 0), 660, 1e-9);
  EXPECT_NEAR(vek_note_to_frequency(4, 0), 550, 1e-9);
  EXPECT_NEAR(vek_note_to_frequency(12, 0), 880, 1e-9);
  // -5 is 7 - 12, so the ratio is 3/2 halved, which gives 330 Hz.
  EXPECT_NEAR(vek_note_to_frequency(-5, 0), 440 * 0.75, 1e-9); // a fourth below, octave down
  // The key's own notes are equal-tempered, and so are their octaves.
  EXPECT_NEAR(vek_note_to_frequency(3, 3), 440 * std::exp2(3 / 12.0), 1e-9);
  // -9 is 3 - 12, the key's own C one octave down, so no just ratio is applied to it.
  EXPECT_NEAR(vek_note_to_frequency(-9, 3), 440 * std::exp2(-9 / 12.0), 1e-9);
  // Fractional semitones interpolate between neighbouring ratios (in log2).
  double mid = vek_note_to_frequency(6.5, 0);
  // 6.5 lies between 7/5 (616 Hz) and 3/2 (660 Hz). Halfway in log2 is about 637.62 Hz; a plain
  // average would give 638 and fail.
  EXPECT_NEAR(std::log2(mid / 440), (std::log2(7 / 5.0) + std::log2(1.5)) / 2, 1e-12);
}

TEST(Numbers, DecimalCommaLocaleChangesNothing)
{
  char const *old = std::setlocale(LC_NUMERIC, nullptr);
  // A later setlocale call may overwrite the string it returned before, so the name is copied
  // before the locale changes.
  std::string saved = old ? old : "C";
  // The French locale is tried only if the German one is not installed. A failed setlocale leaves
  // the locale as it was, so the checks below run in any case.
  bool have = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  uint64_t samples = 0;
  char *end = nullptr;
  // Under a decimal-comma locale the C library's own strtod would stop at the point and read "1.5"
  // as 1. These parsers have to give the same numbers everywhere.
  EXPECT_NE(vek_parse_duration(8000, "1.5", &samples, 's'), nullptr);
  EXPECT_EQ(samples, 12000u);
  EXPECT_DOUBLE_EQ(vek_parse_frequency("2.5k", &end, INT_MAX), 2500);
  EXPECT_DOUBLE_EQ(vek_strtod("0.25", nullptr), 0.25);
  // The locale belongs to the whole process, so it goes back before the skip, which returns from
  // the test.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!have) GTEST_SKIP() << "no decimal-comma locale installed; checked in the C locale";
}

struct WaveCase {
  int shape;
  size_t size;
  double phase;
  std::vector<double> expected;
};

class WaveTables : public testing::TestWithParam<WaveCase> {};

TEST_P(WaveTables, Doubles)
{
  auto const &c = GetParam();
  // -99 lies outside the 0 to 1 range asked for, so an entry that was never written shows up, even
  // where the table should be all zeros.
  std::vector<double> t(c.size, -99);
  vek_fill_wave_table(c.shape, VEK_TABLE_DOUBLE, t.data(), t.size(), 0, 1, c.phase);
  for (size_t i = 0; i < c.size; ++i) EXPECT_NEAR(t[i], c.expected[i], 1e-12) << i;
}

constexpr double pi = 3.14159265358979323846;

// Phases are in radians, so pi / 2 moves a table of 4 by one entry: {0.5, 1, 0.5, 0} becomes {1,
// 0.5, 0, 0.5}. -5 * pi / 2 is a full turn back plus -pi / 2, so it has to wrap. A shape outside
// the list gives zeros.
INSTANTIATE_TEST_SUITE_P(
    Table, WaveTables,
    testing::Values(WaveCase{VEK_WAVE_TRIANGLE, 4, 0, {0.5, 1, 0.5, 0}},
                    WaveCase{VEK_WAVE_TRIANGLE, 8, 0, {0.5, 0.75, 1, 0.75, 0.5, 0.25, 0, 0.25}},
                    WaveCase{VEK_WAVE_SINE, 4, 0, {0.5, 1, 0.5, 0}},
                    WaveCase{VEK_WAVE_SINE, 4, pi / 2, {1, 0.5, 0, 0.5}},
                    // A negative phase turns the table the other way.
                    WaveCase{VEK_WAVE_SINE, 4, -pi / 2, {0, 0.5, 1, 0.5}},
                    WaveCase{VEK_WAVE_TRIANGLE, 4, -5 * pi / 2, {0, 0.5, 1, 0.5}},
                    WaveCase{7, 3, 0, {0, 0, 0}}));

// The two halves used here rule out different mistakes: -1.5 to -2 excludes adding 0.5 and taking
// the floor, and 2.5 to 3 excludes rounding to even.
TEST(WaveTable, IntegerTypesRoundHalfAwayFromZero)
{
  int16_t s16[4];
  vek_fill_wave_table(VEK_WAVE_TRIANGLE, VEK_TABLE_INT16, s16, 4, -3, 0, 0);
  // values -1.5, 0, -1.5, -3
  EXPECT_EQ(s16[0], -2);
  EXPECT_EQ(s16[1], 0);
  EXPECT_EQ(s16[2], -2);
  EXPECT_EQ(s16[3], -3);
  int32_t s32[4];
  vek_fill_wave_table(VEK_WAVE_TRIANGLE, VEK_TABLE_INT32, s32, 4, 1, 4, 0);
  EXPECT_EQ(s32[0], 3); // 2.5
  EXPECT_EQ(s32[1], 4);
  EXPECT_EQ(s32[3], 1);
  float f[2];
  vek_fill_wave_table(VEK_WAVE_SINE, VEK_TABLE_FLOAT, f, 2, 0, 2, 0);
  EXPECT_FLOAT_EQ(f[0], 1);
  // Out of range values saturate instead of wrapping.
  vek_fill_wave_table(VEK_WAVE_SINE, VEK_TABLE_INT16, s16, 4, 0, 1e6, 0);
  EXPECT_EQ(s16[1], 32767);
  // Size 0 goes with a null table, so nothing may be written.
  vek_fill_wave_table(VEK_WAVE_SINE, VEK_TABLE_DOUBLE, nullptr, 0, 0, 1, 0);
  // A NaN phase must still leave the peak at index 1, where phase 0 has it.
  vek_fill_wave_table(VEK_WAVE_SINE, VEK_TABLE_INT32, s32, 4, 0, 1, NAN);
  EXPECT_EQ(s32[1], 1);
}

TEST(WaveShapes, List)
{
  vek_enum_item_t const *s = vek_get_wave_shapes();
  EXPECT_STREQ(s[0].text, "SINE");
  EXPECT_EQ(s[0].value, 0u);
  EXPECT_STREQ(s[1].text, "TRIANGLE");
  EXPECT_EQ(s[1].value, 1u);
  // A null text ends the list; that is how vek_find_enum_text, which is given no length, knows
  // where to stop.
  EXPECT_EQ(s[2].text, nullptr);
  // The lookup accepts a shortened name in another case.
  EXPECT_EQ(vek_find_enum_text("tri", s, 0)->value, 1u);
}

TEST(Usage, FailsWithTheUsageTextOrNone)
{
  MessageCapture cap;
  wyn_effect_t e{};
  e.handler = named;
  EXPECT_EQ(vek_report_usage(&e), WYN_FAILURE);
  e.handler = bare;
  EXPECT_EQ(vek_report_usage(&e), WYN_FAILURE);
  // Stops the test if a message is missing, because the lines below index both.
  ASSERT_EQ(cap.messages().size(), 2u);
  EXPECT_EQ(cap.messages()[0].level, 1u);
  EXPECT_EQ(cap.messages()[0].source, "tester");
  EXPECT_EQ(cap.messages()[0].text, "usage: [-x] value");
  EXPECT_EQ(cap.messages()[1].source, "plain");
  EXPECT_EQ(cap.messages()[1].text, "this effect takes no parameters");
}

TEST(Usage, JoinedOnceAndCached)
{
  static char *cache = nullptr;
  char const *lines[] = {"first", "second", "third"};
  char const *joined = vek_join_usage_lines(&cache, lines, 3);
  EXPECT_STREQ(joined, "first\nsecond\nthird");
  char const *other[] = {"ignored"};
  // Compares pointers, not texts: once the cache is filled it is returned as it is, and the new
  // lines are not read.
  EXPECT_EQ(vek_join_usage_lines(&cache, other, 1), joined);
  char *single = nullptr;
  EXPECT_STREQ(vek_join_usage_lines(&single, lines, 1), "first");
  std::free(cache);
  std::free(single);
}

TEST(EffectInput, FilesAndStandardInput)
{
  MessageCapture cap;
  wyntest::TempDir dir;
  wyntest::write_file(dir.path("in.txt"), {'h', 'i'});
  wyn_effect_t e{};
  e.handler = named;
  e.effects_globals = wyn_get_effects_globals();
  FILE *f = vek_open_effect_input(&e, dir.path("in.txt").c_str(), wyn_true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'h');
  std::fclose(f);

  EXPECT_EQ(vek_open_effect_input(&e, dir.path("missing").c_str(), wyn_false), nullptr);
  ASSERT_EQ(cap.messages().size(), 1u);
  // A position of 0 means the text starts with this prefix. The rest is left open because the
  // reason after the colon depends on the system.
  EXPECT_EQ(cap.messages()[0].text.rfind("couldn't open file " + dir.path("missing") + ": ", 0),
            0u);

  wyn_globals_t *g = wyn_get_globals();
  char const *saved = g->stdin_user;
  // Marks stdin as free whatever ran before; the old value is put back at the end because these
  // globals are shared by all tests.
  g->stdin_user = nullptr;
  // A null name stands for standard input, and opening it records the effect's name as its user.
  EXPECT_EQ(vek_open_effect_input(&e, nullptr, wyn_false), stdin);
  EXPECT_STREQ(g->stdin_user, "tester");
  wyn_effect_t other{};
  other.handler = bare;
  other.effects_globals = wyn_get_effects_globals();
  // "-" means standard input as well. It is refused because "tester" holds it, and the message
  // comes from the effect that asked while naming the one that holds it.
  EXPECT_EQ(vek_open_effect_input(&other, "-", wyn_false), nullptr);
  EXPECT_TRUE(cap.contains("stdin already in use by `tester'"));
  EXPECT_EQ(cap.messages().back().source, "plain");
  g->stdin_user = saved;
}
