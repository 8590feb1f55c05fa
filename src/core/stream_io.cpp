// Byte-level reading and writing for format handlers: the stream's byte,
// nibble and bit order, its byte position and its error record; seeking by
// bytes and by samples; and the merge of header values into the stream.
//
// Handlers see only ft->file; an unseekable input whose first bytes were
// consumed for detection arrives here already wrapped so that those bytes
// are replayed, so plain stdio is right for every kind of input.
#include "core/stream_io.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// Carries values between a handler and the stdio file of its stream. The typed readers and writers
// sit on vek_readbuf and vek_writebuf, which advance byte_position and record stdio failures; the
// layers above them only rearrange bytes. Single bytes get the bit and nibble options, wider
// values the byte swap, so those options must be settled before data moves. A handler reads its
// header with these routines and then calls vek_apply_header_params while the file stands at the
// first data byte, because that position becomes data_offset.
#define VEK_SOURCE "..\\src\\formats_i.c"

namespace {

constexpr std::array<uint8_t, 256> make_bit_reverse_table()
{
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (i & (1u << b)) r |= 0x80u >> b;
    t[i] = uint8_t(r);
  }
  return t;
}
constexpr std::array<uint8_t, 256> bit_reverse_table = make_bit_reverse_table();

// Chunk of the scratch buffers of the 24-bit routines and the byte skippers:
// several stdio blocks per call.
constexpr size_t chunk_bytes = 3 * 4096;

// An option still at WYN_OPTION_DEFAULT counts as no swap; vek_resolve_byte_order replaces that
// default with yes or no.
bool swaps(wyn_stream_t const *ft) { return ft->encoding.byte_order_swap == WYN_OPTION_YES; }

// Bit reversal first, then the nibble swap (they commute).
void transform_bytes(wyn_stream_t const *ft, uint8_t *buf, size_t n)
{
  bool const rev = ft->encoding.bit_reverse == WYN_OPTION_YES;
  bool const nib = ft->encoding.nibble_swap == WYN_OPTION_YES;
  if (!rev && !nib) return;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = buf[i];
    if (rev) b = bit_reverse_table[b];
    // The shift works on an int, so the cast has to drop the upper bits: 0xA5 gives 0xA50 | 0x0A =
    // 0xA5A, cut to 0x5A.
    if (nib) b = uint8_t((b << 4) | (b >> 4));
    buf[i] = b;
  }
}

template <class T>
void swap_values(T *values, size_t n)
{
  for (size_t i = 0; i < n; ++i) {
    unsigned char b[sizeof(T)];
    // Working on a byte copy keeps the exact bits of a float whose swapped pattern is no ordinary
    // number, and meets the aliasing rules.
    std::memcpy(b, &values[i], sizeof(T));
    for (size_t j = 0; j < sizeof(T) / 2; ++j) {
      unsigned char c = b[j];
      b[j] = b[sizeof(T) - 1 - j];
      b[sizeof(T) - 1 - j] = c;
    }
    std::memcpy(&values[i], b, sizeof(T));
  }
}

template <class T>
size_t read_values(wyn_stream_t *ft, T *values, size_t n)
{
  // Capped so that n * sizeof(T) cannot wrap to a small byte count.
  if (n > SIZE_MAX / sizeof(T)) n = SIZE_MAX / sizeof(T);
  // The division drops an incomplete last value, though its bytes are consumed and counted: 7
  // bytes read as 16-bit values return 3 and advance byte_position by 7.
  size_t const got = vek_readbuf(ft, values, n * sizeof(T)) / sizeof(T);
  if (swaps(ft)) swap_values(values, got);
  return got;
}

template <class T>
size_t write_values(wyn_stream_t *ft, T *values, size_t n)
{
  if (n > SIZE_MAX / sizeof(T)) n = SIZE_MAX / sizeof(T);
  // Swaps in the caller's own buffer and does not swap back, so the values must not be reused as
  // numbers after the call.
  if (swaps(ft)) swap_values(values, n);
  return vek_writebuf(ft, values, n * sizeof(T)) / sizeof(T);
}

