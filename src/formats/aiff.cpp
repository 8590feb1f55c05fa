// AIFF and AIFC reading and writing. Header fields are big-endian whatever
// byte order the caller asked for the samples; "sowt" data is little-endian.
#define VEK_SOURCE "..\\src\\aiff.c"

#include "formats/aiff.h"

#include "core/getters.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"
#include "formats/chunks.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// Seconds from 1904 (the format's epoch) to 1970.
constexpr uint32_t epoch_1904_to_1970 = 2082844800u;
// Size of the markers array in aiff_header_t. read_mark clamps the file's count to it, so a chunk
// that claims 500 markers has 32 stored and the rest skipped.
constexpr unsigned max_markers = 32;
// Limit on the text of all comments of one COMT chunk taken together, not of each one; read_comt
// tests it before growing its buffer.
constexpr uint64_t max_comment_total = 65535;

// Header fields go through the byte helpers in big-endian order; the
// caller's choice of byte order applies to the samples only.
class header_byte_order {
public:
  // Changes the stream for as long as the object lives, so its scope must end before samples are
  // handled or the swap setting is changed for them.
  explicit header_byte_order(wyn_stream_t *ft) : ft_(ft), saved_(ft->encoding.byte_order_swap)
  {
    ft->encoding.byte_order_swap = WYN_OPTION_YES;
  }
  // Runs on each return path, so the early error returns of the header code need no restoring of
  // their own.
  ~header_byte_order() { ft_->encoding.byte_order_swap = saved_; }
  // A copy would restore the saved setting a second time, possibly over a change made since the
  // first restore.
  header_byte_order(header_byte_order const &) = delete;
  header_byte_order &operator=(header_byte_order const &) = delete;

private:
  wyn_stream_t *ft_;
  wyn_option_t saved_;
};

// A heap block from vek_realloc, freed on every path out.
struct heap_text {
  // Set through its address by vek_chunk_read_text. The struct owns the block and can still be
  // copied, so keep it a plain local: two copies would free the same block.
  char *p = nullptr;
  ~heap_text()
  {
    vek_free(p);
  }
};

// Returns the failure code so that callers can write "return eof_in(...)" in one step.
int eof_in(wyn_stream_t *ft, char const *what)
{
  vek_set_stream_error(ft, WYN_FAILURE, "AIFF: Unexpected EOF in %s header", what);
  return WYN_FAILURE;
}

// The format must take exactly one unsigned argument, because that is all that is passed on.
int invalid(wyn_stream_t *ft, char const *fmt, unsigned value)
{
  vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, fmt, value);
  return WYN_FAILURE;
}

// Position is kept as read; apply_loops uses it unscaled as a loop's start or end.
struct marker_t {
  uint16_t id;
  uint32_t position;
};

// Gathers what the chunks say until the walk is over. Chunks may come in different orders, so
// conclusions that need two of them, such as loops from MARK and INST, wait for
// vek_aiff_start_read. A repeated chunk overwrites the values of the earlier one.
struct aiff_header_t {
  bool have_comm = false;
  unsigned channels = 0;
  unsigned bits = 0;
  double rate = 0;
  wyn_encoding_t encoding = WYN_ENCODING_SIGNED_PCM;
  // Set by the "sowt" type alone; vek_aiff_start_read then flips the caller's swap setting for the
  // samples.
  bool little_endian = false;

  bool have_ssnd = false;
  // Bytes in SSND after its two 4-byte fields. The bytes skipped by offset are still included, so
  // the sample count has to subtract them.
  uint64_t data_length = 0;
  uint32_t offset = 0;
  uint32_t block_size = 0;
  // Stream position just after the two SSND fields, ahead of the offset bytes. Filled in only for
  // seekable streams.
  uint64_t data_position = 0;

  marker_t markers[max_markers] = {};
  unsigned marker_count = 0;
  bool have_inst = false;
  // These are marker identifiers, not indexes into markers; find_marker translates them.
  uint16_t inst_markers[4] = {}; // sustain begin, end; release begin, end
  uint16_t play_mode[2] = {};    // sustain, release
};

