// SPHERE: a text header ("NIST_1A", the header size, then "name -type value"
// lines up to "end_head"), zero padding to the declared size, then the samples
// through the raw engine. Only stream errors are set here, no messages.

#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Field lines are short; a longer declared header never sizes the line buffer.
constexpr uint64_t line_max = 1 << 16;

// Returns the failure code as well, so a caller can set the error and leave in one statement.
int header_error(wyn_stream_t *ft)
{
  vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Error reading Sphere header");
  return WYN_FAILURE;
}

int coding_error(wyn_stream_t *ft, char const *value)
{
  vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "sph: unsupported coding `%s'", value);
  return WYN_FAILURE;
}

// The defaults stand for fields the header leaves out. Zero bytes means "not given" and is settled
// from the encoding after the last field line, since the coding may come after the size. Zero
// frames means the length is not known.
struct sphere_fields_t {
  unsigned bytes = 0, channels = 1, frames = 0, rate = 16000;
  wyn_encoding_t encoding = WYN_ENCODING_SIGNED_PCM;
};

// The third word of a field line: its value.
bool field_value(char const *line, char *value, size_t size)
{
  // Steps over two words and the blanks after them: "sample_coding -s4 ulaw" gives "ulaw". A
  // missing value, or one that does not fit with its terminator, returns false and leaves the
  // output untouched, so callers must clear it themselves.
  char const *p = line;
  for (int word = 0; word < 2; ++word) {
    p += strcspn(p, " \t");
    p += strspn(p, " \t");
  }
  size_t const n = strcspn(p, " \t\r");
  if (n == 0 || n >= size) return false;
  memcpy(value, p, n);
  value[n] = '\0';
  return true;
}

void number_field(char const *line, unsigned *out)
{
  // Without a readable number the old value, normally the default, stays in place.
  unsigned v;
  if (sscanf(line, "%*s %*s %u", &v) == 1) *out = v;
}

// 0 to go on, 1 at "end_head", -1 after setting the error.
int parse_field(wyn_stream_t *ft, char const *line, sphere_fields_t &f)
{
  char value[64];
  // Names are matched as prefixes. Those of "sample_count " and "sample_rate " include the blank,
  // so a longer name that starts the same way is not taken for them. Unknown fields fall through
  // and are ignored.
  if (!strncmp(line, "end_head", 8)) return 1;
  if (!strncmp(line, "sample_n_bytes", 14)) {
    number_field(line, &f.bytes);
  } else if (!strncmp(line, "channel_count", 13)) {
    number_field(line, &f.channels);
  } else if (!strncmp(line, "sample_count ", 13)) {
    number_field(line, &f.frames);
  } else if (!strncmp(line, "sample_rate ", 12)) {
    number_field(line, &f.rate);
  } else if (!strncmp(line, "sample_coding", 13)) {
    // A missing value becomes an empty string, which matches no coding and so ends in the error
    // below.
    if (!field_value(line, value, sizeof value)) value[0] = '\0';
    if (!strcasecmp(value, "ulaw") || !strcasecmp(value, "mu-law"))
      f.encoding = WYN_ENCODING_ULAW;
    else if (!strcmp(value, "pcm"))
      f.encoding = WYN_ENCODING_SIGNED_PCM;
    else
      return coding_error(ft, value);
  } else if (!strncmp(line, "sample_byte_format", 18)) {
    if (!field_value(line, value, sizeof value)) value[0] = '\0';
    // "01" and "10" set the swap option; "1", for samples of one byte, is accepted and leaves the
    // option as it was.
    if (!strcmp(value, "01"))
      ft->encoding.byte_order_swap = WYN_OPTION_NO;
    else if (!strcmp(value, "10"))
      ft->encoding.byte_order_swap = WYN_OPTION_YES;
    else if (strcmp(value, "1"))
      return coding_error(ft, value);
  }
  return 0;
}

