// SampleVision: a 112-byte text header, a sample count, 16-bit mono
// little-endian samples and a 215-byte trailer of loops, markers, MIDI note
// and rate. The trailer lies behind the samples, so both directions seek.
#define VEK_SOURCE "..\\src\\smp.c"

#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Reads and writes SampleVision files, converting between 16-bit file samples and the stream's
// own. Opening for reading takes the header and count, jumps over the samples to the trailer,
// which alone holds the rate, and returns to the first sample. Writing starts with a zero count,
// appends samples, and on stop adds the trailer and goes back to fill in the count. The private
// state links these calls: samples_left counts down while reading and up while writing, and
// data_start, set when reading starts, is the base for seeks.
struct vek_smp_state_t {
  uint64_t samples_left; // reading: still to read; writing: written so far
  uint64_t data_start;   // byte offset of the first sample
  char comment_text[96];
};

constexpr char smp_id[] = "SOUND SAMPLE DATA ";
constexpr char smp_version[] = "2.1 ";
// The header is 18 bytes of id, 4 of version, 60 of text and 30 of name, 112 in all. The count
// follows at once, so samples start at byte 116.
constexpr size_t header_size = 112, name_size = 30, text_size = 60;
constexpr uint64_t count_offset = header_size;
constexpr int loop_count = 8, marker_count = 8;

struct smp_loop_t {
  uint32_t start, end;
  uint8_t type; // 0 off, 1 forward, 2 forward/backward
  uint16_t count;
};

// The file holds 10 name bytes without a terminator; the eleventh is for memory only.
struct smp_marker_t {
  char name[11];
  uint32_t position;
};

// Read and written field by field, so padding in memory does not matter. In the file it takes 2 +
// 8 * 11 + 8 * 14 + 13 = 215 bytes.
struct smp_trailer_t {
  uint16_t reserved;
  smp_loop_t loops[loop_count];
  smp_marker_t markers[marker_count];
  uint8_t midi_note;
  uint32_t rate, smpte_offset, cycle_size;
};

int trailer_eof(wyn_stream_t *ft)
{
  vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "unexpected EOF in SMP trailer");
  return WYN_FAILURE;
}

// Blank padding off, and the terminator that written comment fields end with.
size_t trimmed(char const *field, size_t n)
{
  while (n && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
  return n;
}

// Expects the stream just behind the last sample. Loops and the MIDI note go to out_of_band; the
// markers, smpte_offset and cycle_size are read but not passed on.
static int vek_smp_read_trailer(wyn_stream_t *ft, smp_trailer_t *t)
{
  if (vek_read_u16(ft, &t->reserved)) return trailer_eof(ft);
  for (auto &l : t->loops)
    if (vek_read_u32(ft, &l.start) || vek_read_u32(ft, &l.end) || vek_read_u8(ft, &l.type) ||
        vek_read_u16(ft, &l.count))
      return trailer_eof(ft);
  for (auto &m : t->markers) {
    if (vek_readbuf(ft, m.name, 10) != 10) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "EOF in SMP");
      return WYN_FAILURE;
    }
    m.name[10] = '\0';
    if (vek_read_u32(ft, &m.position)) return trailer_eof(ft);
  }
  if (vek_read_u8(ft, &t->midi_note) || vek_read_u32(ft, &t->rate) ||
      vek_read_u32(ft, &t->smpte_offset) || vek_read_u32(ft, &t->cycle_size))
    return trailer_eof(ft);

  // Every loop, inactive ones included, keeps its place.
  wyn_out_of_band_t &oob = ft->out_of_band;
  uint32_t active = 0;
  for (int i = 0; i < loop_count; ++i) {
    smp_loop_t const &l = t->loops[i];
    oob.loops[i].start = l.start;
    // End is exclusive: 100 to 350 gives 250. An off loop written by this handler has start
    // 0xFFFFFFFF and end 0, where a plain subtraction would wrap to 1.
    oob.loops[i].length = l.end > l.start ? l.end - l.start : 0; // a reversed loop is empty
    oob.loops[i].type = l.type;
    oob.loops[i].repeat_count = l.count;
    active += l.type != 0;
  }
  // This is a count, not a highest index: with only loops 0 and 3 on it is 2.
  oob.instrument.loop_count = active;
  oob.instrument.midi_note = oob.instrument.midi_low = oob.instrument.midi_high =
      static_cast<int8_t>(t->midi_note);
  oob.instrument.loop_mode = active ? 32 : 0;
  return 0;
}

