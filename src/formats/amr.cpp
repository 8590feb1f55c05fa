// AMR speech in the single-channel storage format: a text magic, then frames
// of a header byte (the frame type in bits 3 to 6) and its coded payload.
// Narrow band is 8 kHz in frames of 160 samples, wide band 16 kHz in frames
// of 320. The speech codecs are bound at run time by library name; one
// template over the two bands owns the framing, the frame-size tables, the
// length from a frame count, the mode from the compression value and the
// buffering between the core's sample counts and the codec's fixed frames.
//
// Wide-band writing: one of the decoder libraries has no encoder, so after
// the reference library a separate encoder library is tried for writing.
#include "core/getters.h"
#include "core/wyn_i.h"
#include "base/sample_convert.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

#define VEK_SOURCE "..\\src\\amr.h"

// The reference libraries' functions that no installed header declares,
// declared here as the handlers call them, for their pointer types only:
// nothing of any codec library is linked.
extern "C" {
void *VADxEncoder_Interface_init(int dtx, int vad2);
int GP3VADxEncoder_Interface_Encode(void *state, int mode, short const *speech,
                                    unsigned char *out, int force_speech, int vad2);
void GP3Decoder_Interface_Decode(void *state, unsigned char const *in, short *out, int bfi);
int GP3E_IF_encode(void *state, int mode, short const *speech, unsigned char *out, int dtx);
void GP3D_IF_decode(void *state, unsigned char const *in, short *out, int bfi);
}

namespace {

// The functions bound from each library, in binding order.
#define VEK_AMRNB_OPENCORE(X)                                                                    \
  X(Encoder_Interface_init) X(Encoder_Interface_Encode) X(Encoder_Interface_exit)                \
  X(Decoder_Interface_init) X(Decoder_Interface_Decode) X(Decoder_Interface_exit)
#define VEK_AMRNB_REFERENCE(X)                                                                   \
  X(VADxEncoder_Interface_init) X(GP3VADxEncoder_Interface_Encode) X(Encoder_Interface_exit)     \
  X(Decoder_Interface_init) X(GP3Decoder_Interface_Decode) X(Decoder_Interface_exit)
#define VEK_AMRWB_OPENCORE(X) X(D_IF_init) X(D_IF_decode) X(D_IF_exit)
#define VEK_AMRWB_REFERENCE(X)                                                                   \
  X(E_IF_init) X(GP3E_IF_encode) X(E_IF_exit) X(D_IF_init) X(GP3D_IF_decode) X(D_IF_exit)
#define VEK_AMRWB_ENCODER(X) X(E_IF_init) X(E_IF_encode) X(E_IF_exit)

#define VEK_POINTER(n) decltype(&::n) n;
#define VEK_ENTRY(n) {#n, nullptr, nullptr},
#define VEK_TAKE(n) f.n = reinterpret_cast<decltype(&::n)>(fns[i++]);

// A record of one library's functions, and the binding that fills it
// (messages at the quiet level: the handler reports a failure itself).
#define VEK_AMR_LIBRARY(type, LIST)                                                              \
  struct type {                                                                                  \
    LIST(VEK_POINTER)                                                                            \
  };                                                                                             \
  bool bind_library(char const *description, char const *const *names, type &f,                  \
                    vek_dl_handle_t &handle)                                                     \
  {                                                                                              \
    static constexpr vek_codec_function_t table[] = {                                            \
        LIST(VEK_ENTRY){nullptr, nullptr, nullptr}};                                             \
    vek_dl_fn fns[std::size(table) - 1];                                                         \
    if (vek_open_codec_library(wyn_false, description, names, table, fns, &handle) != 0)         \
      return false;                                                                              \
    size_t i = 0;                                                                                \
    LIST(VEK_TAKE)                                                                               \
    return true;                                                                                 \
  }

VEK_AMR_LIBRARY(vek_amrnb_opencore_t, VEK_AMRNB_OPENCORE)
VEK_AMR_LIBRARY(vek_amrnb_reference_t, VEK_AMRNB_REFERENCE)
VEK_AMR_LIBRARY(vek_amrwb_opencore_t, VEK_AMRWB_OPENCORE)
VEK_AMR_LIBRARY(vek_amrwb_reference_t, VEK_AMRWB_REFERENCE)
VEK_AMR_LIBRARY(vek_amrwb_encoder_t, VEK_AMRWB_ENCODER)

#undef VEK_AMR_LIBRARY
#undef VEK_TAKE
#undef VEK_ENTRY
#undef VEK_POINTER

// Both bands' states begin alike; the template reaches these fields by name.
struct vek_amr_nb_state_t {
  void *codec_state; // the bound library's encoder or decoder
  uint32_t mode;
  size_t pcm_index;     // next position in pcm; reading: 160 = empty
  int32_t use_opencore; // the first library of the list was bound, not the reference one
  vek_amrnb_opencore_t opencore;
  vek_dl_handle_t opencore_library;
  vek_amrnb_reference_t reference;
  vek_dl_handle_t reference_library;
  int16_t pcm[160];
  // Reading met a frame it cannot take (a type the format does not carry,
  // a truncated frame) or the end: what follows is not read as frames.
  bool ended;
};

struct vek_amr_wb_state_t {
  void *codec_state;
  uint32_t mode;
  size_t pcm_index; // reading: 320 = empty
  int32_t use_opencore; // as above; for reading only, as that library has no encoder
  vek_amrwb_opencore_t opencore;
  vek_dl_handle_t opencore_library;
  vek_amrwb_reference_t reference;
  vek_dl_handle_t reference_library;
  int16_t pcm[320];
  bool ended;
  // Writing when the reference library is missing.
  int32_t use_encoder;
  vek_amrwb_encoder_t encoder;
  vek_dl_handle_t encoder_library;
};

char const *const nb_opencore_names[] = {"libopencore-amrnb", "libopencore-amrnb-0", nullptr};
char const *const nb_reference_names[] = {"libamrnb-3", "libamrnb", "amrnb", "cygamrnb-3",
                                          nullptr};
char const *const wb_opencore_names[] = {"libopencore-amrwb", "libopencore-amrwb-0", nullptr};
char const *const wb_reference_names[] = {"libamrwb-3", "libamrwb", "amrwb", "cygamrwb-3",
                                          nullptr};
char const *const wb_encoder_names[] = {"libvo-amrwbenc", "libvo-amrwbenc-0", nullptr};

} // namespace

