// Raw PCM throughput: 16-bit stereo raw read into samples and written back as
// 24-bit raw, through the library, against a plain memcpy of the same bytes and
// against libsndfile doing the same conversion. Prints MB/s (of 16-bit input)
// and ratios; it is not a test.
#include "bench_common.h"
#include "wyn.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef WYN_BENCH_SNDFILE
#include <sndfile.h>
#endif

namespace {

using namespace bench;


// Keeps the shortest of the rounds, as disturbances only add time. One negative time, meaning a
// failed run, ends the series with -1. The shared signature is why run_memcpy takes paths that it
// does not use.
double best_of(double (*fn)(std::string const &, std::string const &), std::string const &in,
               std::string const &out)
{
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    double t = fn(in, out);
    if (t < 0) return -1;
    if (t < best) best = t;
  }
  return best;
}

// Times the whole job from opening to closing both files; a negative result means failure.
double run_library(std::string const &in, std::string const &out)
{
  auto t0 = std::chrono::steady_clock::now();
  // Raw data has no header, so the rate, channels and sample format must all be given at opening.
  wyn_signal_info_t sig = {rate, channels, 16, 0, nullptr};
  wyn_encoding_info_t enc;
  std::memset(&enc, 0, sizeof enc);
  wyn_init_encodinginfo(&enc);
  enc.encoding = WYN_ENCODING_SIGNED_PCM;
  enc.sample_bits = 16;
  wyn_stream_t *r = wyn_open_read(in.c_str(), &sig, &enc, "raw");
  if (!r) return -1;
  wyn_signal_info_t osig = r->signal;
  // The output differs from the input's encoding only in its sample size.
  wyn_encoding_info_t oenc = enc;
  oenc.sample_bits = 24;
  wyn_stream_t *w = wyn_open_write(out.c_str(), &osig, &oenc, "raw", nullptr, nullptr);
  if (!w) return -1;
  std::vector<wyn_sample_t> buf(chunk);
  size_t n;
  while ((n = wyn_read(r, buf.data(), chunk)) > 0)
    if (wyn_write(w, buf.data(), n) != n) return -1;
  // Closing the writer can still fail, so its result is checked, and the clock is read only
  // afterwards.
  wyn_close(r);
  if (wyn_close(w) != 0) return -1;
  return seconds_since(t0);
}

// The static buffers are built once and filled before the clock starts, so allocation and first
// page touches stay out of the time.
double run_memcpy(std::string const &in, std::string const &)
{
  static std::vector<unsigned char> src(frames * channels * 2, 0x5a), dst(src.size());
  auto t0 = std::chrono::steady_clock::now();
  std::memcpy(dst.data(), src.data(), src.size());
  // The volatile read uses the copy's result, so that the compiler cannot drop the memcpy.
  volatile unsigned char sink = dst[dst.size() / 2];
  (void)sink;
  return seconds_since(t0);
}

#ifdef WYN_BENCH_SNDFILE
// The same job through libsndfile, whose readf and writef calls count frames: a buffer of chunk
// ints therefore takes chunk / channels of them per call.
double run_sndfile(std::string const &in, std::string const &out)
{
  auto t0 = std::chrono::steady_clock::now();
  SF_INFO ii = {};
  ii.samplerate = int(rate);
  ii.channels = channels;
  ii.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
  SNDFILE *r = sf_open(in.c_str(), SFM_READ, &ii);
  if (!r) return -1;
  SF_INFO oi = ii;
  oi.format = SF_FORMAT_RAW | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE;
  SNDFILE *w = sf_open(out.c_str(), SFM_WRITE, &oi);
  if (!w) return -1;
  std::vector<int> buf(chunk);
  sf_count_t n;
  while ((n = sf_readf_int(r, buf.data(), chunk / channels)) > 0)
    if (sf_writef_int(w, buf.data(), n) != n) return -1;
  sf_close(r);
  sf_close(w);
  return seconds_since(t0);
}
#endif

} // namespace

int main()
{
  wyn_get_globals()->max_log_level = 1;
  ScratchDir dir;
  std::string const in = dir.file("in.raw"), out = dir.file("out.raw");
  if (!dir.ok() || !write_noise_raw(in, frames * channels)) return 1;
  // Two bytes per 16-bit input sample, in units of 10^6 bytes; the larger 24-bit output is not
  // counted.
  double mb = double(frames * channels * 2) / 1e6;
  double t_lib = best_of(run_library, in, out);
  double t_mem = best_of(run_memcpy, in, out);
  std::printf("raw s16 -> s24, %.0f s of stereo at %.0f Hz (%.1f MB in), best of %d\n",
              frames / rate, rate, mb, rounds);
  // A failed run is -1, so this has to come before t_lib is used as a divisor.
  if (t_lib < 0) {
    std::printf("library run failed\n");
    return 1;
  }
  std::printf("  libWyn     %8.1f MB/s\n", mb / t_lib);
  std::printf("  memcpy     %8.1f MB/s   libWyn/memcpy speed ratio %.3f\n", mb / t_mem,
              t_mem / t_lib);
#ifdef WYN_BENCH_SNDFILE
  // Both sides handle the same input, so the inverse ratio of times is the ratio of speeds. A
  // failed libsndfile run only leaves its line out.
  double t_snd = best_of(run_sndfile, in, out);
  if (t_snd > 0)
    std::printf("  libsndfile %8.1f MB/s   libWyn/libsndfile speed ratio %.2f\n", mb / t_snd,
                t_snd / t_lib);
#else
  std::printf("  libsndfile not found at build time\n");
#endif
  return 0;
}