int vek_smp_start_read(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_smp_state_t *>(ft->private_data);
  if (!ft->is_seekable) {
    vek_set_stream_error(ft, WYN_FAILURE, "SMP input file must be a file, not a pipe");
    return WYN_FAILURE;
  }
  char h[header_size];
  if (vek_readbuf(ft, h, header_size) != header_size) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "unexpected EOF in SMP header");
    return WYN_FAILURE;
  }
  // Compares 17 of the id's 18 characters, so the blank before the version may be any byte.
  if (memcmp(h, smp_id, 17)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "SMP header does not begin with magic word %s",
                         smp_id);
    return WYN_FAILURE;
  }
  if (memcmp(h + 18, smp_version, 4)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "SMP header is not version %s", smp_version);
    return WYN_FAILURE;
  }
  char const *text = h + 22, *name = h + 22 + text_size;
  // The name comes first although it lies second in the file: text "Drum" and name "Kick" give
  // "Kick: Drum". The precisions bound fields that have no terminator, and the longest result, 30
  // + 2 + 60 + 1 = 93 bytes, fits the buffer.
  snprintf(st->comment_text, sizeof st->comment_text, "%.*s: %.*s", int(trimmed(name, name_size)),
           name, int(trimmed(text, text_size)), text);
  vek_append_comment_lines(&ft->out_of_band.comments, st->comment_text);

  uint32_t n;
  if (vek_read_u32(ft, &n)) return trailer_eof(ft);
  st->samples_left = n;
  st->data_start = vek_tell_stream(ft);
  smp_trailer_t t{};
  // The count is widened before doubling, so a large 32-bit count cannot overflow.
  if (vek_seek_stream(ft, int64_t{n} * 2, SEEK_CUR)) {
    vek_set_stream_error(ft, errno, "SMP unable to seek to trailer");
    return WYN_FAILURE;
  }
  if (vek_smp_read_trailer(ft, &t)) return WYN_FAILURE;
  // vek_smp_read takes samples from wherever the stream stands, so it must be back at the first
  // one.
  if (vek_seek_stream(ft, int64_t(st->data_start), SEEK_SET)) {
    vek_set_stream_error(ft, errno, "SMP unable to seek back to start of sample data");
    return WYN_FAILURE;
  }
  if (vek_apply_header_params(ft, 1, t.rate, WYN_ENCODING_SIGNED_PCM, 16, n, wyn_false))
    return WYN_FAILURE;

  vek_report("SampleVision trailer:");
  for (unsigned long i = 0; i < loop_count; ++i) {
    smp_loop_t const &l = t.loops[i];
    // The cast shows a start of 0xFFFFFFFF, as written for an off loop, as -1.
    vek_report("Loop %lu: start: %6d", i, int(l.start));
    vek_report(" end:   %6d", int(l.end));
    vek_report(" count: %6d", int(l.count));
    if (l.type == 0) vek_report("type:  off");
    else if (l.type == 1) vek_report("type:  forward");
    else if (l.type == 2) vek_report("type:  forward/backward");
  }
  vek_report("MIDI Note number: %d", int(t.midi_note));
  return 0;
}