// The library names tried; tests point these elsewhere to stand for a
// machine without the codec libraries.
extern "C" {
char const *const *vek_amr_nb_opencore_names = nb_opencore_names;
char const *const *vek_amr_nb_reference_names = nb_reference_names;
char const *const *vek_amr_wb_opencore_names = wb_opencore_names;
char const *const *vek_amr_wb_reference_names = wb_reference_names;
char const *const *vek_amr_wb_encoder_names = wb_encoder_names;
}

namespace {

// A start that cannot go on: the message, and the stream's error for the
// core's own report.
void start_failure(wyn_stream_t *ft, int code, char const *text)
{
  vek_fail("%s", text);
  vek_set_stream_error(ft, code, "%s", text);
}

// ------------------------------------------------------------------ the two bands

// Frame sizes in bytes, header byte included, by frame type; 0 for a type
// the format does not carry.
struct narrow_band {
  using state_t = vek_amr_nb_state_t;
  static constexpr char magic[] = "#!AMR\n";
  static constexpr size_t frame_samples = 160;
  static constexpr double rate = 8000;
  static constexpr wyn_encoding_t encoding = WYN_ENCODING_AMR_NB;
  static constexpr unsigned highest_mode = 7;
  static constexpr size_t frame_buffer = 32; // the largest frame
  static constexpr unsigned char frame_sizes[16] = {13, 14, 16, 18, 20, 21, 27, 32,
                                                    6,  0,  0,  0,  0,  0,  0,  1};

