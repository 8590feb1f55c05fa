// HCOM: Macintosh "FSSD" sound files whose data fork holds 8-bit mono audio
// coded with a Huffman tree over sample differences. All integers are
// big-endian. Reading walks the stored tree; writing keeps every byte and
// builds the tree from the difference histogram at the close.
#define VEK_SOURCE "..\\src\\hcom.c"

#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// A node whose left is negative is a leaf standing for the difference in
// right; otherwise left and right are node indices. The root is node 0.
struct vek_hcom_node_t {
  // Negative counts make an ascending sort put the most frequent value first and the two rarest
  // last, which is where the tree builder takes its pairs.
  int64_t weight; // writing only: minus the count, summed in 64 bits
  int16_t left;
  int16_t right;
};

// Joining 256 leaves pairwise takes 255 parents, so 511 entries suffice for the writer, and the
// reader rejects a larger count. Indices up to 510 fit the 16-bit links, leaving negative values
// free to mark leaves.
constexpr unsigned hcom_max_nodes = 511; // 256 leaves and 255 inner nodes
constexpr size_t hcom_buffer_step = 5120;
constexpr size_t hcom_header_size = 128;
constexpr double hcom_base_rate = 22050;

// One record serves both directions. The reader sets its fields in start_read and carries word,
// bits_left and last_byte from one read call to the next. The writer only gathers bytes in buffer
// until the close, and vek_hcom_compress sets the remaining writing fields.
struct vek_hcom_state_t {
  // reading
  vek_hcom_node_t *dictionary;
  unsigned nodes;
  uint32_t checksum;
  int compression; // 0 absolute values, 1 differences
  uint32_t samples_left;
  // Sum of the code words loaded so far, wrapping modulo 2^32. It is comparable with checksum only
  // once every sample is decoded.
  uint32_t sum;
  unsigned node;
  int bits_left; // -1 until the first sample is read
  uint32_t word;
  unsigned last_byte;
  // writing
  unsigned next_node;
  uint32_t out_sum;
  unsigned out_bits;
  uint32_t out_word;
  uint8_t *buffer;
  size_t capacity;
  size_t length;
};

vek_hcom_state_t *state_of(wyn_stream_t *ft)
{
  return static_cast<vek_hcom_state_t *>(ft->private_data);
}

bool read_tag(wyn_stream_t *ft, char const *want)
{
  // The fifth byte is room for the terminator that strcmp relies on. A failed read and a wrong tag
  // both give false, so callers report them alike.
  char tag[5];
  return vek_read_text_line(ft, tag, 4) == 0 && std::strcmp(tag, want) == 0;
}

// The sample a leaf stands for, advancing the running byte.
wyn_sample_t leaf_sample(vek_hcom_state_t *p, vek_hcom_node_t const &leaf)
{
  if (p->compression == 0) p->last_byte = 0;
  // Masking to 8 bits makes differences wrap, so 250 also serves as -6: from last_byte 10, 10 +
  // 250 = 260 becomes 4. With absolute values the running byte was just cleared, and the leaf
  // value passes through unchanged.
  p->last_byte = unsigned(leaf.right + int(p->last_byte)) & 255u;
  // Flipping the top bit turns the unsigned byte into a signed one before it moves to the top of
  // the sample: 0x80 gives 0, 0xFF gives 0x7F000000 and 0x00 the most negative value.
  return wyn_sample_t(uint32_t(p->last_byte ^ 0x80u) << 24);
}

