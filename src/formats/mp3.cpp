// MPEG audio: layers I, II and III read through the MAD decoder, layer III
// written through the LAME encoder, both bound at run time by library name.
// Around the decoder the handler finds the first frame past tags and
// padding, tells the length in advance (ID3v2 TLEN, a Xing frame count, an
// extrapolation over the first frames of a constant-bit-rate file, or a scan)
// and seeks by walking frame headers. ID3 tags are read with the linked tag
// library; LAME writes them, and at the close of a seekable file they are
// regenerated with the true length, as is LAME's VBR tag frame.
#include "core/getters.h"
#include "core/wyn_i.h"
#include "base/sample_convert.h"
#include "formats/header_fields.h"

#include <id3tag.h>
#include <lame/lame.h>
#include <mad.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#define VEK_SOURCE "..\\src\\mp3.c"

namespace {

// The tag, ID3 and length routines report as their own unit.
constexpr char const util_source[] = "..\\src\\mp3-util.h";

// The decoder functions, in binding order. The pointer types are the
// library's own declarations; nothing of it is linked.
#define VEK_MAD_FUNCTIONS(X)                                                                     \
  X(mad_stream_buffer) X(mad_stream_skip) X(mad_stream_sync) X(mad_stream_init)                   \
  X(mad_frame_init) X(mad_synth_init) X(mad_frame_decode) X(mad_timer_add) X(mad_synth_frame)    \
  X(mad_stream_errorstr) X(mad_frame_finish) X(mad_stream_finish) X(mad_bit_read)                \
  X(mad_header_decode) X(mad_header_init) X(mad_timer_count) X(mad_timer_multiply)

// The encoder functions a library must have, then those it may lack.
#define VEK_LAME_REQUIRED(X)                                                                     \
  X(lame_init) X(lame_set_errorf) X(lame_set_debugf) X(lame_set_msgf) X(lame_set_num_samples)   \
  X(lame_get_num_channels) X(lame_set_num_channels) X(lame_set_in_samplerate)                    \
  X(lame_set_out_samplerate) X(lame_set_bWriteVbrTag) X(lame_set_brate) X(lame_set_quality)     \
  X(lame_get_VBR) X(lame_set_VBR) X(lame_set_VBR_q) X(lame_init_params)                          \
  X(lame_encode_buffer_float) X(lame_encode_flush) X(lame_close) X(lame_get_lametag_frame)
#define VEK_LAME_OPTIONAL(X)                                                                     \
  X(id3tag_init) X(id3tag_set_title) X(id3tag_set_artist) X(id3tag_set_album)                    \
  X(id3tag_set_year) X(id3tag_set_comment) X(id3tag_set_track) X(id3tag_set_genre)               \
  X(id3tag_set_pad) X(lame_get_id3v2_tag) X(id3tag_set_fieldvalue)

#define VEK_POINTER(n) decltype(&::n) n;
struct vek_mad_functions_t {
  VEK_MAD_FUNCTIONS(VEK_POINTER)
};
struct vek_lame_functions_t {
  VEK_LAME_REQUIRED(VEK_POINTER)
  VEK_LAME_OPTIONAL(VEK_POINTER)
};
#undef VEK_POINTER

struct vek_mp3_state_t {
  unsigned char *mp3_buffer; // reading: undecoded input; writing: encoded output
  size_t mp3_buffer_size;    // usable bytes; reading keeps MAD's guard bytes beyond them

  // Reading.
  mad_stream decoder_stream;
  mad_frame decoder_frame;
  mad_synth synthesis;
  mad_timer_t timer; // playing time of the frames decoded so far
  size_t cursamp;    // next sample (all channels) of the synthesised block
  size_t frame_count;
  vek_mad_functions_t mad;
  vek_dl_handle_t mad_library;
  bool records_ready; // the decoder records hold what finishing releases
  bool input_ended;   // the guard bytes follow the last byte of the file
  bool skips_tag_frame; // the first frame is a Xing tag frame, which is not played
  mad_layer layer;      // of the first frame

  // Writing.
  float *pcm_buffer; // left channel block, then right channel block
  size_t pcm_buffer_size; // bytes
  lame_t encoder;
  uint64_t num_samples; // frames per channel announced at start; 0 unknown
  wyn_bool_t vbr_tag;
  vek_lame_functions_t lame;
  vek_dl_handle_t lame_library;
};

char const *const mad_names[] = {"libmad", "libmad-0", "cygmad-0", nullptr};
char const *const lame_names[] = {"libmp3lame", "libmp3lame-0", "lame-enc", "cygmp3lame-0",
                                  nullptr};

} // namespace

// The library names tried; tests point these elsewhere to stand for a
// machine without the codec libraries.
extern "C" {
char const *const *vek_mp3_mad_library_names = mad_names;
char const *const *vek_mp3_lame_library_names = lame_names;

// The handler's byte and sample rules, reached by the tests one by one.

// Bytes taken by an ID3 tag (and the zero padding after an ID3v2 tag) at p,
// of which c are at hand; 0 when none starts there.
size_t vek_mp3_tag_size(unsigned char const *p, size_t c)
{
  if (c >= 3 && !std::memcmp(p, "TAG", 3)) return 128;
  if (c < 10 || std::memcmp(p, "ID3", 3) || p[3] == 0xFF || p[4] == 0xFF || p[6] >= 0x80 ||
      p[7] >= 0x80 || p[8] >= 0x80 || p[9] >= 0x80)
    return 0;
  size_t size = (size_t(p[6]) << 21 | size_t(p[7]) << 14 | size_t(p[8]) << 7 | p[9]) + 10;
  if (p[5] & 0x10) size += 10; // a footer follows
  while (size < c && p[size] == 0) ++size;
  return size;
}

// A MAD fixed-point value (28 fraction bits) as a full-scale sample.
wyn_sample_t vek_mp3_fixed_to_sample(mad_fixed_t v)
{
  if (v >= MAD_F_ONE) v = MAD_F_ONE - 1;
  if (v < -MAD_F_ONE) v = -MAD_F_ONE;
  return wyn_sample_t(uint32_t(v) << (31 - MAD_F_FRACBITS));
}

// A sample as the encoder's float (full scale ±32768), exact.
float vek_mp3_sample_to_float(wyn_sample_t s)
{
  uint64_t full_scale = 0; // +1.0 is in the encoder's range: no clip
  return 32768.0f * vek_sample_to_float(s, full_scale);
}
} // extern "C"

