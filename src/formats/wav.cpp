// The RIFF "WAVE" family: RIFF, RIFX and (reading) RF64, with PCM, float,
// the G.711 laws, MS ADPCM, IMA ADPCM and GSM 6.10 data.
#define VEK_SOURCE "..\\src\\wav.c"
#include "formats/wav.h"

#include "codecs/adpcm_blocks.h"
#include "codecs/gsm_frames.h"
#include "codecs/ima_adpcm.h"
#include "codecs/ms_adpcm.h"
#include "core/wyn_i.h"
#include "formats/chunks.h"
#include "formats/header_fields.h"
#include "formats/split_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Reads and writes WAVE files by walking RIFF chunks, turning the fmt chunk into stream settings
// and passing audio to a PCM, ADPCM block or GSM codec. Opening for reading parses that chunk,
// finds the data, counts frames and picks the codec's slots; reads then count num_samples down.
// Opening for writing puts out the header first, because the block sizes it works out set up the
// codec. Stopping a write flushes the last block, pads the data to an even length and rewrites the
// header when the declared length was not met.
enum : uint16_t {
  WAVE_UNKNOWN = 0,
  WAVE_PCM = 1,
  WAVE_MS_ADPCM = 2,
  WAVE_FLOAT = 3,
  WAVE_ALAW = 6,
  WAVE_ULAW = 7,
  WAVE_IMA_ADPCM = 17,
  WAVE_GSM610 = 49,
  WAVE_EXTENSIBLE = 0xFFFE
};

// One WAV49 block packs two GSM frames of 160 samples each into 65 bytes. The parser insists on
// this pair of sizes, and the seek and write code multiplies by them.
constexpr unsigned kGsmBlock = 65;
constexpr unsigned kGsmSamples = 320;
constexpr uint32_t kPipeLength = 0x7FFFF000; // "length unknown", as streaming writers put it

// Private data of one stream, used for either direction. Several fields change meaning with it, as
// their notes say, and the codec members hold buffers that free_buffers releases.
struct vek_wav_state_t {
  uint64_t num_samples; // reading: frames still to deliver; writing: frames written
  uint64_t data_length; // writing: bytes of audio written
  // When writing, the extensible form is recorded here as plain PCM, so this can differ from the
  // tag in the header.
  uint16_t format_tag;
  uint16_t samples_per_block;
  uint16_t block_align;
  // Byte offset of the first audio byte; both seek functions add their block or frame offset to
  // it.
  uint64_t data_start;
  // Set when the caller asks for it or the data length is kPipeLength. Reads are then not capped
  // by num_samples and run until the input ends.
  wyn_bool_t ignore_length;
  vek_adpcm_blocks_t blocks; // MS and IMA ADPCM
  vek_gsm_frames_t gsm; // mono, in the WAV49 layout
  // Counts the pad byte too, so that the second header pass can compare it with the padded data
  // size.
  uint64_t gsm_byte_count;
  wyn_bool_t is_rf64;
  // Stands in for the data chunk's 32-bit size when that holds 0xFFFFFFFF, so ds64 has to be
  // parsed before the data chunk is looked up.
  uint64_t ds64_data_size;
  uint64_t total_frames; // reading: frames in the data, for seeking
  // fact_frames has a meaning only while this is set; the chunk walk sets both when it passes a
  // fact chunk.
  wyn_bool_t have_fact;
  uint32_t fact_frames;
  uint64_t pcm_samples; // writing PCM: samples over all channels, so split frames count
  vek_split_frame_t split; // reading: a frame handed out over several reads
};

vek_wav_state_t *state(wyn_stream_t *ft) { return static_cast<vek_wav_state_t *>(ft->private_data); }

} // namespace

// Gives names to more tags than the reader accepts, as they also serve messages. The results are
// string literals, so callers may keep the pointer.
char const *vek_wav_format_name(unsigned tag)
{
  switch (tag) {
  case 0: return "Microsoft Official Unknown";
  case 1: return "Microsoft PCM";
  case 2: return "Microsoft ADPCM";
  case 3: return "IEEE Float";
  case 6: return "Microsoft A-law";
  case 7: return "Microsoft U-law";
  case 16: return "OKI ADPCM format.";
  case 17: return "IMA ADPCM";
  case 21: return "Digistd format.";
  case 22: return "Digifix format.";
  case 48: return "Dolby AC2";
  case 49: return "GSM 6.10";
  case 59: return "Rockwell ADPCM";
  case 60: return "Rockwell DIGITALK";
  case 64: return "G.721 ADPCM";
  case 65: return "G.728 CELP";
  case 80: return "MPEG";
  case 85: return "MPEG Layer 3";
  case 100: return "G.726 ADPCM";
  case 101: return "G.722 ADPCM";
  default: return "Unknown";
  }
}

