// File types handed to the general sound-file library, bound at run time by
// library name: the "sndfile" pseudo-format, which picks the library's
// major format from the file extension, and nine records for the types only
// that library handles here. The library reaches the file only through its
// virtual I/O table over the stream, so the core's byte position and
// seekability rules hold; its log text is relayed into the messages.
#include "core/getters.h"
#include "core/stream_io.h"
#include "core/wyn_i.h"
#include "base/memory.h"
#include "base/sample_convert.h"
#include "formats/header_fields.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

#define VEK_SOURCE "..\\src\\sndfile.c"

// sf_stop is not declared by every version of the library's header.
using vek_sf_stop_fn = int (*)(SNDFILE *);

namespace {

// The bound functions, in binding order.
struct vek_sndfile_functions_t {
  decltype(&::sf_open_virtual) sf_open_virtual;
  vek_sf_stop_fn sf_stop;
  decltype(&::sf_close) sf_close;
  decltype(&::sf_format_check) sf_format_check;
  decltype(&::sf_command) sf_command;
  decltype(&::sf_read_int) sf_read_int;
  decltype(&::sf_write_int) sf_write_int;
  decltype(&::sf_seek) sf_seek;
  decltype(&::sf_read_double) sf_read_double;
  decltype(&::sf_strerror) sf_strerror;
};

struct vek_sndfile_state_t {
  SNDFILE *sf_file;
  SF_INFO *sf_info;
  char *log_buffer;
  char *log_position;
  vek_sndfile_functions_t library_functions;
  vek_dl_handle_t sf_library;
  // The library moves whole frames only, and some of its codecs lose
  // samples at the end when read a frame or two at a time: reading goes
  // through a block of frames, writing keeps the start of a split frame.
  wyn_sample_t *frame;
  size_t frame_used;  // writing: samples held; reading: samples handed out
  size_t frame_ready; // reading: samples the block holds
  // Floating-point data are read as the values they hold (the library's
  // integer reads scale them by the file's peak) and become samples by the
  // float files' rule: the block's values, and the subtype that picks the
  // 32- or 64-bit rule; 0 for every other subtype.
  double *values;
  int float_subtype;
  // Writing the laws: the library codes -2^31 as the positive peak, so
  // samples pass through this block with -2^31 raised to -(2^31 - 1), which
  // has the same code; null for every other subtype.
  wyn_sample_t *law_block;
};

constexpr size_t log_size = 2048;
constexpr size_t read_block_frames = 1024;
constexpr int major_mask = SF_FORMAT_TYPEMASK;
constexpr int subtype_mask = SF_FORMAT_SUBMASK;

// Stands for sf_stop where the library has none: nothing to stop.
int no_stop(SNDFILE *) { return 1; }

char const *const sndfile_library_names[] = {"libsndfile", "libsndfile-1", "cygsndfile-1",
                                             nullptr};

} // namespace