namespace {

// Stand-ins for the optional functions a library lacks. Each pointer type
// gets its own instance: calling a function through a pointer of another
// type is undefined.
template <class... A>
void vek_empty_callback(A...)
{
}
template <class R, class... A>
R vek_no_op_success(A...)
{
  return 0;
}

template <class F>
struct stub_of;
template <class R, class... A>
struct stub_of<R (*)(A...)> {
  static constexpr R (*fn)(A...) = [] {
    if constexpr (std::is_void_v<R>)
      return &vek_empty_callback<A...>;
    else
      return &vek_no_op_success<R, A...>;
  }();
};

template <class F>
bool is_stub(F fn)
{
  return fn == stub_of<F>::fn;
}

constexpr size_t guard_bytes = MAD_BUFFER_GUARD;
// Holds the largest frame MAD takes (free-format layer III) with room to spare.
constexpr size_t min_input_bytes = 8192;
// Frames decoded in full before a seek target, so that the bit reservoir,
// the transform overlap and the filter bank hold what a straight decode has.
constexpr uint64_t seek_preroll_frames = 4;
// Frames whose sizes the extrapolation of a constant-bit-rate length uses.
constexpr size_t extrapolation_frames = 25;
// Headers a seek walks before it jumps by bytes in a constant-bit-rate file.
constexpr size_t seek_jump_frames = 64;
constexpr unsigned long xing_magic = 0x58696E67; // "Xing"
constexpr size_t lametag_capacity = 2880;

vek_mp3_state_t *state_of(wyn_stream_t *ft)
{
  return static_cast<vek_mp3_state_t *>(ft->private_data);
}

// ------------------------------------------------------------------ tags and length

// After a recoverable decode failure: passes over a tag at the failed frame.
void skip_tag(vek_mp3_state_t *p)
{
  mad_stream &s = p->decoder_stream;
  if (size_t const t = vek_mp3_tag_size(s.this_frame, size_t(s.bufend - s.next_frame)))
    p->mad.mad_stream_skip(&s, t);
  p->mad.mad_stream_sync(&s);
}

// Refills the decoder's input: keeps the bytes from the next frame on and
// reads after them. MAD decodes a frame only when guard bytes follow it, so
// once the file is exhausted they are appended, once. A non-null `depadded`
// that is still false asks for the zero bytes at the front to be dropped.
// false at the end of the data.
bool fill_input(wyn_stream_t *ft, vek_mp3_state_t *p, mad_stream *s, bool *depadded)
{
  unsigned char *const buf = p->mp3_buffer;
  size_t const remaining = s->buffer ? size_t(s->bufend - s->next_frame) : 0;
  if (remaining) std::memmove(buf, s->next_frame, remaining);
  size_t got = remaining < p->mp3_buffer_size
                   ? vek_readbuf(ft, buf + remaining, p->mp3_buffer_size - remaining)
                   : 0;
  size_t start = 0;
  if (got == 0) {
    if (p->input_ended) return false;
    std::memset(buf + remaining, 0, guard_bytes);
    got = guard_bytes;
    p->input_ended = true;
  } else if (depadded && !*depadded) {
    while (start < got && buf[start] == 0) ++start;
    *depadded = true;
  }
  p->mad.mad_stream_buffer(s, buf + start, remaining + got - start);
  s->error = MAD_ERROR_NONE;
  return true;
}

// A lost synchronisation during a header walk: passes over a tag there,
// seeking past the part of it that is not in the buffer. The tag's size, or 0.
// `expected` says the loss was expected (after a jump into a frame).
size_t pass_tag(wyn_stream_t *ft, vek_mp3_state_t *p, mad_stream *s, bool *depadded,
                bool expected = false)
{
  size_t const available = size_t(s->bufend - s->this_frame);
  // Past the last frame only the guard bytes remain: that is the end, not a loss.
  if (p->input_ended && available <= guard_bytes) return 0;
  size_t const t = vek_mp3_tag_size(s->this_frame, available);
  if (!t) {
    if (!expected) vek_warn_src(util_source, "MAD lost sync");
    return 0;
  }
  if (t >= available) {
    vek_seek_stream(ft, int64_t(t - available), SEEK_CUR);
    *depadded = false;
    p->input_ended = false;
  }
  p->mad.mad_stream_skip(s, t < available ? t : available);
  return t;
}

struct byte_range {
  uint64_t start, end;
};

struct id3_reader {
  wyn_stream_t *ft = nullptr;
  id3_tag *kept = nullptr;
  vek_vector<byte_range> ranges{};
  ~id3_reader()
  {
    if (kept) id3_tag_delete(kept);
  }
};

// Reads one tag at the current position into the kept one. *version gets
// the tag's version when one was read here.
bool read_one_tag(id3_reader &r, unsigned *version)
{
  wyn_stream_t *ft = r.ft;
  id3_byte_t head[10];
  if (vek_readbuf(ft, head, 10) != 10) return false;
  signed long size = id3_tag_query(head, 10);
  if (size == 0) return false;
  if (size < 0) {
    // A footer: the tag's header stands its size before the footer.
    if (vek_seek_stream(ft, int64_t(size) - 10, SEEK_CUR) != 0 ||
        vek_readbuf(ft, head, 10) != 10)
      return false;
    size = id3_tag_query(head, 10);
    if (size <= 0) return false;
  }
  uint64_t const start = vek_tell_stream(ft);
  uint64_t const end = start + uint64_t(size);
  for (byte_range const &b : r.ranges) {
    if (b.start == start && b.end == end) return true;
    if (start < b.end && b.start < end) return false;
  }
  // The size comes from the file: never allocate beyond what the file holds.
  uint64_t const length = vek_filelength(ft);
  if (start > length || uint64_t(size) - 10 > length - start) return false;
  auto *data = static_cast<id3_byte_t *>(vek_realloc(nullptr, size_t(size)));
  std::memcpy(data, head, 10);
  id3_tag *tag = nullptr;
  if (vek_readbuf(ft, data + 10, size_t(size) - 10) == size_t(size) - 10)
    tag = id3_tag_parse(data, id3_length_t(size));
  vek_free(data);
  if (!tag) return false;
  r.ranges.push_back({start, end});
  *version = id3_tag_version(tag);
  if (!r.kept) {
    r.kept = tag;
  } else if (r.kept->extendedflags & ID3_TAG_EXTENDEDFLAG_TAGISANUPDATE) {
    for (unsigned i = 0; id3_frame *f = id3_tag_findframe(tag, nullptr, i); ++i)
      id3_tag_attachframe(r.kept, f);
    id3_tag_delete(tag);
  } else {
    id3_tag_delete(r.kept);
    r.kept = tag;
  }
  return true;
}

// The text of the first frame with that identifier, as a heap copy in UTF-8
// (free with free()), or NULL. Text frames carry a list of strings, of
// which the last present one counts; a comment carries its full text.
id3_utf8_t *frame_text(id3_tag const *tag, char const *id)
{
  id3_frame const *f = id3_tag_findframe(tag, id, 0);
  if (!f) return nullptr;
  if (!std::strcmp(id, "COMM")) {
    id3_field const *field = id3_frame_field(f, 3);
    id3_ucs4_t const *u = field ? id3_field_getfullstring(field) : nullptr;
    return u ? id3_ucs4_utf8duplicate(u) : nullptr;
  }
  id3_field const *field = id3_frame_field(f, 1);
  if (!field) return nullptr;
  for (unsigned n = id3_field_getnstrings(field); n > 0; --n)
    if (id3_ucs4_t const *u = id3_field_getstrings(field, n - 1)) return id3_ucs4_utf8duplicate(u);
  return nullptr;
}

// ID3 tags into the stream's comments; the TLEN length in milliseconds, or 0.
uint64_t read_id3_tags(wyn_stream_t *ft)
{
  id3_reader r{ft};
  unsigned version = 0;
  bool v1 = false;
  if (vek_seek_stream(ft, -128, SEEK_END) == 0)
    v1 = read_one_tag(r, &version) && version >> 8 == 1;
  if (vek_seek_stream(ft, 0, SEEK_SET) == 0) read_one_tag(r, &version);
  if (vek_seek_stream(ft, v1 ? -138 : -10, SEEK_END) == 0) read_one_tag(r, &version);
  if (!r.kept || r.kept->nframes == 0) return 0;

  static char const *const keys[][2] = {
      {"TIT2", "Title"}, {"TPE1", "Artist"}, {"TALB", "Album"}, {"TRCK", "Tracknumber"},
      {"TDRC", "Year"},  {"TCON", "Genre"},  {"COMM", "Comment"}, {"TPOS", "Discnumber"}};
  for (auto const &k : keys) {
    id3_utf8_t *text = frame_text(r.kept, k[0]);
    if (!text) continue;
    char const *value = reinterpret_cast<char const *>(text);
    size_t const n = std::strlen(k[1]) + 1 + std::strlen(value) + 1;
    auto *comment = static_cast<char *>(vek_realloc(nullptr, n));
    std::snprintf(comment, n, "%s=%s", k[1], value);
    wyn_append_comment(&ft->out_of_band.comments, comment);
    vek_free(comment);
    std::free(text);
  }
  uint64_t ms = 0;
  if (id3_utf8_t *text = frame_text(r.kept, "TLEN")) {
    char *end;
    unsigned long long const v = std::strtoull(reinterpret_cast<char const *>(text), &end, 10);
    if (v >= 1 && v <= 0xFFFFFFFEu) {
      ms = v;
      vek_debug_src(util_source, "got exact duration from ID3 TLEN");
    }
    std::free(text);
  }
  return ms;
}

// Whether the frame just decoded is a Xing tag frame, which carries no
// audio; *count gets its frame count when it has one.
bool tag_frame(vek_mad_functions_t const &mad, mad_stream const &s, unsigned long *count)
{
  mad_bitptr anc = s.anc_ptr;
  if (s.anc_bitlen < 64 || mad.mad_bit_read(&anc, 32) != xing_magic) return false;
  unsigned long const flags = mad.mad_bit_read(&anc, 32);
  *count = 0;
  if ((flags & 1) && s.anc_bitlen >= 96) {
    unsigned long const c = mad.mad_bit_read(&anc, 32);
    // The timer multiplies by a signed long: a larger count is no count.
    if (c <= static_cast<unsigned long>(LONG_MAX)) *count = c;
  }
  return true;
}

// The timer plus a duration.
void add_time(vek_mp3_state_t *p, mad_timer_t *t, mad_timer_t d) { p->mad.mad_timer_add(t, d); }

// A timer as frames at a rate: exact for the MPEG rates, which divide the
// timer's resolution.
uint64_t timer_frames(mad_timer_t t, unsigned rate)
{
  if (t.seconds < 0) return 0;
  return uint64_t(t.seconds) * rate +
         (uint64_t(t.fraction) * rate + MAD_TIMER_RESOLUTION / 2) / MAD_TIMER_RESOLUTION;
}

// The playing time of the file, from a Xing frame count, an extrapolation
// over the first frames of a constant-bit-rate file, or a scan to the end.
// Leaves the file rewound.
mad_timer_t scan_duration(wyn_stream_t *ft, vek_mp3_state_t *p)
{
  vek_mad_functions_t const &mad = p->mad;
  mad_stream stream;
  mad_header header;
  mad_frame frame;
  mad.mad_stream_init(&stream);
  mad.mad_header_init(&header);
  mad.mad_frame_init(&frame);
  mad_timer_t time{0, 0};
  size_t frames = 0;
  uint64_t consumed = 0, tag = 0;
  unsigned long first_bitrate = 0;
  bool vbr = false, depadded = false, done = false;
  p->input_ended = false;
  while (!done) {
    if (!fill_input(ft, p, &stream, &depadded)) {
      vek_debug_src(util_source, "got exact duration by scan to EOF (frames=%zu leftover=%zu)",
                    frames, size_t(stream.bufend - stream.next_frame));
      break;
    }
    while (!done) {
      stream.error = MAD_ERROR_NONE;
      if (mad.mad_header_decode(&header, &stream) == -1) {
        if (stream.error == MAD_ERROR_BUFLEN) break;
        if (!MAD_RECOVERABLE(stream.error)) {
          vek_warn_src(util_source, "unrecoverable MAD error");
          done = true;
        } else if (stream.error == MAD_ERROR_LOSTSYNC) {
          if (size_t const t = pass_tag(ft, p, &stream, &depadded)) tag = t;
        } else {
          vek_warn_src(util_source, "recoverable MAD error");
        }
        continue;
      }
      vek_debug_detail_src(util_source, "bitrate=%lu", header.bitrate);
      if (frames == 0) {
        frame.header = header;
        if (mad.mad_frame_decode(&frame, &stream) == -1 && !MAD_RECOVERABLE(stream.error)) {
          vek_warn_src(util_source, "unrecoverable MAD error");
          done = true;
          continue;
        }
        unsigned long count = 0;
        if (tag_frame(mad, stream, &count)) {
          // The count is of the audio frames after this one.
          if (count) {
            time = header.duration;
            mad.mad_timer_multiply(&time, long(count));
            vek_debug_src(util_source, "got exact duration from XING frame count (%zu)",
                          size_t(count));
            done = true;
          }
          continue;
        }
        first_bitrate = header.bitrate;
      } else if (header.bitrate != first_bitrate) {
        vbr = true;
      }
      add_time(p, &time, header.duration);
      consumed += uint64_t(stream.next_frame - stream.this_frame);
      if (++frames == extrapolation_frames && !vbr) {
        uint64_t const length = vek_filelength(ft);
        double const seconds = double(time.seconds) + double(time.fraction) / MAD_TIMER_RESOLUTION;
        double x = seconds * double(length > tag ? length - tag : 0) / double(consumed);
        if (!(x >= 0)) x = 0;
        if (x > double(INT32_MAX)) x = double(INT32_MAX);
        time.seconds = long(x);
        time.fraction = (unsigned long)((x - double(time.seconds)) * MAD_TIMER_RESOLUTION + 0.5);
        if (time.fraction >= MAD_TIMER_RESOLUTION) time.fraction = MAD_TIMER_RESOLUTION - 1;
        vek_debug_src(util_source, "got approx. duration by CBR extrapolation");
        done = true;
      }
    }
  }
  mad.mad_frame_finish(&frame);
  mad.mad_stream_finish(&stream);
  vek_rewind_stream(ft);
  p->input_ended = false;
  vek_debug_src(util_source, "duration %ld ms", mad.mad_timer_count(time, MAD_UNITS_MILLISECONDS));
  return time;
}

// ------------------------------------------------------------------ reading

void release_decoder(vek_mp3_state_t *p)
{
  if (p->records_ready) {
    p->mad.mad_frame_finish(&p->decoder_frame);
    p->mad.mad_stream_finish(&p->decoder_stream);
    p->records_ready = false;
  }
  vek_release(p->mp3_buffer);
  vek_close_codec_library(p->mad_library);
  p->mad_library = nullptr;
  p->mad = {};
}

void prepare_decoder(vek_mp3_state_t *p)
{
  p->mad.mad_stream_init(&p->decoder_stream);
  p->mad.mad_frame_init(&p->decoder_frame);
  p->mad.mad_synth_init(&p->synthesis);
  p->records_ready = true;
  p->timer = {0, 0};
  p->cursamp = 0;
  p->input_ended = false;
}

// Binds a codec library by its table; on failure the stream names it.
template <size_t N>
bool bind_library(wyn_stream_t *ft, char const *description, char const *const names[],
                  vek_codec_function_t const (&table)[N], vek_dl_fn (&fns)[N - 1],
                  vek_dl_handle_t *handle)
{
  if (vek_open_codec_library(wyn_true, description, names, table, fns, handle) == 0) return true;
  vek_set_stream_error(ft, WYN_ERROR_NOT_SUPPORTED, "%s not available", description);
  return false;
}

bool bind_mad(wyn_stream_t *ft, vek_mp3_state_t *p)
{
  static constexpr vek_codec_function_t table[] = {
#define VEK_ENTRY(n) {#n, nullptr, nullptr},
      VEK_MAD_FUNCTIONS(VEK_ENTRY)
#undef VEK_ENTRY
          {nullptr, nullptr, nullptr}};
  vek_dl_fn fns[std::size(table) - 1];
  if (!bind_library(ft, "MAD decoder library", vek_mp3_mad_library_names, table, fns,
                    &p->mad_library))
    return false;
  size_t i = 0;
#define VEK_TAKE(n) p->mad.n = reinterpret_cast<decltype(&::n)>(fns[i++]);
  VEK_MAD_FUNCTIONS(VEK_TAKE)
#undef VEK_TAKE
  return true;
}

int vek_mp3_start_read(wyn_stream_t *ft)
{
  vek_mp3_state_t *p = state_of(ft);
  bool const ignore_length = ft->signal.total_samples == WYN_LENGTH_IGNORE;
  if (!bind_mad(ft, p)) return WYN_FAILURE;
  auto fail = [&]() {
    release_decoder(p);
    return WYN_FAILURE;
  };
  vek_mad_functions_t const &mad = p->mad;
  size_t const setting = wyn_get_globals()->buffer_size;
  p->mp3_buffer_size = setting > min_input_bytes ? setting : min_input_bytes;
  p->mp3_buffer =
      static_cast<unsigned char *>(vek_realloc(nullptr, p->mp3_buffer_size + guard_bytes));
  ft->signal.total_samples = 0;

  // The length, known by now either in milliseconds or as a playing time.
  uint64_t length_ms = 0;
  mad_timer_t length_time{0, 0};
  bool timed = false;
  if (ft->is_seekable) {
    length_ms = read_id3_tags(ft);
    vek_rewind_stream(ft);
    if (length_ms == 0 && !ignore_length) {
      length_time = scan_duration(ft, p);
      timed = true;
    }
    // The probes near the end fail on short files; that is no error of the stream.
    vek_clear_stream_error(ft);
  }

  prepare_decoder(p);
  ft->encoding.encoding = WYN_ENCODING_MPEG;
  mad_stream &s = p->decoder_stream;
  size_t const got = vek_readbuf(ft, p->mp3_buffer, p->mp3_buffer_size);
  if (got < p->mp3_buffer_size && vek_stream_error(ft)) return fail();
  mad.mad_stream_buffer(&s, p->mp3_buffer, got);
  s.error = MAD_ERROR_NONE;
  // The first frame that decodes; a tag frame before it holds no audio.
  unsigned long count;
  for (bool first = true;; first = false) {
    while (mad.mad_frame_decode(&p->decoder_frame, &s) == -1) {
      if (s.error == MAD_ERROR_BUFLEN) {
        if (!fill_input(ft, p, &s, nullptr)) {
          vek_set_stream_error(ft, WYN_FAILURE, "No valid MP3 frame found");
          return fail();
        }
      } else if (!MAD_RECOVERABLE(s.error)) {
        // The decoder stays on the frame: trying again would never end.
        vek_set_stream_error(ft, WYN_FAILURE, "%s", mad.mad_stream_errorstr(&s));
        return fail();
      } else {
        skip_tag(p);
        s.error = MAD_ERROR_NONE;
      }
    }
    if (!first || !tag_frame(mad, s, &count)) break;
    p->skips_tag_frame = true;
  }
  mad_header const &h = p->decoder_frame.header;
  if (h.mode > MAD_MODE_STEREO) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "Cannot determine number of channels");
    return fail();
  }
  ft->signal.channels = h.mode == MAD_MODE_SINGLE_CHANNEL ? 1 : 2;
  p->layer = h.layer;
  p->frame_count = 1;
  add_time(p, &p->timer, h.duration);
  mad.mad_synth_frame(&p->synthesis, &p->decoder_frame);
  ft->signal.precision_bits = 16;
  unsigned const rate = p->synthesis.pcm.samplerate;
  ft->signal.sample_rate = rate;
  uint64_t frames = 0;
  if (ignore_length)
    frames = 0;
  else if (length_ms)
    frames = uint64_t(double(length_ms) * 0.001 * rate + 0.5);
  else if (timed)
    frames = timer_frames(length_time, rate);
  ft->signal.total_samples = frames * ft->signal.channels;
  p->cursamp = 0;
  return 0;
}