// Parses the fmt chunk from memory, without touching the stream. held is what was actually read
// and may be shorter than size, the length the chunk declares, so both are checked. A failure
// comes back in fault_code and fault, together with the fields parsed up to that point.
vek_wav_fmt_t vek_wav_parse_fmt(std::span<uint8_t const> held, uint64_t size, bool big_endian)
{
  vek_wav_fmt_t f{};
  size_t at = 0;
  // Reads width bytes at the cursor and moves it only on success. The cursor never passes
  // held.size(), so the subtraction cannot wrap. The bytes 00 02 give 2 when big-endian and 512
  // when little-endian.
  auto get = [&](unsigned width, uint64_t *v) {
    if (held.size() - at < width) return false;
    *v = 0;
    for (unsigned i = 0; i < width; ++i)
      *v |= uint64_t(held[at + i]) << 8 * (big_endian ? width - 1 - i : i);
    at += width;
    return true;
  };
  auto u16 = [&](uint16_t *v) {
    uint64_t w;
    if (!get(2, &w)) return false;
    *v = uint16_t(w);
    return true;
  };
  auto u32 = [&](uint32_t *v) {
    uint64_t w;
    if (!get(4, &w)) return false;
    *v = uint32_t(w);
    return true;
  };
  // snprintf cuts a long message to the size of f.fault. Returning f lets each check leave the
  // parser in one statement.
  auto fault = [&](int code, char const *fmt, auto... args) {
    f.fault_code = code;
    std::snprintf(f.fault, sizeof f.fault, fmt, args...);
    return f;
  };
  char const *const too_short = "WAVE file fmt chunk is too short";

  if (size < 16 || !u16(&f.tag) || !u16(&f.channels) || !u32(&f.rate) || !u32(&f.avg_bytes) ||
      !u16(&f.block_align) || !u16(&f.bits))
    return fault(WYN_ERROR_INVALID_HEADER, "%s", too_short);
  // left is the number of declared bytes not yet used after the 16 common ones. Later steps lower
  // it by hand, so it must stay in step with what u16 and u32 consume.
  uint64_t left = size - 16;
  // Every frame computation divides by the channel count.
  if (f.channels == 0) return fault(WYN_ERROR_INVALID_HEADER, "%s", "WAVE file fmt chunk gives 0 channels");

  if (f.tag == WAVE_EXTENSIBLE) {
    uint16_t ext, valid_bits, sub_tag;
    uint32_t mask;
    // The extension holds 22 bytes, so the chunk needs 40; a shorter one
    // would leave the walk inside the extension.
    if (size < 18 || !u16(&ext) || ext < 22 || size < 40 || !u16(&valid_bits) || !u32(&mask) ||
        !u16(&sub_tag) || held.size() - at < 14)
      return fault(WYN_ERROR_INVALID_HEADER, "%s", too_short);
    // The sub-tag is the first 2 bytes of a 16-byte GUID; the other 14 are passed over unread. The
    // sizes add up as 16 common bytes, 2 for the extension length and 22 of extension, which makes
    // 40.
    at += 14;
    left = size - 40;
    if (valid_bits != f.bits)
      return fault(WYN_ERROR_INVALID_HEADER, "%s", "WAVE file fmt with padded samples is not supported yet");
    // From here the sub-tag takes the place of 0xFFFE, so the checks below treat both forms of the
    // chunk alike.
    f.tag = sub_tag;
    f.extensible = wyn_true;
  }

  // PCM, the laws and the tags the reader refuses carry no extension.
  if (f.tag != WAVE_MS_ADPCM && f.tag != WAVE_FLOAT && f.tag != WAVE_IMA_ADPCM && f.tag != WAVE_GSM610)
    return f;
  // Faults found from here on concern the codec's own fields. The caller holds them back until it
  // has dealt with the tag, channels and rate. The flag is also set on success, so it means
  // nothing without fault_code.
  f.fault_in_codec = wyn_true;
  // A missing length field is only noted and leaves ext_size at 0. Float passes that way, while
  // the block codecs fail their minimum ext_size below.
  if (left < 2) {
    f.ext_missing = wyn_true;
  } else {
    if (!u16(&f.ext_size)) return fault(WYN_ERROR_INVALID_HEADER, "%s", too_short);
    left -= 2;
  }
  if (f.ext_size > left) return fault(-1, "%s", "wave header error: wExtSize inconsistent with wFmtLen");
  char const *name = vek_wav_format_name(f.tag);
  // Reads a codec field and charges it to left, which the coefficient loop uses as its bound.
  auto read16 = [&](uint16_t *v) {
    if (!u16(v)) return false;
    left -= 2;
    return true;
  };
  auto incompatible = [&]() {
    return fault(-1, "format[%s]: samplesPerBlock(%d) incompatible with blockAlign(%d)", name,
                 int(f.samples_per_block), int(f.block_align));
  };
  if (f.tag == WAVE_MS_ADPCM) {
    if (f.ext_size < 4) return fault(-1, "format[%s]: expects wExtSize >= %d", name, 4);
    if (f.bits != 4) return fault(-1, "%s", "Can only handle 4-bit MS ADPCM in wav files");
    // A block starts with two whole frames in its header.
    if (!read16(&f.samples_per_block) || f.samples_per_block < 2) return incompatible();
    if (!read16(&f.coef_count)) return fault(-1, "ADPCM file nCoefs (%.4hx) makes no sense", (unsigned short)0);
    if (f.coef_count < 7 || f.coef_count > 256)
      return fault(-1, "ADPCM file nCoefs (%.4hx) makes no sense", (unsigned short)f.coef_count);
    // Each coefficient set is two 16-bit values, and 4 more bytes hold the samples per block and
    // the set count. The usual 7 sets therefore need 4 * 7 + 4 = 32 bytes.
    if (uint32_t(f.ext_size) < 4u * f.coef_count + 4u)
      return fault(-1, "wave header error: wExtSize(%d) too small for nCoefs(%d)", int(f.ext_size),
                   int(f.coef_count));
    // coefs_read can stay below twice coef_count if the declared bytes run out first, so users of
    // the table have to go by coefs_read.
    for (unsigned i = 0; i < 2u * f.coef_count && left >= 2; ++i) {
      uint16_t v;
      if (!read16(&v)) return fault(WYN_ERROR_INVALID_HEADER, "%s", too_short);
      f.coefs[i] = static_cast<int16_t>(v);
      f.coefs_read = uint16_t(i + 1);
    }
  } else if (f.tag == WAVE_IMA_ADPCM) {
    if (f.ext_size < 2) return fault(-1, "format[%s]: expects wExtSize >= %d", name, 2);
    if (f.bits != 4) return fault(-1, "%s", "Can only handle 4-bit IMA ADPCM in wav files");
    // An IMA block holds one sample per channel in its header and then groups of 8, so the count
    // is 8n + 1. For example 505 = 8 * 63 + 1 passes and 504 does not.
    if (!read16(&f.samples_per_block) || f.samples_per_block % 8 != 1) return incompatible();
  } else if (f.tag == WAVE_GSM610) {
    if (f.ext_size < 2) return fault(-1, "format[%s]: expects wExtSize >= %d", name, 2);
    if (!read16(&f.samples_per_block)) return incompatible();
    if (f.block_align != kGsmBlock)
      return fault(-1, "format[%s]: expects blockAlign(%d) = %d", name, int(f.block_align), int(kGsmBlock));
    if (f.samples_per_block != kGsmSamples)
      return fault(-1, "format[%s]: expects samplesPerBlock(%d) = %d", name, int(f.samples_per_block),
                   int(kGsmSamples));
  }
  return f;
}

namespace {

// Releases what either codec and the split-frame buffer hold. It runs after failed opens as well,
// when perhaps none of them was started, so the three calls must cope with untouched state.
void free_buffers(vek_wav_state_t *p)
{
  vek_adpcm_blocks_stop(&p->blocks);
  vek_gsm_frames_stop(&p->gsm);
  vek_split_frame_free(&p->split);
}

bool is_adpcm_tag(unsigned tag) { return tag == WAVE_MS_ADPCM || tag == WAVE_IMA_ADPCM; }

// ------------------------------------------------------------------ reading

int vek_wav_find_chunk(wyn_stream_t *ft, char const *wanted, uint64_t *size)
{
  vek_wav_state_t *p = state(ft);
  vek_debug("Searching for %2x %2x %2x %2x", unsigned(uint8_t(wanted[0])),
            unsigned(uint8_t(wanted[1])), unsigned(uint8_t(wanted[2])),
            unsigned(uint8_t(wanted[3])));
  for (;;) {
    char id[5];
    if (vek_chunk_read_id(ft, id)) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAVE file has missing %s chunk", wanted);
      return -1;
    }
    vek_debug("WAV Chunk %s", id);
    uint32_t size32;
    if (vek_read_u32(ft, &size32)) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAVE file %s chunk is too short", id);
      return -1;
    }
    uint64_t len = size32;
    // In RF64 a size of all ones means that the real one is in ds64. That is known here for the
    // data chunk alone, so another chunk with this size cannot be skipped and ends the search.
    if (p->is_rf64 && size32 == 0xFFFFFFFFu) {
      if (!strcmp(id, "data")) {
        len = p->ds64_data_size;
      } else {
        vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                             "Cannot yet read block sizes of arbitary RF64 chunks, cannot find chunk '%s'",
                             wanted);
        return -1;
      }
    }
    if (!strcmp(wanted, "ds64") && len == 32) {
      // Some writers declare 32 bytes for a ds64 chunk that holds 28.
      vek_debug("Attempting work around for bad ds64 length bug");
      uint64_t here = vek_tell_stream(ft);
      char probe[5];
      // If "fmt " begins 28 bytes in, the chunk is really 28 bytes long. The probe then rewinds,
      // so the caller still finds the ds64 fields at the current position.
      if (vek_chunk_skip(ft, 28) || vek_chunk_read_id(ft, probe)) {
        vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAV chunk appears to have invalid size %ld.", 32L);
        return -1;
      }
      if (vek_seek_stream(ft, int64_t(here), SEEK_SET)) {
        vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                             "Cannot seek backwards to work around possible broken header.");
        return -1;
      }
      if (!strcmp(probe, "fmt ")) {
        vek_debug("File had libsndfile bug, working around tell=%ld", long(here));
        len = 28;
      }
    }
    if (!strcmp(id, wanted)) {
      *size = len;
      return 0;
    }
    // Chunks start on even offsets, so the pad byte after an odd length has to be skipped as well.
    uint64_t skip = vek_chunk_padded(len);
    // The frame count of the compressed tags, for capping the length read.
    if (!strcmp(id, "fact") && len >= 4) {
      uint32_t frames;
      if (vek_read_u32(ft, &frames) == 0) {
        p->have_fact = wyn_true;
        p->fact_frames = frames;
        // Four bytes of the chunk were just read; skipping the full length would land inside the
        // next chunk.
        skip -= 4;
      } else {
        vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAVE file %s chunk is too short", id);
        return -1;
      }
    }
    if (vek_chunk_skip(ft, skip)) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAV chunk appears to have invalid size %ld.",
                           long(skip));
      return -1;
    }
  }
}