  static bool open_library(wyn_stream_t *ft, state_t *p, bool)
  {
    if (bind_library("amr-nb OpenCore library", vek_amr_nb_opencore_names, p->opencore,
                     p->opencore_library)) {
      p->use_opencore = 1;
      return true;
    }
    if (bind_library("amr-nb 3GPP reference library", vek_amr_nb_reference_names, p->reference,
                     p->reference_library))
      return true;
    start_failure(ft, WYN_ERROR_NOT_SUPPORTED,
                  "Unable to open amr-nb OpenCore library or amr-nb 3GPP reference library.");
    return false;
  }
  static void close_libraries(state_t *p)
  {
    vek_close_codec_library(p->opencore_library);
    vek_close_codec_library(p->reference_library);
    p->opencore_library = p->reference_library = nullptr;
    p->opencore = {};
    p->reference = {};
    p->use_opencore = 0;
  }
  static void *decoder_init(state_t *p)
  {
    return p->use_opencore ? p->opencore.Decoder_Interface_init()
                           : p->reference.Decoder_Interface_init();
  }
  static void decode(state_t *p, unsigned char const *frame)
  {
    if (p->use_opencore)
      p->opencore.Decoder_Interface_Decode(p->codec_state, frame, p->pcm, 0);
    else
      p->reference.GP3Decoder_Interface_Decode(p->codec_state, frame, p->pcm, 0);
  }
  static void decoder_exit(state_t *p)
  {
    if (p->use_opencore)
      p->opencore.Decoder_Interface_exit(p->codec_state);
    else
      p->reference.Decoder_Interface_exit(p->codec_state);
  }
  // The 1 switches discontinuous transmission on.
  static void *encoder_init(state_t *p)
  {
    return p->use_opencore ? p->opencore.Encoder_Interface_init(1)
                           : p->reference.VADxEncoder_Interface_init(1, 0);
  }
  static int encode(state_t *p, unsigned char *out)
  {
    return p->use_opencore
               ? p->opencore.Encoder_Interface_Encode(p->codec_state, Mode(p->mode), p->pcm,
                                                      out, 1)
               : p->reference.GP3VADxEncoder_Interface_Encode(p->codec_state, int(p->mode),
                                                             p->pcm, out, 1, 0);
  }
  static void encoder_exit(state_t *p)
  {
    if (p->use_opencore)
      p->opencore.Encoder_Interface_exit(p->codec_state);
    else
      p->reference.Encoder_Interface_exit(p->codec_state);
  }
};

struct wide_band {
  using state_t = vek_amr_wb_state_t;
  static constexpr char magic[] = "#!AMR-WB\n";
  static constexpr size_t frame_samples = 320;
  static constexpr double rate = 16000;
  static constexpr wyn_encoding_t encoding = WYN_ENCODING_AMR_WB;
  static constexpr unsigned highest_mode = 8;
  static constexpr size_t frame_buffer = 64;
  static constexpr unsigned char frame_sizes[16] = {18, 24, 33, 37, 41, 47, 51, 59,
                                                    61, 6,  6,  0,  0,  0,  1,  1};

  static bool open_library(wyn_stream_t *ft, state_t *p, bool writing)
  {
    if (writing) {
      vek_report("Not attempting to load amr-wb OpenCore library because it does not support "
                 "encoding.");
    } else if (bind_library("amr-wb OpenCore library", vek_amr_wb_opencore_names, p->opencore,
                            p->opencore_library)) {
      p->use_opencore = 1;
      return true;
    }
    if (bind_library("amr-wb 3GPP reference library", vek_amr_wb_reference_names, p->reference,
                     p->reference_library))
      return true;
    if (writing && bind_library("amr-wb VisualOn encoder library", vek_amr_wb_encoder_names,
                                p->encoder, p->encoder_library)) {
      p->use_encoder = 1;
      return true;
    }
    start_failure(ft, WYN_ERROR_NOT_SUPPORTED,
                  "Unable to open amr-wb OpenCore library or amr-wb 3GPP reference library.");
    return false;
  }
  static void close_libraries(state_t *p)
  {
    vek_close_codec_library(p->opencore_library);
    vek_close_codec_library(p->reference_library);
    vek_close_codec_library(p->encoder_library);
    p->opencore_library = p->reference_library = p->encoder_library = nullptr;
    p->opencore = {};
    p->reference = {};
    p->encoder = {};
    p->use_opencore = p->use_encoder = 0;
  }
  static void *decoder_init(state_t *p)
  {
    return p->use_opencore ? p->opencore.D_IF_init() : p->reference.D_IF_init();
  }
  static void decode(state_t *p, unsigned char const *frame)
  {
    if (p->use_opencore)
      p->opencore.D_IF_decode(p->codec_state, frame, p->pcm, 0);
    else
      p->reference.GP3D_IF_decode(p->codec_state, frame, p->pcm, 0);
  }
  static void decoder_exit(state_t *p)
  {
    if (p->use_opencore)
      p->opencore.D_IF_exit(p->codec_state);
    else
      p->reference.D_IF_exit(p->codec_state);
  }
  static void *encoder_init(state_t *p)
  {
    return p->use_encoder ? p->encoder.E_IF_init() : p->reference.E_IF_init();
  }
  // The last 1 switches discontinuous transmission on.
  static int encode(state_t *p, unsigned char *out)
  {
    return p->use_encoder
               ? p->encoder.E_IF_encode(p->codec_state, int(p->mode), p->pcm, out, 1)
               : p->reference.GP3E_IF_encode(p->codec_state, int(p->mode), p->pcm, out, 1);
  }
  static void encoder_exit(state_t *p)
  {
    if (p->use_encoder)
      p->encoder.E_IF_exit(p->codec_state);
    else
      p->reference.E_IF_exit(p->codec_state);
  }
};

template <class B>
typename B::state_t *state_of(wyn_stream_t *ft)
{
  return static_cast<typename B::state_t *>(ft->private_data);
}

// The frame size for a header byte.
template <class B>
size_t frame_size(unsigned char header)
{
  return B::frame_sizes[(header >> 3) & 0xF];
}

// ------------------------------------------------------------------ reading

// The whole frames from the current position on; the position is kept. A
// frame type the format does not carry or a frame that the file cuts short
// ends the count, as either ends reading.
template <class B>
uint64_t count_frames(wyn_stream_t *ft)
{
  uint64_t const start = vek_tell_stream(ft);
  uint64_t const length = vek_filelength(ft);
  uint64_t position = start, frames = 0;
  unsigned char header;
  while (vek_readbuf(ft, &header, 1) == 1) {
    size_t const size = frame_size<B>(header);
    // A length of 0 is unknown: the reads find the end then.
    if (size == 0 || (length && (position > length || size > length - position))) break;
    if (size > 1 && vek_seek_stream(ft, int64_t(size - 1), SEEK_CUR) != 0) {
      vek_fail("seek");
      break;
    }
    position += size;
    ++frames;
  }
  vek_debug("frames=%lu", static_cast<unsigned long>(frames));
  vek_seek_stream(ft, int64_t(start), SEEK_SET);
  return frames;
}

template <class B>
int stop_read(wyn_stream_t *ft);

template <class B>
int start_read(wyn_stream_t *ft)
{
  auto *p = state_of<B>(ft);
  constexpr size_t n = sizeof B::magic - 1;
  char magic[n];
  if (vek_readbuf(ft, magic, n) != n) return WYN_FAILURE;
  if (std::memcmp(magic, B::magic, n) != 0) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "invalid magic number");
    return WYN_FAILURE;
  }
  if (!B::open_library(ft, p, false)) return WYN_FAILURE;
  p->pcm_index = B::frame_samples;
  p->ended = false;
  p->codec_state = B::decoder_init(p);
  if (!p->codec_state) {
    B::close_libraries(p);
    start_failure(ft, WYN_FAILURE, "AMR decoder failed to initialize.");
    return WYN_FAILURE;
  }
  uint64_t samples = 0;
  if (ft->is_seekable && ft->signal.total_samples != WYN_LENGTH_IGNORE)
    samples = count_frames<B>(ft) * B::frame_samples;
  int const rc = vek_apply_header_params(ft, 1, B::rate, B::encoding, 0, samples, wyn_false);
  // No stop follows a failed start (a caller's encoding the file cannot be).
  if (rc != 0) stop_read<B>(ft);
  return rc;
}