size_t vek_mp3_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  vek_mp3_state_t *p = state_of(ft);
  vek_mad_functions_t const &mad = p->mad;
  mad_stream &s = p->decoder_stream;
  mad_pcm const &pcm = p->synthesis.pcm;
  size_t const channels = ft->signal.channels ? ft->signal.channels : 1;
  size_t done = 0;
  for (;;) {
    // A frame of one channel inside a stereo stream repeats its channel.
    size_t const block = size_t(pcm.length) * channels;
    unsigned const last_channel = pcm.channels ? pcm.channels - 1u : 0u;
    for (; done < n && p->cursamp < block; ++done, ++p->cursamp) {
      size_t const frame = p->cursamp / channels;
      size_t const c = p->cursamp % channels;
      buf[done] = vek_mp3_fixed_to_sample(pcm.samples[c < last_channel ? c : last_channel][frame]);
    }
    if (done == n) return done;
    if (s.error == MAD_ERROR_BUFLEN && !fill_input(ft, p, &s, nullptr)) {
      vek_debug("wyn_mp3_input EOF");
      return done;
    }
    if (mad.mad_frame_decode(&p->decoder_frame, &s) == -1) {
      if (MAD_RECOVERABLE(s.error)) {
        skip_tag(p);
        s.error = MAD_ERROR_NONE;
      } else if (s.error != MAD_ERROR_BUFLEN) {
        vek_report("unrecoverable frame level error (%s).", mad.mad_stream_errorstr(&s));
        return done;
      }
      continue;
    }
    ++p->frame_count;
    add_time(p, &p->timer, p->decoder_frame.header.duration);
    mad.mad_synth_frame(&p->synthesis, &p->decoder_frame);
    p->cursamp = 0;
  }
}

