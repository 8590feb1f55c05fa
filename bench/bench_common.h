// What the stream benchmarks share: the workload (60 s of 44.1 kHz stereo,
// 8192 samples per call, which is also the chain's default buffer, best of
// five rounds), a wall clock, a scratch directory that removes its files at
// the end, and 16-bit noise as a raw file.
#ifndef WYN_BENCH_COMMON_H
#define WYN_BENCH_COMMON_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench {

constexpr double rate = 44100;
constexpr unsigned channels = 2;
constexpr size_t frames = size_t(60 * rate);
constexpr size_t chunk = 8192; // samples per call
constexpr int rounds = 5;

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A fresh directory under /tmp; the named files and the directory go at the end.
class ScratchDir {
public:
  ScratchDir()
  {
    if (mkdtemp(dir_)) ok_ = true;
  }
  ~ScratchDir()
  {
    for (auto const &p : files_) std::remove(p.c_str());
    if (ok_) rmdir(dir_);
  }
  ScratchDir(ScratchDir const &) = delete;
  ScratchDir &operator=(ScratchDir const &) = delete;
  bool ok() const { return ok_; }
  std::string file(char const *name)
  {
    files_.push_back(std::string(dir_) + "/" + name);
    return files_.back();
  }

private:
  char dir_[22] = "/tmp/wyn-bench-XXXXXX";
  bool ok_ = false;
  std::vector<std::string> files_;
};

// `samples` 16-bit little-endian noise values (host order on x86); false on failure.
inline bool write_noise_raw(std::string const &path, size_t samples)
{
  std::vector<int16_t> pcm(samples);
  uint32_t x = 1;
  for (auto &s : pcm) s = int16_t((x = x * 1664525u + 1013904223u) >> 16);
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool const ok = std::fwrite(pcm.data(), 2, pcm.size(), f) == pcm.size();
  return std::fclose(f) == 0 && ok;
}

} // namespace bench

#endif