// Reads and decodes the next frame into pcm; false at the end of the frames.
template <class B>
bool read_frame(wyn_stream_t *ft, typename B::state_t *p)
{
  // Zeroed past the frame: whatever the codec looks at beyond it is the
  // same on every read.
  unsigned char frame[B::frame_buffer] = {};
  if (vek_readbuf(ft, frame, 1) != 1) return false;
  size_t const size = frame_size<B>(frame[0]);
  // A size of 0 would ask for (0 - 1) payload bytes.
  if (size == 0 || vek_readbuf(ft, frame + 1, size - 1) != size - 1) return false;
  B::decode(p, frame);
  p->pcm_index = 0;
  return true;
}

template <class B>
size_t read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  auto *p = state_of<B>(ft);
  size_t done = 0;
  while (done < len) {
    if (p->pcm_index >= B::frame_samples) {
      if (p->ended || !read_frame<B>(ft, p)) {
        p->ended = true;
        break;
      }
    }
    buf[done++] = vek_sample_from_16(p->pcm[p->pcm_index++]);
  }
  return done;
}

template <class B>
int stop_read(wyn_stream_t *ft)
{
  auto *p = state_of<B>(ft);
  if (p->codec_state) B::decoder_exit(p);
  p->codec_state = nullptr;
  B::close_libraries(p);
  return 0;
}

// ------------------------------------------------------------------ writing

template <class B>
void release_encoder(typename B::state_t *p)
{
  if (p->codec_state) B::encoder_exit(p);
  p->codec_state = nullptr;
  B::close_libraries(p);
}