// The 4-character compression type of an AIFC COMM chunk.
int read_compression(wyn_stream_t *ft, aiff_header_t &h)
{
  // Four characters and the terminator that strcmp needs.
  char type[5];
  if (vek_chunk_read_id(ft, type) != 0) return eof_in(ft, "COMM");
  // The samples stay signed PCM and only their byte order differs, so the encoding is left as
  // read_comm set it.
  if (!strcmp(type, "sowt")) {
    h.little_endian = true;
  } else if (!strcmp(type, "fl32") || !strcmp(type, "FL32")) {
    h.encoding = WYN_ENCODING_FLOAT_PCM;
    // Relies on read_comm having stored the sample size before the call.
    if (h.bits != 32)
      return invalid(ft, "Sample size of %u is not consistent with `fl32' compression type",
                     h.bits);
  } else if (!strcmp(type, "fl64") || !strcmp(type, "FL64")) {
    h.encoding = WYN_ENCODING_FLOAT_PCM;
    if (h.bits != 64)
      return invalid(ft, "Sample size of %u is not consistent with `fl64' compression type",
                     h.bits);
  } else if (strcmp(type, "NONE") && strcmp(type, "twos")) {
    // Identifiers may hold any bytes; show only printable ones.
    for (char &c : type)
      if (c && (c < ' ' || c > '~')) c = '?';
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Unsupported AIFC compression type `%s'",
                         type);
    return WYN_FAILURE;
  }
  return 0;
}

// Reads 2 + 4 + 2 + 10 = 18 bytes of fields, then the AIFC type if there is one. The frame count
// is read only to move past it: the sample count comes from the SSND size in vek_aiff_start_read.
int read_comm(wyn_stream_t *ft, uint32_t size, aiff_header_t &h)
{
  // 18 bytes of fields, and an AIFC type of 4 more when the chunk is longer.
  if (size < 18 || (size > 18 && size < 22))
    return invalid(ft, "AIFF COMM chunk of %u bytes is too short", size);
  uint16_t channels, bits;
  uint32_t frames;
  if (vek_read_u16(ft, &channels) || vek_read_u32(ft, &frames) || vek_read_u16(ft, &bits))
    return eof_in(ft, "COMM");
  double const rate = vek_read_extended(ft);
  // A return of -1 alone is ambiguous, since the ten bytes can also encode -1. With the error code
  // set it means a short read; otherwise the range check below rejects it as a bad rate.
  if (ft->error_code == WYN_FAILURE && rate == -1) return WYN_FAILURE;
  // Written as a negated range so that a value which compares false with everything would be
  // refused too. The HUGE_VAL given for an all-ones exponent fails the upper bound.
  if (!(rate > 0 && rate < 2147483648.0)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "AIFF header has invalid sample rate %g",
                         rate);
    return WYN_FAILURE;
  }
  h.have_comm = true;
  h.channels = channels;
  h.bits = bits;
  h.rate = rate;
  // Encoding and byte order go back to plain PCM first, so that a second COMM chunk does not
  // inherit the compression type of an earlier one.
  h.encoding = WYN_ENCODING_SIGNED_PCM;
  h.little_endian = false;
  // What remains is the compression name and padding. For a chunk of 38 bytes, 38 - 18 = 20, less
  // 4 for the type, leaves 16 to skip: a length byte, 14 characters and a pad byte.
  uint64_t rest = vek_chunk_padded(size) - 18;
  if (size > 18) {
    if (read_compression(ft, h) != 0) return WYN_FAILURE;
    rest -= 4;
  }
  return vek_chunk_skip(ft, rest) == 0 ? 0 : eof_in(ft, "COMM");
}

// Leaves a seekable stream after the data, so that chunks behind it can still be read, and any
// other stream at the first data byte, where parse_chunks stops.
int read_ssnd(wyn_stream_t *ft, uint32_t size, aiff_header_t &h)
{
  if (size < 8) return invalid(ft, "AIFF SSND chunk of %u bytes is too small", size);
  if (vek_read_u32(ft, &h.offset) || vek_read_u32(ft, &h.block_size)) return eof_in(ft, "SSND");
  // The size test above keeps this subtraction from wrapping.
  h.data_length = uint64_t{size} - 8;
  // Guarantees that data_length - offset, computed later in unsigned arithmetic, cannot go below
  // zero.
  if (h.offset > h.data_length)
    return invalid(ft, "AIFF SSND offset %u is past the end of its data", h.offset);
  h.have_ssnd = true;
  if (ft->is_seekable) {
    // Must be taken before the skip; vek_aiff_start_read seeks back to it once the walk is done.
    h.data_position = vek_tell_stream(ft);
    // Data claimed beyond the end of the file just ends the walk.
    vek_chunk_skip(ft, vek_chunk_padded(h.data_length));
  }
  return 0;
}

int read_mark(wyn_stream_t *ft, uint32_t size, aiff_header_t &h)
{
  uint64_t left = vek_chunk_padded(size);
  // A later MARK chunk replaces the markers of an earlier one instead of adding to them.
  h.marker_count = 0;
  uint16_t count = 0;
  // A chunk too small to hold a count is treated as having no markers.
  if (left >= 2) {
    if (vek_read_u16(ft, &count)) return eof_in(ft, "MARK");
    left -= 2;
  }
  // Markers beyond the array are not an error; the final skip passes over them.
  if (count > max_markers) count = max_markers;
  while (h.marker_count < count && left > 5) {
    marker_t &m = h.markers[h.marker_count];
    // Counts the characters of the name. Length byte and name together take an even number of
    // bytes, so a length of 4 is followed by 5 bytes (one is padding) and a length of 3 by just 3.
    unsigned char length;
    if (vek_read_u16(ft, &m.id) || vek_read_u32(ft, &m.position) ||
        vek_read_bytes_exact(ft, &length, 1))
      break;
    left -= 7;
    ++h.marker_count;
    // The name is not kept: skip it and its pad byte, within the chunk.
    uint64_t name = length + ((length & 1) ? 0 : 1);
    // A name length that runs past the chunk is cut to what is left, so the skip stays inside the
    // chunk and the subtraction below cannot wrap.
    if (name > left) name = left;
    if (vek_chunk_skip(ft, name) != 0) return eof_in(ft, "MARK");
    left -= name;
  }
  return vek_chunk_skip(ft, left) == 0 ? 0 : eof_in(ft, "MARK");
}

int read_inst(wyn_stream_t *ft, uint32_t size, aiff_header_t &h)
{
  // The field positions below hold only for 20 bytes. Another size costs the instrument data but
  // not the file: have_inst stays as it was and the walk goes on.
  if (size != 20) {
    vek_warn("AIFF INST chunk of %u bytes (not 20) ignored", size);
    return vek_chunk_skip(ft, vek_chunk_padded(size)) == 0 ? 0 : eof_in(ft, "INST");
  }
  unsigned char b[20];
  if (vek_read_bytes_exact(ft, b, sizeof b)) return eof_in(ft, "INST");
  // The bytes were read raw into a buffer, outside the helpers that follow header_byte_order, so
  // the big-endian pairs are put together by hand.
  auto be16 = [&b](int i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); };
  // Notes are signed bytes. Bytes 1 and 4 to 7 are not kept.
  ft->out_of_band.instrument.midi_note = static_cast<int8_t>(b[0]);
  ft->out_of_band.instrument.midi_low = static_cast<int8_t>(b[2]);
  ft->out_of_band.instrument.midi_high = static_cast<int8_t>(b[3]);
  h.play_mode[0] = be16(8);
  h.inst_markers[0] = be16(10);
  h.inst_markers[1] = be16(12);
  h.play_mode[1] = be16(14);
  h.inst_markers[2] = be16(16);
  h.inst_markers[3] = be16(18);
  // Set even if no markers turn up. That does not make the loop active, as report_loops looks at
  // repeat_count, which only apply_loops sets here.
  ft->out_of_band.loops[0].type = static_cast<uint8_t>(h.play_mode[0] & 0xFF);
  ft->out_of_band.loops[1].type = static_cast<uint8_t>(h.play_mode[1] & 0xFF);
  h.have_inst = true;
  return 0;
}

// ANNO, AUTH, NAME and "(c) ": a text of the chunk's size.
int read_text_chunk(wyn_stream_t *ft, uint32_t size, char const *label, bool keep)
{
  // Frees the text on the error return as well as at the end.
  heap_text text;
  if (vek_chunk_read_text(ft, size, wyn_true, &text.p) != 0) return eof_in(ft, label);
  vek_debug("%-10s   \"%s\"", label, text.p);
  // Only ANNO asks for this; the other texts go no further than the debug output above.
  if (keep) vek_append_comment_lines(&ft->out_of_band.comments, text.p);
  return 0;
}

int read_comt(wyn_stream_t *ft, uint32_t size)
{
  uint64_t left = vek_chunk_padded(size);
  uint16_t count = 0;
  if (left >= 2) {
    if (vek_read_u16(ft, &count)) return eof_in(ft, "Comment:");
    left -= 2;
  }
  // The texts of all comments are joined here with nothing put between them, then handed over as
  // one.
  vek_vector<char> all;
  // Each comment starts with 4 + 2 + 2 = 8 bytes of stamp, marker and length; fewer left cannot
  // hold another one, whatever the count says.
  for (unsigned i = 0; i < count && left >= 8; ++i) {
    uint32_t stamp;
    uint16_t marker, length;
    if (vek_read_u32(ft, &stamp) || vek_read_u16(ft, &marker) || vek_read_u16(ft, &length))
      return eof_in(ft, "Comment:");
    left -= 8;
    // A length that reaches past the chunk is cut to the bytes that remain.
    uint64_t const kept = length < left ? length : left;
    // Tested before the resize, so a file with many long comments cannot make the buffer grow past
    // the limit.
    if (all.size() + kept > max_comment_total) {
      vek_set_stream_error(ft, WYN_FAILURE, "AIFF: Comment too long in %s header", "Comment:");
      return WYN_FAILURE;
    }
    // An index survives the resize, while a pointer into the buffer might not.
    size_t const at = all.size();
    all.resize(at + static_cast<size_t>(kept));
    if (kept && vek_read_bytes_exact(ft, all.data() + at, static_cast<size_t>(kept)))
      return eof_in(ft, "Comment:");
    left -= kept;
    // Odd texts are followed by a pad byte, unless the chunk already ended with the text.
    if ((length & 1) && left > 0) {
      if (vek_chunk_skip(ft, 1) != 0) return eof_in(ft, "Comment:");
      --left;
    }
  }
  if (vek_chunk_skip(ft, left) != 0) return eof_in(ft, "Comment:");
  // The terminator comes last because both uses below take a plain C string; it is not counted
  // against the limit.
  all.push_back('\0');
  vek_debug("%-10s   \"%s\"", "Comment:", all.data());
  vek_append_comment_lines(&ft->out_of_band.comments, all.data());
  return 0;
}

int skip_chunk(wyn_stream_t *ft, uint32_t size)
{
  return vek_chunk_skip(ft, vek_chunk_padded(size));
}

// ALCH: a further size inside the chunk says how much to skip; it never
// reaches beyond the chunk.
int skip_alch(wyn_stream_t *ft, uint32_t size)
{
  // Too short to hold the inner size, so the chunk is passed over like an unknown one.
  if (size < 4) return skip_chunk(ft, size);
  uint32_t inner;
  if (vek_read_u32(ft, &inner)) return WYN_FAILURE;
  uint64_t const bound = uint64_t{size} - 4;
  return vek_chunk_skip(ft, inner < bound ? inner : bound);
}

// Index of the last marker with the identifier; 0 when none has it.
unsigned find_marker(aiff_header_t const &h, uint16_t id)
{
  unsigned found = 0;
  for (unsigned i = 0; i < h.marker_count; ++i)
    if (h.markers[i].id == id) found = i;
  return found;
}

void apply_loops(wyn_stream_t *ft, aiff_header_t const &h)
{
  // Loops need both chunks: INST names markers by identifier and MARK gives their positions.
  if (h.marker_count > 0 && h.have_inst) {
    unsigned idx[4];
    // Same order as inst_markers, so loop l has its start at 2 * l and its end at 2 * l + 1:
    // entries 0 and 1 for sustain, 2 and 3 for release.
    for (int i = 0; i < 4; ++i) idx[i] = find_marker(h, h.inst_markers[i]);
    wyn_instrument_info_t &inst = ft->out_of_band.instrument;
    inst.loop_count = 0;
    for (int l = 0; l < 2; ++l) {
      // Play mode 0 means the loop is off; it is neither stored nor counted.
      if (h.play_mode[l] == 0) continue;
      uint32_t const start = h.markers[idx[2 * l]].position;
      uint32_t const end = h.markers[idx[2 * l + 1]].position;
      // Keeps the unsigned subtraction below from wrapping. Equal positions pass and give a loop
      // of length 0.
      if (end < start) {
        vek_warn("AIFF loop %d ends (%lu) before it starts (%lu); ignored", l,
                 static_cast<unsigned long>(end), static_cast<unsigned long>(start));
        continue;
      }
      wyn_loop_info_t &loop = ft->out_of_band.loops[l];
      loop.repeat_count = 1;
      loop.start = start;
      // Markers at 100 and 400 give start 100 and length 300. vek_aiff_write_header adds the two
      // again to write the end marker.
      loop.length = end - start;
      inst.loop_count += 1;
      inst.loop_mode = static_cast<uint8_t>(h.play_mode[l] | 0x40);
    }
  } else if (h.marker_count > 0) {
    vek_debug("Ignoring MARK chunk since no INSTR found.");
  } else if (h.have_inst) {
    vek_debug("Ignoring INSTR chunk since no MARK found.");
  }
}

void report_loops(wyn_stream_t *ft)
{
  static char const *const types[] = {"off", "forward", "forward/backward"};
  wyn_out_of_band_t const &oob = ft->out_of_band;
  bool active = false;
  for (int l = 0; l < 2; ++l) active |= oob.loops[l].repeat_count != 0;
  if (active) {
    vek_report("AIFF Loop markers:");
    for (int l = 0; l < 2; ++l) {
      wyn_loop_info_t const &loop = oob.loops[l];
      if (!loop.repeat_count) continue;
      // The mask clears bit 0x40 before the lookup, so a type of 0x41 prints as "forward". A
      // result of 3 or more is outside the table and prints as "unknown".
      unsigned const type = loop.type & 0xBF;
      vek_report("Loop %d: start: %6lu", l, static_cast<unsigned long>(loop.start));
      vek_report(" end:   %6lu", static_cast<unsigned long>(loop.start + loop.length));
      vek_report(" count: %6d", static_cast<int>(loop.repeat_count));
      vek_report(" type:  %s", type < 3 ? types[type] : "unknown");
    }
  }
  vek_report("Unity MIDI Note: %d", oob.instrument.midi_note);
  vek_report("Low   MIDI Note: %d", oob.instrument.midi_low);
  vek_report("High  MIDI Note: %d", oob.instrument.midi_high);
}

// Each turn of the loop starts with an identifier already in id and ends by reading the next,
// which is why the first is read before the loop. The FORM size is read but does not limit the
// walk. Success always means that an SSND chunk was found.
int parse_chunks(wyn_stream_t *ft, aiff_header_t &h)
{
  char id[5];
  if (vek_chunk_read_id(ft, id) != 0 || strcmp(id, "FORM")) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                         "AIFF header does not begin with magic word `FORM'");
    return WYN_FAILURE;
  }
  uint32_t form_size;
  if (vek_read_u32(ft, &form_size) != 0 || vek_chunk_read_id(ft, id) != 0 ||
      (strcmp(id, "AIFF") && strcmp(id, "AIFC"))) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                         "AIFF `FORM' chunk does not specify `AIFF' or `AIFC' as type");
    return WYN_FAILURE;
  }
  if (vek_chunk_read_id(ft, id) != 0) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Missing SSND chunk in AIFF file");
    return WYN_FAILURE;
  }
  for (;;) {
    uint32_t size;
    if (vek_read_u32(ft, &size) != 0) {
      // Once the sound data is known, a file that ends in the middle of a chunk header is simply
      // finished.
      if (h.have_ssnd) break;
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Missing SSND chunk in AIFF file");
      return WYN_FAILURE;
    }
    int rc = 0;
    if (!strcmp(id, "COMM")) {
      rc = read_comm(ft, size, h);
    } else if (!strcmp(id, "SSND")) {
      rc = read_ssnd(ft, size, h);
      if (rc == 0 && !ft->is_seekable) break; // the data follows
    } else if (!strcmp(id, "MARK")) {
      rc = read_mark(ft, size, h);
    } else if (!strcmp(id, "INST")) {
      rc = read_inst(ft, size, h);
    } else if (!strcmp(id, "APPL")) {
      // The result is ignored on purpose of the flow here: if the stream ends in the skip, the
      // identifier read at the bottom of the loop fails, and have_ssnd decides the outcome.
      skip_chunk(ft, size);
    } else if (!strcmp(id, "ALCH")) {
      skip_alch(ft, size);
    } else if (!strcmp(id, "ANNO")) {
      rc = read_text_chunk(ft, size, "Annotation:", true);
    } else if (!strcmp(id, "COMT")) {
      rc = read_comt(ft, size);
    } else if (!strcmp(id, "AUTH")) {
      rc = read_text_chunk(ft, size, "Author:", false);
    } else if (!strcmp(id, "NAME")) {
      rc = read_text_chunk(ft, size, "Name:", false);
    } else if (!strcmp(id, "(c) ")) {
      rc = read_text_chunk(ft, size, "Copyright:", false);
    } else {
      // The unknown identifier goes into a message, so unprintable bytes are replaced; the test
      // for zero leaves the terminator alone.
      for (char &c : id)
        if (c && (c < ' ' || c > '~')) c = '?';
      vek_debug("AIFFstartread: ignoring `%s' chunk", id);
      skip_chunk(ft, size);
    }
    if (rc != 0) return rc;
    if (vek_stream_eof(ft) || vek_chunk_read_id(ft, id) != 0) {
      if (h.have_ssnd) break;
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Missing SSND chunk in AIFF file");
      return WYN_FAILURE;
    }
  }
  return 0;
}