// Prepares the GSM coder for one channel in the WAV49 layout. A positive result means the coder
// could not be made, while a negative one means that the library refused the layout and is passed
// on as the error code.
int gsm_setup(wyn_stream_t *ft, wyn_bool_t reading)
{
  vek_wav_state_t *p = state(ft);
  p->gsm_byte_count = 0;
  int const r = vek_gsm_frames_start(&p->gsm, 1, wyn_true, reading);
  if (r > 0) {
    vek_set_stream_error(ft, -1, "cannot create GSM object");
    return -1;
  }
  if (r < 0) {
    vek_set_stream_error(ft, r,
                         "error setting gsm_option for WAV49 format. Recompile gsm library with -DWAV49 option and relink wyn");
    return -1;
  }
  return 0;
}

// Scans the chunks after the data for the last cue point and a labelled
// loop length. Only reached on seekable inputs; every step moves forward.
void scan_after_data(wyn_stream_t *ft, uint64_t data_len)
{
  wyn_loop_info_t &loop = ft->out_of_band.loops[0];
  // The stream stands at the first audio byte here, so this jumps over the data and its padding.
  if (vek_chunk_skip(ft, vek_chunk_padded(data_len))) return;
  for (;;) {
    char id[5];
    if (vek_chunk_read_id(ft, id)) return;
    // INFO and adtl are list types, which carry no length of their own. The loop meets them right
    // after a LIST header and goes on to the first sub-chunk.
    if (!strcmp(id, "INFO")) {
      vek_debug("Type INFO");
      continue;
    }
    if (!strcmp(id, "adtl")) {
      vek_debug("Type adtl");
      continue;
    }
    uint32_t len;
    if (vek_read_u32(ft, &len)) return;
    uint64_t padded = vek_chunk_padded(len);
    if (!strcmp(id, "LIST")) {
      continue; // its list type and sub-chunks follow
    } else if (!strcmp(id, "cue ")) {
      vek_debug("Chunk cue ");
      if (len < 4) {
        vek_warn("WAVE file cue chunk is too short");
        return;
      }
      uint32_t offset;
      // The sample offset is the last field of a cue point, so the chunk's final 4 bytes belong to
      // the last point. With one point the length is 28: 24 bytes are skipped and 4 read.
      if (vek_chunk_skip(ft, len - 4) || vek_read_u32(ft, &offset)) return;
      loop.start = offset;
      if (vek_chunk_skip(ft, len & 1)) return;
    } else if (!strcmp(id, "ICRD") || !strcmp(id, "ISFT")) {
      vek_debug("Chunk %s", id);
      if (len > 254) {
        vek_warn("Possible buffer overflow hack attack (%s)!", id);
        return;
      }
      if (vek_chunk_skip(ft, padded)) return;
    } else if (!strcmp(id, "ltxt")) {
      vek_debug("Chunk ltxt");
      uint64_t used = 0;
      uint32_t value;
      if (len >= 8) {
        // Cue point identifier, then the labelled length in samples.
        if (vek_read_u32(ft, &value) || vek_read_u32(ft, &value)) return;
        loop.length = value;
        used = 8;
      }
      // Whatever was read above is taken off the padded length, so the next id is read from the
      // right place.
      if (vek_chunk_skip(ft, padded - used)) return;
    } else {
      vek_debug("Attempting to seek beyond unsupported chunk `%c%c%c%c' of length %ld bytes", id[0],
                id[1], id[2], id[3], long(len));
      if (vek_chunk_skip(ft, padded)) return;
    }
  }
}

// Cuts a request to whole frames, and to the frames left unless the length
// is not trusted.
size_t wanted(wyn_stream_t *ft, size_t len)
{
  vek_wav_state_t *p = state(ft);
  size_t const chans = ft->signal.channels ? ft->signal.channels : 1;
  if (!p->ignore_length && len / chans > p->num_samples) len = size_t(p->num_samples) * chans;
  return len - len % chans;
}

// The end of a GSM or PCM read: whole frames count, and nothing at all
// while frames were expected is a truncated file.
size_t delivered(wyn_stream_t *ft, size_t len, size_t done)
{
  vek_wav_state_t *p = state(ft);
  size_t const chans = ft->signal.channels ? ft->signal.channels : 1;
  if (done == 0 && p->num_samples && !p->ignore_length && len) vek_warn("Premature EOF on .wav input file");
  done -= done % chans;
  // The min keeps the unsigned counter from wrapping when the length is ignored and more frames
  // arrive than the header promised.
  p->num_samples -= std::min<uint64_t>(p->num_samples, done / chans);
  return done;
}

// Decodes block by block until the request is met. A single call may return less than asked for,
// so the loop goes on until the codec reports the end.
size_t read_adpcm(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_wav_state_t *p = state(ft);
  len = wanted(ft, len);
  size_t done = 0;
  while (done < len) {
    wyn_bool_t ended;
    char const *warning;
    done += vek_adpcm_blocks_read(ft, &p->blocks, buf + done, len - done, &ended, &warning);
    if (warning) vek_warn("%s", warning);
    if (ended) {
      vek_warn("Premature EOF on .wav input file");
      // Zero frames left makes wanted cut later requests to nothing, unless the length is ignored.
      p->num_samples = 0;
      break;
    }
  }
  p->num_samples -= std::min<uint64_t>(p->num_samples, done / ft->signal.channels);
  return done;
}

// Delivers up to len samples, decoding 65-byte blocks as needed.
size_t read_gsm(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_gsm_frames_t *g = &state(ft)->gsm;
  if (!g->samples) return 0; // the coder could not be made again after a seek
  size_t done = 0;
  while (done < len) {
    done += vek_gsm_frames_take(g, buf + done, len - done);
    if (done == len) break;
    size_t const got = vek_readbuf(ft, g->bytes, kGsmBlock);
    if (got == 0) break;
    if (got < kGsmBlock) {
      vek_warn("invalid wav gsm frame size: %d bytes", int(got));
      break;
    }
    if (vek_gsm_frames_decode(g)) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "error during gsm decode");
      return done;
    }
  }
  return done;
}

// Reads through wanted and delivered, which keep num_samples. seek_gsm calls read_gsm directly
// instead and does that count itself.
size_t read_gsm_frames(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  len = wanted(ft, len);
  return delivered(ft, len, read_gsm(ft, buf, len));
}

size_t read_pcm_frames(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  len = wanted(ft, len);
  return delivered(ft, len, vek_read_pcm(ft, buf, len));
}

// Every read slot reads whole frames; a request for less than a frame is
// served from one frame read ahead.
template <size_t (*read_whole)(wyn_stream_t *, wyn_sample_t *, size_t)>
size_t read_split(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  size_t const chans = ft->signal.channels ? ft->signal.channels : 1;
  return vek_split_frame_read(&state(ft)->split, chans, buf, len,
                              [ft](wyn_sample_t *b, size_t n) { return read_whole(ft, b, n); });
}

