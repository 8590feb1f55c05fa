// Fixture files for the robustness sweep and the fuzz seed corpora: a short
// signal written through every writable built-in format in each encoding and
// size it lists, plus hand-made files for the readers whose odd corners no
// writer produces. Header-only so that the fuzz build can share it.
#pragma once

#include "wyn.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace wynfix {

struct Fixture {
  std::string name;  // unique, usable as a file name stem
  std::string type;  // the type name to read it with
  std::vector<unsigned char> bytes;
  // What the reader must be told when the file has no header (headerless
  // types); has_info false when the file describes itself.
  bool has_info = false;
  wyn_signal_info_t signal{};
  wyn_encoding_info_t encoding{};
  uint64_t samples = 0; // what was written, over all channels
};

inline std::vector<unsigned char> slurp(std::string const &path)
{
  std::vector<unsigned char> v;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
  }
  return v;
}

inline void spill(std::string const &path, unsigned char const *data, size_t size)
{
  if (FILE *f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

// A loud two-tone signal that exercises both halves of every codec's range.
inline std::vector<wyn_sample_t> test_signal(unsigned channels, size_t frames)
{
  std::vector<wyn_sample_t> v(channels * frames);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c) {
      double x = 0.6 * std::sin(0.05 * double(i) * (c + 1)) + 0.3 * std::sin(1.3 * double(i));
      v[i * channels + c] = wyn_sample_t(std::lround(x * 2147483647.0));
    }
  return v;
}

// Writes frames of signal to path; true if the stream opened and closed cleanly.
inline bool write_one(std::string const &path, char const *type, double rate, unsigned channels,
                      wyn_encoding_t encoding, unsigned bits, size_t frames, uint64_t *written,
                      unsigned *used_channels)
{
  wyn_signal_info_t signal{};
  signal.sample_rate = rate;
  signal.channels = channels;
  signal.precision_bits = bits ? bits : 16;
  wyn_encoding_info_t enc{};
  wyn_init_encodinginfo(&enc);
  enc.encoding = encoding;
  enc.sample_bits = bits;
  std::remove(path.c_str());
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &signal, &enc, type, nullptr, nullptr);
  if (!ft) return false;
  std::vector<wyn_sample_t> const samples = test_signal(ft->signal.channels, frames);
  size_t const done = wyn_write(ft, samples.data(), samples.size());
  int const rc = wyn_close(ft);
  *written = done;
  *used_channels = unsigned(samples.size() / frames);
  return rc == WYN_OK && done == samples.size();
}

// Whether the file at path opens without being told its signal.
inline bool describes_itself(std::string const &path, char const *type)
{
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, type);
  if (!ft) return false;
  wyn_close(ft);
  return true;
}