template <class B>
int start_write(wyn_stream_t *ft)
{
  auto *p = state_of<B>(ft);
  double const c = ft->encoding.compression;
  p->mode = 0;
  if (c != HUGE_VAL) {
    if (!(c >= 0 && c <= B::highest_mode && c == std::floor(c))) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT,
                           "compression level must be a whole number from 0 to %i",
                           int(B::highest_mode));
      return WYN_FAILURE;
    }
    p->mode = uint32_t(c);
  }
  // One channel at the codec's rate, whatever the caller asked for: the
  // frames hold nothing else.
  if (ft->signal.channels != 1) {
    if (ft->signal.channels)
      vek_warn("%s can't encode %u channels; setting channels to 1", ft->handler.names[0],
               unsigned(ft->signal.channels));
    ft->signal.channels = 1;
  }
  ft->signal.sample_rate = B::rate;
  if (!B::open_library(ft, p, true)) return WYN_FAILURE;
  p->codec_state = B::encoder_init(p);
  if (!p->codec_state) {
    B::close_libraries(p);
    start_failure(ft, WYN_FAILURE, "AMR encoder failed to initialize.");
    return WYN_FAILURE;
  }
  // A file without its magic is no AMR file: the failure is the start's.
  constexpr size_t n = sizeof B::magic - 1;
  if (vek_writebuf(ft, B::magic, n) != n) {
    vek_set_stream_error(ft, errno, "write error");
    release_encoder<B>(p);
    return WYN_FAILURE;
  }
  p->pcm_index = 0;
  return 0;
}

// Encodes the full pcm block and writes the frame; false after a failed
// write (the stream error set) or an encoder result no frame can have.
template <class B>
bool write_frame(wyn_stream_t *ft, typename B::state_t *p)
{
  unsigned char frame[B::frame_buffer];
  int const size = B::encode(p, frame);
  p->pcm_index = 0;
  if (size <= 0 || size_t(size) > sizeof frame) {
    vek_set_stream_error(ft, WYN_FAILURE, "AMR encoder returned %d bytes", size);
    return false;
  }
  if (vek_writebuf(ft, frame, size_t(size)) != size_t(size)) {
    vek_set_stream_error(ft, errno, "write error");
    return false;
  }
  return true;
}

template <class B>
size_t write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  auto *p = state_of<B>(ft);
  size_t clips = 0;
  bool ok = true;
  for (size_t i = 0; i < len && ok; ++i) {
    p->pcm[p->pcm_index++] = vek_sample_to_16(buf[i], clips);
    if (p->pcm_index == B::frame_samples) ok = write_frame<B>(ft, p);
  }
  ft->clip_count += clips;
  return ok ? len : 0;
}

template <class B>
int stop_write(wyn_stream_t *ft)
{
  auto *p = state_of<B>(ft);
  int result = 0;
  if (p->pcm_index > 0) {
    std::fill(p->pcm + p->pcm_index, p->pcm + B::frame_samples, int16_t(0));
    if (!write_frame<B>(ft, p)) result = WYN_FAILURE;
  }
  release_encoder<B>(p);
  return result;
}

// ------------------------------------------------------------------ records

template <class B>
constexpr wyn_format_handler_t record(char const *description, char const *const *names,
                                      uint32_t const *encodings, double const *rates)
{
  return {.version_code = WYN_VERSION_CODE,
          .description = description,
          .names = names,
          .flags = WYN_FORMAT_MONO,
          .start_read = start_read<B>,
          .read = read<B>,
          .stop_read = stop_read<B>,
          .start_write = start_write<B>,
          .write = write<B>,
          .stop_write = stop_write<B>,
          .seek = nullptr,
          .write_encodings = encodings,
          .write_rates = rates,
          .private_size = sizeof(typename B::state_t)};
}

char const *const nb_names[] = {"amr-nb", "anb", nullptr};
constexpr uint32_t nb_encodings[] = {WYN_ENCODING_AMR_NB, 0, 0};
constexpr double nb_rates[] = {narrow_band::rate, 0};
constexpr wyn_format_handler_t nb_record = record<narrow_band>(
    "3GPP Adaptive Multi Rate Narrow-Band (AMR-NB) lossy speech compressor", nb_names,
    nb_encodings, nb_rates);

char const *const wb_names[] = {"amr-wb", "awb", nullptr};
constexpr uint32_t wb_encodings[] = {WYN_ENCODING_AMR_WB, 0, 0};
constexpr double wb_rates[] = {wide_band::rate, 0};
constexpr wyn_format_handler_t wb_record = record<wide_band>(
    "3GPP Adaptive Multi Rate Wide-Band (AMR-WB) lossy speech compressor", wb_names,
    wb_encodings, wb_rates);

} // namespace

extern "C" {
wyn_format_handler_t const *vek_amr_nb_format_fn(void) { return &nb_record; }
wyn_format_handler_t const *vek_amr_wb_format_fn(void) { return &wb_record; }
}
