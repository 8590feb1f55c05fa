// Settings, messages, error texts, wyn_basename, the allocator, and the
// layout of the public records.
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

using wyntest::MessageCapture;

namespace {

// The default handler writes to standard error; capture it there.
std::string default_handler_output(unsigned level, char const *source, char const *text)
{
  // The capture has to start before the message is issued, and GetCapturedStderr ends it, so two
  // captures cannot be open at once.
  testing::internal::CaptureStderr();
  wyn_get_globals()->message_source = source;
  switch (level) {
  case 1: vek_fail_impl("%s", text); break;
  case 2: vek_warn_impl("%s", text); break;
  case 3: vek_report_impl("%s", text); break;
  // Any other value goes to the debug function, which reports at level 4.
  default: vek_debug_impl("%s", text); break;
  }
  return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(Settings, InitialValues)
{
  wyn_globals_t const *g = wyn_get_globals();
  // These are the values before anything changes the shared globals; an earlier test in the same
  // process that left one altered would make this fail.
  EXPECT_EQ(g->max_log_level, 2u);
  EXPECT_NE(g->message_handler, nullptr);
  EXPECT_EQ(g->buffer_size, 8192u);
  EXPECT_EQ(g->input_buffer_size, 0u);
  EXPECT_EQ(g->min_dft_size_log2, 10u);
  EXPECT_EQ(wyn_get_effects_globals()->plot, WYN_PLOT_OFF);
  EXPECT_EQ(wyn_get_effects_globals()->globals, g);
}

TEST(Settings, DefaultHandlerFiltersAndFormatsPrefix)
{
  // Level 3 lies above the initial max_log_level of 2, so the handler prints nothing.
  EXPECT_EQ(default_handler_output(3, "..\\src\\formats.c", "quiet"), "");
  EXPECT_EQ(default_handler_output(2, "..\\src\\formats.c", "loud"), "..\\src\\formats: loud\n");
  // A forward slash ends the directory part, and just the last extension goes: name.ext.c gives
  // name.ext. The backslashes above stay as part of the name.
  EXPECT_EQ(default_handler_output(2, "dir/name.ext.c", "x"), "name.ext: x\n");
  EXPECT_EQ(default_handler_output(2, "rate", "x"), "rate: x\n");
  // A null source gives an empty prefix, but the colon and blank remain.
  EXPECT_EQ(default_handler_output(2, nullptr, "x"), ": x\n");
  // The 200 characters have no slash or dot to cut at, so the limit on the prefix shows: 127 of
  // them are kept.
  std::string longname(200, 'a');
  EXPECT_EQ(default_handler_output(1, longname.c_str(), "x"), std::string(127, 'a') + ": x\n");
}

TEST(Settings, LevelsReachTheHandlerUnfiltered)
{
  MessageCapture cap;
  wyn_get_globals()->message_source = "src";
  vek_debug_impl("d%d", 4);
  vek_debug_detail_impl("d%d", 5);
  vek_debug_trace_impl("d%d", 6);
  // Levels 4 to 6 arrive although the default handler would drop them at its initial limit;
  // filtering is that handler's job, not the caller's.
  ASSERT_EQ(cap.messages().size(), 3u);
  EXPECT_EQ(cap.messages()[0].level, 4u);
  EXPECT_EQ(cap.messages()[2].level, 6u);
  EXPECT_EQ(cap.messages()[1].text, "d5");
  EXPECT_EQ(cap.messages()[1].source, "src");
  // Without a handler a message has to be dropped instead of called through a null pointer.
  // Getting past the next call is the whole check.
  wyn_get_globals()->message_handler = nullptr;
  vek_fail_impl("dropped");
}

TEST(Settings, ErrorTexts)
{
  EXPECT_STREQ(wyn_strerror(2000), "Invalid Audio Header");
  EXPECT_STREQ(wyn_strerror(2005), "Invalid argument");
  // 2006 follows the last library code tested here and gets the fallback text, while system error
  // numbers below take the text of strerror.
  EXPECT_STREQ(wyn_strerror(2006), "Unknown error");
  EXPECT_STREQ(wyn_strerror(ENOENT), strerror(ENOENT));
}

TEST(Settings, Basename)
{
  char buf[16];
  // Four bytes hold three characters and the terminator, so bcdef is cut to bcd. The result is the
  // stored length, not the full one.
  EXPECT_EQ(wyn_basename(buf, 4, "a/bcdef.wav"), 3u);
  EXPECT_STREQ(buf, "bcd");
  EXPECT_EQ(wyn_basename(buf, sizeof buf, "x/y.z/name"), 4u);
  EXPECT_STREQ(buf, "name");
  // A name that starts with its dot counts as extension alone and leaves nothing.
  EXPECT_EQ(wyn_basename(buf, sizeof buf, "dir/.hidden"), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(wyn_basename(buf, sizeof buf, nullptr), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(wyn_basename(nullptr, 10, "a"), 0u);
  EXPECT_EQ(wyn_basename(buf, 0, "a"), 0u);
}

TEST(Settings, Realloc)
{
  // A null block with size 0 still gives a usable pointer, whereas size 0 for an existing block
  // gives null, so p must not be used after the last call.
  void *p = vek_realloc(nullptr, 0);
  EXPECT_NE(p, nullptr);
  p = vek_realloc(p, 100);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(vek_realloc(p, 0), nullptr);
}

TEST(SettingsDeathTest, OutOfMemoryEndsWithStatus2)
{
  // The statement runs in a child process, so the level set there does not leak into other tests.
  // No allocator can serve SIZE_MAX - 64 bytes.
  EXPECT_EXIT(
      {
        wyn_get_globals()->max_log_level = 2;
        vek_realloc(nullptr, SIZE_MAX - 64);
      },
      testing::ExitedWithCode(2), "out of memory");
}

TEST(Settings, VersionRecord)
{
  wyn_version_info_t const *v = wyn_version_info();
  EXPECT_EQ(v, wyn_version_info());
  EXPECT_STREQ(v->version_text, "14.4.2");
  // Each part of the version has its own byte: 0x0e is 14, then 4 and 2.
  EXPECT_EQ(v->version_code, 0x000e0402u);
  EXPECT_EQ(v->features, 1u);
  EXPECT_EQ(v->distribution, nullptr);
  char const *arch = v->architecture;
  EXPECT_EQ(arch, wyn_version_info()->architecture);
  // Real sizes of the build: a long is 8 bytes on x86-64 Linux, 4 on i386;
  // the file offset is 64 bits on both.
  if (sizeof(void *) == 8) {
    EXPECT_STREQ(arch, "1288 48 88 L ");
    EXPECT_EQ(v->record_size, 64u);
  } else {
    EXPECT_STREQ(arch, "1248 48 44 L ");
    EXPECT_EQ(v->record_size, 36u);
  }
}

TEST(Settings, SharedRandomGenerator)
{
  // From state 0 the first result is the bare increment, 1013904223. The second feeds it back
  // through the multiplier, computed unsigned because signed overflow is undefined.
  wyn_get_globals()->random_state = 0;
  EXPECT_EQ(vek_random(), 1013904223);
  EXPECT_EQ(vek_random(), int32_t(uint32_t(1013904223) * 1664525u + 1013904223u));
}

// The record layouts the interface fixes, for the build at hand.
TEST(Abi, RecordLayouts)
{
  constexpr bool wide = sizeof(void *) == 8;
  EXPECT_EQ(sizeof(wyn_sample_t), 4u);
  EXPECT_EQ(sizeof(wyn_bool_t), sizeof(int));
  EXPECT_EQ(sizeof(wyn_option_t), sizeof(int));
  EXPECT_EQ(sizeof(wyn_encoding_t), sizeof(int));
  EXPECT_EQ(sizeof(wyn_plot_t), sizeof(int));

  EXPECT_EQ(offsetof(wyn_signal_info_t, channels), 8u);
  EXPECT_EQ(offsetof(wyn_signal_info_t, precision_bits), 12u);
  EXPECT_EQ(offsetof(wyn_signal_info_t, total_samples), 16u);
  EXPECT_EQ(offsetof(wyn_signal_info_t, gain_multiplier), 24u);

  EXPECT_EQ(offsetof(wyn_encoding_info_t, sample_bits), 4u);
  EXPECT_EQ(offsetof(wyn_encoding_info_t, compression), 8u);
  EXPECT_EQ(offsetof(wyn_encoding_info_t, byte_order_swap), 16u);
  EXPECT_EQ(offsetof(wyn_encoding_info_t, opposite_byte_order), 28u);
  EXPECT_EQ(sizeof(wyn_encoding_info_t), 32u);

  EXPECT_EQ(sizeof(wyn_instrument_info_t), 8u);
  EXPECT_EQ(offsetof(wyn_loop_info_t, length), 8u);
  EXPECT_EQ(offsetof(wyn_loop_info_t, repeat_count), 16u);
  EXPECT_EQ(offsetof(wyn_loop_info_t, type), 20u);

  EXPECT_EQ(offsetof(wyn_format_handler_t, description), wide ? 8u : 4u);
  EXPECT_EQ(offsetof(wyn_format_handler_t, flags), wide ? 24u : 12u);
  EXPECT_EQ(offsetof(wyn_format_handler_t, start_read), wide ? 32u : 16u);
  EXPECT_EQ(offsetof(wyn_format_handler_t, private_size), wide ? 104u : 52u);
  // The record ends one pointer width after private_size, 104 + 8 or 52 + 4, so a member added
  // behind it changes the size.
  EXPECT_EQ(sizeof(wyn_format_handler_t), wide ? 112u : 56u);

  EXPECT_EQ(offsetof(wyn_effect_handler_t, flags), wide ? 16u : 8u);
  EXPECT_EQ(offsetof(wyn_effect_handler_t, parse_options), wide ? 24u : 12u);
  EXPECT_EQ(offsetof(wyn_effect_handler_t, private_size), wide ? 72u : 36u);

  // The null pointer is not dereferenced, since sizeof does not evaluate its operand.
  EXPECT_EQ(sizeof(((wyn_stream_t *)nullptr)->error_text), 256u);
  EXPECT_LT(offsetof(wyn_stream_t, error_code), offsetof(wyn_stream_t, error_text));
  EXPECT_LT(offsetof(wyn_stream_t, handler), offsetof(wyn_stream_t, private_data));

  EXPECT_EQ(offsetof(wyn_globals_t, message_handler), wide ? 8u : 4u);
  EXPECT_EQ(sizeof(wyn_version_info_t), wide ? 64u : 36u);
  EXPECT_EQ(sizeof(wyn_format_table_entry_t), 2 * sizeof(void *));
  EXPECT_EQ(sizeof(vek_enum_item_t), 2 * sizeof(void *));
}

TEST(Abi, ReservedLengthsAndVersion)
{
  // The reserved lengths are 0 and the two highest 64-bit values, so code that does arithmetic on
  // a length has to test for them first.
  EXPECT_EQ(WYN_LENGTH_UNSPECIFIED, 0u);
  EXPECT_EQ(WYN_LENGTH_UNKNOWN, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(WYN_LENGTH_IGNORE, 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(WYN_VERSION_CODE, 0x000e0402u);
  EXPECT_EQ(int(WYN_ENCODING_OPUS), 28);
  // This constant is one past the last encoding, so inserting an encoding breaks one of these two
  // checks.
  EXPECT_EQ(int(WYN_ENCODINGS), 29);
}