void put_be32(vek_vector<uint8_t> &out, uint32_t v)
{
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void put_be16(vek_vector<uint8_t> &out, unsigned v)
{
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

struct code_t {
  // 64 bits are enough: the count needed to force a Huffman code one level deeper grows like the
  // Fibonacci numbers, so some 2^32 samples stay below 50 levels.
  uint64_t code; // bit i is the branch taken at depth i + 1
  unsigned length;
};

// Walks the tree depth first and records the path to each leaf. bit is the value of the next
// branch: a left step adds nothing, a right step adds bit. Starting at the root, right, left,
// right gives 1 + 0 + 4 = 5 with length 3. The first branch thus sits in the lowest bit, the order
// in which the packing loop takes the bits out.
void vek_hcom_assign_codes(vek_hcom_node_t const *dict, unsigned node, uint64_t code,
                           unsigned depth, uint64_t bit, code_t *codes)
{
  vek_hcom_node_t const &n = dict[node];
  if (n.left < 0) {
    codes[uint8_t(n.right)] = {code, depth};
    return;
  }
  vek_hcom_assign_codes(dict, unsigned(n.left), code, depth + 1, bit * 2, codes);
  vek_hcom_assign_codes(dict, unsigned(n.right), code + bit, depth + 1, bit * 2, codes);
}

// Replaces the buffered bytes by the complete data fork in out: 0, or -1 when
// the data fork would not fit its 32-bit length field.
int vek_hcom_compress(wyn_stream_t *ft, vek_hcom_state_t *p, vek_vector<uint8_t> &out)
{
  // Needs at least one byte, since x[0] is read and length - 1 would wrap at 0;
  // vek_hcom_stop_write calls it only then. The buffer is overwritten with differences, so it no
  // longer holds audio afterwards.
  uint8_t *x = p->buffer;
  size_t const length = p->length;
  uint64_t histogram[256] = {};
  uint8_t const first = x[0];
  // Runs from the end so that x[i - 1] is still the original byte when it is subtracted: 128, 130,
  // 129 becomes 128, 2, 255. The first byte is stored uncoded, so it stays out of the histogram.
  for (size_t i = length - 1; i >= 1; --i) {
    x[i] = uint8_t(x[i] - x[i - 1]);
    ++histogram[x[i]];
  }
  vek_hcom_node_t dict[hcom_max_nodes];
  unsigned m = 0;
  for (unsigned v = 0; v < 256; ++v)
    if (histogram[v]) dict[m++] = {-int64_t(histogram[v]), -1, int16_t(v)};
  // A tree needs two leaves: constant input (or a single sample) gets unused
  // values beside its own, so that every difference has a code of one bit.
  for (unsigned v = 0; m < 2; ++v)
    if (!histogram[v]) dict[m++] = {0, -1, int16_t(v)};
  // Sorts the leaves by ascending weight, hence by falling count. The merging below relies on this
  // order.
  for (unsigned i = 0; i < m; ++i)
    for (unsigned j = i + 1; j < m; ++j)
      if (dict[j].weight < dict[i].weight) std::swap(dict[i], dict[j]);
  p->next_node = m;
  // The active nodes fill dict[0] to dict[active - 1] in sorted order, and the last two, the
  // rarest, are joined. Slot k + 1 leaves the active range and never moves again, but slot k is
  // reused, so its node is first copied to the end. Links therefore point only at settled slots,
  // and parents may shift freely. Counts 5, 2, 1 give 2 * 3 - 1 = 5 nodes with code lengths 1, 2,
  // 2, and the root lands in slot 0.
  for (unsigned active = m; active > 1; --active) {
    unsigned const k = active - 2;
    unsigned const copy = p->next_node++;
    dict[copy] = dict[k];
    vek_hcom_node_t parent{dict[k].weight + dict[k + 1].weight, int16_t(k + 1), int16_t(copy)};
    unsigned j = k;
    for (; j > 0 && parent.weight < dict[j - 1].weight; --j) dict[j] = dict[j - 1];
    dict[j] = parent;
  }
  unsigned const nodes = p->next_node;
  code_t codes[256] = {};
  // With at least two leaves the root is always an inner node, so the walk can start at its
  // children with one branch already taken.
  vek_hcom_assign_codes(dict, unsigned(dict[0].left), 0, 1, 2, codes);
  vek_hcom_assign_codes(dict, unsigned(dict[0].right), 1, 1, 2, codes);

  uint64_t bits = 0;
  for (unsigned v = 0; v < 256; ++v) bits += histogram[v] * codes[v].length;
  // Whole 32-bit words of code, 4 bytes per node, and 24 fixed bytes: 22 of fields up to the node
  // count, then the zero byte and the first sample. Counts 5, 2, 1 need 11 bits, so 4 + 20 + 24 =
  // 48 bytes.
  uint64_t const size = (bits + 31) / 32 * 4 + 4 * uint64_t(nodes) + 24;
  vek_debug("  Original size: %6d bytes", int(std::min<size_t>(length, INT32_MAX)));
  vek_debug("Compressed size: %6d bytes", int(std::min<uint64_t>(size, INT32_MAX)));
  if (size > UINT32_MAX || size > SIZE_MAX) {
    vek_set_stream_error(ft, WYN_ERROR_NOT_SUPPORTED, "HCOM data fork beyond 2^32 bytes");
    return WYN_FAILURE;
  }
  out.clear();
  out.reserve(size_t(size));
  out.insert(out.end(), {'H', 'C', 'O', 'M'});
  put_be32(out, uint32_t(length));
  put_be32(out, 0); // the checksum, filled in below
  put_be32(out, 1);
  double const rate = ft->signal.sample_rate;
  // The file stores a divisor of 22050 rather than a rate. 8000 Hz gives 2.76, rounded to 3; 96000
  // Hz rounds to 0 and is raised to 1; a rate of 0 or less takes 4.
  put_be32(out, std::clamp<uint32_t>(vek_header_round_u32(rate > 0 ? hcom_base_rate / rate : 4, 4),
                                     1, 4));
  put_be16(out, nodes);
  for (unsigned i = 0; i < nodes; ++i) {
    put_be16(out, uint16_t(dict[i].left));
    put_be16(out, uint16_t(dict[i].right));
  }
  // The reader skips this byte after the dictionary; dropping it would shift the first sample and
  // all code words.
  out.push_back(0);
  out.push_back(first);
  p->out_sum = 0;
  p->out_bits = 0;
  p->out_word = 0;
  auto flush_word = [&] {
    put_be32(out, p->out_word);
    p->out_sum += p->out_word;
    p->out_word = 0;
    p->out_bits = 0;
  };
  for (size_t i = 1; i < length; ++i) {
    code_t const c = codes[x[i]];
    for (unsigned b = 0; b < c.length; ++b) {
      // Bits enter at the bottom and move up, so the earliest one ends in the top bit, where the
      // reader looks first.
      p->out_word = p->out_word << 1 | uint32_t(c.code >> b & 1);
      if (++p->out_bits == 32) flush_word();
    }
  }
  if (p->out_bits) {
    // Moves the leftover bits to the top of the word: 11 bits shift by 21. The reader stops at the
    // sample count, so it never decodes the zeros below them.
    p->out_word <<= 32 - p->out_bits;
    flush_word();
  }
  // Bytes 8 to 11 follow the tag and the sample count. The sum is known only after the last word
  // is flushed.
  for (int b = 0; b < 4; ++b) out[8 + size_t(b)] = uint8_t(p->out_sum >> (24 - 8 * b));
  return 0;
}

int vek_hcom_start_read(wyn_stream_t *ft)
{
  vek_hcom_state_t *p = state_of(ft);
  // Offsets must agree with vek_hcom_stop_write: 65 + 4 + 14 reaches the data length at 83, and 83
  // + 8 + 37 reaches the data fork at 128.
  if (int const r = vek_skip_bytes(ft, 65)) return r;
  if (!read_tag(ft, "FSSD")) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Mac header type is not FSSD");
    return WYN_FAILURE;
  }
  uint32_t data_length, resource_length;
  if (int const r = vek_skip_bytes(ft, 14)) return r;
  if (vek_read_u32(ft, &data_length) || vek_read_u32(ft, &resource_length)) return WYN_FAILURE;
  if (int const r = vek_skip_bytes(ft, 37)) return r;
  if (!read_tag(ft, "HCOM")) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Mac data fork is not HCOM");
    return WYN_FAILURE;
  }
  uint32_t samples, checksum, compression, divisor;
  if (vek_read_u32(ft, &samples) || vek_read_u32(ft, &checksum) ||
      vek_read_u32(ft, &compression))
    return WYN_FAILURE;
  if (compression >= 2) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Bad compression type in HCOM header");
    return WYN_FAILURE;
  }
  if (vek_read_u32(ft, &divisor)) return WYN_FAILURE;
  if (divisor == 0 || divisor > 4) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                         "Bad sampling rate divisor in HCOM header");
    return WYN_FAILURE;
  }
  uint16_t nodes;
  if (vek_read_u16(ft, &nodes)) return WYN_FAILURE;
  ft->encoding.encoding = WYN_ENCODING_HCOM;
  ft->encoding.sample_bits = 8;
  ft->signal.channels = 1;
  // Integer division drops the fraction: divisor 4 gives 5512, not 5512.5.
  ft->signal.sample_rate = double(22050 / divisor);
  if (nodes < 1 || nodes > hcom_max_nodes) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                         "HCOM dictionary size %u is outside 1 to %u", unsigned(nodes),
                         hcom_max_nodes);
    return WYN_FAILURE;
  }
  p->dictionary = static_cast<vek_hcom_node_t *>(vek_calloc(nodes, sizeof(vek_hcom_node_t)));
  p->nodes = nodes;
  for (unsigned i = 0; i < nodes; ++i) {
    uint16_t left, right;
    if (vek_read_u16(ft, &left) || vek_read_u16(ft, &right)) {
      vek_release(p->dictionary);
      return WYN_FAILURE;
    }
    // The cast restores the sign, so a stored 0xFFFF becomes -1 and marks a leaf. The links are
    // not range-checked here; vek_hcom_read does that as it follows them.
    p->dictionary[i].left = int16_t(left);
    p->dictionary[i].right = int16_t(right);
    vek_debug("%d %d", int(left), int(right));
  }
  if (int const r = vek_skip_bytes(ft, 1)) {
    vek_release(p->dictionary);
    return r;
  }
  p->checksum = checksum;
  p->compression = int(compression);
  if (compression == 0) vek_debug("HCOM data using value compression");
  p->sum = 0;
  p->node = 0;
  p->bits_left = -1;
  p->samples_left = samples;
  ft->signal.total_samples = samples;
  ft->data_offset = vek_tell_stream(ft);
  return 0;
}