// The scalar readers' end: 0 for a whole value, else -1 with the error
// recorded (vek_readbuf has recorded a stdio failure already).
int scalar_result(wyn_stream_t *ft, bool whole)
{
  if (whole) return 0;
  // A null file also ends up here, since vek_stream_error reports 0 for it.
  if (!vek_stream_error(ft)) vek_set_stream_error(ft, errno, "premature EOF");
  return -1;
}

template <class T>
int read_one(wyn_stream_t *ft, T *value)
{
  return scalar_result(ft, read_values(ft, value, 1) == 1);
}

template <class T>
int write_one(wyn_stream_t *ft, T value)
{
  // value is a local copy, so the in-place swap does not reach the caller.
  return write_values(ft, &value, 1) == 1 ? 0 : -1;
}

} // namespace

// Computes bytes * 8 / sample_bits, rounded down, without forming the product that could overflow.
// For 100 bytes of 24 bits, q = 4 and r = 4 give 32 + 32 / 24 = 33. A result too large for 64 bits
// becomes UINT64_MAX, and a size of 0 bits gives 0.
uint64_t vek_bytes_to_samples(uint64_t bytes, unsigned sample_bits)
{
  if (sample_bits == 0) return 0;
  uint64_t const q = bytes / sample_bits, r = bytes % sample_bits;
  uint64_t const whole = q > UINT64_MAX / 8 ? UINT64_MAX : q * 8;
  uint64_t const part = r * 8 / sample_bits;
  return whole > UINT64_MAX - part ? UINT64_MAX : whole + part;
}