// Round trips through every writable built-in format; work is a scratch
// directory. Formats that cannot take the signal in some encoding are skipped.
inline std::vector<Fixture> round_trip_fixtures(std::string const &work, size_t frames = 300)
{
  std::vector<Fixture> out;
  for (wyn_format_table_entry_t *t = wyn_get_format_fns(); t->getter; ++t) {
    wyn_format_handler_t const *h = t->getter();
    if (!h || !h->start_write || !h->names || !h->names[0]) continue;
    if (h->flags & (WYN_FORMAT_DEVICE | WYN_FORMAT_PSEUDO)) continue;
    std::string const type = h->names[0];
    double const rate = h->write_rates && h->write_rates[0] > 0 ? h->write_rates[0] : 8000;
    bool const mono_only =
        (h->flags & WYN_FORMAT_MONO) && !(h->flags & (WYN_FORMAT_STEREO | WYN_FORMAT_QUAD));
    unsigned const channels = mono_only ? 1 : 2;
    // Groups of the write list: encoding, sizes..., 0; one group with no sizes
    // means the encoding's own size.
    std::vector<std::pair<wyn_encoding_t, unsigned>> cases;
    if (uint32_t const *e = h->write_encodings) {
      while (*e) {
        auto const encoding = wyn_encoding_t(*e++);
        if (!*e) cases.push_back({encoding, 0});
        while (*e) cases.push_back({encoding, *e++});
        ++e;
      }
    }
    if (cases.empty()) cases.push_back({WYN_ENCODING_UNKNOWN, 0});
    for (auto const &[encoding, bits] : cases) {
      std::string const stem = type + "-" + std::to_string(int(encoding)) + "-" +
                               std::to_string(bits);
      // The pseudo-format of the sound-file library takes the file type it
      // writes from the extension.
      std::string const extension = type == "sndfile" ? "w64" : type;
      std::string const path = work + "/" + stem + "." + extension;
      uint64_t written = 0;
      unsigned used = channels;
      if (!write_one(path, type.c_str(), rate, channels, encoding, bits, frames, &written,
                     &used) &&
          !write_one(path, type.c_str(), rate, 1, encoding, bits, frames, &written, &used))
        continue;
      Fixture f;
      f.name = stem;
      f.type = type;
      f.bytes = slurp(path);
      f.samples = written;
      if (!describes_itself(path, type.c_str())) {
        // Headerless: the reader needs what was written.
        f.has_info = true;
        f.signal.sample_rate = rate;
        f.signal.channels = used;
        wyn_init_encodinginfo(&f.encoding);
        f.encoding.encoding = encoding;
        f.encoding.sample_bits = bits;
        wyn_stream_t *ft = wyn_open_read(path.c_str(), &f.signal, &f.encoding, type.c_str());
        if (!ft) {
          std::remove(path.c_str());
          continue;
        }
        wyn_close(ft);
      }
      std::remove(path.c_str());
      if (!f.bytes.empty()) out.push_back(std::move(f));
    }
  }
  return out;
}

// What a host may ask for whatever the file says: channel counts beyond any
// handler's and odd rates (0: unspecified), with the encoding left to the
// file type. A reader must honour, override or refuse them, never let them
// size or index its own buffers.
struct CallerSignal {
  unsigned channels;
  double rate;
};

inline constexpr CallerSignal caller_signals[] = {
    {0, 0},     {1, 3},         {2, 7999.5}, {3, 11025}, {5, 1},
    {8, 96001}, {17, 44100.25}, {300, 8000}, {8, 0},     {0, 192001},
};

// Little builders for the hand-made files.
struct Put {
  std::vector<unsigned char> v;
  Put &id(char const *four) { v.insert(v.end(), four, four + 4); return *this; }
  Put &u8(unsigned x) { v.push_back(static_cast<unsigned char>(x)); return *this; }
  Put &le16(unsigned x) { return u8(x).u8(x >> 8); }
  Put &le32(uint32_t x) { return le16(x & 0xFFFF).le16(x >> 16); }
  Put &be16(unsigned x) { return u8(x >> 8).u8(x); }
  Put &be32(uint32_t x) { return be16(x >> 16).be16(x & 0xFFFF); }
  Put &fill(size_t n, unsigned char b) { v.insert(v.end(), n, b); return *this; }
};