// The library names tried; tests point these elsewhere to stand for a
// machine without the library.
extern "C" {
char const *const *vek_sndfile_library_names = sndfile_library_names;

// The library's subtype for an encoding at a size, 0 when it has none.
// Encodings without a size (GSM, DWVWN) map by the encoding alone, whatever
// precision stands in for the size.
int vek_sndfile_subtype(unsigned size, wyn_encoding_t encoding)
{
  switch (encoding) {
  case WYN_ENCODING_SIGNED_PCM:
  case WYN_ENCODING_FLAC:
    switch (size) {
    case 8: return SF_FORMAT_PCM_S8;
    case 16: return SF_FORMAT_PCM_16;
    case 24: return SF_FORMAT_PCM_24;
    case 32: return SF_FORMAT_PCM_32;
    }
    return 0;
  case WYN_ENCODING_UNSIGNED_PCM: return size == 8 ? SF_FORMAT_PCM_U8 : 0;
  case WYN_ENCODING_FLOAT_PCM:
    return size == 32 ? SF_FORMAT_FLOAT : size == 64 ? SF_FORMAT_DOUBLE : 0;
  case WYN_ENCODING_ULAW: return size == 8 ? SF_FORMAT_ULAW : 0;
  case WYN_ENCODING_ALAW: return size == 8 ? SF_FORMAT_ALAW : 0;
  case WYN_ENCODING_IMA_ADPCM: return size == 4 ? SF_FORMAT_IMA_ADPCM : 0;
  case WYN_ENCODING_MS_ADPCM: return size == 4 ? SF_FORMAT_MS_ADPCM : 0;
  case WYN_ENCODING_GSM: return SF_FORMAT_GSM610;
  case WYN_ENCODING_OKI_ADPCM: return size == 4 ? SF_FORMAT_VOX_ADPCM : 0;
  case WYN_ENCODING_G721: return size == 4 ? SF_FORMAT_G721_32 : 0;
  case WYN_ENCODING_G723:
    return size == 3 ? SF_FORMAT_G723_24 : size == 5 ? SF_FORMAT_G723_40 : 0;
  case WYN_ENCODING_DWVW:
    switch (size) {
    case 12: return SF_FORMAT_DWVW_12;
    case 16: return SF_FORMAT_DWVW_16;
    case 24: return SF_FORMAT_DWVW_24;
    }
    return 0;
  case WYN_ENCODING_DWVWN: return SF_FORMAT_DWVW_N;
  case WYN_ENCODING_DPCM:
    return size == 8 ? SF_FORMAT_DPCM_8 : size == 16 ? SF_FORMAT_DPCM_16 : 0;
  default: return 0;
  }
}

// The encoding and size of a format word; WYN_ENCODING_UNKNOWN when none.
wyn_encoding_t vek_sndfile_encoding(int format, unsigned *size)
{
  struct entry {
    int subtype;
    wyn_encoding_t encoding;
    unsigned size;
  };
  static constexpr entry flac[] = {{SF_FORMAT_PCM_S8, WYN_ENCODING_FLAC, 8},
                                   {SF_FORMAT_PCM_16, WYN_ENCODING_FLAC, 16},
                                   {SF_FORMAT_PCM_24, WYN_ENCODING_FLAC, 24}};
  static constexpr entry table[] = {
      {SF_FORMAT_PCM_S8, WYN_ENCODING_SIGNED_PCM, 8},
      {SF_FORMAT_PCM_16, WYN_ENCODING_SIGNED_PCM, 16},
      {SF_FORMAT_PCM_24, WYN_ENCODING_SIGNED_PCM, 24},
      {SF_FORMAT_PCM_32, WYN_ENCODING_SIGNED_PCM, 32},
      {SF_FORMAT_PCM_U8, WYN_ENCODING_UNSIGNED_PCM, 8},
      {SF_FORMAT_FLOAT, WYN_ENCODING_FLOAT_PCM, 32},
      {SF_FORMAT_DOUBLE, WYN_ENCODING_FLOAT_PCM, 64},
      {SF_FORMAT_ULAW, WYN_ENCODING_ULAW, 8},
      {SF_FORMAT_ALAW, WYN_ENCODING_ALAW, 8},
      {SF_FORMAT_IMA_ADPCM, WYN_ENCODING_IMA_ADPCM, 4},
      {SF_FORMAT_MS_ADPCM, WYN_ENCODING_MS_ADPCM, 4},
      {SF_FORMAT_GSM610, WYN_ENCODING_GSM, 0},
      {SF_FORMAT_VOX_ADPCM, WYN_ENCODING_OKI_ADPCM, 4},
      {SF_FORMAT_G721_32, WYN_ENCODING_G721, 4},
      {SF_FORMAT_G723_24, WYN_ENCODING_G723, 3},
      {SF_FORMAT_G723_40, WYN_ENCODING_G723, 5},
      {SF_FORMAT_DWVW_12, WYN_ENCODING_DWVW, 12},
      {SF_FORMAT_DWVW_16, WYN_ENCODING_DWVW, 16},
      {SF_FORMAT_DWVW_24, WYN_ENCODING_DWVW, 24},
      {SF_FORMAT_DWVW_N, WYN_ENCODING_DWVWN, 0},
      {SF_FORMAT_DPCM_8, WYN_ENCODING_DPCM, 8},
      {SF_FORMAT_DPCM_16, WYN_ENCODING_DPCM, 16}};
  int const subtype = format & subtype_mask;
  auto find = [&](auto const &entries) {
    for (entry const &e : entries)
      if (e.subtype == subtype) {
        *size = e.size;
        return e.encoding;
      }
    *size = 0;
    return WYN_ENCODING_UNKNOWN;
  };
  if ((format & major_mask) == SF_FORMAT_FLAC) return find(flac);
  return find(table);
}

// The library's major format (with a subtype or byte order where the type
// implies one) for the extension of a name, or for the whole name when it
// has no '.'; 0 when unknown. Type names are matched without regard to case.
int vek_sndfile_major_format(char const *name)
{
  static constexpr struct {
    char const *extension;
    int format;
  } table[] = {{"aif", SF_FORMAT_AIFF},
               {"aiff", SF_FORMAT_AIFF},
               {"wav", SF_FORMAT_WAV},
               {"au", SF_FORMAT_AU},
               {"snd", SF_FORMAT_AU},
               {"caf", SF_FORMAT_CAF},
               {"flac", SF_FORMAT_FLAC},
               {"wve", SF_FORMAT_WVE},
               {"ogg", SF_FORMAT_OGG},
               {"svx", SF_FORMAT_SVX},
               {"8svx", SF_FORMAT_SVX},
               {"paf", SF_ENDIAN_BIG | SF_FORMAT_PAF},
               {"fap", SF_ENDIAN_LITTLE | SF_FORMAT_PAF},
               {"gsm", SF_FORMAT_RAW | SF_FORMAT_GSM610},
               {"nist", SF_FORMAT_NIST},
               {"sph", SF_FORMAT_NIST},
               {"ircam", SF_FORMAT_IRCAM},
               {"sf", SF_FORMAT_IRCAM},
               {"voc", SF_FORMAT_VOC},
               {"w64", SF_FORMAT_W64},
               {"raw", SF_FORMAT_RAW},
               {"mat4", SF_FORMAT_MAT4},
               {"mat5", SF_FORMAT_MAT5},
               {"mat", SF_FORMAT_MAT4},
               {"pvf", SF_FORMAT_PVF},
               {"sds", SF_FORMAT_SDS},
               {"sd2", SF_FORMAT_SD2},
               {"vox", SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM},
               {"xi", SF_FORMAT_XI}};
  if (!name) return 0;
  char const *dot = std::strrchr(name, '.');
  char const *text = dot ? dot + 1 : name;
  char extension[16];
  size_t n = 0;
  for (; n < sizeof extension - 1 && text[n]; ++n)
    extension[n] = char(std::tolower(static_cast<unsigned char>(text[n])));
  extension[n] = '\0';
  for (auto const &e : table)
    if (!std::strcmp(extension, e.extension)) return e.format;
  return 0;
}

// The stream's length in samples for a frame count the library reports. A
// count of zero or below, or one no file could hold (a pipe reports nearly
// the largest count), tells nothing: 0.
uint64_t vek_sndfile_length(int64_t frames, unsigned channels)
{
  constexpr uint64_t max_samples = uint64_t(1) << 56;
  if (frames <= 0 || channels == 0 || uint64_t(frames) > max_samples / channels) return 0;
  return uint64_t(frames) * channels;
}

// Logs the lines of the library's log text from `from` to `end`: warnings of
// the library (marked by its prefix) as warnings, the rest at debug level.
// Returns where the next relay starts. A last line without a newline ends at
// the text.
char const *vek_sndfile_relay_lines(char const *path, char const *from, char const *end)
{
  static constexpr char warning[] = "*** Warning : ";
  constexpr size_t warning_length = sizeof warning - 1;
  while (from < end) {
    char const *newline = static_cast<char const *>(std::memchr(from, '\n', size_t(end - from)));
    int const length = int((newline ? newline : end) - from);
    if (size_t(length) >= warning_length && !std::memcmp(from, warning, warning_length))
      vek_warn("`%s': %.*s", path, length - int(warning_length), from + warning_length);
    else
      vek_debug("`%s': %.*s", path, length, from);
    from = newline ? newline + 1 : end;
  }
  return from;
}
} // extern "C"