// Sizes that are not a whole number of bytes are read as the next wider one.
unsigned round_sample_size(aiff_header_t const &h)
{
  // Only floating point may use 64 bits; 64-bit integers fall through to the limit of 32.
  if (h.bits == 64 && h.encoding == WYN_ENCODING_FLOAT_PCM) return 64;
  // 0 tells the caller that the size is not supported.
  if (h.bits == 0 || h.bits > 32) return 0;
  // For example 12 bits: (12 + 7) / 8 = 2 bytes, so 16. In the same way 20 becomes 24, and 16
  // stays 16.
  return (h.bits + 7) / 8 * 8;
}

// The identifier must have exactly four characters, as the chunk layout depends on it and nothing
// here checks it.
int write_id(wyn_stream_t *ft, char const *id) { return vek_write_string(ft, id); }

// Returns 0 on success like the other write helpers, so that calls can be chained with ||, where
// the first failure stops the rest.
int write_bytes(wyn_stream_t *ft, std::initializer_list<unsigned char> bytes)
{
  return vek_writebuf(ft, bytes.begin(), bytes.size()) == bytes.size() ? 0 : WYN_FAILURE;
}

unsigned bytes_per_sample(wyn_stream_t const *ft) { return ft->encoding.sample_bits / 8; }

// The frame count written before the length is known: about 2 GiB of data.
uint64_t placeholder_frames(wyn_stream_t const *ft)
{
  // Widened before multiplying, so the product does not overflow. For 16-bit stereo a frame is 4
  // bytes and the result 2130706432 / 4 = 532676608 frames; a frame size of 0 gives 0 instead of a
  // division by zero.
  uint64_t const frame = uint64_t{bytes_per_sample(ft)} * ft->signal.channels;
  return frame ? 0x7F000000u / frame : 0;
}

