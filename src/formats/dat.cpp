// The text-data format: one frame per line, the time in seconds and then one
// value in -1..1 per channel; lines whose first non-blank character is ';'
// are comments, two of which give the rate and the channels.
#include "base/sample_convert.h"
#include "core/getters.h"
#include "core/pcm.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

struct vek_dat_state_t {
  double time;  // seconds, of the next frame written
  double step;  // seconds per frame
  int pending;  // a byte read ahead and not yet used, or 0
  size_t column; // reading: values of the current line already delivered
};

// Lines may be of any length: they are taken apart while they are read, a
// field at a time, so nothing is sized by the file.
constexpr size_t field_size = 256;

vek_dat_state_t *state_of(wyn_stream_t *ft) { return static_cast<vek_dat_state_t *>(ft->private_data); }

// The next byte; a zero byte ends a line like a line feed.
int next_byte(wyn_stream_t *ft, vek_dat_state_t *st)
{
  if (int const c = st->pending) {
    st->pending = 0;
    return c;
  }
  unsigned char c;
  if (vek_readbuf(ft, &c, 1) != 1) return EOF;
  return c == '\0' ? '\n' : c;
}

bool is_blank(int c) { return c != '\n' && c != EOF && std::isspace(c); }

// The first byte that is no blank within the line: a field's first byte,
// '\n' or EOF.
int skip_blanks(wyn_stream_t *ft, vek_dat_state_t *st)
{
  int c;
  do c = next_byte(ft, st);
  while (is_blank(c));
  return c;
}

void skip_line(wyn_stream_t *ft, vek_dat_state_t *st)
{
  int c;
  do c = next_byte(ft, st);
  while (c != '\n' && c != EOF);
}

// Reads the field that starts with c into text (cut at field_size - 1 bytes;
// false when it was longer). The line end after it is kept for the caller.
bool read_field(wyn_stream_t *ft, vek_dat_state_t *st, int c, char (&text)[field_size])
{
  size_t len = 0;
  bool whole = true;
  while (c != '\n' && c != EOF && !is_blank(c)) {
    if (len + 1 < field_size)
      text[len++] = char(c);
    else
      whole = false;
    c = next_byte(ft, st);
  }
  if (c == '\n') st->pending = c;
  text[len] = '\0';
  return whole;
}

int vek_dat_start_read(wyn_stream_t *ft)
{
  vek_dat_state_t *st = state_of(ft);
  for (;;) {
    int c = skip_blanks(ft, st);
    if (c == EOF) break;
    if (c == '\n') continue;
    if (c != ';') {
      st->pending = c; // the first data line starts here
      break;
    }
    // A comment: its first bytes are enough to recognise the two that count.
    char text[field_size] = ";";
    size_t len = 1;
    while ((c = next_byte(ft, st)) != '\n' && c != EOF)
      if (len + 1 < sizeof text) text[len++] = char(c);
    text[len] = '\0';
    long rate;
    int channels;
    if (std::sscanf(text, " ; Sample Rate %ld", &rate) == 1) {
      if (rate <= 0 || rate >= 2147483647L) {
        vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "invalid sample rate %ld", rate);
        return WYN_FAILURE;
      }
      ft->signal.sample_rate = double(rate);
    } else if (std::sscanf(text, " ; Channels %d", &channels) == 1) {
      if (channels <= 0 || channels > 65535) {
        vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "invalid number of channels %d",
                             channels);
        return WYN_FAILURE;
      }
      ft->signal.channels = uint32_t(channels);
    }
  }
  ft->encoding.encoding = WYN_ENCODING_FLOAT_TEXT;
  ft->encoding.sample_bits = 0;
  if (ft->signal.channels == 0) ft->signal.channels = 1;
  return 0;
}

// Whole frames, except that a request ending inside a line leaves the rest of
// the line to the next read; blank and comment lines are skipped, and the
// last line counts even without a line end. A line without a value for every
// channel ends the read with the stream error; the values of that line read
// in this call are not delivered.
size_t vek_dat_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_dat_state_t *st = state_of(ft);
  size_t const channels = ft->signal.channels ? ft->signal.channels : 1;
  size_t const want = len < channels ? len : len - len % channels;
  size_t done = 0, clips = 0, line_start = 0;
  char text[field_size];
  while (done < want) {
    if (st->column == 0) {
      int const c = skip_blanks(ft, st);
      if (c == EOF) break;
      if (c == '\n') continue;
      if (c == ';') {
        skip_line(ft, st);
        continue;
      }
      read_field(ft, st, c, text); // the time
      line_start = done;
    }
    int const c = skip_blanks(ft, st);
    char *end = text;
    if (c != '\n' && c != EOF && read_field(ft, st, c, text)) {
      double const v = std::strtod(text, &end);
      buf[done] = vek_double_to_sample(v, clips);
    }
    if (end == text) {
      if (c == '\n') st->pending = c;
      vek_set_stream_error(ft, WYN_FAILURE, "Unable to read sample.");
      ft->clip_count += clips;
      st->column = 0;
      return line_start;
    }
    ++done;
    if (++st->column == channels) {
      skip_line(ft, st);
      st->column = 0;
    }
  }
  ft->clip_count += clips;
  return done;
}

int vek_dat_start_write(wyn_stream_t *ft)
{
  vek_dat_state_t *st = state_of(ft);
  double const rate = ft->signal.sample_rate;
  st->time = 0;
  st->step = rate > 0 ? 1 / rate : 0;
  // The header's rate is a 32-bit whole number: a larger rate saturates.
  long const whole = long(vek_header_u32(rate, INT32_MAX));
  char text[64];
  std::snprintf(text, sizeof text, "; Sample Rate %ld\r\n", whole);
  if (vek_write_string(ft, text) != 0) return WYN_FAILURE;
  std::snprintf(text, sizeof text, "; Channels %d\r\n", int(ft->signal.channels));
  return vek_write_string(ft, text) == 0 ? 0 : WYN_FAILURE;
}

size_t vek_dat_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_dat_state_t *st = state_of(ft);
  size_t const channels = ft->signal.channels ? ft->signal.channels : 1;
  size_t const want = len - len % channels;
  char text[48];
  size_t done = 0;
  for (; done < want; done += channels) {
    std::snprintf(text, sizeof text, " %15.8g ", st->time);
    if (vek_write_string(ft, text) != 0) break;
    bool ok = true;
    for (size_t i = 0; i < channels && ok; ++i) {
      std::snprintf(text, sizeof text, " %15.11g", vek_sample_to_double(buf[done + i]));
      ok = vek_write_string(ft, text) == 0;
    }
    if (!ok || vek_write_string(ft, " \r\n") != 0) break;
    st->time += st->step;
  }
  return done;
}

char const *const dat_names[] = {"dat", nullptr};
constexpr uint32_t dat_encodings[] = {WYN_ENCODING_FLOAT_TEXT, 0, 0};

constexpr wyn_format_handler_t dat_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Textual representation of the sampled audio",
    .names = dat_names,
    .flags = 0,
    .start_read = vek_dat_start_read,
    .read = vek_dat_read,
    .stop_read = nullptr,
    .start_write = vek_dat_start_write,
    .write = vek_dat_write,
    .stop_write = nullptr,
    .seek = nullptr,
    .write_encodings = dat_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_dat_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_dat_format_fn(void) { return &dat_record; }