size_t vek_wav_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len) { return read_split<read_pcm_frames>(ft, buf, len); }

// Seeking needs a whole number of bytes per sample; ADPCM blocks have none.
int refuse_seek(wyn_stream_t *ft, uint64_t)
{
  vek_set_stream_error(ft, WYN_ERROR_NOT_SUPPORTED, "seeking not supported with this encoding");
  return WYN_ERROR_NOT_SUPPORTED;
}

// An offset of 1000 gives block 3 and skip 40: the stream goes to data_start + 195, num_samples
// becomes total_frames - 960, and 40 decoded samples are then dropped to reach frame 1000.
int seek_gsm(wyn_stream_t *ft, uint64_t offset)
{
  vek_wav_state_t *p = state(ft);
  vek_split_frame_clear(&p->split);
  if (ft->encoding.sample_bits % 8) return refuse_seek(ft, offset);
  // Mono only: the offset counts frames. Land on the block that holds
  // the target, then decode and drop the samples before it.
  uint64_t const block = std::min<uint64_t>(offset / kGsmSamples, uint64_t(INT64_MAX / 2) / kGsmBlock);
  uint64_t const skip = offset % kGsmSamples;
  int r = vek_seek_stream(ft, int64_t(p->data_start + block * kGsmBlock), SEEK_SET);
  if (r) return r;
  // Decode from a fresh state, as at the start of the data.
  if (vek_gsm_frames_restart(&p->gsm)) {
    vek_set_stream_error(ft, -1, "cannot create GSM object");
    // With no coder there is nothing to decode, so no frames are left either.
    p->num_samples = 0;
    return -1;
  }
  p->num_samples = p->total_frames - std::min(p->total_frames, block * kGsmSamples);
  if (skip && p->num_samples) {
    wyn_sample_t scratch[kGsmSamples];
    size_t got = read_gsm(ft, scratch, size_t(skip));
    p->num_samples -= std::min<uint64_t>(p->num_samples, got);
  }
  ft->error_code = 0;
  return 0;
}

// The offset counts samples over all channels and is rounded down to a whole frame. For 16-bit
// stereo with the data at byte 44, offset 1001 gives frame 500 and byte 44 + 500 * 2 * 2 = 2044.
int vek_wav_seek(wyn_stream_t *ft, uint64_t offset)
{
  vek_wav_state_t *p = state(ft);
  vek_split_frame_clear(&p->split);
  if (ft->encoding.sample_bits % 8) return refuse_seek(ft, offset);
  size_t const chans = ft->signal.channels ? ft->signal.channels : 1;
  uint64_t const frame = offset / chans;
  uint64_t const bytes = ft->encoding.sample_bits / 8;
  // Checked by division before multiplying, so the byte position stays within a signed 64-bit
  // offset. The divisor is not 0, because opening refuses a sample size of under one byte.
  if (frame > (uint64_t(INT64_MAX) - p->data_start) / (bytes * chans)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT, "offset past EOF");
    return ft->error_code;
  }
  ft->error_code = vek_seek_stream(ft, int64_t(p->data_start + frame * chans * bytes), SEEK_SET);
  if (ft->error_code == 0) p->num_samples = p->total_frames - std::min(p->total_frames, frame);
  return ft->error_code;
}

