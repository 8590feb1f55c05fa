// WAV throughput: 60 s of 16-bit stereo written from memory and read back
// into 32-bit samples, through the library and through libsndfile
// (sf_writef_int / sf_readf_int) on the same data and the same file; then the
// same for MS and IMA ADPCM WAV files. Prints MB/s of 16-bit PCM and the
// speed ratios; it is not a test.
#include "bench_common.h"
#include "wyn.h"

#include <algorithm>
#include <chrono>
#include <cmath>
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


struct case_t {
  char const *name;
  wyn_encoding_t encoding;
  unsigned sample_bits;
};

case_t const cases[] = {
    {"PCM 16", WYN_ENCODING_SIGNED_PCM, 16},
    {"MS ADPCM", WYN_ENCODING_MS_ADPCM, 4},
    {"IMA ADPCM", WYN_ENCODING_IMA_ADPCM, 4},
};

// Times are negative when a run failed.
struct times_t {
  double write = 1e30, read = 1e30;
};

void keep_best(double &best, double t) { best = t < 0 || best < 0 ? -1 : std::min(best, t); }

double lib_write(case_t const &c, std::string const &path, std::vector<wyn_sample_t> const &pcm)
{
  auto t0 = std::chrono::steady_clock::now();
  wyn_signal_info_t sig = {rate, channels, 16, 0, nullptr};
  wyn_encoding_info_t enc;
  std::memset(&enc, 0, sizeof enc);
  wyn_init_encodinginfo(&enc);
  enc.encoding = c.encoding;
  enc.sample_bits = c.sample_bits;
  wyn_stream_t *w = wyn_open_write(path.c_str(), &sig, &enc, "wav", nullptr, nullptr);
  if (!w) return -1;
  for (size_t i = 0; i < pcm.size(); i += chunk) {
    size_t const n = std::min(chunk, pcm.size() - i);
    if (wyn_write(w, pcm.data() + i, n) != n) {
      wyn_close(w);
      return -1;
    }
  }
  if (wyn_close(w) != 0) return -1;
  return seconds_since(t0);
}

double lib_read(std::string const &path, std::vector<wyn_sample_t> &buf)
{
  auto t0 = std::chrono::steady_clock::now();
  wyn_stream_t *r = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  if (!r) return -1;
  size_t total = 0, n;
  while ((n = wyn_read(r, buf.data(), chunk)) > 0) total += n;
  wyn_close(r);
  return total >= frames * channels - chunk ? seconds_since(t0) : -1;
}

#ifdef WYN_BENCH_SNDFILE
int sf_subformat(wyn_encoding_t encoding)
{
  switch (encoding) {
  case WYN_ENCODING_MS_ADPCM: return SF_FORMAT_MS_ADPCM;
  case WYN_ENCODING_IMA_ADPCM: return SF_FORMAT_IMA_ADPCM;
  default: return SF_FORMAT_PCM_16;
  }
}

double sf_write(case_t const &c, std::string const &path, std::vector<wyn_sample_t> const &pcm)
{
  auto t0 = std::chrono::steady_clock::now();
  SF_INFO info = {};
  info.samplerate = int(rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | sf_subformat(c.encoding);
  SNDFILE *w = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!w) return -1;
  for (size_t i = 0; i < pcm.size(); i += chunk) {
    sf_count_t const n = sf_count_t(std::min(chunk, pcm.size() - i) / channels);
    if (sf_writef_int(w, pcm.data() + i, n) != n) {
      sf_close(w);
      return -1;
    }
  }
  if (sf_close(w) != 0) return -1;
  return seconds_since(t0);
}

double sf_read(std::string const &path, std::vector<wyn_sample_t> &buf)
{
  auto t0 = std::chrono::steady_clock::now();
  SF_INFO info = {};
  SNDFILE *r = sf_open(path.c_str(), SFM_READ, &info);
  if (!r) return -1;
  sf_count_t total = 0, n;
  while ((n = sf_readf_int(r, buf.data(), sf_count_t(chunk / channels))) > 0) total += n;
  sf_close(r);
  return size_t(total) * channels >= frames * channels - chunk ? seconds_since(t0) : -1;
}
#endif

void print_row(char const *who, double mb, times_t const &t, times_t const *ref)
{
  if (t.write < 0 || t.read < 0) {
    std::printf("    %-10s a run failed\n", who);
    return;
  }
  std::printf("    %-10s write %8.1f MB/s   read %8.1f MB/s", who, mb / t.write, mb / t.read);
  if (ref && ref->write > 0 && ref->read > 0)
    std::printf("   speed vs libsndfile: write %.2f, read %.2f", ref->write / t.write,
                ref->read / t.read);
  std::printf("\n");
}

} // namespace

int main()
{
  wyn_get_globals()->max_log_level = 1;
  ScratchDir dir;
  std::string const lib_path = dir.file("lib.wav"), sf_path = dir.file("sf.wav");
  if (!dir.ok()) return 1;

  // A tone under noise, left-justified 16-bit values as both libraries take them.
  std::vector<wyn_sample_t> pcm(frames * channels), buf(chunk);
  uint32_t x = 1;
  for (size_t i = 0; i < pcm.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    double const tone = 12000 * std::sin(2 * M_PI * 440 / rate * double(i / channels));
    int const noise = int(x >> 20) - 2048;
    pcm[i] = wyn_sample_t(uint32_t(int(tone) + noise) << 16);
  }
  double const mb = double(frames * channels * 2) / 1e6;
  std::printf("WAV stereo, %.0f s at %.0f Hz (%.1f MB of 16-bit PCM), best of %d;\n"
              "figures are MB/s of 16-bit PCM in or out\n",
              frames / rate, rate, mb, rounds);

  for (case_t const &c : cases) {
    times_t lib, sf;
    for (int i = 0; i < rounds; ++i) {
      keep_best(lib.write, lib_write(c, lib_path, pcm));
      keep_best(lib.read, lib_read(lib_path, buf));
#ifdef WYN_BENCH_SNDFILE
      keep_best(sf.write, sf_write(c, sf_path, pcm));
      // Both read the library's file, so both decode the same blocks.
      keep_best(sf.read, sf_read(lib_path, buf));
#endif
    }
    std::printf("  %s\n", c.name);
#ifdef WYN_BENCH_SNDFILE
    print_row("libWyn", mb, lib, &sf);
    print_row("libsndfile", mb, sf, nullptr);
#else
    print_row("libWyn", mb, lib, nullptr);
#endif
  }
#ifndef WYN_BENCH_SNDFILE
  std::printf("  libsndfile not found at build time\n");
#endif
  return 0;
}