namespace {

vek_sndfile_state_t *state_of(wyn_stream_t *ft)
{
  return static_cast<vek_sndfile_state_t *>(ft->private_data);
}

// ------------------------------------------------------------------ virtual I/O

wyn_stream_t *stream_of(void *user) { return static_cast<wyn_stream_t *>(user); }

sf_count_t vio_length(void *user)
{
  wyn_stream_t *ft = stream_of(user);
  vek_flush_stream(ft);
  return sf_count_t(vek_filelength(ft));
}
sf_count_t vio_seek(sf_count_t offset, int whence, void *user)
{
  wyn_stream_t *ft = stream_of(user);
  if (vek_seek_stream(ft, offset, whence) != 0) return -1;
  return sf_count_t(vek_tell_stream(ft));
}
sf_count_t vio_read(void *ptr, sf_count_t count, void *user)
{
  return count <= 0 ? 0 : sf_count_t(vek_readbuf(stream_of(user), ptr, size_t(count)));
}
sf_count_t vio_write(void const *ptr, sf_count_t count, void *user)
{
  return count <= 0 ? 0 : sf_count_t(vek_writebuf(stream_of(user), ptr, size_t(count)));
}
sf_count_t vio_tell(void *user) { return sf_count_t(vek_tell_stream(stream_of(user))); }

SF_VIRTUAL_IO vio_table = {vio_length, vio_seek, vio_read, vio_write, vio_tell};

// ------------------------------------------------------------------ log relay

// Relays the log lines that arrived since the last relay.
void relay_log(wyn_stream_t *ft, vek_sndfile_state_t *p)
{
  p->library_functions.sf_command(p->sf_file, SFC_GET_LOG_INFO, p->log_buffer, int(log_size));
  p->log_buffer[log_size - 1] = '\0';
  char *end = p->log_buffer + std::strlen(p->log_buffer);
  // A log that shrank (a new file's) starts the relay again at its head.
  if (p->log_position > end) p->log_position = p->log_buffer;
  p->log_position += vek_sndfile_relay_lines(ft->path, p->log_position, end) - p->log_position;
}

// ------------------------------------------------------------------ start and stop

void release(vek_sndfile_state_t *p)
{
  if (p->sf_file) p->library_functions.sf_close(p->sf_file);
  p->sf_file = nullptr;
  vek_release(p->sf_info);
  vek_release(p->log_buffer);
  vek_release(p->frame);
  vek_release(p->values);
  vek_release(p->law_block);
  p->float_subtype = 0;
  p->frame_used = p->frame_ready = 0;
  p->log_position = nullptr;
  vek_close_codec_library(p->sf_library);
  p->sf_library = nullptr;
  p->library_functions = {};
}

bool bind_library(wyn_stream_t *ft, vek_sndfile_state_t *p)
{
  static vek_codec_function_t const table[] = {
      {"sf_open_virtual", nullptr, nullptr},
      {"sf_stop", nullptr, reinterpret_cast<vek_dl_fn>(&no_stop)},
      {"sf_close", nullptr, nullptr},
      {"sf_format_check", nullptr, nullptr},
      {"sf_command", nullptr, nullptr},
      {"sf_read_int", nullptr, nullptr},
      {"sf_write_int", nullptr, nullptr},
      {"sf_seek", nullptr, nullptr},
      {"sf_strerror", nullptr, nullptr},
      {"sf_read_double", nullptr, nullptr},
      {nullptr, nullptr, nullptr}};
  vek_dl_fn fns[std::size(table) - 1];
  if (vek_open_codec_library(wyn_true, "libsndfile library", vek_sndfile_library_names, table,
                             fns, &p->sf_library) != 0) {
    vek_set_stream_error(ft, WYN_ERROR_NOT_SUPPORTED, "libsndfile library not available");
    return false;
  }
  vek_sndfile_functions_t &f = p->library_functions;
  f.sf_open_virtual = reinterpret_cast<decltype(f.sf_open_virtual)>(fns[0]);
  f.sf_stop = reinterpret_cast<decltype(f.sf_stop)>(fns[1]);
  f.sf_close = reinterpret_cast<decltype(f.sf_close)>(fns[2]);
  f.sf_format_check = reinterpret_cast<decltype(f.sf_format_check)>(fns[3]);
  f.sf_command = reinterpret_cast<decltype(f.sf_command)>(fns[4]);
  f.sf_read_int = reinterpret_cast<decltype(f.sf_read_int)>(fns[5]);
  f.sf_write_int = reinterpret_cast<decltype(f.sf_write_int)>(fns[6]);
  f.sf_seek = reinterpret_cast<decltype(f.sf_seek)>(fns[7]);
  f.sf_strerror = reinterpret_cast<decltype(f.sf_strerror)>(fns[8]);
  f.sf_read_double = reinterpret_cast<decltype(f.sf_read_double)>(fns[9]);
  return true;
}

// Binds the library and fills the library's stream record from the stream.
// Returns the subtype asked for (0 none); -1 when the library is missing.
int start_common(wyn_stream_t *ft, vek_sndfile_state_t *p)
{
  unsigned const size =
      ft->encoding.sample_bits ? ft->encoding.sample_bits : ft->signal.precision_bits;
  int const subtype = vek_sndfile_subtype(size, ft->encoding.encoding);
  if (!bind_library(ft, p)) return -1;
  p->log_buffer = static_cast<char *>(vek_calloc(1, log_size));
  p->log_position = p->log_buffer;
  p->sf_info = static_cast<SF_INFO *>(vek_calloc(1, sizeof(SF_INFO)));
  if (subtype) {
    char const *name = ft->type_name;
    if (!name || !std::strcmp(name, "sndfile")) name = ft->path;
    p->sf_info->format = subtype | vek_sndfile_major_format(name);
  }
  // A caller's rate or channel count beyond the library's fields saturates:
  // the library then refuses it.
  p->sf_info->samplerate = int(vek_header_u32(ft->signal.sample_rate, INT_MAX));
  p->sf_info->channels = int(std::min<uint32_t>(ft->signal.channels, INT_MAX));
  if (ft->signal.channels && ft->signal.total_samples != WYN_LENGTH_UNKNOWN &&
      ft->signal.total_samples != WYN_LENGTH_IGNORE)
    p->sf_info->frames = sf_count_t(ft->signal.total_samples / ft->signal.channels);
  return subtype;
}

// Opens the library's file on the stream; false with the library's text as
// the stream's error when it refuses.
bool open_file(wyn_stream_t *ft, vek_sndfile_state_t *p, int mode)
{
  p->sf_file = p->library_functions.sf_open_virtual(&vio_table, mode, p->sf_info, ft);
  relay_log(ft, p);
  if (p->sf_file) return true;
  std::memset(ft->error_text, 0, sizeof ft->error_text);
  if (char const *text = p->library_functions.sf_strerror(nullptr))
    std::strncpy(ft->error_text, text, sizeof ft->error_text - 1);
  return false;
}

// Merges what the library reports into the stream's signal and encoding.
int apply_header(wyn_stream_t *ft, vek_sndfile_state_t *p, wyn_encoding_t encoding,
                 unsigned size, double rate)
{
  SF_INFO const &info = *p->sf_info;
  unsigned const channels = info.channels > 0 ? unsigned(info.channels) : 0;
  ft->signal.total_samples = vek_sndfile_length(info.frames, channels);
  vek_merge_header_signal(ft, VEK_SOURCE, channels, rate, encoding, size);
  if (wyn_precision(ft->encoding.encoding, ft->encoding.sample_bits) == 0) {
    vek_set_stream_error(ft, EINVAL, "invalid format for this file type");
    return -1;
  }
  return 0;
}

int vek_sndfile_start_read(wyn_stream_t *ft)
{
  vek_sndfile_state_t *p = state_of(ft);
  if (start_common(ft, p) < 0) return WYN_FAILURE;
  auto fail = [&]() {
    release(p);
    return WYN_FAILURE;
  };
  // The library opens a headerless file only with a rate.
  if ((p->sf_info->format & major_mask) == SF_FORMAT_RAW && p->sf_info->samplerate <= 0) {
    vek_warn("`%s': sample rate not specified; trying 8kHz", ft->path);
    p->sf_info->samplerate = 8000;
  }
  if (!open_file(ft, p, SFM_READ)) return fail();
  int const format = p->sf_info->format;
  if (p->sf_info->channels <= 0) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "invalid number of channels");
    return fail();
  }
  unsigned size = 0;
  wyn_encoding_t const encoding = vek_sndfile_encoding(format, &size);
  if (!encoding) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "unsupported sndfile encoding %#x",
                         unsigned(format));
    return fail();
  }
  double const rate = p->sf_info->samplerate;
  if (apply_header(ft, p, encoding, size, rate) != 0) return fail();
  size_t const block = read_block_frames * size_t(p->sf_info->channels);
  p->frame = static_cast<wyn_sample_t *>(vek_calloc(block, sizeof(wyn_sample_t)));
  // The library's integer reads of floating-point data scale them so that
  // the file's peak becomes full scale: a quiet file would read loud.
  if ((format & subtype_mask) == SF_FORMAT_FLOAT || (format & subtype_mask) == SF_FORMAT_DOUBLE) {
    p->float_subtype = format & subtype_mask;
    p->values = static_cast<double *>(vek_calloc(block, sizeof(double)));
  }
  return 0;
}

