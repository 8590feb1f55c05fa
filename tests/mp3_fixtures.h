// Small MP3 files for the robustness sweep and the fuzz seeds: the library's
// own variable-bit-rate file with ID3v2 tags and a Xing frame, and hand-made
// layer I and II streams between tags of every kind the reader looks for.
// Header-only so that the fuzz build can share it.
#pragma once

#include "handler_stream.h"

#include <string>
#include <vector>

namespace wyntest
{

// MPEG-1 frames of silence with no bits allocated: layer I at 32 kHz mono
// (192 bytes, 384 samples) or layer II at 48 kHz stereo (384 bytes, 1152).
inline std::vector<unsigned char> mp3_silent_frames(int layer, size_t count)
{
  std::vector<unsigned char> v;
  for (size_t i = 0; i < count; ++i) {
    std::vector<unsigned char> f(layer == 1 ? 192 : 384, 0);
    f[0] = 0xFF;
    f[1] = layer == 1 ? 0xFF : 0xFD;
    f[2] = layer == 1 ? 0x48 : 0x84;
    f[3] = layer == 1 ? 0xC0 : 0x00;
    v.insert(v.end(), f.begin(), f.end());
  }
  return v;
}

inline std::vector<Fixture> mp3_fixtures(std::string const &work)
{
  std::vector<Fixture> out;
  {
    // The library's writer: comments become an ID3v2 tag, VBR gets a Xing frame.
    std::string const path = work + "/tagged.mp3";
    wyn_signal_info_t signal{};
    signal.sample_rate = 22050;
    signal.channels = 1;
    signal.precision_bits = 16;
    wyn_encoding_info_t enc{};
    wyn_init_encodinginfo(&enc);
    enc.encoding = WYN_ENCODING_MPEG;
    enc.compression = -5;
    wyn_out_of_band_t oob{};
    wyn_append_comment(&oob.comments, "Title=Sweep");
    wyn_append_comment(&oob.comments, "Comment=a short file");
    if (wyn_stream_t *ft = wyn_open_write(path.c_str(), &signal, &enc, "mp3", &oob, nullptr)) {
      std::vector<wyn_sample_t> const samples = two_tone(5000, 1);
      size_t const done = wyn_write(ft, samples.data(), samples.size());
      if (wyn_close(ft) == WYN_OK && done == samples.size()) {
        Fixture f;
        f.name = "mp3-tagged-vbr";
        f.type = "mp3";
        f.bytes = read_file(path);
        f.samples = done;
        if (!f.bytes.empty()) out.push_back(std::move(f));
      }
    }
    wyn_delete_comments(&oob.comments);
    std::remove(path.c_str());
  }
  {
    // ID3v2.4 with a footer, zero padding, layer II frames, an ID3v1 tag.
    Bytes p;
    std::vector<unsigned char> const body = {'T', 'I', 'T', '2', 0,   0,   0,
                                             4,   0,   0,   3,   'a', 'b', 'c'};
    p.fill(1, 'I').fill(1, 'D').fill(1, '3').u8(4).u8(0).u8(0x10).be32(uint32_t(body.size()));
    p.v.insert(p.v.end(), body.begin(), body.end());
    p.fill(1, '3').fill(1, 'D').fill(1, 'I').u8(4).u8(0).u8(0x10).be32(uint32_t(body.size()));
    p.fill(7, 0);
    std::vector<unsigned char> const frames = mp3_silent_frames(2, 12);
    p.v.insert(p.v.end(), frames.begin(), frames.end());
    p.fill(1, 'T').fill(1, 'A').fill(1, 'G').fill(30, 'x').fill(95, 0);
    Fixture f;
    f.name = "mp3-layer2-tags";
    f.type = "mp3";
    f.bytes = p.v;
    f.samples = 12 * 1152 * 2;
    out.push_back(std::move(f));
  }
  {
    // Layer I after zero bytes.
    Bytes p;
    p.fill(33, 0);
    std::vector<unsigned char> const frames = mp3_silent_frames(1, 16);
    p.v.insert(p.v.end(), frames.begin(), frames.end());
    Fixture f;
    f.name = "mp3-layer1";
    f.type = "mp3";
    f.bytes = p.v;
    f.samples = 16 * 384;
    out.push_back(std::move(f));
  }
  return out;
}

} // namespace wyntest