extern "C" {

// ------------------------------------------------------------------ stream state

int vek_set_stream_error(wyn_stream_t *ft, int code, char const *fmt, ...)
{
  ft->error_code = code;
  va_list ap;
  va_start(ap, fmt);
  // Text that is too long is cut to fit error_text. The result is that of vsnprintf, the
  // untruncated length or a negative value, and not the error code.
  int const result = std::vsnprintf(ft->error_text, sizeof ft->error_text, fmt, ap);
  va_end(ap);
  return result;
}

void vek_clear_stream_error(wyn_stream_t *ft)
{
  // clearerr resets the end-of-file mark along with the error mark. error_text keeps its old
  // content, so error_code is what tells whether an error stands.
  if (ft->file) std::clearerr(ft->file);
  ft->error_code = 0;
}

// A stream without a file counts as ended, but not as failed.
int vek_stream_eof(wyn_stream_t *ft) { return ft->file ? std::feof(ft->file) : 1; }

int vek_stream_error(wyn_stream_t *ft) { return ft->file ? std::ferror(ft->file) : 0; }

int vek_flush_stream(wyn_stream_t *ft) { return ft->file ? std::fflush(ft->file) : 0; }

uint64_t vek_tell_stream(wyn_stream_t *ft)
{
  // A successful vek_seek_stream on a seekable file does not update byte_position, so the file
  // itself is asked first and the counter serves streams that cannot seek.
  if (ft->is_seekable && ft->file) {
    off_t const pos = ftello(ft->file);
    if (pos >= 0) return uint64_t(pos);
  }
  return ft->byte_position;
}

void vek_rewind_stream(wyn_stream_t *ft)
{
  // rewind also clears the file's end and error marks; error_code stays as it was.
  if (ft->file) std::rewind(ft->file);
  ft->byte_position = 0;
}

uint64_t vek_filelength(wyn_stream_t *ft)
{
  if (!ft->file) return 0;
  int const fd = fileno(ft->file);
  struct stat st;
  // 0 stands for a pipe or a failed query as well as for an empty file, so callers must read it as
  // "length unknown".
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
  return uint64_t(st.st_size);
}

// Returns 0 on success; a failure may be an errno value, a library code or -1, so test for nonzero
// rather than for a negative result.
int vek_seek_stream(wyn_stream_t *ft, int64_t offset, int whence)
{
  if (ft->is_seekable && ft->file) {
    if (fseeko(ft->file, off_t(offset), whence) == 0) {
      ft->error_code = 0;
      return 0;
    }
    // Saved at once, because the calls that build the message may change errno.
    int const err = errno;
    vek_set_stream_error(ft, err, "%s", std::strerror(err));
    return ft->error_code;
  }
  // Without seeking, the only movement possible is forward from the current position.
  if (whence != SEEK_CUR) {
    vek_set_stream_error(ft, WYN_ERROR_NOT_PERMITTED, "file not seekable");
    return WYN_ERROR_NOT_PERMITTED;
  }
  // Forward only, by reading; a negative offset is never served.
  unsigned char scratch[chunk_bytes];
  // Skipping 20000 bytes takes a read of 12288 and one of 7712. Each read lowers offset by what
  // really arrived, so whatever is left afterwards is the shortfall.
  while (offset > 0 && ft->file && !std::feof(ft->file)) {
    size_t const want = offset < int64_t(sizeof scratch) ? size_t(offset) : sizeof scratch;
    size_t const got = std::fread(scratch, 1, want, ft->file);
    ft->byte_position += got;
    offset -= int64_t(got);
    if (got < want) break;
  }
  // Offset 0 succeeds without reading. A negative offset never enters the loop and so ends in the
  // error below.
  if (offset == 0) {
    ft->error_code = 0;
    return 0;
  }
  vek_set_stream_error(ft, -1, "offset past EOF");
  return -1;
}

int vek_seek_sample_offset(wyn_stream_t *ft, uint64_t byte_base, uint64_t sample_offset)
{
  // An unset channel count is taken as 1, which also keeps the remainder below from dividing by
  // zero.
  unsigned const channels = ft->signal.channels ? ft->signal.channels : 1;
  unsigned const bits = ft->encoding.sample_bits;
  // Despite its name this still counts samples over all channels, rounded down to the start of a
  // frame. In 16-bit stereo, sample 7 becomes 6, which is 12 bytes, and with a byte_base of 44 the
  // seek goes to 56.
  uint64_t const frames = sample_offset - sample_offset % channels;
  // frames × bits / 8 must be whole; split so that nothing wraps.
  if ((frames % 8) * bits % 8 != 0) return -1;
  uint64_t bytes = 0;
  // The last test is needed because vek_seek_stream takes a signed offset: a larger sum would turn
  // negative in the cast.
  if (__builtin_mul_overflow(frames / 8, uint64_t(bits), &bytes) ||
      __builtin_add_overflow(bytes, (frames % 8) * bits / 8, &bytes) ||
      __builtin_add_overflow(bytes, byte_base, &bytes) || bytes > uint64_t(INT64_MAX)) {
    vek_set_stream_error(ft, EINVAL, "offset past EOF");
    return -1;
  }
  return vek_seek_stream(ft, int64_t(bytes), SEEK_SET);
}

// ------------------------------------------------------------------ reading

size_t vek_readbuf(wyn_stream_t *ft, void *buf, size_t len)
{
  // A missing file reads as nothing and records no error here; the scalar readers turn the short
  // count into one.
  if (!ft->file || len == 0) return 0;
  size_t const got = std::fread(buf, 1, len, ft->file);
  ft->byte_position += got;
  // A short count at the end of the file is not an error at this level, so block readers can use
  // it to detect the end of the data.
  if (got < len && std::ferror(ft->file)) vek_set_stream_error(ft, errno, "vek_readbuf");
  return got;
}

size_t vek_read_u8_buf(wyn_stream_t *ft, uint8_t *buf, size_t len)
{
  size_t const got = vek_readbuf(ft, buf, len);
  // Only the bytes that arrived are transformed; the rest of buf is left alone.
  transform_bytes(ft, buf, got);
  return got;
}

size_t vek_read_u16_buf(wyn_stream_t *ft, uint16_t *buf, size_t len) { return read_values(ft, buf, len); }
size_t vek_read_u32_buf(wyn_stream_t *ft, uint32_t *buf, size_t len) { return read_values(ft, buf, len); }
size_t vek_read_u64_buf(wyn_stream_t *ft, uint64_t *buf, size_t len) { return read_values(ft, buf, len); }
size_t vek_read_f32_buf(wyn_stream_t *ft, float *buf, size_t len) { return read_values(ft, buf, len); }
size_t vek_read_f64_buf(wyn_stream_t *ft, double *buf, size_t len) { return read_values(ft, buf, len); }

// Three-byte values are assembled with shifts, so the outcome does not depend on the machine's
// order: the swap option means high byte first here. Bytes 01 02 03 give 0x010203 with the swap
// and 0x030201 without. The top byte of each result is 0; no sign is extended.
size_t vek_read_u24_buf(wyn_stream_t *ft, uint32_t *buf, size_t len)
{
  bool const big = swaps(ft);
  uint8_t scratch[chunk_bytes];
  size_t done = 0;
  while (done < len) {
    // chunk_bytes is a multiple of 3, so a full chunk holds 4096 whole values and none straddles
    // two reads.
    size_t const want = len - done < chunk_bytes / 3 ? len - done : chunk_bytes / 3;
    size_t const got = vek_readbuf(ft, scratch, want * 3) / 3;
    for (size_t i = 0; i < got; ++i) {
      uint8_t const *b = scratch + 3 * i;
      buf[done + i] = big ? uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]
                          : uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    }
    done += got;
    if (got < want) break;
  }
  return done;
}