int vek_sphere_start_read(wyn_stream_t *ft)
{
  // Positions are measured from here, so the declared size counts from the magic word.
  uint64_t const start = vek_tell_stream(ft);
  char small[9];
  if (vek_read_text_line(ft, small, 8) || strncmp(small, "NIST_1A", 7)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                         "Sphere header does not begin with magic word `NIST_1A'");
    return WYN_FAILURE;
  }
  unsigned long size = 0;
  // The two first lines as written below take 8 bytes each, 16 in all, so a size of 15 or less is
  // refused.
  if (vek_read_text_line(ft, small, 8) || sscanf(small, "%lu", &size) != 1 || size <= 15)
    return header_error(ft);

  // What the header holds after its two first lines, however long they were
  // ("1024" as well as "   1024"); every line read, with its newline, comes
  // off it.
  uint64_t const consumed = vek_tell_stream(ft) - start;
  // Must come before the subtraction, which would wrap round for a size smaller than what was
  // already read.
  if (size < consumed) return header_error(ft);
  int64_t unread = int64_t(size - consumed);
  uint64_t const buffer = uint64_t(unread) < line_max ? uint64_t(unread) : line_max;
  char *line = static_cast<char *>(vek_calloc(size_t(buffer) + 1, 1));
  sphere_fields_t f;
  int state = 0;
  while (state == 0) {
    // The limit shrinks with the rest of the header, so that a line does not run on into the
    // samples. With 500 bytes left, at most 500 are asked for.
    size_t const most = uint64_t(unread) < buffer ? size_t(unread) : size_t(buffer);
    if (vek_read_text_line(ft, line, most)) break;
    // The 1 is for the newline. Going below zero means the line did not end inside the header;
    // state is then still 0, and the header is refused.
    unread -= int64_t(strlen(line)) + 1;
    if (unread < 0) break;
    state = parse_field(ft, line, f);
  }
  vek_free(line);
  // A negative state has its error set by parse_field already; 0 means the header ran out before
  // "end_head".
  if (state < 0) return WYN_FAILURE;
  if (state == 0) return header_error(ft);

  if (f.bytes == 0) f.bytes = f.encoding == WYN_ENCODING_ULAW ? 1 : 2;
  // What is left is padding: if "end_head" and its newline end at byte 200 of 1024, 824 bytes are
  // skipped to reach the first sample.
  if (unread > 0 && vek_skip_bytes(ft, uint64_t(unread))) return WYN_FAILURE;
  // The peek has to be undone, so it is left out for a pipe. Even a short read of 1 to 3 bytes is
  // put back, as they are samples.
  if (ft->is_seekable) {
    char peek[4];
    size_t const got = vek_readbuf(ft, peek, 4);
    if (got && vek_seek_stream(ft, -int64_t(got), SEEK_CUR)) return WYN_FAILURE;
    if (got == 4 && !memcmp(peek, "ajkg", 4)) {
      vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                           "File uses shorten compression, cannot handle this.");
      return WYN_FAILURE;
    }
  }
  if (f.channels == 0 || f.channels > 65535) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "sph: invalid number of channels %u",
                         f.channels);
    return WYN_FAILURE;
  }
  // Sizes past 8 bytes cannot be coded; 0 bits lets the merge refuse them
  // instead of a product wrapped round to a plausible size.
  unsigned const bits = f.bytes <= 8 ? f.bytes * 8 : 0;
  // The product is formed in 64 bits: 3000000000 frames of 2 channels are 6000000000 samples, too
  // many for 32.
  return vek_apply_header_params(ft, f.channels, f.rate, f.encoding, bits,
                                 uint64_t{f.frames} * f.channels, wyn_true);
}

int vek_sphere_start_write(wyn_stream_t *ft)
{
  // Keeps the division below from dividing by zero. The helper's count covers all channels, while
  // the header wants frames.
  unsigned const channels = ft->signal.channels ? ft->signal.channels : 1;
  uint64_t const frames = vek_header_sample_count(ft, vek_header_is_rewrite(ft)) / channels;
  unsigned const bits = ft->encoding.sample_bits;

  // With the longest numbers the text stays under 200 bytes, so snprintf does not cut it, n is its
  // true length and 1024 - len cannot wrap.
  char text[512];
  int n = snprintf(text, sizeof text, "NIST_1A\n   1024\n");
  // An unknown length is left out instead of written as 0. The line may appear in the rewrite and
  // make the text longer; the padding to 1024 keeps the samples at the same offset.
  if (frames) n += snprintf(text + n, sizeof text - n, "sample_count -i %" PRIu64 "\n", frames);
  n += snprintf(text + n, sizeof text - n, "sample_n_bytes -i %u\nchannel_count -i %u\n",
                bits / 8, channels);
  if (bits == 8)
    n += snprintf(text + n, sizeof text - n, "sample_byte_format -s1 1\n");
  else
    n += snprintf(text + n, sizeof text - n, "sample_byte_format -s2 %s\n",
                  ft->encoding.byte_order_swap == WYN_OPTION_YES ? "10" : "01");
  n += snprintf(text + n, sizeof text - n, "sample_rate -i %u\n%s\nend_head\n",
                unsigned(vek_header_round_u32(ft->signal.sample_rate, UINT32_MAX)),
                ft->encoding.encoding == WYN_ENCODING_ULAW ? "sample_coding -s4 ulaw"
                                                           : "sample_coding -s3 pcm");
  size_t const len = size_t(n);
  if (vek_writebuf(ft, text, len) != len || vek_write_zero_bytes(ft, 1024 - len)) return WYN_FAILURE;
  return 0;
}

constexpr char const *const sph_names[] = {"sph", "nist", nullptr};
// Each group is an encoding with its sample sizes and a closing 0; the last 0 ends the list.
constexpr uint32_t sph_encodings[] = {WYN_ENCODING_SIGNED_PCM, 8, 16, 24, 32, 0,
    WYN_ENCODING_ULAW, 8, 0,
    0};
constexpr wyn_format_handler_t sph_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "SPeech HEader Resources; defined by NIST",
    .names = sph_names,
    .flags = WYN_FORMAT_REWRITES_HEADER,
    .start_read = vek_sphere_start_read,
    .read = vek_read_pcm,
    .stop_read = nullptr,
    .start_write = vek_sphere_start_write,
    .write = vek_write_pcm,
    .stop_write = nullptr,
    .seek = vek_seek_pcm,
    .write_encodings = sph_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_header_state_t)
};

} // namespace

extern "C" {

wyn_format_handler_t const *vek_sph_format_fn(void) { return &sph_record; }

} // extern "C"
