// Small AMR files for the robustness sweep and the fuzz seeds, in both
// bands: the library's own file of speech between silences in the highest
// mode (speech, comfort-noise and no-data frames), and hand-made frames of
// every size class the readers take (no data, comfort noise, the reserved
// wide-band types of size 6 and 1) before a type the format does not carry.
// Header-only so that the fuzz build can share it.
#pragma once

#include "handler_stream.h"

#include <cmath>
#include <string>
#include <vector>

namespace wyntest
{

inline std::vector<Fixture> amr_fixtures(std::string const &work)
{
  struct band_t {
    char const *type;
    wyn_encoding_t encoding;
    double rate;
    double mode;
    size_t frame;
    char const *magic;
    // Hand-made frames: header byte, then its payload length.
    std::vector<std::pair<unsigned, size_t>> frames;
  };
  band_t const bands[] = {
      {"amr-nb", WYN_ENCODING_AMR_NB, 8000, 7, 160, "#!AMR\n",
       {{15, 0}, {7, 31}, {8, 5}, {15, 0}, {0, 12}, {4, 19}, {9, 0}, {7, 31}}},
      {"amr-wb", WYN_ENCODING_AMR_WB, 16000, 8, 320, "#!AMR-WB\n",
       {{15, 0}, {8, 60}, {9, 5}, {10, 5}, {14, 0}, {0, 17}, {12, 0}, {8, 60}}},
  };
  std::vector<Fixture> out;
  for (band_t const &b : bands) {
    std::string const type = b.type;
    {
      std::string const path = work + "/amr-fixture." + type;
      wyn_signal_info_t signal{};
      signal.sample_rate = b.rate;
      signal.channels = 1;
      signal.precision_bits = 16;
      wyn_encoding_info_t enc{};
      wyn_init_encodinginfo(&enc);
      enc.encoding = b.encoding;
      enc.compression = b.mode;
      if (wyn_stream_t *ft =
              wyn_open_write(path.c_str(), &signal, &enc, b.type, nullptr, nullptr)) {
        // Silence, speech-band tones, silence again.
        std::vector<wyn_sample_t> samples(30 * b.frame, 0);
        for (size_t i = 10 * b.frame; i < 20 * b.frame; ++i)
          samples[i] = wyn_sample_t(std::lround(
              0.4 * 2147483647.0 * std::sin(2 * M_PI * 440.0 * double(i) / b.rate)));
        size_t const done = wyn_write(ft, samples.data(), samples.size());
        if (wyn_close(ft) == WYN_OK && done == samples.size()) {
          Fixture f;
          f.name = type + "-dtx";
          f.type = type;
          f.bytes = read_file(path);
          f.samples = done;
          if (!f.bytes.empty()) out.push_back(std::move(f));
        }
      }
      std::remove(path.c_str());
    }
    Bytes p;
    p.text(b.magic);
    unsigned n = 0;
    for (auto const &[header_type, payload] : b.frames) {
      p.u8(header_type << 3 | 4);
      for (size_t i = 0; i < payload; ++i) p.u8(unsigned(i * 29 + n));
      ++n;
    }
    Fixture f;
    f.name = type + "-frame-types";
    f.type = type;
    f.bytes = p.v;
    f.samples = 6 * b.frame; // up to the type it does not carry
    out.push_back(std::move(f));
  }
  return out;
}

} // namespace wyntest