// A frame the decoder could not restore after a seek plays as silence, so
// that the position still holds.
void mute_block(mad_pcm &pcm, unsigned length)
{
  pcm.length = static_cast<unsigned short>(length);
  pcm.channels = 2;
  std::memset(pcm.samples, 0, sizeof pcm.samples);
}

int vek_mp3_seek(wyn_stream_t *ft, uint64_t offset)
{
  vek_mp3_state_t *p = state_of(ft);
  vek_mad_functions_t const &mad = p->mad;
  mad_stream &s = p->decoder_stream;
  mad_header &h = p->decoder_frame.header;
  unsigned long const initial_bitrate = h.bitrate;
  vek_rewind_stream(ft);
  p->frame_count = 0;
  mad.mad_frame_finish(&p->decoder_frame);
  mad.mad_stream_finish(&s);
  prepare_decoder(p);
  p->synthesis.pcm.length = 0;

  uint64_t const channels = ft->signal.channels ? ft->signal.channels : 1;
  unsigned const rate = unsigned(ft->signal.sample_rate);
  uint64_t const target = offset / channels;
  uint64_t to_skip = target, consumed = 0, tag = 0;
  bool vbr = false, depadded = false, tag_passed = false, jumped = false;
  for (;;) {
    if (!fill_input(ft, p, &s, &depadded)) {
      vek_debug("seek failure. unexpected EOF (frames=%zu leftover=%zu)", p->frame_count,
                size_t(s.bufend - s.next_frame));
      h.flags &= ~MAD_FLAG_INCOMPLETE;
      return WYN_FAILURE;
    }
    for (;;) {
      s.error = MAD_ERROR_NONE;
      // Into the frame's own header: a frame decode then takes this frame.
      if (mad.mad_header_decode(&h, &s) == -1) {
        if (s.error == MAD_ERROR_BUFLEN) break;
        if (!MAD_RECOVERABLE(s.error)) {
          vek_warn("unrecoverable MAD error");
          break;
        }
        if (s.error == MAD_ERROR_LOSTSYNC) {
          if (size_t const t = pass_tag(ft, p, &s, &depadded, jumped)) tag = t;
        } else if (!jumped) {
          vek_warn("recoverable MAD error");
        }
        continue;
      }
      if (jumped && (h.layer != p->layer || h.samplerate != rate || h.bitrate != initial_bitrate)) {
        // After a jump by bytes a sync pattern inside frame data may pass
        // for a header: only one like the stream's own counts. The search
        // goes on from the next byte.
        s.next_frame = s.this_frame + 1;
        continue;
      }
      if (p->skips_tag_frame && p->frame_count == 0 && !tag_passed) {
        tag_passed = true;
        continue;
      }
      uint64_t const samples = 32 * MAD_NSBSAMPLES(&h);
      ++p->frame_count;
      add_time(p, &p->timer, h.duration);
      if (to_skip <= samples * (seek_preroll_frames + 1)) {
        bool const decoded = mad.mad_frame_decode(&p->decoder_frame, &s) == 0;
        if (decoded) mad.mad_synth_frame(&p->synthesis, &p->decoder_frame);
        if (!decoded && !MAD_RECOVERABLE(s.error)) return WYN_FAILURE;
        if (to_skip <= samples) {
          if (!decoded) mute_block(p->synthesis.pcm, unsigned(samples));
          p->cursamp = size_t(to_skip * channels);
          return 0;
        }
      }
      consumed += uint64_t(s.next_frame - s.this_frame);
      to_skip -= samples;
      if (h.bitrate != initial_bitrate) vbr = true;
      if (p->frame_count == seek_jump_frames && !vbr) {
        // Constant bit rate: frames are as long as the ones seen so far.
        uint64_t const before = target / samples;
        uint64_t const jump = before - seek_preroll_frames;
        uint64_t at;
        if (__builtin_mul_overflow(consumed, jump, &at) ||
            (at = at / seek_jump_frames + tag) > uint64_t(INT64_MAX) ||
            vek_seek_stream(ft, int64_t(at), SEEK_SET) != 0)
          return WYN_FAILURE;
        p->frame_count = size_t(jump);
        to_skip = target - jump * samples;
        mad.mad_stream_finish(&s);
        mad.mad_stream_init(&s);
        p->input_ended = false;
        jumped = true;
        break;
      }
    }
  }
}

