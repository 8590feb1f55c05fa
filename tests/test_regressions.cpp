// Inputs that once crashed or leaked, byte for byte, each named after what
// went wrong. Leaks show under the sanitizer build; every build checks the
// outcome.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using wyntest::MessageCapture;
using wyntest::TempDir;

namespace {

struct Opened {
  bool ok = false;
  uint64_t samples = 0;
};

// Opens bytes as a file of type (null: detection), reads at most budget
// samples and closes.
Opened read_bytes(std::vector<unsigned char> const &bytes, char const *type,
                  uint64_t budget = 1u << 16)
{
  TempDir dir;
  std::string const path = dir.path("input");
  wyntest::write_file(path, bytes);
  Opened o;
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, type);
  if (!ft) return o;
  o.ok = true;
  wyn_sample_t buf[1024];
  while (o.samples < budget) {
    size_t const got = wyn_read(ft, buf, 1024);
    if (!got) break;
    o.samples += got;
  }
  EXPECT_EQ(wyn_close(ft), WYN_OK);
  return o;
}

} // namespace

// A GSM WAV header with 0 bits per sample passed the handler's start, then
// failed the stream checks; the stream was freed without stopping the
// handler, which kept its codec state.
TEST(Regressions, GsmWavRejectedAfterStartReleasesCodec)
{
  std::vector<unsigned char> const bytes = {
      0x52, 0x49, 0x46, 0x46, 0x76, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45,
      0x66, 0x6d, 0x74, 0x20, 0x14, 0x00, 0x00, 0x00, 0x31, 0x00, 0x01, 0x00,
      0x40, 0x1f, 0x00, 0x00, 0x59, 0x06, 0x00, 0x00, 0x41, 0x00, 0x00, 0x80,
      0x02, 0x00, 0x40, 0x01, 0x66, 0x61, 0x63, 0x74, 0x04, 0x00, 0x00, 0x00,
      0xc8, 0x00, 0x00, 0x00, 0x64, 0x61, 0x74, 0x61, 0x42, 0x00, 0x00, 0x00,
      0xda, 0x5d, 0x80, 0x84, 0x84, 0x42, 0x75, 0xdf, 0x47, 0xcf, 0x5b, 0xb5,
      0xac, 0xed, 0x8b, 0x92, 0x24, 0x49, 0xc4, 0x25, 0x0a, 0x89, 0x28, 0xb2,
      0xef, 0x4f, 0x47, 0x41, 0x50, 0x50, 0x4c, 0xcc, 0xf7, 0x6d, 0xd7, 0x65,
      0xa7, 0x46, 0x4f, 0x52, 0x4d, 0xf7, 0xc4, 0xc6, 0x8d, 0x9a, 0x22, 0x20,
      0x46, 0x43, 0x2f, 0x6d, 0xdb, 0xb6, 0x91, 0x4f, 0x12, 0xa4, 0x4d, 0x1c,
      0xdd, 0xbf, 0x77, 0x12, 0xa4, 0x4d, 0x65, 0xdd, 0x5d, 0x00,
  };
  MessageCapture capture;
  for (char const *type : {"wav", static_cast<char const *>(nullptr)}) {
    capture.clear();
    EXPECT_FALSE(read_bytes(bytes, type).ok);
    EXPECT_TRUE(capture.contains("bad input format")) << (type ? type : "detection");
  }
}

// Closing a PCM WAV stream freed buffers it never made, which allocated a
// byte each time.
TEST(Regressions, PcmWavCloseFreesOnlyItsBuffers)
{
  std::vector<unsigned char> const bytes = {
      0x52, 0x49, 0x46, 0x46, 0x2c, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45,
      0x66, 0x6d, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
      0x40, 0x1f, 0x00, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00,
      0x64, 0x61, 0x74, 0x61, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x7f,
      0x00, 0x80, 0x01, 0x00,
  };
  MessageCapture capture;
  Opened const o = read_bytes(bytes, "wav");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.samples, 4u);
}

// oops (no words) on a mono signal: its options allocate the mixing matrix,
// then its start fails for want of a second channel. The chain freed the
// private block without releasing what hung off it.
TEST(Regressions, FailedStartReleasesWhatTheOptionsAllocated)
{
  MessageCapture capture;
  wyn_effect_t *e = wyn_create_effect(wyn_find_effect("oops"));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(wyn_effect_options(e, 0, nullptr), 0);
  wyn_signal_info_t in{8000, 1, 16, 0, nullptr}, out = in;
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  EXPECT_EQ(wyn_add_effect(chain, e, &in, &out), WYN_FAILURE);
  EXPECT_EQ(e->private_data, nullptr);
  EXPECT_EQ(chain->effect_count, 0u);
  std::free(e);
  wyn_delete_effects_chain(chain);
}

// vol given the gain "nan" (the effects fuzz target's input "innan": effect
// byte, signal byte, then the word): every output sample was a NaN converted
// to an integer. The gain is now refused with the usage message.
TEST(Regressions, VolRefusesANanGain)
{
  MessageCapture capture;
  wyn_effect_t *e = wyn_create_effect(wyn_find_effect("vol"));
  ASSERT_NE(e, nullptr);
  char nan_word[] = "nan";
  char *words[] = {nan_word};
  EXPECT_EQ(wyn_effect_options(e, 1, words), WYN_FAILURE);
  EXPECT_TRUE(capture.contains("usage: GAIN [TYPE [LIMITERGAIN]]"));
  std::free(e->private_data);
  std::free(e);
}
