// ADPCM WAV speed: 60 s of 44.1 kHz 16-bit audio, mono and stereo, encoded
// to MS ADPCM and IMA ADPCM WAV files and decoded back into 32-bit samples,
// through the library and through libsndfile (sf_writef_int / sf_readf_int)
// on the same data. Both decoders read the library's file, so both decode the
// same blocks. Prints MB/s of 16-bit PCM in or out and, per case, the encode
// time as a multiple of libsndfile's (target: at most 3) and the decode speed
// as a multiple of libsndfile's (target for IMA: at least 1). It is not a test.
//
// With an argument "ms" or "ima" only that codec runs (for profiling).
#include "bench_common.h"
#include "wyn.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef WYN_BENCH_SNDFILE
#include <sndfile.h>
#endif

namespace {

using bench::chunk;
using bench::frames;
using bench::rate;
using bench::rounds;
using bench::seconds_since;

struct codec_t {
  char const *name, *arg;
  wyn_encoding_t encoding;
  bool decode_target; // the issue sets a decode target for this codec
};

codec_t const codecs[] = {
    {"MS ADPCM", "ms", WYN_ENCODING_MS_ADPCM, false},
    {"IMA ADPCM", "ima", WYN_ENCODING_IMA_ADPCM, true},
};

// Seconds of the best run; negative when a run failed.
struct times_t {
  double encode = 1e30, decode = 1e30;
};

void keep_best(double &best, double t) { best = t < 0 || best < 0 ? -1 : std::min(best, t); }

double lib_encode(codec_t const &c, unsigned chans, std::string const &path,
                  std::vector<wyn_sample_t> const &pcm)
{
  auto t0 = std::chrono::steady_clock::now();
  wyn_signal_info_t sig = {rate, chans, 16, 0, nullptr};
  wyn_encoding_info_t enc;
  std::memset(&enc, 0, sizeof enc);
  wyn_init_encodinginfo(&enc);
  enc.encoding = c.encoding;
  enc.sample_bits = 4;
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

double lib_decode(std::string const &path, size_t samples, std::vector<wyn_sample_t> &buf)
{
  auto t0 = std::chrono::steady_clock::now();
  wyn_stream_t *r = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  if (!r) return -1;
  size_t total = 0, n;
  while ((n = wyn_read(r, buf.data(), chunk)) > 0) total += n;
  wyn_close(r);
  return total >= samples ? seconds_since(t0) : -1;
}

#ifdef WYN_BENCH_SNDFILE
double sf_encode(codec_t const &c, unsigned chans, std::string const &path,
                 std::vector<wyn_sample_t> const &pcm)
{
  auto t0 = std::chrono::steady_clock::now();
  SF_INFO info = {};
  info.samplerate = int(rate);
  info.channels = int(chans);
  info.format = SF_FORMAT_WAV |
                (c.encoding == WYN_ENCODING_MS_ADPCM ? SF_FORMAT_MS_ADPCM : SF_FORMAT_IMA_ADPCM);
  SNDFILE *w = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!w) return -1;
  size_t const step = chunk / chans * chans;
  for (size_t i = 0; i < pcm.size(); i += step) {
    sf_count_t const n = sf_count_t(std::min(step, pcm.size() - i) / chans);
    if (sf_writef_int(w, pcm.data() + i, n) != n) {
      sf_close(w);
      return -1;
    }
  }
  if (sf_close(w) != 0) return -1;
  return seconds_since(t0);
}

double sf_decode(std::string const &path, unsigned chans, size_t samples, std::vector<wyn_sample_t> &buf)
{
  auto t0 = std::chrono::steady_clock::now();
  SF_INFO info = {};
  SNDFILE *r = sf_open(path.c_str(), SFM_READ, &info);
  if (!r) return -1;
  sf_count_t total = 0, n;
  while ((n = sf_readf_int(r, buf.data(), sf_count_t(chunk / chans))) > 0) total += n;
  sf_close(r);
  return size_t(total) * chans >= samples ? seconds_since(t0) : -1;
}
#endif

void print_row(char const *who, double mb, times_t const &t)
{
  if (t.encode < 0 || t.decode < 0) {
    std::printf("    %-10s a run failed\n", who);
    return;
  }
  std::printf("    %-10s encode %8.1f MB/s   decode %8.1f MB/s\n", who, mb / t.encode, mb / t.decode);
}

} // namespace

int main(int argc, char **argv)
{
  wyn_get_globals()->max_log_level = 1;
  char const *only = argc > 1 ? argv[1] : nullptr;
  bench::ScratchDir dir;
  std::string const lib_path = dir.file("lib.wav"), sf_path = dir.file("sf.wav");
  if (!dir.ok()) return 1;
  std::vector<wyn_sample_t> buf(chunk);
  std::printf("ADPCM WAV, %.0f s at %.0f Hz, best of %d; figures are MB/s of 16-bit PCM in or out\n",
              frames / rate, rate, rounds);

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
    size_t const whole = pcm.size() - std::min(pcm.size(), size_t{65536} * chans); // all but a last block
    for (codec_t const &c : codecs) {
      if (only && std::strcmp(only, c.arg)) continue;
      times_t lib, sf;
      for (int i = 0; i < rounds; ++i) {
        keep_best(lib.encode, lib_encode(c, chans, lib_path, pcm));
        keep_best(lib.decode, lib_decode(lib_path, whole, buf));
#ifdef WYN_BENCH_SNDFILE
        keep_best(sf.encode, sf_encode(c, chans, sf_path, pcm));
        keep_best(sf.decode, sf_decode(lib_path, chans, whole, buf));
#endif
      }
      std::printf("  %s, %s\n", c.name, chans == 1 ? "mono" : "stereo");
      print_row("libWyn", mb, lib);
#ifdef WYN_BENCH_SNDFILE
      print_row("libsndfile", mb, sf);
      if (lib.encode > 0 && sf.encode > 0 && lib.decode > 0 && sf.decode > 0) {
        std::printf("    encode time vs libsndfile's: %5.2fx (target <= 3x)\n", lib.encode / sf.encode);
        std::printf("    decode speed vs libsndfile's: %5.2fx%s\n", sf.decode / lib.decode,
                    c.decode_target ? " (target >= 1x)" : "");
      }
#endif
    }
  }
#ifndef WYN_BENCH_SNDFILE
  std::printf("  libsndfile not found at build time: no ratios\n");
#endif
  return 0;
}