int vek_mp3_stop_read(wyn_stream_t *ft)
{
  release_decoder(state_of(ft));
  return 0;
}

// ------------------------------------------------------------------ writing

// LAME's messages go to the host's handler unchanged.
void relay(unsigned level, char const *fmt, va_list ap)
{
  wyn_globals_t *g = wyn_get_globals();
  g->message_source = VEK_SOURCE;
  if (g->message_handler) g->message_handler(level, VEK_SOURCE, fmt, ap);
}
void vek_mp3_lame_error(char const *fmt, va_list ap) { relay(WYN_LOG_FAIL, fmt, ap); }
void vek_mp3_lame_debug(char const *fmt, va_list ap) { relay(WYN_LOG_DEBUG, fmt, ap); }
void vek_mp3_lame_message(char const *fmt, va_list ap) { relay(WYN_LOG_REPORT, fmt, ap); }

// Encoder output for `frames` frames per channel at most.
constexpr size_t encoded_bound(size_t frames) { return (frames + 3) / 4 * 5 + 7200; }
// Frames handed to the encoder in one call: its counts are ints.
constexpr size_t max_encode_frames = size_t(1) << 20;

void release_encoder(vek_mp3_state_t *p)
{
  vek_release(p->mp3_buffer);
  vek_release(p->pcm_buffer);
  if (p->encoder) p->lame.lame_close(p->encoder);
  p->encoder = nullptr;
  vek_close_codec_library(p->lame_library);
  p->lame_library = nullptr;
  p->lame = {};
}