// Frames whose data would not fit the 32-bit SSND size fall back on the
// placeholder rather than wrap.
uint64_t representable_frames(wyn_stream_t const *ft, uint64_t frames)
{
  uint64_t const frame = uint64_t{bytes_per_sample(ft)} * ft->signal.channels;
  // The 8 is for the offset and block size fields, which the SSND size also counts. With 4-byte
  // frames the limit is 4294967287 / 4 = 1073741821 frames.
  if (frame && frames > (0xFFFFFFFFu - 8) / frame) return placeholder_frames(ft);
  return frames;
}

int check_channels(wyn_stream_t *ft, char const *what)
{
  // The COMM field for channels has 16 bits. Both header writers check this before they write
  // anything.
  if (ft->signal.channels == 0 || ft->signal.channels > 65535) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "%u channels do not fit an %s header",
                         static_cast<unsigned>(ft->signal.channels), what);
    return WYN_FAILURE;
  }
  return 0;
}

// Writes the 18 bytes that both kinds of COMM chunk share, in the order read_comm reads them. The
// chunk header comes before, written by the caller, who must also hold a header_byte_order.
int write_comm_fields(wyn_stream_t *ft, uint64_t frames)
{
  if (vek_write_u16(ft, ft->signal.channels) || vek_write_u32(ft, vek_header_clamp_u32(frames)) ||
      vek_write_u16(ft, ft->encoding.sample_bits))
    return WYN_FAILURE;
  return vek_write_extended(ft, ft->signal.sample_rate);
}

