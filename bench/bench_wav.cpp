// WAV throughput: 60 s of 44.1 kHz 16-bit audio written from memory and read
// back into 32-bit samples, through the library and through libsndfile
// (sf_writef_int / sf_readf_int) on the same data: PCM 16 in stereo, MS and
// IMA ADPCM in mono and stereo. Both readers read the library's file, so
// both decode the same blocks. Prints MB/s of 16-bit PCM in or out and the
// speed ratios; for ADPCM also the encode time as a multiple of libsndfile's
// (target: at most 3) and the decode speed as a multiple of libsndfile's
// (target for IMA: at least 1). It is not a test.
//
// An argument ("pcm", "ms" or "ima") runs that case only, for profiling.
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
  char const *name, *arg;
  wyn_encoding_t encoding;
  unsigned sample_bits;
  unsigned min_channels; // runs for min_channels .. 2
  bool adpcm, decode_target;
};

case_t const cases[] = {
    {"PCM 16", "pcm", WYN_ENCODING_SIGNED_PCM, 16, 2, false, false},
    {"MS ADPCM", "ms", WYN_ENCODING_MS_ADPCM, 4, 1, true, false},
    {"IMA ADPCM", "ima", WYN_ENCODING_IMA_ADPCM, 4, 1, true, true},
};

// Times are negative when a run failed.
struct times_t {
  double write = 1e30, read = 1e30;
};

void keep_best(double &best, double t) { best = t < 0 || best < 0 ? -1 : std::min(best, t); }

// Whole calls of `chunk` samples rounded down to whole frames.
size_t call_size(unsigned chans) { return chunk / chans * chans; }

// Every frame but those of a last block that a reader may drop.
size_t enough(size_t samples, unsigned chans) { return samples - std::min(samples, size_t{65536} * chans); }

double lib_write(case_t const &c, unsigned chans, std::string const &path, std::vector<wyn_sample_t> const &pcm)
{
  auto t0 = std::chrono::steady_clock::now();
  wyn_signal_info_t sig = {rate, chans, 16, 0, nullptr};
  wyn_encoding_info_t enc;
  std::memset(&enc, 0, sizeof enc);
  wyn_init_encodinginfo(&enc);
  enc.encoding = c.encoding;
  enc.sample_bits = c.sample_bits;
  wyn_stream_t *w = wyn_open_write(path.c_str(), &sig, &enc, "wav", nullptr, nullptr);
  if (!w) return -1;
  for (size_t i = 0; i < pcm.size(); i += call_size(chans)) {
    size_t const n = std::min(call_size(chans), pcm.size() - i);
    if (wyn_write(w, pcm.data() + i, n) != n) {
      wyn_close(w);
      return -1;
    }
  }
  if (wyn_close(w) != 0) return -1;
  return seconds_since(t0);
}

double lib_read(std::string const &path, size_t samples, unsigned chans, std::vector<wyn_sample_t> &buf)
{
  auto t0 = std::chrono::steady_clock::now();
  wyn_stream_t *r = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  if (!r) return -1;
  size_t total = 0, n;
  while ((n = wyn_read(r, buf.data(), call_size(chans))) > 0) total += n;
  wyn_close(r);
  return total >= enough(samples, chans) ? seconds_since(t0) : -1;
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

double sf_write(case_t const &c, unsigned chans, std::string const &path, std::vector<wyn_sample_t> const &pcm)
{
  auto t0 = std::chrono::steady_clock::now();
  SF_INFO info = {};
  info.samplerate = int(rate);
  info.channels = int(chans);
  info.format = SF_FORMAT_WAV | sf_subformat(c.encoding);
  SNDFILE *w = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!w) return -1;
  for (size_t i = 0; i < pcm.size(); i += call_size(chans)) {
    sf_count_t const n = sf_count_t(std::min(call_size(chans), pcm.size() - i) / chans);
    if (sf_writef_int(w, pcm.data() + i, n) != n) {
      sf_close(w);
      return -1;
    }
  }
  if (sf_close(w) != 0) return -1;
  return seconds_since(t0);
}

double sf_read(std::string const &path, size_t samples, unsigned chans, std::vector<wyn_sample_t> &buf)
{
  auto t0 = std::chrono::steady_clock::now();
  SF_INFO info = {};
  SNDFILE *r = sf_open(path.c_str(), SFM_READ, &info);
  if (!r) return -1;
  sf_count_t total = 0, n;
  while ((n = sf_readf_int(r, buf.data(), sf_count_t(chunk / chans))) > 0) total += n;
  sf_close(r);
  return size_t(total) * chans >= enough(samples, chans) ? seconds_since(t0) : -1;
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

int main(int argc, char **argv)
{
  wyn_get_globals()->max_log_level = 1;
  char const *only = argc > 1 ? argv[1] : nullptr;
  ScratchDir dir;
  std::string const lib_path = dir.file("lib.wav"), sf_path = dir.file("sf.wav");
  if (!dir.ok()) return 1;
  std::vector<wyn_sample_t> buf(chunk);
  std::printf("WAV, %.0f s at %.0f Hz, best of %d; figures are MB/s of 16-bit PCM in or out\n", frames / rate,
              rate, rounds);

  for (unsigned chans = 1; chans <= 2; ++chans) {
    // A tone under noise, left-justified 16-bit values as both libraries take them.
    std::vector<wyn_sample_t> pcm(frames * chans);
    uint32_t x = 1;
    for (size_t i = 0; i < pcm.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      double const tone = 12000 * std::sin(2 * M_PI * 440 / rate * double(i / chans));
      int const noise = int(x >> 20) - 2048;
      pcm[i] = wyn_sample_t(uint32_t(int(tone) + noise) << 16);
    }
    double const mb = double(pcm.size() * 2) / 1e6;
    for (case_t const &c : cases) {
      if (chans < c.min_channels || (only && std::strcmp(only, c.arg))) continue;
      times_t lib, sf;
      for (int i = 0; i < rounds; ++i) {
        keep_best(lib.write, lib_write(c, chans, lib_path, pcm));
        keep_best(lib.read, lib_read(lib_path, pcm.size(), chans, buf));
#ifdef WYN_BENCH_SNDFILE
        keep_best(sf.write, sf_write(c, chans, sf_path, pcm));
        keep_best(sf.read, sf_read(lib_path, pcm.size(), chans, buf));
#endif
      }
      std::printf("  %s, %s\n", c.name, chans == 1 ? "mono" : "stereo");
#ifdef WYN_BENCH_SNDFILE
      print_row("libWyn", mb, lib, &sf);
      print_row("libsndfile", mb, sf, nullptr);
      if (c.adpcm && lib.write > 0 && sf.write > 0 && lib.read > 0 && sf.read > 0) {
        std::printf("    encode time vs libsndfile's: %5.2fx (target <= 3x)\n", lib.write / sf.write);
        std::printf("    decode speed vs libsndfile's: %5.2fx%s\n", sf.read / lib.read,
                    c.decode_target ? " (target >= 1x)" : "");
      }
#else
      print_row("libWyn", mb, lib, nullptr);
#endif
    }
  }
#ifndef WYN_BENCH_SNDFILE
  std::printf("  libsndfile not found at build time\n");
#endif
  return 0;
}