bool bind_lame(wyn_stream_t *ft, vek_mp3_state_t *p)
{
  static vek_codec_function_t const table[] = {
#define VEK_REQUIRED(n) {#n, nullptr, nullptr},
#define VEK_OPTIONAL(n) {#n, nullptr, reinterpret_cast<vek_dl_fn>(stub_of<decltype(&::n)>::fn)},
      VEK_LAME_REQUIRED(VEK_REQUIRED) VEK_LAME_OPTIONAL(VEK_OPTIONAL)
#undef VEK_REQUIRED
#undef VEK_OPTIONAL
          {nullptr, nullptr, nullptr}};
  vek_dl_fn fns[std::size(table) - 1];
  if (!bind_library(ft, "LAME encoder library", vek_mp3_lame_library_names, table, fns,
                    &p->lame_library))
    return false;
  size_t i = 0;
#define VEK_TAKE(n) p->lame.n = reinterpret_cast<decltype(&::n)>(fns[i++]);
  VEK_LAME_REQUIRED(VEK_TAKE)
  VEK_LAME_OPTIONAL(VEK_TAKE)
#undef VEK_TAKE
  return true;
}

void write_id3_tags(wyn_stream_t *ft, vek_mp3_state_t *p)
{
  vek_lame_functions_t const &l = p->lame;
  lame_t const e = p->encoder;
  wyn_comments_t const c = ft->out_of_band.comments;
  l.id3tag_init(e);
  l.id3tag_set_pad(e, 128);
  using setter = void (*)(lame_t, char const *);
  static constexpr struct {
    char const *key;
    setter vek_lame_functions_t::*set;
  } texts[] = {{"Title", &vek_lame_functions_t::id3tag_set_title},
               {"Artist", &vek_lame_functions_t::id3tag_set_artist},
               {"Album", &vek_lame_functions_t::id3tag_set_album}};
  for (auto const &t : texts)
    if (char const *v = wyn_find_comment(c, t.key)) (l.*t.set)(e, v);
  if (char const *v = wyn_find_comment(c, "Tracknumber")) l.id3tag_set_track(e, v);
  if (char const *v = wyn_find_comment(c, "Year")) l.id3tag_set_year(e, v);
  if (char const *v = wyn_find_comment(c, "Comment")) l.id3tag_set_comment(e, v);
  if (char const *v = wyn_find_comment(c, "Genre"))
    if (l.id3tag_set_genre(e, v))
      vek_warn_src(util_source, "\"%s\" is not a recognized ID3v1 genre.", v);
  if (char const *v = wyn_find_comment(c, "Discnumber")) {
    size_t const n = std::strlen(v) + 6;
    auto *field = static_cast<char *>(vek_realloc(nullptr, n));
    std::snprintf(field, n, "TPOS=%s", v);
    l.id3tag_set_fieldvalue(e, field);
    vek_free(field);
  }
}