// Offset and block size are both written as 0, so the samples start right behind this header. The
// size includes those 8 bytes but not a pad byte.
int write_ssnd_header(wyn_stream_t *ft, uint64_t data_bytes)
{
  if (write_id(ft, "SSND") || vek_write_u32(ft, vek_header_clamp_u32(data_bytes + 8)) ||
      vek_write_u32(ft, 0) || vek_write_u32(ft, 0))
    return WYN_FAILURE;
  return 0;
}

// FORM size from the bytes after it; 4 GiB and more cannot be told.
uint32_t form_size(uint64_t size, char const *warning)
{
  if (size > 0xFFFFFFFFu) {
    vek_warn("%s", warning);
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(size);
}

// Finishes the file by writing the header again, now with the true frame count, over the one from
// the start. Both must have the same length or the second would run into the samples, so the
// encoding, comments and number of loops must not change in between.
int stop_write(wyn_stream_t *ft, int (*write_header)(wyn_stream_t *, uint64_t),
               char const *rewind_message)
{
  // Sample data of odd length gets its pad byte (not counted as a sample).
  uint64_t const data_bytes = ft->samples_done * bytes_per_sample(ft);
  // Has to happen before the rewind, while the stream still stands behind the last sample. Three
  // 8-bit mono samples make 3 bytes and get one zero byte.
  if ((data_bytes & 1) && vek_write_zero_bytes(ft, 1) != 0) return WYN_FAILURE;
  // Without a rewind the header keeps its placeholder count, so this is reported as a failure.
  if (!ft->is_seekable) {
    vek_set_stream_error(ft, WYN_FAILURE, "Non-seekable file.");
    return WYN_FAILURE;
  }
  if (vek_seek_stream(ft, 0, SEEK_SET) != 0) {
    vek_set_stream_error(ft, errno, "%s", rewind_message);
    return WYN_FAILURE;
  }
  // samples_done counts across channels: 2000 samples in stereo are 1000 frames. The 1 only avoids
  // a division by zero.
  unsigned const channels = ft->signal.channels ? ft->signal.channels : 1;
  return write_header(ft, ft->samples_done / channels);
}

} // namespace

