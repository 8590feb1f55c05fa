// Peak resident memory of a long conversion: 44.1 kHz stereo 16-bit WAV ->
// rate -h 48000 -> FLAC, for 10 and 60 minutes of input. Each run is a fresh
// process (this program again, with --run MINUTES), so that its peak is its
// own; the WAV stream comes from a generator process through a pipe on
// standard input and the FLAC goes to /dev/null, so nothing is stored.
// Not a test: it prints the figures and the target beside them.
#include "wyn.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned rate = 44100, channels = 2;

void put32(unsigned char *p, uint32_t v)
{
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put16(unsigned char *p, uint16_t v)
{
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

bool write_all(int fd, unsigned char const *p, size_t n)
{
  while (n > 0) {
    ssize_t const w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A WAV header and `minutes` of 16-bit noise at a quarter of full scale
// (nothing clips after the rate change).
int generate(int fd, double minutes)
{
  uint64_t const frames = uint64_t(minutes * 60 * rate);
  uint32_t const data = uint32_t(frames * channels * 2);
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, channels);
  put32(h + 24, rate);
  put32(h + 28, rate * channels * 2);
  put16(h + 32, channels * 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
  if (!write_all(fd, h, sizeof h)) return 1;
  std::vector<unsigned char> block(1 << 16);
  uint32_t x = 1;
  for (uint64_t left = uint64_t(data); left > 0;) {
    size_t const n = size_t(std::min<uint64_t>(left, block.size()));
    for (size_t i = 0; i + 1 < n; i += 2) {
      x = x * 1664525u + 1013904223u;
      put16(block.data() + i, uint16_t(int16_t(int32_t(x >> 16) - 32768) / 4));
    }
    if (!write_all(fd, block.data(), n)) return 1;
    left -= n;
  }
  return 0;
}

// Adds an effect with its words; false on failure.
bool add(wyn_effects_chain_t *chain, wyn_signal_info_t *signal, wyn_signal_info_t const *out,
         char const *name, std::vector<char *> words)
{
  wyn_effect_t *e = wyn_create_effect(wyn_find_effect(name));
  bool const parsed = e && wyn_effect_options(e, int(words.size()), words.data()) == 0;
  bool const ok = parsed && wyn_add_effect(chain, e, signal, out) == 0;
  if (e && !parsed) {
    if (e->handler.release) e->handler.release(e);
    std::free(e->private_data);
  }
  std::free(e);
  return ok;
}

// The conversion itself, reading the WAV stream on standard input.
int convert()
{
  wyn_init();
  wyn_stream_t *in = wyn_open_read("-", nullptr, nullptr, "wav");
  if (!in) return 1;
  wyn_signal_info_t wanted = in->signal;
  wanted.sample_rate = 48000;
  wanted.total_samples = WYN_LENGTH_UNKNOWN;
  wyn_stream_t *out = wyn_open_write("/dev/null", &wanted, nullptr, "flac", nullptr, nullptr);
  if (!out) return 1;
  wyn_effects_chain_t *chain = wyn_create_effects_chain(&in->encoding, &out->encoding);
  wyn_signal_info_t signal = in->signal;
  std::string words[] = {"-h", "48000"};
  bool const ok = add(chain, &signal, &in->signal, "input", {reinterpret_cast<char *>(in)}) &&
                  add(chain, &signal, &out->signal, "rate", {words[0].data(), words[1].data()}) &&
                  add(chain, &signal, &out->signal, "output", {reinterpret_cast<char *>(out)}) &&
                  wyn_flow_effects(chain, nullptr, nullptr) == 0;
  wyn_delete_effects_chain(chain);
  bool const closed = wyn_close(out) == 0;
  wyn_close(in);
  wyn_quit();
  return ok && closed ? 0 : 1;
}

// Runs one conversion of `minutes` in a fresh process; its peak resident
// memory in KiB, or -1 on failure.
long peak_kib(char const *self, double minutes)
{
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t const gen = fork();
  if (gen == 0) {
    close(fds[0]);
    _exit(generate(fds[1], minutes));
  }
  pid_t const conv = fork();
  if (conv == 0) {
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    std::string const m = std::to_string(minutes);
    execl(self, self, "--run", m.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  close(fds[1]);
  int status = 0, gen_status = 0;
  rusage ru{};
  if (wait4(conv, &status, 0, &ru) != conv) return -1;
  waitpid(gen, &gen_status, 0);
  bool const ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && WIFEXITED(gen_status) &&
                  WEXITSTATUS(gen_status) == 0;
  return ok ? ru.ru_maxrss : -1;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc == 3 && std::strcmp(argv[1], "--run") == 0) return convert();
  char self[4096];
  ssize_t const n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  std::printf("44.1 kHz stereo WAV -> rate -h 48000 -> FLAC, peak resident memory\n");
  double const minutes[] = {10, 60};
  long peaks[2];
  for (int i = 0; i < 2; ++i) {
    peaks[i] = peak_kib(self, minutes[i]);
    if (peaks[i] < 0) {
      std::printf("the %g-minute conversion failed\n", minutes[i]);
      return 1;
    }
    std::printf("%4g minutes %8.2f MB\n", minutes[i], double(peaks[i]) / 1024);
  }
  // A small margin: what the allocator and the page granularity move.
  double const growth = double(peaks[1] - peaks[0]) / 1024;
  std::printf("target: the 60-minute peak equals the 10-minute peak within a small margin "
              "(0.25 MB): %+.2f MB, %s\n",
              growth, growth <= 0.25 ? "met" : "not met");
  return 0;
}
