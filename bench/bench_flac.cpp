// WAV to FLAC at level 5, 16-bit stereo, 60 s: the library (read, write,
// close) against the codec's own command-line encoder on the same file.
// The codec is the same underneath, so the ratio shows the library's own
// overhead. Prints the times and their ratio; it is not a test.
#include "wyn.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr double rate = 44100;
constexpr unsigned channels = 2;
// 60 * 44100 = 2646000 frames, which makes 5292000 interleaved samples in stereo.
constexpr size_t frames = size_t(60 * rate);
constexpr size_t chunk = 8192; // samples per call
constexpr int rounds = 5;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The struct is cleared and given its defaults first, so the three values chosen here are set last
// and stand.
wyn_encoding_info_t encoding(wyn_encoding_t e, unsigned bits, double compression)
{
  wyn_encoding_info_t enc;
  std::memset(&enc, 0, sizeof enc);
  wyn_init_encodinginfo(&enc);
  enc.encoding = e;
  enc.sample_bits = bits;
  enc.compression = compression;
  return enc;
}

// Music-like input: two drifting tones with a little noise.
bool write_input(std::string const &path)
{
  wyn_signal_info_t sig = {rate, channels, 16, frames * channels, nullptr};
  wyn_encoding_info_t enc = encoding(WYN_ENCODING_SIGNED_PCM, 16, HUGE_VAL);
  wyn_stream_t *w = wyn_open_write(path.c_str(), &sig, &enc, "wav", nullptr, nullptr);
  if (!w) return false;
  std::vector<wyn_sample_t> buf(frames * channels);
  uint32_t x = 1;
  for (size_t f = 0; f < frames; ++f) {
    double const t = double(f) / rate;
    for (unsigned c = 0; c < channels; ++c) {
      x = x * 1664525u + 1013904223u;
      // Only the first tone drifts: its phase grows with t + 0.01 t^2, so its frequency is the
      // base times 1 + 0.02 t. On the left channel that is 220 Hz at the start and 484 Hz after 60
      // s; the right starts at 330 Hz. The amplitudes add up to at most 0.61, so the scaled value
      // fits a 32-bit sample without clipping.
      double const v = 0.4 * std::sin(2 * M_PI * (220 + 110 * c) * t * (1 + 0.01 * t)) +
                       0.2 * std::sin(2 * M_PI * 1375 * t) + 0.01 * (int32_t(x) / 2147483648.0);
      buf[f * channels + c] = wyn_sample_t(std::lround(v * 2147483647.0));
    }
  }
  bool ok = wyn_write(w, buf.data(), buf.size()) == buf.size();
  // The close comes before ok in the test, so the stream is closed even after a short write.
  return wyn_close(w) == 0 && ok;
}

// The time covers opening, copying and closing both files. A negative result means failure, which
// best_of relies on.
double run_library(std::string const &in, std::string const &out)
{
  auto t0 = std::chrono::steady_clock::now();
  wyn_stream_t *r = wyn_open_read(in.c_str(), nullptr, nullptr, nullptr);
  if (!r) return -1;
  wyn_signal_info_t osig = r->signal;
  wyn_encoding_info_t oenc = encoding(WYN_ENCODING_FLAC, 16, 5);
  wyn_stream_t *w = wyn_open_write(out.c_str(), &osig, &oenc, "flac", nullptr, nullptr);
  if (!w) return -1;
  std::vector<wyn_sample_t> buf(chunk);
  size_t n;
  while ((n = wyn_read(r, buf.data(), chunk)) > 0)
    if (wyn_write(w, buf.data(), n) != n) return -1;
  wyn_close(r);
  // The writer is closed before the clock is read, so the work of finishing the file counts, and a
  // failed close fails the run.
  if (wyn_close(w) != 0) return -1;
  return seconds_since(t0);
}

double run_tool(std::string const &in, std::string const &out)
{
  // -5 matches the level given to the library, and -f lets later rounds overwrite the first
  // round's output. The single quotes hold only for paths without a quote in them. The measured
  // time includes starting the shell and the encoder.
  std::string const command = "flac -s -f -5 -o '" + out + "' '" + in + "'";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(t0);
}

// Gives up at the first failed round, so a time is returned only when all rounds succeeded.
double best_of(double (*fn)(std::string const &, std::string const &), std::string const &in,
               std::string const &out)
{
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    double const t = fn(in, out);
    if (t < 0) return -1;
    if (t < best) best = t;
  }
  return best;
}

} // namespace

int main()
{
  wyn_get_globals()->max_log_level = 1;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dir[] = "/tmp/wyn-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string const in = std::string(dir) + "/in.wav", out = std::string(dir) + "/out.flac",
                    tool_out = std::string(dir) + "/tool.flac";
  if (!write_input(in)) {
    std::printf("could not write the input\n");
    return 1;
  }
  double const t_lib = best_of(run_library, in, out);
  double const t_tool = best_of(run_tool, in, tool_out);
  std::printf("WAV -> FLAC level 5, %.0f s of 16-bit stereo at %.0f Hz, best of %d\n",
              frames / rate, rate, rounds);
  if (t_lib < 0 || t_tool < 0) {
    std::printf("a run failed (library %s, command %s)\n", t_lib < 0 ? "failed" : "ok",
                t_tool < 0 ? "failed" : "ok");
    return 1;
  }
  std::printf("  library  %.3f s\n  command  %.3f s\n  library/command time ratio %.3f\n", t_lib,
              t_tool, t_lib / t_tool);
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(tool_out.c_str());
  // rmdir removes only an empty directory, so the three files go first.
  rmdir(dir);
  return 0;
}