int vek_read_u8(wyn_stream_t *ft, uint8_t *value)
{
  return scalar_result(ft, vek_read_u8_buf(ft, value, 1) == 1);
}
// A failed read may leave some bytes in *value, so use it only after a result of 0. The same goes
// for the other scalars built on read_one.
int vek_read_u16(wyn_stream_t *ft, uint16_t *value) { return read_one(ft, value); }
int vek_read_u24(wyn_stream_t *ft, uint32_t *value)
{
  return scalar_result(ft, vek_read_u24_buf(ft, value, 1) == 1);
}
int vek_read_u32(wyn_stream_t *ft, uint32_t *value) { return read_one(ft, value); }
int vek_read_u64(wyn_stream_t *ft, uint64_t *value) { return read_one(ft, value); }
int vek_read_f32(wyn_stream_t *ft, float *value) { return read_one(ft, value); }
int vek_read_f64(wyn_stream_t *ft, double *value) { return read_one(ft, value); }

int vek_read_bytes_exact(wyn_stream_t *ft, void *buf, size_t len)
{
  // The bytes arrive as stored, without the bit or nibble options. A length of 0 succeeds.
  return scalar_result(ft, vek_readbuf(ft, buf, len) == len);
}

// buf needs room for len + 1 bytes, as the terminator is added after up to len characters. The
// newline or null that ends the line is consumed but not stored; a carriage return is kept. When
// len characters are stored first, the rest of the line stays unread for the next call.
int vek_read_text_line(wyn_stream_t *ft, char *buf, size_t len)
{
  size_t stored = 0;
  int result = 0;
  while (stored < len) {
    char c;
    if (vek_readbuf(ft, &c, 1) != 1) {
      // Text collected before the data ran out is still terminated and left in buf, so a last line
      // without a newline comes back together with -1.
      result = -1;
      break;
    }
    if (c == '\0' || c == '\n') break;
    buf[stored++] = c;
  }
  buf[stored] = '\0';
  return result;
}

int vek_skip_bytes(wyn_stream_t *ft, uint64_t n)
{
  uint8_t scratch[chunk_bytes];
  while (n > 0) {
    size_t const want = n < sizeof scratch ? size_t(n) : sizeof scratch;
    // Skipping by reading works on pipes too and keeps byte_position right.
    size_t const got = vek_readbuf(ft, scratch, want);
    n -= got;
    if (got < want) return scalar_result(ft, false);
  }
  return 0;
}

// ------------------------------------------------------------------ writing

