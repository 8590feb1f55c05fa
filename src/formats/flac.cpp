// FLAC streams through the linked codec library's stream decoder and encoder,
// driven by client callbacks on the stream's own file. The handler places
// decoded blocks into the caller's buffer (keeping what does not fit for the
// next read), maps STREAMINFO and the Vorbis comments, and chooses the
// encoder's level, streamable subset, seek table and comment block.
#include "base/sample_convert.h"
#include "core/getters.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"
#include "formats/vorbis_comment.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <cmath>
#include <cstring>

// The start, transfer and stop functions share one vek_flac_state_t per stream, which the
// library's callbacks reach through the stream pointer given to them as client data. On reading,
// the start runs the decoder through the metadata so that the signal fields are set before the
// first sample; each read then lends its buffer to decoder_write and steps the decoder until the
// request is met or nothing more comes. On writing, every setting and metadata block is handed
// over before init, each write narrows the samples to the encoder's width, and the stop finishes
// the encoder before anything it points to is freed.
#define VEK_SOURCE "..\\src\\flac.c"

namespace {

// Lives in the stream's private_data. The code uses metadata_count, leftover_count and eof before
// assigning them, so the block must arrive zeroed.
struct vek_flac_state_t {
  uint32_t bits_per_sample;
  uint32_t channels;
  uint32_t sample_rate;
  uint64_t total_samples; // per channel; 0 = unknown

  // Reading: where the write callback puts the next sample, and how many
  // samples (all channels) the current request still wants.
  wyn_sample_t *request_buffer;
  size_t request_count;
  // Samples of the last block beyond the request; the unread ones are
  // leftover_buffer[leftover_start .. leftover_start + leftover_count).
  wyn_sample_t *leftover_buffer;
  uint32_t leftover_count;
  uint32_t leftover_start;
  // Counted in samples, not bytes. It grows with the largest remainder seen and drops to 0 only
  // when the buffer is freed.
  uint32_t leftover_capacity;
  FLAC__StreamDecoder *decoder;
  // Set when a decoder step delivers no samples or a seek lands exactly on the end, and cleared by
  // other seeks. It also decides whether a checksum mismatch is reported at the stop.
  bool eof;