extern "C" {

// Produces sign and 15-bit exponent in two bytes, then a 64-bit mantissa with its leading 1
// stored, most significant byte first. 44100 is 0.6729 * 2^16, so the exponent field is 16 + 16382
// = 0x400E and the mantissa starts 0xAC44, followed by zeros.
void vek_double_to_extended(double value, unsigned char bytes[10])
{
  unsigned sign = 0;
  if (std::signbit(value)) {
    sign = 0x8000;
    value = -value;
  }
  unsigned exponent_field;
  uint32_t high = 0, low = 0;
  // Zero has no leading 1 to store and is written as ten zero bytes, without a sign.
  if (value == 0) {
    exponent_field = 0;
  } else {
    int e;
    double fraction = std::frexp(value, &e);
    // For finite values frexp gives a fraction below 1. Infinity and not-a-number fail that test,
    // which is negated because comparisons with not-a-number are false. Both leave the mantissa at
    // 0.
    if (e > 16384 || !(fraction < 1)) { // infinity, not-a-number
      exponent_field = sign | 0x7FFF;
    } else {
      e += 16382;
      if (e < 0) { // denormal
        fraction = std::ldexp(fraction, e);
        e = 0;
      }
      exponent_field = sign | static_cast<unsigned>(e);
      // The mantissa is cut into two 32-bit halves: scaling by 2^32 puts the upper half before the
      // point, and what is left is scaled again for the lower half.
      fraction = std::ldexp(fraction, 32);
      double const hi = std::floor(fraction);
      high = static_cast<uint32_t>(hi);
      fraction = std::ldexp(fraction - hi, 32);
      low = static_cast<uint32_t>(std::floor(fraction));
    }
  }
  bytes[0] = static_cast<unsigned char>(exponent_field >> 8);
  bytes[1] = static_cast<unsigned char>(exponent_field);
  // Shifts give the same bytes on any host, whatever the stream's swap setting.
  for (int i = 0; i < 4; ++i) {
    bytes[2 + i] = static_cast<unsigned char>(high >> (24 - 8 * i));
    bytes[6 + i] = static_cast<unsigned char>(low >> (24 - 8 * i));
  }
}

double vek_extended_to_double(unsigned char const bytes[10])
{
  // The top bit of the first byte is the sign and is masked off here; it is applied at the end.
  int const exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
  uint32_t high = 0, low = 0;
  for (int i = 0; i < 4; ++i) {
    high = high << 8 | bytes[2 + i];
    low = low << 8 | bytes[6 + i];
  }
  // The halves are scaled as integers, so the bias of 16383 grows by 31 for the upper and 63 for
  // the lower. For 44100, 0xAC440000 * 2^(16398 - 16414) gives the value back. An all-ones
  // exponent becomes HUGE_VAL whatever the mantissa holds.
  double value;
  if (exponent == 0 && high == 0 && low == 0)
    value = 0;
  else if (exponent == 0x7FFF)
    value = HUGE_VAL;
  else
    value = std::ldexp(high, exponent - 16414) + std::ldexp(low, exponent - 16446);
  return (bytes[0] & 0x80) ? -value : value;
}

// Returns -1 with the stream's error set on a short read. As -1 is also a possible value, callers
// have to look at the error code too.
double vek_read_extended(wyn_stream_t *ft)
{
  unsigned char bytes[10];
  if (vek_readbuf(ft, bytes, sizeof bytes) != sizeof bytes) {
    vek_set_stream_error(ft, WYN_FAILURE, "EOF while reading IEEE extended number");
    return -1;
  }
  return vek_extended_to_double(bytes);
}

int vek_write_extended(wyn_stream_t *ft, double value)
{
  unsigned char b[10];
  vek_double_to_extended(value, b);
  vek_debug_detail("converted %g to %o %o %o %o %o %o %o %o %o %o", value, b[0], b[1], b[2], b[3],
                   b[4], b[5], b[6], b[7], b[8], b[9]);
  return vek_writebuf(ft, b, sizeof b) == sizeof b ? 0 : WYN_FAILURE;
}

} // extern "C"

namespace {

int vek_aiff_start_read(wyn_stream_t *ft)
{
  aiff_header_t h;
  {
    // The inner block ends this object before the samples' byte order is settled below. If it
    // lived on, its destructor would undo the flip made for "sowt" data.
    header_byte_order big(ft);
    if (parse_chunks(ft, h) != 0) return WYN_FAILURE;
  }
  if (!h.have_ssnd) {
    vek_set_stream_error(ft, WYN_FAILURE, "AIFF: no sound data on input file");
    return WYN_FAILURE;
  }
  // The chunk walk left a seekable stream somewhere behind the data. Other streams already stand
  // at it.
  if (ft->is_seekable && vek_seek_stream(ft, static_cast<int64_t>(h.data_position), SEEK_SET))
    return WYN_FAILURE;
  if (h.block_size != 0)
    vek_warn("AIFF header has invalid blocksize.  Ignoring but expect a premature EOF");
  // The offset bytes lie between the SSND fields and the first sample, and are skipped on both
  // kinds of stream.
  if (h.offset && vek_chunk_skip(ft, h.offset) != 0) {
    vek_set_stream_error(ft, errno, "unexpected EOF while skipping AIFF offset");
    return WYN_FAILURE;
  }

  unsigned channels, bits;
  double rate;
  wyn_encoding_t encoding;
  if (h.have_comm) {
    bits = round_sample_size(h);
    if (bits == 0) {
      vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                           "unsupported sample size in AIFF header: %d", static_cast<int>(h.bits));
      return WYN_FAILURE;
    }
    channels = h.channels;
    rate = h.rate;
    encoding = h.encoding;
  } else if (ft->signal.channels && ft->signal.sample_rate > 0 && ft->encoding.encoding &&
             ft->encoding.sample_bits) {
    // The caller's description stands in for the missing COMM chunk.
    vek_report("AIFF file has no COMM section; using the given channels, rate and encoding");
    channels = ft->signal.channels;
    rate = ft->signal.sample_rate;
    encoding = ft->encoding.encoding;
    bits = ft->encoding.sample_bits;
  } else {
    vek_report("You must specify # channels, sample rate, signed/unsigned,");
    vek_report("and 8/16 on the command line.");
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "Bogus AIFF file: no COMM section.");
    return WYN_FAILURE;
  }

  if (h.little_endian)
    ft->encoding.byte_order_swap =
        ft->encoding.byte_order_swap == WYN_OPTION_YES ? WYN_OPTION_NO : WYN_OPTION_YES;

  // Cannot be 0, since both branches above leave bits above 0, so the division below is sound.
  unsigned const bytes = (bits + 7) / 8;
  // Counts samples over all channels. An SSND size of 4008 with offset 0 and 16-bit samples gives
  // 4000 / 2 = 2000, or 1000 stereo frames.
  uint64_t const samples = (h.data_length - h.offset) / bytes;

  // Has to come before report_loops, which prints the loops whose repeat count is set here.
  apply_loops(ft, h);
  report_loops(ft);
  return vek_apply_header_params(ft, channels, rate, encoding, bits, samples, wyn_false);
}