int vek_sndfile_start_write(wyn_stream_t *ft)
{
  vek_sndfile_state_t *p = state_of(ft);
  int const subtype = start_common(ft, p);
  if (subtype < 0) return WYN_FAILURE;
  auto fail = [&]() {
    release(p);
    return WYN_FAILURE;
  };
  vek_sndfile_functions_t const &f = p->library_functions;
  SF_INFO *info = p->sf_info;
  if (!f.sf_format_check(info)) {
    int count = 0;
    f.sf_command(nullptr, SFC_GET_SIMPLE_FORMAT_COUNT, &count, int(sizeof count));
    for (int n = 0; n < count; ++n) {
      SF_FORMAT_INFO simple{};
      simple.format = n;
      f.sf_command(nullptr, SFC_GET_SIMPLE_FORMAT, &simple, int(sizeof simple));
      if ((simple.format & major_mask) == (info->format & major_mask)) {
        info->format = simple.format;
        break;
      }
    }
    if (!f.sf_format_check(info)) {
      vek_fail("cannot find a usable output encoding");
      vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                           "cannot find a usable output encoding");
      return fail();
    }
    if ((info->format & major_mask) != SF_FORMAT_RAW)
      vek_warn("cannot use desired output encoding, choosing default");
  }
  // The library keeps part of a Sound Designer II file in a resource fork,
  // which through a stream it writes to a stray file in the working
  // directory while the file itself cannot be read back.
  if ((info->format & major_mask) == SF_FORMAT_SD2) {
    vek_set_stream_error(ft, WYN_ERROR_NOT_SUPPORTED,
                         "Sound Designer II files cannot be written through a stream");
    return fail();
  }
  if (!open_file(ft, p, SFM_WRITE)) return fail();
  p->frame = static_cast<wyn_sample_t *>(
      vek_calloc(info->channels > 0 ? size_t(info->channels) : 1, sizeof(wyn_sample_t)));
  // Without the scale the library stores the integers' values themselves as
  // floating-point data, 64-bit data as much as 32-bit data.
  int const written = info->format & subtype_mask;
  if (written == SF_FORMAT_FLOAT || written == SF_FORMAT_DOUBLE)
    f.sf_command(p->sf_file, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
  if (written == SF_FORMAT_ULAW || written == SF_FORMAT_ALAW)
    p->law_block = static_cast<wyn_sample_t *>(
        vek_calloc(read_block_frames * size_t(info->channels), sizeof(wyn_sample_t)));
  return 0;
}