size_t vek_smp_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t k)
{
  auto *st = static_cast<vek_smp_state_t *>(ft->private_data);
  size_t done = 0;
  uint16_t chunk[1024];
  while (done < k && st->samples_left > 0) {
    uint64_t want = k - done < sizeof chunk / 2 ? k - done : sizeof chunk / 2;
    // Keeps the trailer from being read as audio. With k 3000 and 2500 samples left, the chunks
    // are 1024, 1024 and 452.
    if (want > st->samples_left) want = st->samples_left;
    size_t const got = vek_read_u16_buf(ft, chunk, size_t(want));
    for (size_t i = 0; i < got; ++i) buf[done + i] = vek_sample_from_16(int16_t(chunk[i]));
    done += got;
    st->samples_left -= got;
    if (got < want) break;
  }
  return done;
}

// Offsets count samples from the start of the data, whatever has been read before.
int vek_smp_seek(wyn_stream_t *ft, uint64_t offset)
{
  auto *st = static_cast<vek_smp_state_t *>(ft->private_data);
  uint64_t const total = ft->signal.total_samples;
  if (offset > total) offset = total; // there is nothing past the last sample
  uint64_t const frame = 2 * uint64_t(ft->signal.channels ? ft->signal.channels : 1);
  // Rounds up to a whole frame. In mono this changes nothing: offset 5 gives byte 10. With two
  // channels it would give 12, the start of the next frame.
  uint64_t bytes = (offset * 2 + frame - 1) / frame * frame;
  ft->error_code = vek_seek_stream(ft, int64_t(bytes + st->data_start), SEEK_SET);
  // Updated only when the seek succeeded, so that vek_smp_read still stops at the trailer.
  // Rounding up can pass the total, hence the guard against wrapping below zero.
  if (ft->error_code == 0) st->samples_left = total > bytes / 2 ? total - bytes / 2 : 0;
  return ft->error_code;
}

int vek_smp_start_write(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_smp_state_t *>(ft->private_data);
  if (!ft->is_seekable) {
    vek_set_stream_error(ft, WYN_FAILURE, "Output .smp file must be a file, not a pipe");
    return WYN_FAILURE;
  }
  char h[header_size];
  // Blanks are the padding that trimmed() takes off again on reading.
  memset(h, ' ', sizeof h);
  memcpy(h, smp_id, 18);
  memcpy(h + 18, smp_version, 4);
  char const credit[] = "Converted using Wyn.";
  memcpy(h + 22, credit, sizeof credit - 1);
  // Ends the text field at its last byte, 81, just before the name field.
  h[22 + 59] = '\0';
  // The stream's comment goes into the name field, cut to 30 characters, so on reading back it
  // stands before the credit text.
  vek_header_comment_t const comments(ft, name_size);
  memcpy(h + 22 + text_size, comments.text, comments.size);
  if (vek_writebuf(ft, h, header_size) != header_size) {
    vek_set_stream_error(ft, errno, "SMP: Can't write header completely");
    return WYN_FAILURE;
  }
  st->samples_left = 0;
  // Holds the place of the count until vek_smp_stop_write knows it.
  return vek_write_u32(ft, 0);
}

size_t vek_smp_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t k)
{
  auto *st = static_cast<vek_smp_state_t *>(ft->private_data);
  uint16_t chunk[1024];
  size_t done = 0;
  while (done < k) {
    size_t const n = k - done < sizeof chunk / 2 ? k - done : sizeof chunk / 2;
    for (size_t i = 0; i < n; ++i) chunk[i] = uint16_t(vek_sample_to_16(buf[done + i], ft->clip_count));
    size_t const put = vek_write_u16_buf(ft, chunk, n);
    done += put;
    // Counts what was really written, so after a short write the final count still matches the
    // data.
    st->samples_left += put;
    if (put < n) break;
  }
  return done;
}