  // Writing.
  FLAC__int32 *encode_buffer;
  size_t encode_capacity;
  FLAC__StreamEncoder *encoder;
  // Holds at most a seek table and a comment block; the first metadata_count entries are owned
  // here. The encoder keeps pointers to the blocks, so they must outlive it.
  FLAC__StreamMetadata *metadata[2];
  uint32_t metadata_count;
};

constexpr int max_level = 8;
// Seek points are placed every this many seconds.
constexpr unsigned seek_spacing_seconds = 10;
// A length that would need more seek points than this (about 91 hours) is
// taken for a placeholder rather than a real length.
constexpr uint64_t max_seek_points = 1u << 15;
// The widest per-channel count that STREAMINFO can hold.
constexpr uint64_t max_frames = uint64_t(1) << 36;

vek_flac_state_t *state_of(void *client)
{
  return static_cast<vek_flac_state_t *>(static_cast<wyn_stream_t *>(client)->private_data);
}

// A value of a `bits`-wide sample, left-justified to 32 bits.
inline wyn_sample_t left_justify(FLAC__int32 v, unsigned shift)
{
  // The shift is done on the unsigned value so that negative samples keep their bit pattern: a
  // 16-bit -1 shifted by 16 gives 0xFFFF0000, which is -65536.
  return wyn_sample_t(uint32_t(v) << shift);
}

// ------------------------------------------------------------------ decoder callbacks

FLAC__StreamDecoderReadStatus decoder_read(FLAC__StreamDecoder const *, FLAC__byte buffer[],
                                           size_t *bytes, void *client)
{
  auto *ft = static_cast<wyn_stream_t *>(client);
  // A request for no bytes is aborted here, so that a count of 0 further down can only mean that
  // the file had nothing left.
  if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  *bytes = vek_readbuf(ft, buffer, *bytes);
  // The error test comes before the count test, because a failed read can also yield 0 bytes and
  // would otherwise pass for a normal end.
  if (vek_stream_error(ft)) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus decoder_seek(FLAC__StreamDecoder const *, FLAC__uint64 offset,
                                           void *client)
{
  auto *ft = static_cast<wyn_stream_t *>(client);
  // The seek takes a signed offset, so a value above INT64_MAX is refused before the cast could
  // turn it negative.
  if (offset > uint64_t(INT64_MAX) || vek_seek_stream(ft, int64_t(offset), SEEK_SET) != 0)
    return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus decoder_tell(FLAC__StreamDecoder const *, FLAC__uint64 *offset,
                                           void *client)
{
  *offset = vek_tell_stream(static_cast<wyn_stream_t *>(client));
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus decoder_length(FLAC__StreamDecoder const *, FLAC__uint64 *length,
                                               void *client)
{
  *length = vek_filelength(static_cast<wyn_stream_t *>(client));
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool decoder_eof(FLAC__StreamDecoder const *, void *client)
{
  return vek_stream_eof(static_cast<wyn_stream_t *>(client)) != 0;
}

void decoder_metadata(FLAC__StreamDecoder const *, FLAC__StreamMetadata const *block,
                      void *client)
{
  auto *ft = static_cast<wyn_stream_t *>(client);
  vek_flac_state_t *p = state_of(client);
  // Runs while vek_flac_start_read processes the metadata. The values are only stored here; the
  // start checks them and copies them to the stream. Block types other than the two handled here
  // are ignored.
  if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
    p->bits_per_sample = block->data.stream_info.bits_per_sample;
    p->channels = block->data.stream_info.channels;
    p->sample_rate = block->data.stream_info.sample_rate;
    p->total_samples = block->data.stream_info.total_samples;
  } else if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
    FLAC__StreamMetadata_VorbisComment const &vc = block->data.vorbis_comment;
    // An empty block returns before the duplicate test, so it neither sets comments nor causes the
    // warning when a filled block follows.
    if (vc.num_comments == 0) return;
    if (ft->out_of_band.comments) {
      vek_warn("multiple Vorbis comment block ignored");
      return;
    }
    for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) {
      // Entries carry a length; the text need not end in a zero byte.
      FLAC__StreamMetadata_VorbisComment_Entry const &e = vc.comments[i];
      // The extra zeroed byte terminates the text, and an entry of length 0 becomes an empty
      // string. The length is widened before 1 is added so that the sum is not computed in 32
      // bits.
      char *text = static_cast<char *>(vek_calloc(1, size_t(e.length) + 1));
      if (e.length) std::memcpy(text, e.entry, e.length);
      wyn_append_comment(&ft->out_of_band.comments, text);
      vek_free(text);
    }
  }
}

void decoder_error(FLAC__StreamDecoder const *, FLAC__StreamDecoderErrorStatus status,
                   void *client)
{
  // This callback has no return value with which to stop the decoder. It records the error, and
  // vek_flac_read goes on for as long as steps succeed and deliver samples.
  vek_set_stream_error(static_cast<wyn_stream_t *>(client), WYN_ERROR_INVALID_ARGUMENT, "%s",
                       FLAC__StreamDecoderErrorStatusString[status]);
}

// Room for `count` leftover samples; the old ones are gone.
void reserve_leftovers(vek_flac_state_t *p, uint32_t count)
{
  // Nothing is copied from the old buffer: a read steps the decoder only once earlier leftovers
  // are used up, and a seek drops them first.
  if (count > p->leftover_capacity) {
    vek_free(p->leftover_buffer);
    p->leftover_buffer = static_cast<wyn_sample_t *>(vek_realloc(nullptr, count * sizeof(wyn_sample_t)));
    p->leftover_capacity = count;
  }
  p->leftover_start = 0;
  p->leftover_count = count;
}

void free_leftovers(vek_flac_state_t *p)
{
  // The capacity is cleared along with the buffer, so that a later reserve_leftovers allocates
  // again instead of trusting the old size.
  vek_release(p->leftover_buffer);
  p->leftover_count = p->leftover_start = p->leftover_capacity = 0;
}

FLAC__StreamDecoderWriteStatus decoder_write(FLAC__StreamDecoder const *, FLAC__Frame const *frame,
                                             FLAC__int32 const *const buffer[], void *client)
{
  auto *ft = static_cast<wyn_stream_t *>(client);
  vek_flac_state_t *p = state_of(client);
  FLAC__FrameHeader const &h = frame->header;
  // The stream's channels, rate and width were announced from STREAMINFO. A frame that differs
  // would be interleaved and scaled wrongly for the caller, so decoding stops.
  if (h.bits_per_sample != p->bits_per_sample || h.channels != p->channels ||
      h.sample_rate != p->sample_rate) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT,
                         "FLAC ERROR: parameters differ between frame and header");
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // The buffer is lent only for the duration of a read or a seek; both set the pointer back to
  // null afterwards.
  if (!p->request_buffer) {
    vek_warn("FLAC ERROR: entered write callback without a buffer (Wyn bug)");
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  unsigned const channels = h.channels;
  // A 16-bit stream gets a shift of 16, so a sample of 1 becomes 65536. The guard keeps the
  // unsigned subtraction from wrapping for widths above 32.
  unsigned const shift = h.bits_per_sample < 32 ? 32 - h.bits_per_sample : 0;
  // At most 65535 frames of 8 channels: the block fits 32 bits.
  uint32_t const actual = h.blocksize * channels;
  // The request takes whole samples, not whole frames: a count that is not
  // a multiple of the channels ends mid-frame and the rest waits.
  uint32_t const taken = actual < p->request_count ? actual : uint32_t(p->request_count);
  // The old position is kept in out because request_buffer moves on at once, ready for the next
  // block of the same read. For example, a stereo block of 4096 frames holds 8192 samples; a
  // request for 5000 takes 5000 and leaves 3192.
  wyn_sample_t *out = p->request_buffer;
  p->request_buffer += taken;
  p->request_count -= taken;
  if (actual > taken) reserve_leftovers(p, actual - taken);

  uint32_t i = 0;
  for (unsigned f = 0; f < h.blocksize; ++f) {
    for (unsigned c = 0; c < channels; ++c, ++i) {
      // The library delivers one array per channel, while the caller wants the channels
      // interleaved. The running index i counts interleaved samples and selects the destination;
      // leftovers begin at index 0 because reserve_leftovers has just reset the start.
      wyn_sample_t const v = left_justify(buffer[c][f], shift);
      if (i < taken)
        out[i] = v;
      else
        p->leftover_buffer[i - taken] = v;
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// ------------------------------------------------------------------ reading

int decoder_failure(wyn_stream_t *ft, vek_flac_state_t *p, int code, char const *text)
{
  vek_set_stream_error(ft, code, "%s", text);
  // Failures in vek_flac_start_read pass through here. The null pointer tells vek_flac_seek and
  // vek_flac_stop_read that there is no decoder to use.
  if (p->decoder) {
    FLAC__stream_decoder_delete(p->decoder);
    p->decoder = nullptr;
  }
  return WYN_FAILURE;
}

int vek_flac_start_read(wyn_stream_t *ft)
{
  auto *p = static_cast<vek_flac_state_t *>(ft->private_data);
  vek_debug("API version %u", 10u);
  p->decoder = FLAC__stream_decoder_new();
  if (!p->decoder)
    return decoder_failure(ft, p, WYN_ERROR_NO_MEMORY, "FLAC ERROR creating the decoder instance");
  // This has to be set before init. The outcome only appears when vek_flac_stop_read finishes the
  // decoder.
  FLAC__stream_decoder_set_md5_checking(p->decoder, true);
  // By default the library passes on STREAMINFO alone; without this call decoder_metadata would
  // get no Vorbis comments.
  FLAC__stream_decoder_set_metadata_respond_all(p->decoder);
  bool const seekable = ft->is_seekable;
  // Null callbacks tell the library that the stream cannot seek. The four go together: the library
  // rejects a seek callback that comes without tell, length and eof.
  if (FLAC__stream_decoder_init_stream(p->decoder, decoder_read, seekable ? decoder_seek : nullptr,
                                       seekable ? decoder_tell : nullptr,
                                       seekable ? decoder_length : nullptr,
                                       seekable ? decoder_eof : nullptr, decoder_write,
                                       decoder_metadata, decoder_error,
                                       ft) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return decoder_failure(ft, p, WYN_ERROR_INVALID_HEADER, "FLAC ERROR initialising decoder");
  // Stops ahead of the first audio frame, so decoder_write is not called before vek_flac_read has
  // lent it a buffer.
  if (!FLAC__stream_decoder_process_until_end_of_metadata(p->decoder)) {
    FLAC__stream_decoder_finish(p->decoder);
    return decoder_failure(ft, p, WYN_ERROR_INVALID_HEADER, "FLAC ERROR whilst decoding metadata");
  }
  // The states numbered above END_OF_STREAM are the library's error states. Channels or width
  // still at 0 mean that no usable STREAMINFO arrived.
  if (FLAC__stream_decoder_get_state(p->decoder) > FLAC__STREAM_DECODER_END_OF_STREAM ||
      p->channels == 0 || p->bits_per_sample == 0) {
    FLAC__stream_decoder_finish(p->decoder);
    return decoder_failure(ft, p, WYN_ERROR_INVALID_HEADER, "FLAC ERROR during metadata decoding");
  }
  ft->encoding.encoding = WYN_ENCODING_FLAC;
  ft->signal.sample_rate = p->sample_rate;
  ft->encoding.sample_bits = p->bits_per_sample;
  ft->signal.channels = p->channels;
  // At most 2^36 frames of 8 channels: no overflow.
  ft->signal.total_samples = p->total_samples * p->channels;
  return 0;
}

size_t vek_flac_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  auto *p = static_cast<vek_flac_state_t *>(ft->private_data);
  size_t done = 0;
  // Leftovers are older than anything the decoder will deliver next, so they go out first. With
  // 3192 waiting and n = 5000, this copies 3192 and asks the decoder for 1808; the next
  // 8192-sample block then leaves 6384.
  if (p->leftover_count) {
    size_t const k = n < p->leftover_count ? n : p->leftover_count;
    std::memcpy(buf, p->leftover_buffer + p->leftover_start, k * sizeof *buf);
    p->leftover_start += uint32_t(k);
    p->leftover_count -= uint32_t(k);
    done = k;
  }
  p->request_buffer = buf + done;
  p->request_count = n - done;
  while (p->request_count > 0 && !p->eof) {
    size_t const before = p->request_count;
    // A failed step ends the read without setting eof, so the samples already placed are still
    // returned and the stop does not treat the stream as fully decoded.
    if (!FLAC__stream_decoder_process_single(p->decoder)) break;
    // A step that succeeds without filling any of the request means that the stream has ended.
    if (p->request_count == before) p->eof = true;
  }
  p->request_buffer = nullptr;
  // The request started at n minus the leftovers served, so this difference counts both sources.
  // It must be taken before request_count is cleared.
  size_t const result = n - p->request_count;
  p->request_count = 0;
  return result;
}

// Carried out at once: the decoder delivers the target block from the target
// frame on, and all of it goes to the leftovers for the next read.
int vek_flac_seek(wyn_stream_t *ft, uint64_t offset)
{
  auto *p = static_cast<vek_flac_state_t *>(ft->private_data);
  if (ft->mode != 'r' || !p->decoder) return WYN_FAILURE;
  // The offset counts samples of all channels, and the division rounds down to a whole frame: in
  // stereo, offset 88201 leads to frame 44100, which starts at sample 88200.
  uint64_t const frame = offset / (ft->signal.channels ? ft->signal.channels : 1);
  p->leftover_count = p->leftover_start = 0;
  // The library refuses a target at or past the known total. The exact end is still a valid
  // position, so it is handled here, and later reads return 0.
  if (p->total_samples && frame == p->total_samples) {
    p->eof = true;
    return 0;
  }
  p->eof = false;
  // Only a non-null address is needed to pass the check in decoder_write. With request_count at 0
  // nothing is stored in target, and the whole block becomes leftovers.
  wyn_sample_t target;
  p->request_buffer = &target;
  p->request_count = 0;
  bool const ok = FLAC__stream_decoder_seek_absolute(p->decoder, frame);
  p->request_buffer = nullptr;
  if (!ok) {
    // A failed seek leaves the decoder unusable until it is flushed.
    FLAC__stream_decoder_flush(p->decoder);
    // The callback may have stored a block before the seek failed; those samples must not turn up
    // in the next read.
    p->leftover_count = p->leftover_start = 0;
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT, "FLAC ERROR: cannot seek to sample %llu",
                         static_cast<unsigned long long>(offset));
    return WYN_FAILURE;
  }
  return 0;
}

int vek_flac_stop_read(wyn_stream_t *ft)
{
  auto *p = static_cast<vek_flac_state_t *>(ft->private_data);
  if (p->decoder) {
    // Finishing returns false when the MD5 sum does not match. A partly decoded stream cannot
    // match the sum of the whole, hence the test of eof. A mismatch only warns; the stop still
    // succeeds.
    if (!FLAC__stream_decoder_finish(p->decoder) && p->eof)
      vek_warn("decoder MD5 checksum mismatch.");
    FLAC__stream_decoder_delete(p->decoder);
    p->decoder = nullptr;
  }
  free_leftovers(p);
  return 0;
}

// ------------------------------------------------------------------ encoder callbacks

FLAC__StreamEncoderWriteStatus encoder_write(FLAC__StreamEncoder const *, FLAC__byte const buffer[],
                                             size_t bytes, uint32_t, uint32_t, void *client)
{
  auto *ft = static_cast<wyn_stream_t *>(client);
  // A short write counts as fatal, which puts the encoder in an error state that vek_flac_write
  // and vek_flac_stop_write then see.
  return vek_writebuf(ft, buffer, bytes) == bytes ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                  : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

FLAC__StreamEncoderSeekStatus encoder_seek(FLAC__StreamEncoder const *, FLAC__uint64 offset,
                                           void *client)
{
  auto *ft = static_cast<wyn_stream_t *>(client);
  // Unsupported is not an error to the library: encoding goes on, but the header keeps the values
  // written at the start.
  if (!ft->is_seekable) return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
  if (offset > uint64_t(INT64_MAX) || vek_seek_stream(ft, int64_t(offset), SEEK_SET) != 0)
    return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus encoder_tell(FLAC__StreamEncoder const *, FLAC__uint64 *offset,
                                           void *client)
{
  auto *ft = static_cast<wyn_stream_t *>(client);
  if (!ft->is_seekable) return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
  *offset = vek_tell_stream(ft);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// The library rewrites STREAMINFO and the seek table itself when it can seek.
void encoder_metadata(FLAC__StreamEncoder const *, FLAC__StreamMetadata const *, void *) {}

// ------------------------------------------------------------------ writing

void release_encoder(vek_flac_state_t *p)
{
  // The encoder goes first because it still points to the metadata blocks deleted below. Resetting
  // the pointers and counts makes a second call harmless.
  if (p->encoder) {
    FLAC__stream_encoder_delete(p->encoder);
    p->encoder = nullptr;
  }
  for (uint32_t i = 0; i < p->metadata_count; ++i) FLAC__metadata_object_delete(p->metadata[i]);
  p->metadata_count = 0;
  vek_release(p->encode_buffer);
  p->encode_capacity = 0;
}

int encoder_failure(wyn_stream_t *ft, vek_flac_state_t *p, int code, char const *text)
{
  vek_set_stream_error(ft, code, "%s", text);
  release_encoder(p);
  return WYN_FAILURE;
}

bool standard_rate(double rate)
{
  // The comparison is exact, so 44100.5 or a rate missing from this list, such as 88200, turns the
  // streamable subset off.
  for (double r : {8000., 16000., 22050., 24000., 32000., 44100., 48000., 96000.})
    if (rate == r) return true;
  return false;
}

} // namespace

// Frames per channel of a length the writer can trust, or 0. Reserved values,
// counts that STREAMINFO cannot hold and placeholder counts that would need
// an absurd seek table all count as unknown.
extern "C" uint64_t vek_flac_known_frames(uint64_t total_samples, unsigned channels,
                                          unsigned rate)
{
  if (total_samples == WYN_LENGTH_UNSPECIFIED || total_samples == WYN_LENGTH_UNKNOWN ||
      total_samples == WYN_LENGTH_IGNORE || channels == 0 || rate == 0)
    return 0;
  // The division drops a trailing partial frame, and a total of 0 comes out as 0, which also means
  // unknown.
  uint64_t const frames = total_samples / channels;
  // The field has 36 bits, so 2^36 itself no longer fits.
  if (frames >= max_frames) return 0;
  // The product is computed in 64 bits so that a high rate cannot wrap it. At 44100 Hz a point
  // covers 441000 frames, and lengths from 32769 * 441000 = 14451129000 frames on count as
  // unknown.
  if (frames / (uint64_t(rate) * seek_spacing_seconds) > max_seek_points) return 0;
  return frames;
}

namespace {

int vek_flac_start_write(wyn_stream_t *ft)
{
  auto *p = static_cast<vek_flac_state_t *>(ft->private_data);
  double const c = ft->encoding.compression;
  int level = max_level;
  // HUGE_VAL stands for a level that was not chosen and leaves the maximum in place.
  if (c != HUGE_VAL) {
    // Written as a negated condition so that NaN, which fails every comparison, is refused as
    // well; 5.5 fails the floor test. Nothing has been created yet, so a plain return is enough.
    if (!(c >= 0 && c <= max_level && c == std::floor(c))) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT,
                           "FLAC compression level must be a whole number from 0 to %i",
                           max_level);
      return WYN_FAILURE;
    }
    level = int(c);
  }
  p->encoder = FLAC__stream_encoder_new();
  if (!p->encoder)
    return encoder_failure(ft, p, WYN_ERROR_NO_MEMORY, "FLAC ERROR creating the encoder instance");

  // vek_flac_write selects its conversion by this field, so it must equal the width given to the
  // encoder.
  p->bits_per_sample = ft->encoding.sample_bits;
  ft->signal.precision_bits = p->bits_per_sample;
  vek_report("encoding at %i bits per sample", int(p->bits_per_sample));
  double const rate = ft->signal.sample_rate;
  // Rates beyond the field saturate; the encoder refuses them at init.
  unsigned const irate = vek_header_round_u32(rate, UINT32_MAX);
  FLAC__stream_encoder_set_channels(p->encoder, ft->signal.channels);
  FLAC__stream_encoder_set_bits_per_sample(p->encoder, p->bits_per_sample);
  FLAC__stream_encoder_set_sample_rate(p->encoder, irate);
  if (!standard_rate(rate)) {
    vek_report("non-standard rate; output may not be streamable");
    FLAC__stream_encoder_set_streamable_subset(p->encoder, false);
  }
  FLAC__stream_encoder_set_compression_level(p->encoder, unsigned(level));

  // With an unknown length the encoder gets neither an estimate nor a seek table. The estimate
  // goes into STREAMINFO at init and remains there if the output cannot seek.
  if (uint64_t const frames =
          vek_flac_known_frames(ft->signal.total_samples, ft->signal.channels, irate)) {
    FLAC__stream_encoder_set_total_samples_estimate(p->encoder, frames);
    FLAC__StreamMetadata *table = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    if (!table)
      return encoder_failure(ft, p, WYN_ERROR_NO_MEMORY,
                             "FLAC ERROR creating the encoder seek table template");
    // The table is recorded before points are added, so that encoder_failure frees it if that step
    // fails. The comment block below is handled the same way.
    p->metadata[p->metadata_count++] = table;
    // Taken from the unrounded rate and rounded to the nearest frame: 44100 Hz gives a point every
    // 441000 frames. The call below takes 32 bits, so larger spacings are capped.
    uint64_t const spacing = uint64_t(rate * seek_spacing_seconds + 0.5);
    if (!FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
            table, spacing < UINT32_MAX ? unsigned(spacing) : UINT32_MAX, frames))
      return encoder_failure(ft, p, WYN_ERROR_NO_MEMORY,
                             "FLAC ERROR creating the encoder seek table points");
    table->is_last = false;
  }

  if (wyn_comments_t comments = ft->out_of_band.comments) {
    FLAC__StreamMetadata *block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (!block)
      return encoder_failure(ft, p, WYN_ERROR_NO_MEMORY,
                             "FLAC ERROR creating the encoder comment block");
    p->metadata[p->metadata_count++] = block;
    for (char **c = comments; *c; ++c) {
      size_t n;
      char *text = vek_vorbis_comment_entry(*c, &n);
      FLAC__StreamMetadata_VorbisComment_Entry entry;
      entry.length = FLAC__uint32(n);
      entry.entry = reinterpret_cast<FLAC__byte *>(text);
      // The length is tested first, so an entry whose length was cut by the cast is not appended.
      // The final argument makes the library copy the text, which lets it be freed on both
      // outcomes.
      bool const ok = n <= UINT32_MAX &&
                      FLAC__metadata_object_vorbiscomment_append_comment(block, entry, true);
      vek_free(text);
      if (!ok)
        return encoder_failure(ft, p, WYN_ERROR_NO_MEMORY,
                               "FLAC ERROR adding a comment to the encoder comment block");
    }
  }
  if (p->metadata_count &&
      !FLAC__stream_encoder_set_metadata(p->encoder, p->metadata, p->metadata_count))
    return encoder_failure(ft, p, WYN_ERROR_NO_MEMORY, "FLAC ERROR setting the encoder metadata");

  // Init writes the stream header through encoder_write straight away, so settings and metadata
  // can no longer be changed after this call.
  FLAC__StreamEncoderInitStatus const status = FLAC__stream_encoder_init_stream(
      p->encoder, encoder_write, encoder_seek, encoder_tell, encoder_metadata, ft);
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    return encoder_failure(ft, p, WYN_ERROR_INVALID_ARGUMENT,
                           FLAC__StreamEncoderInitStatusString[status]);
  return 0;
}

size_t vek_flac_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  auto *p = static_cast<vek_flac_state_t *>(ft->private_data);
  unsigned const channels = ft->signal.channels ? ft->signal.channels : 1;
  // Only whole frames can be encoded; a partial one is not reported as written.
  size_t const frames = n / channels;
  n = frames * channels;
  // The buffer is kept between calls and replaced only by a larger one. Its old contents are
  // already encoded, so they are not carried over.
  if (n > p->encode_capacity) {
    vek_free(p->encode_buffer);
    p->encode_buffer = static_cast<FLAC__int32 *>(vek_realloc(nullptr, n * sizeof(FLAC__int32)));
    p->encode_capacity = n;
  }
  FLAC__int32 *out = p->encode_buffer;
  uint64_t clips = 0;
  switch (p->bits_per_sample) {
  case 8:
    for (size_t i = 0; i < n; ++i) {
      wyn_sample_t const s = buf[i];
      // Adding half an output step before the shift rounds to nearest: 0x01800000 becomes 2. From
      // 0x7F800000 on, that sum would overflow 32 bits, so those samples are set to 127 and
      // counted as clipped.
      if (s >= 0x7F800000) {
        out[i] = 127;
        ++clips;
      } else {
        out[i] = (s + 0x800000) >> 24;
      }
    }
    break;
  case 16:
    for (size_t i = 0; i < n; ++i) out[i] = vek_sample_to_16(buf[i], clips);
    break;
  case 24:
    for (size_t i = 0; i < n; ++i) {
      wyn_sample_t const s = buf[i];
      // The same rounding with a half step of 128: 0x7FFFFF7F is the largest sample that still
      // fits and gives 0x7FFFFF.
      if (s >= 0x7FFFFF80) {
        out[i] = 0x7FFFFF;
        ++clips;
      } else {
        out[i] = (s + 128) >> 8;
      }
    }
    break;
  default:
    // Other widths get the 32-bit samples unscaled; flac_encodings offers only 8, 16 and 24 for
    // writing.
    std::memcpy(out, buf, n * sizeof *out);
    break;
  }
  ft->clip_count += clips;
  if (frames && !FLAC__stream_encoder_process_interleaved(p->encoder, out, uint32_t(frames)))
    return 0;
  // The encoder buffers samples until a block is full, so how much of a failed call was stored is
  // not known and 0 is returned.
  return FLAC__stream_encoder_get_state(p->encoder) == FLAC__STREAM_ENCODER_OK ? n : 0;
}

int vek_flac_stop_write(wyn_stream_t *ft)
{
  auto *p = static_cast<vek_flac_state_t *>(ft->private_data);
  if (!p->encoder) return WYN_FAILURE;
  // The state must be read before finishing, because that resets the encoder and an earlier error
  // could no longer be seen.
  bool ok = FLAC__stream_encoder_get_state(p->encoder) == FLAC__STREAM_ENCODER_OK;
  // Finishing encodes the last block and writes it: a failure there loses data.
  if (!FLAC__stream_encoder_finish(p->encoder)) ok = false;
  release_encoder(p);
  if (!ok) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT,
                         "FLAC ERROR: failed to encode to end of stream");
    return WYN_FAILURE;
  }
  return 0;
}

char const *const flac_names[] = {"flac", nullptr};
// An encoding is followed by its sample widths up to a 0, and a second 0 ends the whole list.
constexpr uint32_t flac_encodings[] = {WYN_ENCODING_FLAC, 8, 16, 24, 0, 0};

// With no list of write rates, the rate is judged in vek_flac_start_write, which reports an
// unusual one but still passes it to the encoder.
constexpr wyn_format_handler_t flac_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Free Lossless Audio CODEC compressed audio",
    .names = flac_names,
    .flags = 0,
    .start_read = vek_flac_start_read,
    .read = vek_flac_read,
    .stop_read = vek_flac_stop_read,
    .start_write = vek_flac_start_write,
    .write = vek_flac_write,
    .stop_write = vek_flac_stop_write,
    .seek = vek_flac_seek,
    .write_encodings = flac_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_flac_state_t)
};

} // namespace

// The record is static and shared by all FLAC streams, so the caller must not free it.
extern "C" wyn_format_handler_t const *vek_flac_format_fn(void) { return &flac_record; }