// Fills the block of frames from the library; the samples it holds.
size_t read_block(wyn_stream_t *ft, vek_sndfile_state_t *p, size_t block)
{
  vek_sndfile_functions_t const &f = p->library_functions;
  if (!p->float_subtype) {
    sf_count_t const n = f.sf_read_int(p->sf_file, p->frame, sf_count_t(block));
    return n > 0 ? size_t(n) : 0;
  }
  sf_count_t const n = f.sf_read_double(p->sf_file, p->values, sf_count_t(block));
  size_t const got = n > 0 ? size_t(n) : 0;
  for (size_t i = 0; i < got; ++i)
    p->frame[i] = p->float_subtype == SF_FORMAT_FLOAT
                      ? vek_float_to_sample(float(p->values[i]), ft->clip_count)
                      : vek_double_to_sample(p->values[i], ft->clip_count);
  return got;
}

// Writes whole frames, the laws through the block that keeps -2^31 from
// the library; the samples written.
sf_count_t write_frames(vek_sndfile_state_t *p, wyn_sample_t const *buf, size_t n)
{
  vek_sndfile_functions_t const &f = p->library_functions;
  if (!p->law_block) return f.sf_write_int(p->sf_file, buf, sf_count_t(n));
  size_t const channels = size_t(p->sf_info->channels > 0 ? p->sf_info->channels : 1);
  size_t const block = read_block_frames * channels;
  size_t done = 0;
  while (done < n) {
    size_t const piece = std::min(block, n - done);
    for (size_t i = 0; i < piece; ++i)
      p->law_block[i] = std::max(buf[done + i], wyn_sample_t(-INT32_MAX));
    sf_count_t const w = f.sf_write_int(p->sf_file, p->law_block, sf_count_t(piece));
    if (w > 0) done += size_t(w);
    if (w < sf_count_t(piece)) break;
  }
  return sf_count_t(done);
}