size_t vek_hcom_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_hcom_state_t *p = state_of(ft);
  size_t done = 0;
  if (len == 0 || !p->dictionary) return 0;
  // The first sample is a plain byte ahead of the code words. It also seeds last_byte, to which
  // the differences are added.
  if (p->bits_left < 0) {
    uint8_t first;
    if (p->samples_left == 0 || vek_read_u8(ft, &first)) return 0;
    p->last_byte = first;
    buf[done++] = wyn_sample_t(uint32_t(first ^ 0x80u) << 24);
    --p->samples_left;
    p->bits_left = 0;
  }
  vek_hcom_node_t const *dict = p->dictionary;
  // A leaf root stands for every remaining sample and takes no bits.
  if (dict[0].left < 0) {
    while (done < len && p->samples_left) {
      buf[done++] = leaf_sample(p, dict[0]);
      --p->samples_left;
    }
    return done;
  }
  while (done < len && p->samples_left) {
    if (p->bits_left == 0) {
      uint32_t word;
      if (vek_read_u32_buf(ft, &word, 1) != 1) {
        vek_set_stream_error(ft, -1, "unexpected EOF in HCOM data");
        return done;
      }
      p->word = word;
      p->bits_left = 32;
      p->sum += word;
    }
    bool const bit = p->word & 0x80000000u;
    p->word <<= 1;
    --p->bits_left;
    int const child = bit ? dict[p->node].right : dict[p->node].left;
    // Checked at each step because the links come straight from the file. A tree with a loop
    // cannot hang the decoder either: every step uses up a bit, so it ends with the data.
    if (child < 0 || unsigned(child) >= p->nodes) {
      vek_set_stream_error(ft, -1, "HCOM dictionary node %u refers to node %d of %u", p->node,
                           child, p->nodes);
      return done;
    }
    p->node = unsigned(child);
    if (dict[p->node].left < 0) {
      buf[done++] = leaf_sample(p, dict[p->node]);
      --p->samples_left;
      p->node = 0;
    }
  }
  return done;
}