// Does the work of opening and may return at many points, some of them after codec buffers exist;
// vek_wav_start_read does the cleanup for all of them. Settings the caller made beforehand win
// over the header's, with a report or warning.
int start_read_inner(wyn_stream_t *ft)
{
  vek_wav_state_t *p = state(ft);
  vek_clear_stream_error(ft);
  p->ignore_length = ft->signal.total_samples == WYN_LENGTH_IGNORE ? wyn_true : wyn_false;

  char magic[5];
  if (vek_chunk_read_id(ft, magic) ||
      (strcmp(magic, "RIFF") && strcmp(magic, "RIFX") && strcmp(magic, "RF64"))) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAVE: RIFF header not found");
    return -1;
  }
  if (!strcmp(magic, "RIFX")) {
    vek_debug("Found RIFX header");
    // Has to be set before the first size is read, because the multi-byte reads that follow depend
    // on the file's byte order.
    ft->encoding.byte_order_swap = WYN_OPTION_YES;
  } else {
    ft->encoding.byte_order_swap = WYN_OPTION_NO;
  }
  p->is_rf64 = !strcmp(magic, "RF64") ? wyn_true : wyn_false;

  uint32_t riff_size;
  char wave[5];
  if (vek_read_u32(ft, &riff_size) || vek_chunk_read_id(ft, wave) || strcmp(wave, "WAVE")) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAVE header not found");
    return -1;
  }

  uint64_t len;
  if (p->is_rf64 && vek_wav_find_chunk(ft, "ds64", &len) == 0) {
    vek_debug("Found ds64 header");
    if (len < 16) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAVE file ds64 chunk is too short");
      return -1;
    }
    uint64_t riff64;
    // The 64-bit RIFF size is passed over either way, since only the data size after it is kept.
    // These two fields are the 16 bytes taken off the skip.
    int bad = riff_size == 0xFFFFFFFFu ? vek_read_u64(ft, &riff64) : vek_skip_bytes(ft, 8);
    if (bad || vek_read_u64(ft, &p->ds64_data_size) || vek_chunk_skip(ft, vek_chunk_padded(len) - 16)) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAVE file ds64 chunk is too short");
      return -1;
    }
  }

  if (vek_wav_find_chunk(ft, "fmt ", &len)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAVE chunk fmt not found");
    return -1;
  }
  uint64_t const fmt_len = len;
  uint8_t held[vek_wav_fmt_fields_max];
  // Just the leading part that the parser needs is held. The remainder is skipped later as the
  // padded length minus got, so got must keep the count actually read.
  size_t const got = vek_readbuf(ft, held, size_t(std::min<uint64_t>(len, sizeof held)));
  vek_wav_fmt_t const fmt =
      vek_wav_parse_fmt({held, got}, len, ft->encoding.byte_order_swap == WYN_OPTION_YES);
  if (fmt.extensible) vek_report("EXTENSIBLE");
  if (fmt.fault_code && !fmt.fault_in_codec) {
    vek_set_stream_error(ft, fmt.fault_code, "%s", fmt.fault);
    return -1;
  }
  uint16_t const tag = fmt.tag, block_align = fmt.block_align, bits = fmt.bits;
  uint16_t const ext = fmt.ext_size, spb = fmt.samples_per_block;

  wyn_encoding_t &enc = ft->encoding.encoding;
  // Adopts the header's encoding unless the caller chose another. The block codecs are still
  // selected by the tag further down, not by this value.
  auto take = [&](wyn_encoding_t e) {
    if (enc == WYN_ENCODING_UNKNOWN || enc == e)
      enc = e;
    else
      vek_report("User options overriding encoding read in .wav header");
  };
  switch (tag) {
  case WAVE_UNKNOWN:
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                         "WAVE file is in unsupported Microsoft Official Unknown format.");
    return -1;
  case WAVE_PCM:
    // The encoding is left open here, since for PCM it depends on the sample size, which is worked
    // out below.
    if (enc != WYN_ENCODING_UNKNOWN && enc != WYN_ENCODING_SIGNED_PCM && enc != WYN_ENCODING_UNSIGNED_PCM)
      vek_report("User options overriding encoding read in .wav header");
    break;
  case WAVE_MS_ADPCM: take(WYN_ENCODING_MS_ADPCM); break;
  case WAVE_FLOAT: take(WYN_ENCODING_FLOAT_PCM); break;
  case WAVE_ALAW: take(WYN_ENCODING_ALAW); break;
  case WAVE_ULAW: take(WYN_ENCODING_ULAW); break;
  case WAVE_IMA_ADPCM: take(WYN_ENCODING_IMA_ADPCM); break;
  case WAVE_GSM610: take(WYN_ENCODING_GSM); break;
  default: {
    static struct {
      uint16_t tag;
      char const *name;
    } const unsupported[] = {{16, "OKI ADPCM"},         {21, "Digistd"},     {22, "Digifix"},
                             {48, "Dolby AC2"},         {59, "Rockwell ADPCM"},
                             {60, "Rockwell DIGITALK"}, {64, "G.721 ADPCM"}, {65, "G.728 CELP"},
                             {80, "MPEG"},              {85, "MP3"},         {100, "G.726 ADPCM"},
                             {101, "G.722 ADPCM"}};
    for (auto const &u : unsupported)
      if (u.tag == tag) {
        vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WAV file encoding `%s' is not supported",
                             u.name);
        return -1;
      }
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Unknown WAV file encoding (type %x)", unsigned(tag));
    return -1;
  }
  }
  p->format_tag = tag;

  if (ft->signal.channels && ft->signal.channels != fmt.channels)
    vek_report("User options overriding channels read in .wav header");
  else
    ft->signal.channels = fmt.channels;
  if (ft->signal.sample_rate != 0 && ft->signal.sample_rate != double(fmt.rate))
    vek_report("User options overriding rate read in .wav header");
  else
    ft->signal.sample_rate = fmt.rate;
  // From here on the count in use may be the caller's, which is why the block sizes are tested
  // against it again.
  unsigned const chans = ft->signal.channels;

  if (fmt.ext_missing) vek_warn("wave header missing extended part of fmt chunk");
  // These are the codec faults held back earlier; the missing-extension warning comes first
  // because it can explain them.
  if (fmt.fault_code) {
    vek_set_stream_error(ft, fmt.fault_code, "%s", fmt.fault);
    return -1;
  }
  // What the caller's channel count asks of the blocks; the rest of the
  // extension was checked with the chunk.
  char const *name = vek_wav_format_name(tag);
  // Bytes that one block of spb frames takes with this many channels. A smaller block_align would
  // have the decoder look for more data than a block holds.
  size_t const block_needs = tag == WAVE_MS_ADPCM    ? vek_ms_adpcm_bytes_per_block(chans, spb)
                             : tag == WAVE_IMA_ADPCM ? vek_ima_bytes_per_block(chans, spb)
                                                     : 0;
  if (block_align < block_needs) {
    vek_set_stream_error(ft, -1, "format[%s]: samplesPerBlock(%d) incompatible with blockAlign(%d)", name,
                         int(spb), int(block_align));
    return -1;
  }
  if (tag == WAVE_GSM610 && chans != 1) {
    // Frames are decoded one channel's worth at a time.
    vek_set_stream_error(ft, -1, "format[%s]: expects channels(%d) = %d", name, int(chans), 1);
    return -1;
  }
  if (tag == WAVE_MS_ADPCM) {
    int differ = 0;
    for (unsigned i = 0; i < fmt.coefs_read && i < 14; ++i)
      if (fmt.coefs[i] != vek_ms_adpcm_i_coefs[i]) ++differ;
    if (differ) vek_warn("base vek_ms_adpcm_i_coefs differ in %d/14 positions", differ);
  }
  if (is_adpcm_tag(tag) || tag == WAVE_GSM610) {
    p->samples_per_block = spb;
    p->block_align = block_align;
  }

  // Sample size: the container size. 12- or 20-bit samples travel in 16-
  // and 24-bit containers; the bit count is their precision.
  unsigned const bytes_per_sample = is_adpcm_tag(tag) || tag == WAVE_GSM610 ? 2 : (bits + 7u) / 8u;
  unsigned const header_size = is_adpcm_tag(tag) || tag == WAVE_GSM610 ? bits : bytes_per_sample * 8;
  if (ft->encoding.sample_bits && ft->encoding.sample_bits != header_size)
    vek_warn("User options overriding size read in .wav header");
  else
    ft->encoding.sample_bits = header_size;
  // Chooses the encoding when nothing has set it yet: one byte is unsigned, two to four bytes are
  // signed and eight bytes are float.
  switch (bytes_per_sample) {
  case 1:
    if (enc == WYN_ENCODING_UNKNOWN) enc = WYN_ENCODING_UNSIGNED_PCM;
    break;
  case 2:
  case 3:
  case 4:
    if (enc == WYN_ENCODING_UNKNOWN) enc = WYN_ENCODING_SIGNED_PCM;
    break;
  case 8:
    if (enc == WYN_ENCODING_UNKNOWN) enc = WYN_ENCODING_FLOAT_PCM;
    break;
  default:
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "Sorry, don't understand .wav size");
    return -1;
  }
  if (tag == WAVE_PCM && bits % 8) ft->signal.precision_bits = bits;

  if (vek_chunk_skip(ft, vek_chunk_padded(fmt_len) - got) || vek_wav_find_chunk(ft, "data", &len)) {
    vek_set_stream_error(ft, -1, "Could not find data chunk.");
    return -1;
  }
  uint64_t const data_len = len;
  if (data_len == kPipeLength) {
    p->ignore_length = wyn_true;
    vek_debug("WAV Chunk data's length is value often used in pipes or 4G files.  Ignoring length.");
  }
  p->data_start = vek_tell_stream(ft);
  ft->data_offset = p->data_start;

  // The codec's slots are chosen once, here.
  uint64_t frames;
  if (is_adpcm_tag(tag)) {
    bool const ms = tag == WAVE_MS_ADPCM;
    frames = ms ? vek_ms_adpcm_samples_in_bytes(data_len, chans, block_align, spb)
                : vek_ima_samples_in_bytes(data_len, chans, block_align, spb);
    vek_debug_detail("datalen %ld, numSamples %lu", long(data_len), (unsigned long)frames);
    vek_adpcm_blocks_start(&p->blocks, ms ? VEK_BLOCK_MS_ADPCM : VEK_BLOCK_IMA_ADPCM, chans, block_align, spb,
                           fmt.coef_count, ms ? fmt.coefs : nullptr);
    // These assignments change the slots of this stream alone; the shared handler table is const
    // and keeps the PCM versions.
    ft->handler.read = read_split<read_adpcm>;
    ft->handler.seek = refuse_seek;
  } else if (tag == WAVE_GSM610) {
    // Dividing first drops a trailing pad byte: three blocks padded to 196 bytes still give 196 /
    // 65 = 3 blocks, or 960 frames.
    frames = data_len / block_align * spb;
    if (gsm_setup(ft, wyn_true)) return -1;
    ft->handler.read = read_split<read_gsm_frames>;
    ft->handler.seek = seek_gsm;
  } else {
    // The size may be the caller's, not the header's.
    unsigned const bytes = ft->encoding.sample_bits / 8;
    if (bytes == 0) {
      vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "cannot read samples of %u bits",
                           unsigned(ft->encoding.sample_bits));
      return -1;
    }
    frames = data_len / bytes / chans;
  }
  // The last block is padded; the fact chunk tells how much of it is audio.
  // A count outside the last block is not trusted (some writers store a
  // per-channel figure there).
  if ((is_adpcm_tag(tag) || tag == WAVE_GSM610) && p->have_fact && !p->ignore_length &&
      p->fact_frames < frames && p->fact_frames + spb > frames)
    frames = p->fact_frames;
  // Keeps frames * chans below WYN_LENGTH_IGNORE, so the product neither overflows nor matches
  // that special value.
  frames = std::min<uint64_t>(frames, (WYN_LENGTH_IGNORE - 1) / chans);
  p->num_samples = frames;
  p->total_frames = frames;
  ft->signal.total_samples = p->ignore_length ? 0 : frames * chans;

  vek_debug("Reading Wave file: %s format, %d channel%s, %d samp/sec", name, int(fmt.channels),
            fmt.channels == 1 ? "" : "s", int(fmt.rate));
  vek_debug("        %d byte/sec, %d block align, %d bits/samp, %lu data bytes", int(fmt.avg_bytes),
            int(block_align), int(bits), (unsigned long)data_len);
  if (tag == WAVE_MS_ADPCM)
    vek_debug("        %d Extsize, %d Samps/block, %lu bytes/block %d Num Coefs, %lu Samps/chan",
              int(ext), int(spb), (unsigned long)block_align, int(fmt.coef_count), (unsigned long)frames);
  else if (tag == WAVE_IMA_ADPCM)
    vek_debug("        %d Extsize, %d Samps/block, %lu bytes/block %lu Samps/chan", int(ext), int(spb),
              (unsigned long)block_align, (unsigned long)frames);
  else if (tag == WAVE_GSM610)
    vek_debug("GSM .wav: %d Extsize, %d Samps/block, %lu Samples/chan", int(ext), int(spb),
              (unsigned long)frames);
  else
    vek_debug("        %lu Samps/chans", (unsigned long)frames);

  // Set before the scan, so a file without a cue point keeps this marker and is not mistaken for a
  // loop at sample 0.
  ft->out_of_band.loops[0].start = WYN_LENGTH_IGNORE;
  if (ft->is_seekable) {
    scan_after_data(ft, data_len);
    // The scan normally ends by running out of input, so the error this leaves is expected and
    // cleared before the stream goes back to the audio.
    vek_clear_stream_error(ft);
    if (vek_seek_stream(ft, int64_t(p->data_start), SEEK_SET)) return -1;
  }
  return 0;
}

// Releases the codec buffers in one place for all failed opens, such as a failed rewind after the
// ADPCM blocks were started.
int vek_wav_start_read(wyn_stream_t *ft)
{
  int r = start_read_inner(ft);
  if (r) free_buffers(state(ft));
  return r;
}

int vek_wav_stop_read(wyn_stream_t *ft)
{
  free_buffers(state(ft));
  return 0;
}

// ------------------------------------------------------------------ writing

struct fmt_values {
  uint16_t tag; // as written (0xFFFE for the extensible form)
  uint32_t block_align, samples_per_block, bits;
  int ext_size; // -1: no extension field
  uint32_t fmt_size;
  bool fact;
  uint32_t mask;
  bool amb;
};

bool type_is(wyn_stream_t *ft, char const *name) { return ft->type_name && !strcmp(ft->type_name, name); }

// Derives the fmt fields from the stream's encoding, size, channels and rate without changing the
// stream. Channel changes such as the GSM one therefore have to be made before the call.
fmt_values fmt_for(wyn_stream_t *ft)
{
  fmt_values v{};
  uint32_t const chans = ft->signal.channels;
  uint32_t const bits = ft->encoding.sample_bits;
  v.samples_per_block = 1;
  v.bits = bits;
  switch (ft->encoding.encoding) {
  case WYN_ENCODING_FLOAT_PCM:
    v.tag = WAVE_FLOAT;
    v.block_align = chans * ((bits + 7) / 8);
    v.ext_size = 0;
    break;
  case WYN_ENCODING_ULAW:
  case WYN_ENCODING_ALAW:
    v.tag = ft->encoding.encoding == WYN_ENCODING_ULAW ? WAVE_ULAW : WAVE_ALAW;
    v.block_align = chans;
    v.ext_size = 0;
    break;
  case WYN_ENCODING_MS_ADPCM: {
    // Blocks grow with the rate: 44100 / 11008 gives 4, so stereo uses 256 * 2 * 4 = 2048 bytes,
    // while 8000 gives 0 and is raised to 1. The cap on the rate keeps the conversion to 32 bits
    // in range.
    uint32_t const k = std::max<uint32_t>(1, uint32_t(std::min(ft->signal.sample_rate, 1e9) / 11008));
    v.tag = WAVE_MS_ADPCM;
    v.block_align = 256 * chans * k;
    v.samples_per_block = uint32_t(std::min<uint64_t>(
        vek_ms_adpcm_samples_in_bytes(0, chans, v.block_align, 0), 0xFFFFFFFFu));
    v.bits = 4;
    // Two 16-bit fields plus the 14 standard coefficients, 4 + 28 bytes, as the header writer puts
    // them out.
    v.ext_size = 32;
    break;
  }
  case WYN_ENCODING_IMA_ADPCM:
    v.tag = WAVE_IMA_ADPCM;
    v.block_align = 256 * chans;
    v.samples_per_block = uint32_t(std::min<uint64_t>(
        vek_ima_samples_in_bytes(0, chans, v.block_align, 0), 0xFFFFFFFFu));
    v.bits = 4;
    v.ext_size = 2;
    break;
  case WYN_ENCODING_GSM:
    v.tag = WAVE_GSM610;
    v.block_align = kGsmBlock;
    v.samples_per_block = kGsmSamples;
    v.bits = 0;
    v.ext_size = 2;
    break;
  default: // signed or unsigned PCM
    v.tag = WAVE_PCM;
    v.block_align = chans * ((bits + 7) / 8);
    v.ext_size = -1;
    // More than 16 bits or more than two channels call for the extensible form, unless the caller
    // picked the type wavpcm to get the plain one.
    if ((bits > 16 || chans > 2) && !type_is(ft, "wavpcm")) {
      v.tag = WAVE_EXTENSIBLE;
      v.ext_size = 22;
      v.amb = type_is(ft, "amb");
      // Indexed by channel count. Each nonzero mask has as many bits set as there are channels,
      // for example 0x33 for 4; counts with no entry, and amb files, get 0, which assigns no
      // speakers.
      static uint32_t const masks[9] = {0, 4, 3, 0, 0x33, 0, 0x3F, 0, 0x63F};
      v.mask = v.amb || chans > 8 ? 0 : masks[chans];
    }
    break;
  }
  // The base is 16 bytes, or 18 with the extension length field. So plain PCM gives 16, the G.711
  // laws 18, IMA 20 and MS ADPCM 50.
  v.fmt_size = v.ext_size < 0 ? 16 : v.tag == WAVE_EXTENSIBLE ? 40 : 18 + uint32_t(v.ext_size);
  v.fact = v.tag != WAVE_PCM;
  return v;
}

// Runs once before the audio, with the declared length or a placeholder, and perhaps again from
// vek_wav_stop_write with the frames really written. The first pass may still adjust or refuse
// settings; the second must not, since data in that layout is already in the file.
int vek_wav_write_header(wyn_stream_t *ft, wyn_bool_t second_pass)
{
  vek_wav_state_t *p = state(ft);
  uint64_t const declared = ft->signal.total_samples;
  bool const has_declared = declared != 0 && declared != WYN_LENGTH_UNKNOWN && declared != WYN_LENGTH_IGNORE;
  if (!second_pass) {
    wyn_encoding_t const e = ft->encoding.encoding;
    if ((e == WYN_ENCODING_MS_ADPCM || e == WYN_ENCODING_IMA_ADPCM) && ft->signal.channels > 16) {
      vek_set_stream_error(ft, -1, "Channels(%d) must be <= 16", int(ft->signal.channels));
      return -1;
    }
    if (e == WYN_ENCODING_GSM && ft->signal.channels > 1) {
      vek_report("Overriding GSM audio from %d channel to 1", int(ft->signal.channels));
      // The declared total covers all channels, so it shrinks with them: 640 stereo samples become
      // 320 mono ones, and the length check at the end still matches.
      if (has_declared) ft->signal.total_samples = declared / std::max<uint32_t>(1, ft->signal.channels);
      ft->signal.channels = 1;
    }
    if (ft->encoding.byte_order_swap == WYN_OPTION_YES) vek_report("Requested to swap bytes so writing RIFX header");
  }
  uint32_t const chans = ft->signal.channels ? ft->signal.channels : 1;
  fmt_values const v = fmt_for(ft);
  if (!second_pass) {
    // Fields the header holds in 16 bits.
    char const *field = ft->signal.channels > 0xFFFF ? "channels"
                        : v.block_align > 0xFFFF     ? "block align"
                        : v.samples_per_block > 0xFFFF ? "samples per block"
                        : v.bits > 0xFFFF            ? "bits per sample"
                                                     : nullptr;
    if (field) {
      vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "WAVE header cannot hold the %s needed", field);
      return -1;
    }
    // Stored for the codec setup in vek_wav_start_write and for the padding sum in
    // vek_wav_stop_write.
    p->block_align = uint16_t(v.block_align);
    p->samples_per_block = uint16_t(v.samples_per_block);
    p->format_tag = v.tag == WAVE_EXTENSIBLE ? uint16_t(WAVE_PCM) : v.tag;
  }
  uint64_t const align = v.block_align ? v.block_align : 1;
  uint64_t const spb = v.samples_per_block ? v.samples_per_block : 1;
  // Header bytes counted by the RIFF size besides the data: 4 for "WAVE", 8 each for the fmt and
  // data chunk headers, the fmt content, and 12 for a whole fact chunk. Plain PCM gives 16 + 20 =
  // 36.
  uint64_t const tail = uint64_t(v.fmt_size) + 20 + (v.fact ? 12 : 0);
  uint64_t frames = 0, blocks = 0, data_size = 0;
  bool placeholder = second_pass ? p->num_samples >= (uint64_t(1) << 32) : !has_declared;
  if (!placeholder) {
    frames = second_pass ? p->num_samples : ft->signal.total_samples / chans;
    // Rounds up, because a partly filled last block is written at full size. With GSM, 500 frames
    // take 2 blocks, or 130 bytes.
    blocks = (frames + spb - 1) / spb;
    data_size = align * blocks;
    if (v.tag == WAVE_GSM610) data_size += data_size & 1;
    // Sizes that would wrap their 32-bit fields take the placeholder.
    if (frames > 0xFFFFFFFFu || vek_chunk_padded(data_size) + tail > 0xFFFFFFFFu) placeholder = true;
  }
  if (placeholder) {
    // The largest whole number of blocks within kPipeLength. When the alignment divides that value
    // evenly, as 4 does, the size comes out as kPipeLength itself, which the reader takes for an
    // unknown length.
    blocks = kPipeLength / align;
    data_size = align * blocks;
    frames = spb * blocks;
    if (v.tag == WAVE_GSM610) data_size += data_size & 1;
  }
  uint64_t const riff_size = vek_chunk_padded(data_size) + tail;
  // The rate field holds the rate truncated; the byte rate is rounded.
  uint32_t const rate = vek_header_u32(ft->signal.sample_rate, UINT32_MAX);
  // Bytes per block times blocks per second: GSM at 8000 Hz gives 65 * 8000 / 320 = 1625.
  uint32_t const avg = vek_header_round_u32(double(v.block_align) * rate / double(spb), UINT32_MAX);

  if (!second_pass) {
    vek_debug("Writing Wave file: %s format, %d channel%s, %d samp/sec", vek_wav_format_name(v.tag == WAVE_EXTENSIBLE ? unsigned(WAVE_PCM) : unsigned(v.tag)),
              int(chans), chans == 1 ? "" : "s", int(rate));
    vek_debug("        %d byte/sec, %d block align, %d bits/samp", int(avg), int(v.block_align),
              int(v.bits));
  } else {
    vek_debug("Finished writing Wave file, %u data bytes %lu samples", unsigned(data_size),
              (unsigned long)p->num_samples);
    if (v.tag == WAVE_GSM610) {
      vek_debug("GSM6.10 format: %li blocks %u padded samples %u padded data bytes", long(blocks),
                unsigned(frames), unsigned(data_size));
      if (data_size != p->gsm_byte_count)
        vek_warn("help ! internal inconsistency - data_written %u gsmbytecount %lu", unsigned(data_size),
                 (unsigned long)p->gsm_byte_count);
    }
  }

  // Results are collected instead of tested one by one, so a single failed write makes the whole
  // header fail.
  int bad = 0;
  bad |= vek_write_string(ft, ft->encoding.byte_order_swap == WYN_OPTION_YES ? "RIFX" : "RIFF");
  bad |= vek_write_u32(ft, uint32_t(riff_size));
  bad |= vek_write_string(ft, "WAVE");
  bad |= vek_write_string(ft, "fmt ");
  bad |= vek_write_u32(ft, v.fmt_size);
  bad |= vek_write_u16(ft, v.tag);
  bad |= vek_write_u16(ft, chans);
  bad |= vek_write_u32(ft, rate);
  bad |= vek_write_u32(ft, avg);
  bad |= vek_write_u16(ft, v.block_align);
  bad |= vek_write_u16(ft, v.bits);
  if (v.ext_size >= 0) bad |= vek_write_u16(ft, unsigned(v.ext_size));
  if (v.tag == WAVE_EXTENSIBLE) {
    static uint8_t const pcm_guid[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    static uint8_t const amb_guid[14] = {0, 0, 0x21, 0x07, 0xD3, 0x11, 0x86, 0x44, 0xC8, 0xC1, 0xCA, 0, 0, 0};
    // The valid bits are written equal to the container size, which is also the one case the
    // parser accepts.
    bad |= vek_write_u16(ft, v.bits);
    bad |= vek_write_u32(ft, v.mask);
    // The PCM tag forms the first 2 bytes of the sub-format GUID, and the 14 bytes after it
    // complete the GUID.
    bad |= vek_write_u16(ft, 1);
    bad |= vek_writebuf(ft, v.amb ? amb_guid : pcm_guid, 14) != 14;
  } else if (v.tag == WAVE_MS_ADPCM) {
    bad |= vek_write_u16(ft, v.samples_per_block);
    bad |= vek_write_u16(ft, 7);
    for (int16_t c : vek_ms_adpcm_i_coefs) bad |= vek_write_u16(ft, uint16_t(c));
  } else if (v.tag == WAVE_IMA_ADPCM || v.tag == WAVE_GSM610) {
    bad |= vek_write_u16(ft, v.samples_per_block);
  }
  if (v.fact) {
    bad |= vek_write_string(ft, "fact");
    bad |= vek_write_u32(ft, 4);
    // Holds the true frame count and not the padded one, so a reader can tell how much of the last
    // block is audio.
    bad |= vek_write_u32(ft, uint32_t(frames));
  }
  bad |= vek_write_string(ft, "data");
  bad |= vek_write_u32(ft, uint32_t(data_size));
  return bad ? -1 : 0;
}

// Codes the buffered frames as one block; 0, or -1 after a failed write.
int vek_wav_write_adpcm_block(wyn_stream_t *ft)
{
  vek_wav_state_t *p = state(ft);
  // The flush returns the frames it coded, 0 when the buffer was empty. A short last block adds
  // its real frames to num_samples but a whole block_align to data_length.
  long const frames = vek_adpcm_blocks_flush(ft, &p->blocks);
  if (frames < 0) return -1;
  if (frames > 0) {
    p->data_length += p->block_align;
    p->num_samples += uint64_t(frames);
  }
  return 0;
}

// Fills the block buffer and writes it out whenever it is full; a partly filled block waits for
// the next call or for the stop function.
size_t write_adpcm(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_wav_state_t *p = state(ft);
  // Frames are counted when their block is written; a failed block's
  // samples are not accepted.
  size_t const block = size_t(p->blocks.sample_top - p->blocks.samples);
  for (size_t i = 0; i < len;) {
    i += vek_adpcm_blocks_store(&p->blocks, buf + i, len - i);
    // The failed block may include samples from an earlier call, so no more than i is taken back.
    // With blocks of 1000 samples and 300 held from before, a failure at i = 700 returns 0.
    if (vek_adpcm_blocks_full(&p->blocks) && vek_wav_write_adpcm_block(ft)) return i - std::min(i, block);
  }
  return len;
}

int vek_wav_gsm_write_block(wyn_stream_t *ft)
{
  vek_wav_state_t *p = state(ft);
  vek_gsm_frames_encode(&p->gsm);
  if (vek_writebuf(ft, p->gsm.bytes, kGsmBlock) != kGsmBlock) {
    vek_set_stream_error(ft, -1, "write error");
    return -1;
  }
  p->gsm_byte_count += kGsmBlock;
  return 0;
}

// Unlike the ADPCM path, frames are counted as they are accepted and not per block. The total thus
// holds real frames, without the padding of the last block.
size_t write_gsm(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_wav_state_t *p = state(ft);
  size_t const chans = ft->signal.channels ? ft->signal.channels : 1;
  for (size_t i = 0; i < len;) {
    i += vek_gsm_frames_store(&p->gsm, buf + i, len - i, &ft->clip_count);
    if (vek_gsm_frames_filled(&p->gsm) == kGsmSamples && vek_wav_gsm_write_block(ft)) {
      size_t const kept = i - std::min(i, size_t(kGsmSamples));
      p->num_samples += kept / chans;
      return kept;
    }
  }
  p->num_samples += len / chans;
  return len;
}

size_t vek_wav_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_wav_state_t *p = state(ft);
  size_t const chans = ft->signal.channels ? ft->signal.channels : 1;
  size_t const done = vek_write_pcm(ft, buf, len);
  p->data_length += uint64_t(done) * (ft->encoding.sample_bits / 8);
  // Totals samples first and divides afterwards. Stereo calls of 3 samples and then 1 give 4 / 2 =
  // 2 frames, where dividing per call would give 1 + 0.
  p->pcm_samples += done;
  p->num_samples = p->pcm_samples / chans;
  return done;
}

int vek_wav_start_write(wyn_stream_t *ft)
{
  vek_wav_state_t *p = state(ft);
  vek_clear_stream_error(ft);
  p->num_samples = 0;
  p->data_length = 0;
  if (ft->signal.total_samples == 0 && !ft->is_seekable)
    vek_warn("Length in output .wav header will be wrong since can't seek to fix it");
  // Must come before the codec setup: it fixes the channel count and stores the block sizes that
  // are used below.
  if (vek_wav_write_header(ft, wyn_false)) return -1;
  // The codec's slots are chosen once, here.
  wyn_encoding_t const e = ft->encoding.encoding;
  // PCM, the laws and float need no setup and keep the handler's default write slot.
  if (e == WYN_ENCODING_MS_ADPCM || e == WYN_ENCODING_IMA_ADPCM) {
    bool const ms = e == WYN_ENCODING_MS_ADPCM;
    vek_adpcm_blocks_start(&p->blocks, ms ? VEK_BLOCK_MS_ADPCM : VEK_BLOCK_IMA_ADPCM, ft->signal.channels,
                           p->block_align, p->samples_per_block, 0, nullptr);
    p->format_tag = ms ? WAVE_MS_ADPCM : WAVE_IMA_ADPCM;
    ft->handler.write = write_adpcm;
  } else if (e == WYN_ENCODING_GSM) {
    p->format_tag = WAVE_GSM610;
    if (gsm_setup(ft, wyn_false)) return -1;
    ft->handler.write = write_gsm;
  }
  return 0;
}

int vek_wav_stop_write(wyn_stream_t *ft)
{
  vek_wav_state_t *p = state(ft);
  vek_clear_stream_error(ft);
  // Writes the partly filled last block; this has to happen before the padding and header steps,
  // which depend on the final num_samples.
  if (is_adpcm_tag(p->format_tag)) vek_wav_write_adpcm_block(ft);
  if (p->format_tag == WAVE_GSM610) {
    if (vek_gsm_frames_filled(&p->gsm)) vek_wav_gsm_write_block(ft);
    // The data must end on an even offset. Three blocks make 195 bytes, so one zero follows and
    // the count becomes 196, as the header pass works it out.
    if (p->gsm_byte_count & 1) {
      if (vek_write_u8(ft, 0))
        vek_set_stream_error(ft, -1, "write error");
      else
        ++p->gsm_byte_count;
    }
  } else {
    uint64_t const spb = p->samples_per_block ? p->samples_per_block : 1;
    // Recomputes the data size from the frame count instead of using data_length. Three frames of
    // 8-bit mono give 3 bytes and so one pad byte.
    uint64_t const blocks = (p->num_samples + spb - 1) / spb;
    if ((uint64_t{p->block_align} * blocks) & 1) vek_write_u8(ft, 0);
  }
  free_buffers(p);

  uint64_t const declared = ft->signal.total_samples;
  uint32_t const chans = ft->signal.channels ? ft->signal.channels : 1;
  // The first header is already right when the caller declared the true length, for example 2000
  // samples for 1000 stereo frames, and then no seek is needed. Otherwise an output that cannot
  // seek makes the stop fail.
  if (declared != 0 && declared != WYN_LENGTH_UNKNOWN && p->num_samples < (uint64_t(1) << 32) &&
      declared / chans == p->num_samples)
    return 0;
  if (!ft->is_seekable) return -1;
  if (vek_seek_stream(ft, 0, SEEK_SET)) {
    vek_set_stream_error(ft, -1, "Can't rewind output file to rewrite .wav header.");
    return -1;
  }
  return vek_wav_write_header(ft, wyn_true);
}

char const *const wav_names[] = {"wav", "wavpcm", "amb", nullptr};

// Each encoding is followed by its sizes in bits and a 0, and one more 0 ends the table. GSM has
// no sizes, as its frames have no fixed sample width.
uint32_t const wav_write_encodings[] = {
    WYN_ENCODING_SIGNED_PCM, 16, 24, 32, 0,
    WYN_ENCODING_UNSIGNED_PCM, 8, 0,
    WYN_ENCODING_ULAW, 8, 0,
    WYN_ENCODING_ALAW, 8, 0,
    WYN_ENCODING_GSM, 0,
    WYN_ENCODING_MS_ADPCM, 4, 0,
    WYN_ENCODING_IMA_ADPCM, 4, 0,
    WYN_ENCODING_FLOAT_PCM, 32, 64, 0,
    0};

// The read, write and seek entries are the PCM versions; opening a stream replaces them where its
// codec needs others. private_size has to match the type that state casts to.
constexpr wyn_format_handler_t wav_handler = {
    .version_code = WYN_VERSION_CODE,
    .description = "Microsoft audio format",
    .names = wav_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER,
    .start_read = vek_wav_start_read,
    .read = vek_wav_read,
    .stop_read = vek_wav_stop_read,
    .start_write = vek_wav_start_write,
    .write = vek_wav_write,
    .stop_write = vek_wav_stop_write,
    .seek = vek_wav_seek,
    .write_encodings = wav_write_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_wav_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_wav_format_fn(void) { return &wav_handler; }