int vek_aiff_stop_read(wyn_stream_t *ft)
{
  // For seekable streams parse_chunks has already read the chunks behind the data. On others it
  // stopped at the samples, so the rest is looked at here, only to warn about what is lost.
  if (ft->is_seekable) return 0;
  header_byte_order big(ft);
  char id[5];
  uint32_t size;
  while (vek_chunk_read_id(ft, id) == 0 && vek_read_u32(ft, &size) == 0) {
    for (char &c : id)
      if (c && (c < ' ' || c > '~')) c = '?';
    vek_warn("Ignoring AIFF tail chunk: `%s', %u bytes long", id, static_cast<unsigned>(size));
    if (!strcmp(id, "MARK") || !strcmp(id, "INST")) vek_warn("       You're stripping MIDI/loop info!");
    // Trailing chunks do not make the read fail: a short one ends the loop and the result is still
    // 0.
    if (vek_chunk_skip(ft, vek_chunk_padded(size)) != 0) break;
  }
  return 0;
}

// Called twice for a file, first with the placeholder count and then by stop_write with the real
// one. Encoding and channels are checked before the first byte goes out.
int vek_aiff_write_header(wyn_stream_t *ft, uint64_t frames)
{
  unsigned const bits = ft->encoding.sample_bits;
  if (ft->encoding.encoding != WYN_ENCODING_SIGNED_PCM ||
      (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                         "unsupported output encoding/size for AIFF header");
    return WYN_FAILURE;
  }
  if (check_channels(ft, "AIFF") != 0) return WYN_FAILURE;
  header_byte_order big(ft);
  frames = representable_frames(ft, frames);

  wyn_instrument_info_t &inst = ft->out_of_band.instrument;
  // Only two loops fit, as INST has one sustain and one release loop. The clamped count is stored
  // back in the stream's data, so later calls see the same number.
  if (inst.loop_count > 2) inst.loop_count = 2;
  unsigned const loops = inst.loop_count;

  // The COMT length field is 16 bits and holds the padded length.
  vek_header_comment_t const comment(ft, 65534);
  size_t const n = comment.size;
  uint64_t const padded = vek_chunk_padded(n);

  uint64_t const data_bytes = frames * ft->signal.channels * (bits / 8);
  // 46 is 4 for "AIFF", 26 for COMM and 16 for the SSND header. Loops add 10 for the MARK header
  // and count, 28 for INST, and 16 for the two 8-byte markers of each loop. The pad byte of odd
  // sample data counts here but not in the SSND size.
  uint64_t size = data_bytes + (data_bytes & 1) + (loops ? 84 + 16 * loops : 46);
  // 18 is the 8-byte chunk header plus count, stamp, marker and length, which take 2 + 4 + 2 + 2 =
  // 10.
  if (n) size += padded + 18;

  if (write_id(ft, "FORM") ||
      vek_write_u32(ft, form_size(size, "file size too big for accurate AIFF header")) ||
      write_id(ft, "AIFF"))
    return WYN_FAILURE;

  if (n) {
    // In reproducible mode the stamp is a constant, so equal input gives equal bytes.
    uint32_t stamp = wyn_get_globals()->reproducible ? 0 : static_cast<uint32_t>(time(nullptr));
    stamp += epoch_1904_to_1970;
    // One comment, tied to marker 0. An odd text is filled up with a space that its length field
    // includes, unlike a pad byte outside the length.
    if (write_id(ft, "COMT") || vek_write_u32(ft, static_cast<uint32_t>(padded + 10)) ||
        vek_write_u16(ft, 1) || vek_write_u32(ft, stamp) || vek_write_u16(ft, 0) ||
        vek_write_u16(ft, static_cast<unsigned>(padded)) ||
        vek_writebuf(ft, comment.text, n) != n || ((n & 1) && write_bytes(ft, {' '})))
      return WYN_FAILURE;
  }

  if (write_id(ft, "COMM") || vek_write_u32(ft, 18) || write_comm_fields(ft, frames))
    return WYN_FAILURE;

  if (loops) {
    // Markers 1 and 3 bound loop 0, 2 and 4 loop 1, as INST names them.
    if (write_id(ft, "MARK") || vek_write_u32(ft, 16 * loops + 2) || vek_write_u16(ft, 2 * loops))
      return WYN_FAILURE;
    for (unsigned i = 0; i < loops; ++i) {
      wyn_loop_info_t const &loop = ft->out_of_band.loops[i];
      // Each marker is an identifier, a position and an empty name, whose zero length and pad byte
      // are the two zeros. Loop 0 writes markers 1 and 3, loop 1 writes 2 and 4.
      if (vek_write_u16(ft, i + 1) || vek_write_u32(ft, vek_header_clamp_u32(loop.start)) ||
          write_bytes(ft, {0, 0}) || vek_write_u16(ft, i + 3) ||
          vek_write_u32(ft, vek_header_clamp_u32(loop.start + loop.length)) || write_bytes(ft, {0, 0}))
        return WYN_FAILURE;
    }
    // With a single loop the release fields are all 0, and on reading apply_loops skips a loop
    // whose play mode is 0.
    unsigned char const release = loops == 2;
    // Six single bytes and seven 16-bit values make the 20 bytes that read_inst insists on, with
    // the notes at 0, 2 and 3 and the play modes at 8 and 14. Change the two together.
    if (write_id(ft, "INST") || vek_write_u32(ft, 20) ||
        write_bytes(ft, {static_cast<unsigned char>(inst.midi_note), 0,
                         static_cast<unsigned char>(inst.midi_low),
                         static_cast<unsigned char>(inst.midi_high), 1, 127}) ||
        vek_write_u16(ft, 0) || vek_write_u16(ft, ft->out_of_band.loops[0].type) ||
        vek_write_u16(ft, 1) || vek_write_u16(ft, 3) ||
        vek_write_u16(ft, release ? ft->out_of_band.loops[1].type : 0) ||
        vek_write_u16(ft, release ? 2 : 0) || vek_write_u16(ft, release ? 4 : 0))
      return WYN_FAILURE;
  }

  // Comes last because the samples are written straight after it.
  return write_ssnd_header(ft, data_bytes);
}