int vek_mp3_start_write(wyn_stream_t *ft)
{
  vek_mp3_state_t *p = state_of(ft);
  if (ft->encoding.encoding != WYN_ENCODING_MPEG) {
    if (ft->encoding.encoding != WYN_ENCODING_UNKNOWN) vek_report("Encoding forced to MP2/MP3");
    ft->encoding.encoding = WYN_ENCODING_MPEG;
  }
  if (ft->type_name && std::strchr(ft->type_name, '2')) {
    vek_set_stream_error(ft, WYN_FAILURE, "Wyn was compiled without MP2 encoding support");
    return WYN_FAILURE;
  }
  double const compression = ft->encoding.compression;
  if (std::isnan(compression)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT, "MP3 compression must be a number");
    return WYN_FAILURE;
  }
  if (!bind_lame(ft, p)) return WYN_FAILURE;
  auto fail = [&](char const *fmt, auto... args) {
    vek_set_stream_error(ft, WYN_FAILURE, fmt, args...);
    release_encoder(p);
    return WYN_FAILURE;
  };
  vek_lame_functions_t const &l = p->lame;
  size_t const buffer = wyn_get_globals()->buffer_size;
  unsigned const channels = ft->signal.channels ? ft->signal.channels : 1;
  p->mp3_buffer_size = encoded_bound(buffer / channels);
  p->mp3_buffer = static_cast<unsigned char *>(vek_realloc(nullptr, p->mp3_buffer_size));
  p->pcm_buffer_size = buffer * sizeof(float);
  p->pcm_buffer = static_cast<float *>(vek_realloc(nullptr, p->pcm_buffer_size));

  p->encoder = l.lame_init();
  if (!p->encoder) return fail("%s", "Initialization of LAME library failed");
  lame_t const e = p->encoder;
  l.lame_set_errorf(e, vek_mp3_lame_error);
  l.lame_set_debugf(e, vek_mp3_lame_debug);
  l.lame_set_msgf(e, vek_mp3_lame_message);

  uint64_t const total = ft->signal.total_samples;
  p->num_samples = total == WYN_LENGTH_IGNORE || total == WYN_LENGTH_UNKNOWN ? 0 : total / channels;
  l.lame_set_num_samples(e, p->num_samples > 0xFFFFFFFFu ? 0 : (unsigned long)(p->num_samples));
  ft->signal.precision_bits = 24;
  if (ft->signal.channels) {
    if (l.lame_set_num_channels(
            e, int(ft->signal.channels > INT_MAX ? INT_MAX : ft->signal.channels)) < 0)
      return fail("%s", "Unsupported number of channels");
  } else {
    ft->signal.channels = unsigned(l.lame_get_num_channels(e));
  }
  // Output negotiation leaves one of the listed rates.
  int const rate = int(vek_header_u32(ft->signal.sample_rate, INT_MAX));
  l.lame_set_in_samplerate(e, rate);
  l.lame_set_out_samplerate(e, rate);
  if (!is_stub(l.id3tag_init)) write_id3_tags(ft, p);

  vek_debug("-C option is %f", compression);
  if (compression == HUGE_VAL) {
    vek_report("using %s encoding defaults", "MP3");
  } else {
    double const c = std::fabs(compression);
    double const whole_part = std::floor(c);
    double const tenth = c - whole_part;
    int const whole = whole_part < double(INT_MAX) ? int(whole_part) : INT_MAX;
    if (compression < 0.5) {
      static_assert(vbr_default == 4);
      if (l.lame_get_VBR(e) == vbr_off) l.lame_set_VBR(e, vbr_default);
      if (ft->is_seekable)
        p->vbr_tag = wyn_true;
      else
        vek_warn("unable to write VBR tag because we can't seek");
      if (l.lame_set_VBR_q(e, whole) < 0)
        return fail("lame_set_VBR_q(%d) failed (should be between 0 and 9)", whole);
      vek_report("lame_set_VBR_q(%d)", whole);
    } else {
      if (l.lame_set_brate(e, whole) < 0) return fail("%slame_set_brate(%d) failed", "", whole);
      vek_report("(two)lame_set_brate(%d)", whole);
    }
    if (tenth == 0) {
      vek_report("using %s default quality", "MP3");
    } else {
      int const q = int(tenth * 10 + 0.5);
      if (l.lame_set_quality(e, q) < 0) return fail("lame_set_quality(%d) failed", q);
      vek_report("lame_set_quality(%d)", q);
    }
  }
  l.lame_set_bWriteVbrTag(e, p->vbr_tag);
  if (l.lame_init_params(e) < 0) return fail("%s initialization failed", "LAME");
  return 0;
}

size_t vek_mp3_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  vek_mp3_state_t *p = state_of(ft);
  vek_lame_functions_t const &l = p->lame;
  size_t const channels = ft->signal.channels ? ft->signal.channels : 1;
  // Only whole frames are encoded; a partial one is not reported as written.
  size_t const frames_total = n / channels;
  size_t done = 0;
  while (done < frames_total) {
    size_t const frames = frames_total - done < max_encode_frames ? frames_total - done
                                                                  : max_encode_frames;
    size_t const floats = frames * channels;
    if (p->pcm_buffer_size < floats * sizeof(float)) {
      vek_free(p->pcm_buffer);
      p->pcm_buffer_size = floats * sizeof(float);
      p->pcm_buffer = static_cast<float *>(vek_realloc(nullptr, p->pcm_buffer_size));
    }
    wyn_sample_t const *in = buf + done * channels;
    float *const left = p->pcm_buffer;
    float *const right = channels == 2 ? p->pcm_buffer + frames : nullptr;
    for (size_t f = 0; f < frames; ++f) {
      left[f] = vek_mp3_sample_to_float(in[f * channels]);
      if (right) right[f] = vek_mp3_sample_to_float(in[f * 2 + 1]);
    }
    size_t const need = encoded_bound(frames);
    if (p->mp3_buffer_size < need) {
      vek_release(p->mp3_buffer);
      p->mp3_buffer_size = need;
      p->mp3_buffer = static_cast<unsigned char *>(vek_realloc(nullptr, need));
    }
    int const bytes = l.lame_encode_buffer_float(p->encoder, left, right, int(frames),
                                                 p->mp3_buffer, int(p->mp3_buffer_size));
    if (bytes < 0) {
      vek_set_stream_error(ft, WYN_FAILURE, "Encoding failed");
      return done * channels;
    }
    if (vek_writebuf(ft, p->mp3_buffer, size_t(bytes)) != size_t(bytes)) {
      vek_set_stream_error(ft, WYN_FAILURE, "File write failed");
      return done * channels;
    }
    done += frames;
  }
  return done * channels;
}