int vek_hcom_stop_read(wyn_stream_t *ft)
{
  vek_hcom_state_t *p = state_of(ft);
  vek_release(p->dictionary);
  // Tested before the checksum, because a read that stopped early has not summed all the words.
  // Closing before the last sample is therefore reported as a failure.
  if (p->samples_left) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "not all HCOM data read");
    return WYN_FAILURE;
  }
  if (p->sum != p->checksum) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "checksum error in HCOM data");
    return WYN_FAILURE;
  }
  return 0;
}

int vek_hcom_start_write(wyn_stream_t *ft)
{
  vek_hcom_state_t *p = state_of(ft);
  p->capacity = hcom_buffer_step;
  p->length = 0;
  p->buffer = static_cast<uint8_t *>(vek_realloc(p->buffer, p->capacity));
  return 0;
}

size_t vek_hcom_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_hcom_state_t *p = state_of(ft);
  if (!p->buffer) return 0;
  if (len > p->capacity - p->length) {
    // The data fork states the count in 32 bits; more could never be written.
    if (len > UINT32_MAX - p->length) {
      vek_set_stream_error(ft, WYN_ERROR_NOT_SUPPORTED, "HCOM data beyond 2^32 samples");
      return 0;
    }
    // Rounds up to the next multiple of the step, always beyond what is needed: 5000 bytes held
    // plus 200 new give 10240.
    p->capacity = (p->length + len) / hcom_buffer_step * hcom_buffer_step + hcom_buffer_step;
    p->buffer = static_cast<uint8_t *>(vek_realloc(p->buffer, p->capacity));
  }
  // The raw engine's unsigned 8-bit rule (0x80 is zero).
  size_t clips = 0;
  for (size_t i = 0; i < len; ++i)
    p->buffer[p->length++] = uint8_t(vek_sample_to_offset<24>(buf[i], clips));
  ft->clip_count += clips;
  return len;
}