size_t vek_writebuf(wyn_stream_t *ft, void const *buf, size_t len)
{
  if (len == 0) return 0;
  // Unlike a read, a write without a file counts as a failure and is recorded below.
  size_t const put = ft->file ? std::fwrite(buf, 1, len, ft->file) : 0;
  ft->byte_position += put;
  if (put < len) {
    // Has to precede clearerr, which wipes the file's error mark. Afterwards vek_stream_error
    // returns 0 for this failure, so callers must go by the short count or error_code.
    vek_set_stream_error(ft, errno, "error writing output file");
    // Later writes are attempted again.
    if (ft->file) std::clearerr(ft->file);
  }
  return put;
}

size_t vek_write_u8_buf(wyn_stream_t *ft, uint8_t *buf, size_t len)
{
  // Changes the caller's buffer in place and leaves it changed.
  transform_bytes(ft, buf, len);
  return vek_writebuf(ft, buf, len);
}

size_t vek_write_u16_buf(wyn_stream_t *ft, uint16_t *buf, size_t len) { return write_values(ft, buf, len); }
size_t vek_write_u32_buf(wyn_stream_t *ft, uint32_t *buf, size_t len) { return write_values(ft, buf, len); }
size_t vek_write_u64_buf(wyn_stream_t *ft, uint64_t *buf, size_t len) { return write_values(ft, buf, len); }
size_t vek_write_f32_buf(wyn_stream_t *ft, float *buf, size_t len) { return write_values(ft, buf, len); }
size_t vek_write_f64_buf(wyn_stream_t *ft, double *buf, size_t len) { return write_values(ft, buf, len); }

// Packs into scratch, so buf stays intact, unlike in the other block writers.
size_t vek_write_u24_buf(wyn_stream_t *ft, uint32_t const *buf, size_t len)
{
  bool const big = swaps(ft);
  uint8_t scratch[chunk_bytes];
  size_t done = 0;
  while (done < len) {
    size_t const want = len - done < chunk_bytes / 3 ? len - done : chunk_bytes / 3;
    for (size_t i = 0; i < want; ++i) {
      uint32_t const v = buf[done + i];
      uint8_t *b = scratch + 3 * i;
      // The low byte goes last when swapping and first otherwise: 0x010203 is written as 01 02 03
      // or as 03 02 01. Bits 24 to 31 are dropped.
      b[big ? 2 : 0] = uint8_t(v);
      b[1] = uint8_t(v >> 8);
      b[big ? 0 : 2] = uint8_t(v >> 16);
    }
    size_t const put = vek_writebuf(ft, scratch, want * 3) / 3;
    done += put;
    if (put < want) break;
  }
  return done;
}

int vek_write_u8(wyn_stream_t *ft, unsigned value)
{
  uint8_t b = uint8_t(value);
  return vek_write_u8_buf(ft, &b, 1) == 1 ? 0 : -1;
}
// The cast keeps the low 16 bits, so a larger value is cut without an error.
int vek_write_u16(wyn_stream_t *ft, unsigned value) { return write_one(ft, uint16_t(value)); }
int vek_write_u24(wyn_stream_t *ft, uint32_t value)
{
  return vek_write_u24_buf(ft, &value, 1) == 1 ? 0 : -1;
}
int vek_write_u32(wyn_stream_t *ft, uint32_t value) { return write_one(ft, value); }
int vek_write_u64(wyn_stream_t *ft, uint64_t value) { return write_one(ft, value); }
// Narrowed to float before any swap, so the value may lose precision.
int vek_write_f32(wyn_stream_t *ft, double value) { return write_one(ft, float(value)); }
int vek_write_f64(wyn_stream_t *ft, double value) { return write_one(ft, value); }

int vek_write_string(wyn_stream_t *ft, char const *text)
{
  size_t const len = std::strlen(text);
  // The terminating null is not written; a format that needs one must add it.
  return vek_writebuf(ft, text, len) == len ? 0 : -1;
}