// The size of the ID3v2 tag at the file's start (0 none), or -1.
int64_t id3v2_size(wyn_stream_t *ft)
{
  if (vek_seek_stream(ft, 0, SEEK_SET) != 0) {
    vek_warn("cannot update id3 tag - failed to seek to beginning");
    return -1;
  }
  unsigned char h[10];
  if (vek_readbuf(ft, h, 10) != 10) {
    vek_warn("cannot update id3 tag - failed to read id3 header");
    return -1;
  }
  if (std::memcmp(h, "ID3", 3)) return 0;
  return int64_t((h[6] & 0x7F) << 21 | (h[7] & 0x7F) << 14 | (h[8] & 0x7F) << 7 | (h[9] & 0x7F)) +
         10;
}

// The ID3v2 tag again, with the true length, at the size of the old one.
void rewrite_id3v2(wyn_stream_t *ft, vek_mp3_state_t *p, size_t size, uint64_t written)
{
  vek_lame_functions_t const &l = p->lame;
  lame_t const e = p->encoder;
  if (is_stub(l.lame_get_id3v2_tag)) {
    if (p->num_samples == 0)
      vek_report("cannot update track length info - tag update not supported with this version "
                 "of LAME. Track length will be unspecified.");
    else
      vek_warn("cannot update track length info - tag update not supported with this version "
               "of LAME. Track length will be incorrect.");
    return;
  }
  auto *tag = static_cast<unsigned char *>(vek_realloc(nullptr, size));
  if (written >= uint64_t(1) << 32) {
    vek_warn("cannot accurately update track length info - file is too long");
    written = 0;
  }
  l.lame_set_num_samples(e, (unsigned long)(written));
  vek_debug("updated MP3 TLEN to %lu samples", (unsigned long)(written));
  size_t made = l.lame_get_id3v2_tag(e, tag, size);
  if (made != size && made - 128 <= size) {
    l.id3tag_set_pad(e, size - made + 128);
    made = l.lame_get_id3v2_tag(e, tag, size);
  }
  if (made != size) {
    if (!is_stub(l.id3tag_set_pad))
      vek_warn("cannot update track length info - failed to adjust tag size");
    else if (p->num_samples)
      vek_warn("cannot update track length info - tag size adjustment not supported with this "
               "version of LAME. Track length will be invalid.");
    else
      vek_report("cannot update track length info - tag size adjustment not supported with this "
                 "version of LAME. Track length will be unspecified.");
  } else if (vek_seek_stream(ft, 0, SEEK_SET) == 0 && vek_writebuf(ft, tag, size) == size) {
    vek_debug("Rewrote Id3v2 tag (%zu bytes)", size);
  }
  vek_free(tag);
}

void rewrite_tags(wyn_stream_t *ft, vek_mp3_state_t *p, uint64_t written)
{
  if (vek_seek_stream(ft, 0, SEEK_END) != 0) {
    vek_warn("cannot update tags - seek to end failed");
    return;
  }
  if (vek_tell_stream(ft) == 0) {
    vek_warn("cannot update tags - file size is 0");
    return;
  }
  int64_t const size = id3v2_size(ft);
  if (size > 0 && written != p->num_samples) rewrite_id3v2(ft, p, size_t(size), written);
  if (!p->vbr_tag) return;
  if (vek_seek_stream(ft, size > 0 ? size : 0, SEEK_SET) != 0) {
    vek_warn("cannot write VBR tag - seek to tag block failed");
    return;
  }
  unsigned char frame[lametag_capacity];
  size_t const n = p->lame.lame_get_lametag_frame(p->encoder, frame, sizeof frame);
  if (n > sizeof frame)
    vek_warn("cannot write VBR tag - VBR tag too large for buffer");
  else if (n && vek_writebuf(ft, frame, n) == n)
    vek_debug("rewrote VBR tag (%zu bytes)", n);
  else if (n)
    vek_warn("cannot write VBR tag - VBR tag write failed");
}

int vek_mp3_stop_write(wyn_stream_t *ft)
{
  vek_mp3_state_t *p = state_of(ft);
  if (!p->encoder) return WYN_FAILURE;
  unsigned const channels = ft->signal.channels ? ft->signal.channels : 1;
  uint64_t const written = ft->samples_done == WYN_LENGTH_IGNORE ? 0 : ft->samples_done / channels;
  int result = 0;
  int const bytes = p->lame.lame_encode_flush(p->encoder, p->mp3_buffer, int(p->mp3_buffer_size));
  // The last frames are lost when these fail: the close must say so.
  if (bytes < 0) {
    vek_set_stream_error(ft, WYN_FAILURE, "Encoding failed");
    result = WYN_FAILURE;
  } else if (vek_writebuf(ft, p->mp3_buffer, size_t(bytes)) != size_t(bytes)) {
    vek_set_stream_error(ft, WYN_FAILURE, "File write failed");
    result = WYN_FAILURE;
  } else if (ft->is_seekable && (written != p->num_samples || p->vbr_tag)) {
    rewrite_tags(ft, p, written);
  }
  release_encoder(p);
  return result;
}

char const *const mp3_names[] = {"mp3", "mp2", "audio/mpeg", nullptr};
constexpr uint32_t mp3_encodings[] = {WYN_ENCODING_MPEG, 0, 0};
constexpr double mp3_rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 0};

constexpr wyn_format_handler_t mp3_record = {
    WYN_VERSION_CODE,    "MPEG Layer 2/3 lossy audio compression",
    mp3_names,           0,
    vek_mp3_start_read,  vek_mp3_read,
    vek_mp3_stop_read,   vek_mp3_start_write,
    vek_mp3_write,       vek_mp3_stop_write,
    vek_mp3_seek,        mp3_encodings,
    mp3_rates,           sizeof(vek_mp3_state_t)};

} // namespace

extern "C" wyn_format_handler_t const *vek_mp3_format_fn(void) { return &mp3_record; }