int vek_hcom_stop_write(wyn_stream_t *ft)
{
  vek_hcom_state_t *p = state_of(ft);
  vek_vector<uint8_t> fork;
  int result = 0;
  // With no samples the fork stays empty: the header then states length 0 and only padding follows
  // it.
  if (p->buffer && p->length) result = vek_hcom_compress(ft, p, fork);
  vek_release(p->buffer);
  if (result) return WYN_FAILURE;

  uint8_t header[hcom_header_size] = {0, 1, 'A'};
  std::memcpy(header + 65, "FSSD", 4);
  uint32_t const fork_length = uint32_t(fork.size());
  for (int b = 0; b < 4; ++b) header[83 + b] = uint8_t(fork_length >> (24 - 8 * b));
  if (vek_writebuf(ft, header, sizeof header) != sizeof header) {
    vek_set_stream_error(ft, errno, "write error in HCOM header");
    return WYN_FAILURE;
  }
  if (!fork.empty() && vek_writebuf(ft, fork.data(), fork.size()) != fork.size()) {
    vek_set_stream_error(ft, errno, "can't write compressed HCOM data");
    return WYN_FAILURE;
  }
  // A full 128 bytes when the length is already a multiple of 128.
  if (vek_write_zero_bytes(ft, hcom_header_size - fork.size() % hcom_header_size))
    return WYN_FAILURE;
  return 0;
}

constexpr char const *const hcom_names[] = {"hcom", nullptr};
constexpr uint32_t hcom_encodings[] = {WYN_ENCODING_HCOM, 8, 0, 0};
constexpr double hcom_rates[] = {22050, 22050 / 2., 22050 / 3., 22050 / 4., 0};
// There is no seek, as a sample depends on the differences before it and on the bit position
// reached.
constexpr wyn_format_handler_t hcom_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Mac FSSD files with Huffman compression",
    .names = hcom_names,
    .flags = WYN_FORMAT_MONO | WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN,
    .start_read = vek_hcom_start_read,
    .read = vek_hcom_read,
    .stop_read = vek_hcom_stop_read,
    .start_write = vek_hcom_start_write,
    .write = vek_hcom_write,
    .stop_write = vek_hcom_stop_write,
    .seek = nullptr,
    .write_encodings = hcom_encodings,
    .write_rates = hcom_rates,
    .private_size = sizeof(vek_hcom_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_hcom_format_fn(void) { return &hcom_record; }