// Builds the trailer from the stream's loops and rate; nothing is written yet.
static void vek_smp_make_trailer(wyn_stream_t *ft, smp_trailer_t *t)
{
  *t = smp_trailer_t{};
  for (int i = 0; i < loop_count; ++i) {
    wyn_loop_info_t const &l = ft->out_of_band.loops[i];
    smp_loop_t &o = t->loops[i];
    if (l.type) {
      o.start = vek_header_clamp_u32(l.start);
      uint64_t end = 0;
      // Start 100 and length 250 give end 350, the reverse of the reader's subtraction. A sum too
      // large for 64 bits becomes the largest 32-bit end instead of wrapping to a small one.
      o.end = __builtin_add_overflow(l.start, l.length, &end) ? 0xFFFFFFFFu : vek_header_clamp_u32(end);
      o.type = l.type;
      o.count = static_cast<uint16_t>(l.repeat_count > 0xFFFF ? 0xFFFF : l.repeat_count);
    } else {
      // The rest of an off loop stays zero from the reset above, including the type that marks it
      // off.
      o.start = 0xFFFFFFFFu;
    }
  }
  // No markers are carried over: each slot gets a blank name and the same filler position as an
  // off loop's start.
  for (auto &m : t->markers) {
    memset(m.name, ' ', 10);
    m.position = 0xFFFFFFFFu;
  }
  t->midi_note = 60;
  t->rate = vek_header_u32(ft->signal.sample_rate, UINT32_MAX); // truncated, not rounded
  t->cycle_size = 0xFFFFFFFFu;
}

// The order of fields must match vek_smp_read_trailer exactly, since nothing in the file labels
// them.
static int vek_smp_write_trailer(wyn_stream_t *ft, smp_trailer_t const *t)
{
  if (vek_write_u16(ft, t->reserved)) return WYN_FAILURE;
  for (auto const &l : t->loops)
    if (vek_write_u32(ft, l.start) || vek_write_u32(ft, l.end) || vek_write_u8(ft, l.type) ||
        vek_write_u16(ft, l.count))
      return WYN_FAILURE;
  for (auto const &m : t->markers) {
    if (vek_writebuf(ft, m.name, 10) != 10) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "EOF in SMP");
      return WYN_FAILURE;
    }
    if (vek_write_u32(ft, m.position)) return WYN_FAILURE;
  }
  if (vek_write_u8(ft, t->midi_note) || vek_write_u32(ft, t->rate) ||
      vek_write_u32(ft, t->smpte_offset) || vek_write_u32(ft, t->cycle_size))
    return WYN_FAILURE;
  return 0;
}

int vek_smp_stop_write(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_smp_state_t *>(ft->private_data);
  smp_trailer_t t;
  vek_smp_make_trailer(ft, &t);
  // The trailer goes first, while the stream still stands behind the last sample; the seek to the
  // count would lose that place.
  if (vek_smp_write_trailer(ft, &t)) return WYN_FAILURE;
  if (vek_seek_stream(ft, int64_t(count_offset), SEEK_SET)) {
    vek_set_stream_error(ft, errno, "SMP unable to seek back to save size");
    return WYN_FAILURE;
  }
  uint32_t const n = vek_header_clamp_u32(st->samples_left);
  return vek_write_u32(ft, n);
}

constexpr char const *const smp_names[] = {"smp", nullptr};
// The first 0 ends the sizes of the one encoding, the second the list.
constexpr uint32_t smp_encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 0, 0};
constexpr wyn_format_handler_t smp_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Turtle Beach SampleVision",
    .names = smp_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_MONO,
    .start_read = vek_smp_start_read,
    .read = vek_smp_read,
    .stop_read = nullptr,
    .start_write = vek_smp_start_write,
    .write = vek_smp_write,
    .stop_write = vek_smp_stop_write,
    .seek = vek_smp_seek,
    .write_encodings = smp_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_smp_state_t)
};

} // namespace

extern "C" {

wyn_format_handler_t const *vek_smp_format_fn(void) { return &smp_record; }

} // extern "C"