// Files no writer here makes: chunks out of the usual order, unknown chunks,
// odd sizes, extensible and compressed headers.
inline std::vector<Fixture> hand_made_fixtures()
{
  std::vector<Fixture> out;
  auto add = [&](char const *name, char const *type, Put const &p) {
    Fixture f;
    f.name = name;
    f.type = type;
    f.bytes = p.v;
    out.push_back(std::move(f));
  };
  {
    // WAV: a list chunk before fmt, an odd-sized unknown chunk, then data.
    Put p;
    p.id("RIFF").le32(4 + 8 + 12 + 8 + 3 + 1 + 8 + 16 + 8 + 32).id("WAVE");
    p.id("LIST").le32(12).id("INFO").id("ICMT").le32(0);
    p.id("junk").le32(3).fill(3, 0x55).u8(0);
    p.id("fmt ").le32(16).le16(1).le16(2).le32(8000).le32(32000).le16(4).le16(16);
    p.id("data").le32(32);
    for (int i = 0; i < 16; ++i) p.le16(unsigned(i * 4000 - 30000));
    add("wav-chunks", "wav", p);
  }
  {
    // WAV extensible with a channel mask.
    Put p;
    p.id("RIFF").le32(4 + 8 + 40 + 8 + 32).id("WAVE");
    p.id("fmt ").le32(40).le16(0xFFFE).le16(2).le32(44100).le32(44100 * 4).le16(4).le16(16);
    p.le16(22).le16(16).le32(3).le16(1).le16(0).le32(0x00100000).le32(0xAA000080).le32(0x719B3800);
    p.id("data").le32(32);
    for (int i = 0; i < 8; ++i) p.le32(uint32_t(i) * 0x10000000u);
    add("wav-extensible", "wav", p);
  }
  {
    // WAV IMA ADPCM: one block of 256 bytes per channel (mono), fact chunk.
    Put p;
    p.id("RIFF").le32(4 + 8 + 20 + 12 + 8 + 256).id("WAVE");
    p.id("fmt ").le32(20).le16(0x11).le16(1).le32(8000).le32(4055).le16(256).le16(4);
    p.le16(2).le16(505);
    p.id("fact").le32(4).le32(505);
    p.id("data").le32(256).le16(0).u8(0).u8(0);
    for (int i = 0; i < 252; ++i) p.u8(unsigned(i * 37));
    add("wav-ima", "wav", p);
  }
  {
    // AIFF with a marker, an instrument and a comment chunk around SSND.
    Put p;
    p.id("FORM").be32(4 + 8 + 18 + 8 + 12 + 8 + 20 + 8 + 8 + 16).id("AIFF");
    p.id("COMM").be32(18).be16(1).be32(8).be16(16);
    p.u8(0x40).u8(0x0B).u8(0xFA).u8(0).fill(6, 0); // 8000 as an 80-bit float
    p.id("MARK").be32(12).be16(1).be16(1).be32(2).u8(3).u8('a').u8('b').u8('c');
    p.id("INST").be32(20).u8(60).u8(0).u8(0).u8(127).u8(0).u8(127).be16(0);
    p.be16(1).be16(1).be16(1).be16(0).be16(0).be16(0);
    p.id("SSND").be32(8 + 16).be32(0).be32(0);
    for (int i = 0; i < 8; ++i) p.be16(unsigned(i * 8000));
    add("aiff-chunks", "aiff", p);
  }
  {
    // AU with an annotation longer than the minimum and an unknown length.
    Put p;
    p.id(".snd").be32(32).be32(0xFFFFFFFFu).be32(3).be32(8000).be32(1);
    p.id("note").id("abc").u8(0).fill(4, 0);
    for (int i = 0; i < 16; ++i) p.be16(unsigned(i * 3000));
    add("au-annotation", "au", p);
  }
  {
    // Maxis XA (read only): stereo, three blocks through all four filters.
    Put p;
    p.u8('X').u8('A').u8(0).u8(0);
    p.le32(3 * 28 * 4).le16(1).le16(2).le32(22050).le32(22050 * 4).le16(4).le16(16);
    for (unsigned b = 0; b < 3; ++b) {
      p.u8(b << 4 | 12).u8((b + 1) << 4 | 4);
      for (unsigned i = 0; i < 28; ++i) p.u8(i * 37 + b);
    }
    add("xa-filters", "xa", p);
  }
  {
    // VOC blocks no writer here makes: a marker, 4-bit Creative ADPCM with its
    // reference byte, silence at another rate, a continuation, a text.
    Put p;
    static char const magic[] = "Creative Voice File\x1a";
    p.v.insert(p.v.end(), magic, magic + 20);
    p.le16(26).le16(0x010A).le16(0x1129);
    p.u8(4).u8(2).u8(0).u8(0).le16(1);
    p.u8(1).u8(34).u8(0).u8(0).u8(131).u8(1).u8(0x80);
    for (unsigned i = 0; i < 31; ++i) p.u8(i * 53);
    p.u8(3).u8(3).u8(0).u8(0).le16(40).u8(156);
    p.u8(2).u8(16).u8(0).u8(0);
    for (unsigned i = 0; i < 16; ++i) p.u8(i * 29 + 7);
    p.u8(5).u8(3).u8(0).u8(0).u8('a').u8('b').u8(0);
    p.u8(0);
    add("voc-adpcm-blocks", "voc", p);
  }
  return out;
}

} // namespace wynfix