size_t vek_sndfile_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_sndfile_state_t *p = state_of(ft);
  size_t const block = read_block_frames * size_t(p->sf_info->channels);
  size_t done = 0;
  while (done < len) {
    if (p->frame_used == p->frame_ready) {
      p->frame_ready = read_block(ft, p, block);
      p->frame_used = 0;
      if (!p->frame_ready) break;
    }
    size_t const n = std::min(len - done, p->frame_ready - p->frame_used);
    std::memcpy(buf + done, p->frame + p->frame_used, n * sizeof *buf);
    p->frame_used += n;
    done += n;
  }
  return done;
}

size_t vek_sndfile_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_sndfile_state_t *p = state_of(ft);
  size_t const channels = size_t(p->sf_info->channels > 0 ? p->sf_info->channels : 1);
  size_t done = 0;
  // A frame that an earlier write began is completed first.
  if (p->frame_used) {
    while (done < len && p->frame_used < channels) p->frame[p->frame_used++] = buf[done++];
    if (p->frame_used < channels) return done;
    if (write_frames(p, p->frame, channels) != sf_count_t(channels)) return 0;
    p->frame_used = 0;
  }
  size_t const whole = (len - done) / channels * channels;
  if (whole) {
    sf_count_t const n = write_frames(p, buf + done, whole);
    if (n < sf_count_t(whole)) return done + (n > 0 ? size_t(n) : 0);
    done += whole;
  }
  while (done < len) p->frame[p->frame_used++] = buf[done++];
  return done;
}