int vek_aifc_write_header(wyn_stream_t *ft, uint64_t frames)
{
  unsigned const bits = ft->encoding.sample_bits;
  // The types chosen below are among those read_compression accepts, and the sample sizes agree
  // with its checks. Loops and comments are not written to this kind of file.
  char const *type = nullptr, *name = nullptr;
  if (ft->encoding.encoding == WYN_ENCODING_SIGNED_PCM &&
      (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
    type = "NONE";
    name = "not compressed";
  } else if (ft->encoding.encoding == WYN_ENCODING_FLOAT_PCM && bits == 32) {
    type = "fl32";
    name = "32-bit floating point";
  } else if (ft->encoding.encoding == WYN_ENCODING_FLOAT_PCM && bits == 64) {
    type = "fl64";
    name = "64-bit floating point";
  } else {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                         "unsupported output encoding/size for AIFC header");
    return WYN_FAILURE;
  }
  if (check_channels(ft, "AIFC") != 0) return WYN_FAILURE;
  header_byte_order big(ft);
  frames = representable_frames(ft, frames);

  unsigned const k = static_cast<unsigned>(strlen(name));
  // 23 is 18 for the common fields, 4 for the type and 1 for the name's length byte. That byte and
  // the name must be even together: "not compressed" has 14 characters, so 14 + 23 + 1 = 38, while
  // a name of 21 needs no padding and gives 44.
  unsigned const comm_size = k + 23 + ((k & 1) ? 0 : 1);
  uint64_t const data_bytes = frames * ft->signal.channels * (bits / 8);
  // 40 is 4 for "AIFC", 12 for FVER, 8 for the COMM chunk header and 16 for the SSND header.
  uint64_t const size = data_bytes + (data_bytes & 1) + comm_size + 40;

  if (write_id(ft, "FORM") ||
      vek_write_u32(ft, form_size(size, "file size too big for accurate AIFC header")) ||
      write_id(ft, "AIFC") || write_id(ft, "FVER") || vek_write_u32(ft, 4) ||
      vek_write_u32(ft, 0xA2805140u))
    return WYN_FAILURE;
  // The name goes out as length byte, text and, for an even length, a zero byte, matching
  // comm_size above.
  if (write_id(ft, "COMM") || vek_write_u32(ft, comm_size) || write_comm_fields(ft, frames) ||
      write_id(ft, type) || write_bytes(ft, {static_cast<unsigned char>(k)}) ||
      vek_write_string(ft, name) || (!(k & 1) && write_bytes(ft, {0})))
    return WYN_FAILURE;
  return write_ssnd_header(ft, data_bytes);
}

int vek_aiff_start_write(wyn_stream_t *ft)
{
  // The length is not known yet; vek_aiff_stop_write puts the real count in its place.
  return vek_aiff_write_header(ft, placeholder_frames(ft));
}

int vek_aifc_start_write(wyn_stream_t *ft)
{
  return vek_aifc_write_header(ft, placeholder_frames(ft));
}

int vek_aiff_stop_write(wyn_stream_t *ft)
{
  return stop_write(ft, vek_aiff_write_header, "can't rewind output file to rewrite AIFF header");
}

int vek_aifc_stop_write(wyn_stream_t *ft)
{
  return stop_write(ft, vek_aifc_write_header, "can't rewind output file to rewrite AIFC header");
}

constexpr char const *const aiff_names[] = {"aiff", "aif", nullptr};
// An encoding followed by its sample sizes and a 0, with another 0 to end the list. The sizes
// match those vek_aiff_write_header accepts.
constexpr uint32_t aiff_encodings[] = {WYN_ENCODING_SIGNED_PCM, 32, 24, 16, 8, 0, 0};
constexpr wyn_format_handler_t aiff_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "AIFF files used on Apple IIc/IIgs and SGI",
    .names = aiff_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN,
    .start_read = vek_aiff_start_read,
    .read = vek_read_pcm,
    .stop_read = vek_aiff_stop_read,
    .start_write = vek_aiff_start_write,
    .write = vek_write_pcm,
    .stop_write = vek_aiff_stop_write,
    .seek = vek_seek_pcm,
    .write_encodings = aiff_encodings,
    .write_rates = nullptr,
    .private_size = 0
};

constexpr char const *const aifc_names[] = {"aifc", "aiffc", nullptr};
// Two groups, signed PCM and floating point, each closed by a 0. A size added here also needs a
// case in vek_aifc_write_header.
constexpr uint32_t aifc_encodings[] = {WYN_ENCODING_SIGNED_PCM, 32, 24, 16, 8, 0,
    WYN_ENCODING_FLOAT_PCM, 32, 64, 0, 0};
// Reading is shared with aiff_record because parse_chunks accepts both FORM types; only the
// functions that write the header differ.
constexpr wyn_format_handler_t aifc_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "AIFF-C (not compressed), defined in DAVIC 1.4 Part 9 Annex B",
    .names = aifc_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN,
    .start_read = vek_aiff_start_read,
    .read = vek_read_pcm,
    .stop_read = vek_aiff_stop_read,
    .start_write = vek_aifc_start_write,
    .write = vek_write_pcm,
    .stop_write = vek_aifc_stop_write,
    .seek = vek_seek_pcm,
    .write_encodings = aifc_encodings,
    .write_rates = nullptr,
    .private_size = 0
};

} // namespace

extern "C" {

// Both functions return constant records with static storage, which stay valid for the whole run
// and are not to be freed.
wyn_format_handler_t const *vek_aiff_format_fn(void) { return &aiff_record; }
wyn_format_handler_t const *vek_aifc_format_fn(void) { return &aifc_record; }

} // extern "C"