int vek_write_zero_bytes(wyn_stream_t *ft, size_t n)
{
  // Static and constant, so one zeroed block serves every call instead of being cleared on the
  // stack each time.
  static uint8_t const zeros[chunk_bytes] = {};
  while (n > 0) {
    size_t const want = n < sizeof zeros ? n : sizeof zeros;
    if (vek_writebuf(ft, zeros, want) != want) return -1;
    n -= want;
  }
  return 0;
}

// ------------------------------------------------------------------ header merge

void vek_merge_header_signal(wyn_stream_t *ft, char const *source, unsigned channels,
                             double rate, wyn_encoding_t encoding, unsigned sample_bits)
{
  // Where the caller and the header both give a value and they differ, the caller's stays and a
  // warning is issued. Otherwise the header's value is stored, even when it is 0. Rate and
  // encoding follow the same rule.
  if (channels && ft->signal.channels && channels != ft->signal.channels)
    vek_warn_src(source, "`%s': overriding number of channels", ft->path);
  else
    ft->signal.channels = channels;

  if (rate != 0 && ft->signal.sample_rate != 0 && rate != ft->signal.sample_rate)
    vek_warn_src(source, "`%s': overriding sample rate", ft->path);
  else
    ft->signal.sample_rate = rate;

  if (encoding && ft->encoding.encoding && encoding != ft->encoding.encoding)
    vek_warn_src(source, "`%s': overriding encoding type", ft->path);
  else
    ft->encoding.encoding = encoding;

  if (sample_bits && ft->encoding.sample_bits && sample_bits != ft->encoding.sample_bits)
    vek_warn_src(source, "`%s': overriding encoding size", ft->path);
  // Size departs from that rule: the header's value is stored even when it differs from the
  // caller's, and the warning merely reports the change.
  ft->encoding.sample_bits = sample_bits;
}

int vek_apply_header_params(wyn_stream_t *ft, unsigned channels, double rate,
                            wyn_encoding_t encoding, unsigned sample_bits,
                            uint64_t total_samples, wyn_bool_t check_length)
{
  // WYN_LENGTH_IGNORE from the caller discards the header's count; the resulting 0 lets the file
  // length below supply it.
  ft->signal.total_samples =
      ft->signal.total_samples == WYN_LENGTH_IGNORE ? 0 : total_samples;

  if (ft->is_seekable && ft->file) {
    // The file must already stand just past the header, because the length check below measures
    // the data from here.
    off_t const pos = ftello(ft->file);
    if (pos >= 0) ft->data_offset = uint64_t(pos);
  }

  vek_merge_header_signal(ft, VEK_SOURCE, channels, rate, encoding, sample_bits);

  // Samples of no fixed size (sample_bits 0) cannot be counted from bytes, so the file length is
  // not consulted for them.
  uint64_t const file_length = check_length && sample_bits ? vek_filelength(ft) : 0;
  if (file_length) {
    // A data offset past the end (a lying chunk size) leaves no samples.
    uint64_t const data_bytes =
        file_length > ft->data_offset ? file_length - ft->data_offset : 0;
    // A 1044-byte file with data at 44 and 16-bit samples holds 1000 bytes, so 500 samples over
    // all channels.
    uint64_t const length = vek_bytes_to_samples(data_bytes, ft->encoding.sample_bits);
    // 0 means unknown and takes the count from the file. A nonzero header count is kept even if
    // the file disagrees, with just a warning.
    if (ft->signal.total_samples == 0)
      ft->signal.total_samples = length;
    else if (total_samples != length)
      vek_warn("`%s': file header gives the total number of samples as %" PRIu64
               " but file length indicates the number is in fact %" PRIu64,
               ft->path, total_samples, length);
  }

  // Must follow the merge: an encoding kept from the caller may not go with the size from the
  // header, and a precision of 0 reveals such a pair.
  if (wyn_precision(ft->encoding.encoding, ft->encoding.sample_bits) == 0) {
    vek_set_stream_error(ft, EINVAL, "invalid format for this file type");
    return -1;
  }
  return 0;
}

} // extern "C"