int vek_sndfile_seek(wyn_stream_t *ft, uint64_t offset)
{
  vek_sndfile_state_t *p = state_of(ft);
  unsigned const channels = ft->signal.channels ? ft->signal.channels : 1;
  sf_count_t const frames = sf_count_t(offset / channels);
  if (p->library_functions.sf_seek(p->sf_file, frames, SEEK_SET) < 0) return WYN_FAILURE;
  p->frame_used = p->frame_ready = 0;
  // An offset inside a frame starts within it.
  for (uint64_t skip = offset % channels; skip; --skip) {
    wyn_sample_t ignored;
    if (vek_sndfile_read(ft, &ignored, 1) != 1) return WYN_FAILURE;
  }
  return 0;
}

int vek_sndfile_stop(wyn_stream_t *ft)
{
  vek_sndfile_state_t *p = state_of(ft);
  if (!p->sf_library) return 0;
  if (p->sf_file) {
    p->library_functions.sf_stop(p->sf_file);
    relay_log(ft, p);
  }
  release(p);
  return 0;
}

// ------------------------------------------------------------------ records

constexpr uint32_t sndfile_encodings[] = {
    WYN_ENCODING_SIGNED_PCM, 16, 24, 32, 8, 0,
    WYN_ENCODING_UNSIGNED_PCM, 8, 0,
    WYN_ENCODING_FLOAT_PCM, 32, 64, 0,
    WYN_ENCODING_ALAW, 8, 0,
    WYN_ENCODING_ULAW, 8, 0,
    WYN_ENCODING_IMA_ADPCM, 4, 0,
    WYN_ENCODING_MS_ADPCM, 4, 0,
    WYN_ENCODING_OKI_ADPCM, 4, 0,
    WYN_ENCODING_GSM, 0,
    0};

// A record of this handler with its own names, description and encodings.
constexpr wyn_format_handler_t record(char const *description, char const *const *names,
                                      uint32_t const *encodings)
{
  return {.version_code = WYN_VERSION_CODE,
          .description = description,
          .names = names,
          .flags = 0,
          .start_read = vek_sndfile_start_read,
          .read = vek_sndfile_read,
          .stop_read = vek_sndfile_stop,
          .start_write = vek_sndfile_start_write,
          .write = vek_sndfile_write,
          .stop_write = vek_sndfile_stop,
          .seek = vek_sndfile_seek,
          .write_encodings = encodings,
          .write_rates = nullptr,
          .private_size = sizeof(vek_sndfile_state_t)};
}

char const *const sndfile_names[] = {"sndfile", "sds", nullptr};
constexpr wyn_format_handler_t sndfile_record =
    record("Pseudo format to use libsndfile", sndfile_names, sndfile_encodings);

char const *const caf_names[] = {"caf", nullptr};
constexpr uint32_t caf_encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 24, 32, 8, 0,
                                      WYN_ENCODING_FLOAT_PCM, 32, 64, 0,
                                      WYN_ENCODING_ALAW, 8, 0,
                                      WYN_ENCODING_ULAW, 8, 0,
                                      0};
constexpr wyn_format_handler_t caf_record =
    record("Apples's Core Audio Format", caf_names, caf_encodings);

// fap, paf and sd2 write the same sizes.
constexpr uint32_t signed_24_16_8[] = {WYN_ENCODING_SIGNED_PCM, 24, 16, 8, 0, 0};

char const *const fap_names[] = {"fap", nullptr};
constexpr wyn_format_handler_t fap_record = record(
    "Ensoniq PARIS digitial audio editing system (little endian)", fap_names, signed_24_16_8);

// mat4 and mat5 write the same encodings.
constexpr uint32_t mat_encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 32, 0,
                                      WYN_ENCODING_FLOAT_PCM, 32, 64, 0, 0};

char const *const mat4_names[] = {"mat4", "mat", nullptr};
constexpr wyn_format_handler_t mat4_record =
    record("Gnu Octave 2.0 format", mat4_names, mat_encodings);

char const *const mat5_names[] = {"mat5", nullptr};
constexpr wyn_format_handler_t mat5_record =
    record("Gnu Octave 2.1 format", mat5_names, mat_encodings);

char const *const paf_names[] = {"paf", nullptr};
constexpr wyn_format_handler_t paf_record = record(
    "Ensoniq PARIS digitial audio editing system (big endian)", paf_names, signed_24_16_8);

char const *const pvf_names[] = {"pvf", nullptr};
constexpr uint32_t pvf_encodings[] = {WYN_ENCODING_SIGNED_PCM, 32, 16, 8, 0, 0};
constexpr wyn_format_handler_t pvf_record =
    record("Portable Voice Format", pvf_names, pvf_encodings);

char const *const sd2_names[] = {"sd2", nullptr};
constexpr wyn_format_handler_t sd2_record =
    record("Sound Designer II", sd2_names, signed_24_16_8);

char const *const w64_names[] = {"w64", nullptr};
constexpr uint32_t w64_encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 24, 32, 0,
                                      WYN_ENCODING_UNSIGNED_PCM, 8, 0,
                                      WYN_ENCODING_FLOAT_PCM, 32, 64, 0,
                                      WYN_ENCODING_ALAW, 8, 0,
                                      WYN_ENCODING_ULAW, 8, 0,
                                      WYN_ENCODING_IMA_ADPCM, 4, 0,
                                      WYN_ENCODING_MS_ADPCM, 4, 0,
                                      WYN_ENCODING_GSM, 0,
                                      0};
constexpr wyn_format_handler_t w64_record =
    record("Sound Forge Audio Format", w64_names, w64_encodings);

char const *const xi_names[] = {"xi", nullptr};
constexpr uint32_t xi_encodings[] = {WYN_ENCODING_DPCM, 16, 8, 0, 0};
constexpr wyn_format_handler_t xi_record = record("Fasttracker 2", xi_names, xi_encodings);

} // namespace

extern "C" {
wyn_format_handler_t const *vek_sndfile_format_fn(void) { return &sndfile_record; }
wyn_format_handler_t const *vek_caf_format_fn(void) { return &caf_record; }
wyn_format_handler_t const *vek_fap_format_fn(void) { return &fap_record; }
wyn_format_handler_t const *vek_mat4_format_fn(void) { return &mat4_record; }
wyn_format_handler_t const *vek_mat5_format_fn(void) { return &mat5_record; }
wyn_format_handler_t const *vek_paf_format_fn(void) { return &paf_record; }
wyn_format_handler_t const *vek_pvf_format_fn(void) { return &pvf_record; }
wyn_format_handler_t const *vek_sd2_format_fn(void) { return &sd2_record; }
wyn_format_handler_t const *vek_w64_format_fn(void) { return &w64_record; }
wyn_format_handler_t const *vek_xi_format_fn(void) { return &xi_record; }
}
