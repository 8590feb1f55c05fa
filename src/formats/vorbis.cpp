// Ogg Vorbis: reading through the linked file reader's callbacks, writing
// through the variable-bit-rate encoder with our own Ogg paging. Decoded audio
// comes as 16-bit little-endian values, buffered between requests.
#include "base/sample_convert.h"
#include "core/getters.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"
#include "formats/vorbis_comment.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <climits>
#include <cmath>
#include <cstring>

// Connects the library's sample streams to libvorbisfile for decoding and to libvorbis and libogg
// for encoding. On reading, the callbacks feed stream bytes to the decoder, fill_buffer collects
// the decoded audio, and vek_vorbis_read turns it into samples until the data ends or a chained
// link changes layout. On writing, vek_vorbis_start_write sends the header pages, vek_vorbis_write
// hands over frames and drain_encoder pages out the finished packets. The stop must follow,
// because it makes the encoder give up its last blocks. Both directions keep their state in the
// stream's private data.
#define VEK_SOURCE "..\\src\\vorbis.c"

namespace {

// The block refers to the dsp state and the dsp state to the info, so they are set up from info to
// block and cleared in reverse. The page and packet are only views of memory the library owns, and
// nothing frees them.
struct vek_vorbis_encoder_t {
  ogg_stream_state stream;
  ogg_page page;
  ogg_packet packet;
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_info info;
};

// Reading uses the fields from file to eof, writing only encoder_state.
struct vek_vorbis_state_t {
  OggVorbis_File *file;
  unsigned char *buffer; // 16-bit little-endian signed values
  size_t buffer_length;
  size_t start; // next unread byte
  size_t end;   // bytes filled
  // The link whose layout was last accepted; -1 makes fill_buffer check the first data it decodes.
  int32_t current_section;
  int32_t eof;
  vek_vorbis_encoder_t *encoder_state;
};

constexpr size_t read_buffer_bytes = 4096;

// ------------------------------------------------------------------ file callbacks

size_t callback_read(void *ptr, size_t size, size_t count, void *source)
{
  // Refuses a product that would overflow, and a zero size that would divide by zero.
  if (size == 0 || count > SIZE_MAX / size) return 0;
  // The result counts whole items, as fread does.
  return vek_readbuf(static_cast<wyn_stream_t *>(source), ptr, size * count) / size;
}

// The reader takes any nonzero result for "cannot seek": always -1.
int callback_seek(void *source, ogg_int64_t offset, int whence)
{
  auto *ft = static_cast<wyn_stream_t *>(source);
  // A failure here makes the library treat the input as a plain forward stream with a single
  // current link.
  if (!ft->is_seekable) return -1;
  return vek_seek_stream(ft, offset, whence) == 0 ? 0 : -1;
}

// ov_clear calls this; the stream stays open because the decoder does not own it.
int callback_close(void *) { return 0; }

long callback_tell(void *source)
{
  uint64_t const pos = vek_tell_stream(static_cast<wyn_stream_t *>(source));
  // Where long has 32 bits, a position past 2 GiB cannot be expressed and is reported as a
  // failure.
  return pos > uint64_t(LONG_MAX) ? -1 : long(pos);
}

// ------------------------------------------------------------------ reading

int vek_vorbis_start_read(wyn_stream_t *ft)
{
  auto *p = static_cast<vek_vorbis_state_t *>(ft->private_data);
  p->file = static_cast<OggVorbis_File *>(vek_calloc(1, sizeof(OggVorbis_File)));
  ov_callbacks const callbacks = {callback_read, callback_seek, callback_close, callback_tell};
  // A failed open leaves the file record cleared.
  if (ov_open_callbacks(ft, p->file, nullptr, 0, callbacks) < 0) {
    vek_release(p->file);
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Input not an Ogg Vorbis audio stream");
    return WYN_FAILURE;
  }
  // Opening a seekable chain leaves the reader in its last link.
  long const links = ov_streams(p->file);
  // Returns to the first link, so that decoding and the comments read below begin there.
  if (ft->is_seekable && links > 1 && ov_raw_seek(p->file, 0) != 0) {
    ov_clear(p->file);
    vek_release(p->file);
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Input not an Ogg Vorbis audio stream");
    return WYN_FAILURE;
  }
  // Index 0 names the first link; a stream that cannot seek knows only its current one, -1.
  vorbis_info const *vi = ov_info(p->file, ft->is_seekable ? 0 : -1);
  if (!vi || vi->channels <= 0 || vi->rate <= 0) {
    ov_clear(p->file);
    vek_release(p->file);
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Input not an Ogg Vorbis audio stream");
    return WYN_FAILURE;
  }
  ft->encoding.encoding = WYN_ENCODING_VORBIS;
  ft->signal.sample_rate = double(vi->rate);
  ft->signal.channels = uint32_t(vi->channels);
  if (ft->is_seekable) {
    // Only the links of the first one's layout are read (see fill_buffer).
    // The reader reports failure as a negative total.
    uint64_t frames = 0;
    // Stops at the first differing link instead of passing over it, because reading stops there
    // too. Stereo links of 1000 and 500 frames followed by a mono one of 300 give 1500 frames, or
    // 3000 samples.
    for (long i = 0; i < links; ++i) {
      vorbis_info const *li = ov_info(p->file, int(i));
      ogg_int64_t const n = ov_pcm_total(p->file, int(i));
      if (!li || li->channels != vi->channels || li->rate != vi->rate || n < 0) break;
      frames += uint64_t(n);
    }
    ft->signal.total_samples = frames * ft->signal.channels;
  }
  if (vorbis_comment const *vc = ov_comment(p->file, -1)) {
    for (int i = 0; i < vc->comments; ++i)
      if (vc->user_comments[i]) wyn_append_comment(&ft->out_of_band.comments, vc->user_comments[i]);
  }
  // The buffer holds whole frames of two-byte values: with 6 channels a frame is 12 bytes, so 4096
  // is cut to 4092.
  size_t const frame_bytes = size_t(vi->channels) * 2;
  p->buffer_length = read_buffer_bytes - read_buffer_bytes % frame_bytes;
  p->buffer = static_cast<unsigned char *>(vek_calloc(1, p->buffer_length));
  p->start = p->end = 0;
  p->eof = 0;
  p->current_section = -1;
  return 0;
}

// Refills the buffer; false when nothing more comes.
bool fill_buffer(wyn_stream_t *ft, vek_vorbis_state_t *p)
{
  // Called only when less than one value is left unread, so nothing of use is discarded.
  p->start = p->end = 0;
  while (p->end < p->buffer_length) {
    int section = p->current_section;
    // The trailing arguments ask for little-endian, two-byte, signed values. One call may return
    // far less than requested, hence the loop.
    long const got = ov_read(p->file, reinterpret_cast<char *>(p->buffer + p->end),
                             int(p->buffer_length - p->end), 0, 2, 1, &section);
    if (got == OV_HOLE) {
      vek_warn("Warning: hole in stream; probably harmless");
      continue;
    }
    // Zero is the end of the data and a negative value an error; both end the reading, and what
    // was already gathered is still delivered.
    if (got <= 0) {
      p->eof = 1;
      break;
    }
    if (section != p->current_section) {
      // A later link of a chain may change the layout: interleaving it as
      // if nothing changed would garble the output.
      vorbis_info const *vi = ov_info(p->file, section);
      if (!vi || uint32_t(vi->channels) != ft->signal.channels ||
          double(vi->rate) != ft->signal.sample_rate) {
        vek_warn("chained stream changes channels or rate; stopping here");
        // The end index has not moved yet, so the bytes just decoded from the new link are dropped
        // while those before them are kept.
        p->eof = 1;
        break;
      }
      p->current_section = section;
    }
    p->end += size_t(got);
  }
  // True even with eof set if some bytes came in; the caller uses them up before it looks at eof.
  return p->end > 0;
}

size_t vek_vorbis_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  auto *p = static_cast<vek_vorbis_state_t *>(ft->private_data);
  size_t done = 0;
  while (done < n) {
    if (p->start + 1 >= p->end) {
      if (p->eof || !fill_buffer(ft, p)) break;
      if (p->end < 2) break;
    }
    // Joining the bytes by hand gives the same value on any host: 0x34, 0x12 becomes 0x1234, and
    // 0xFF, 0xFF becomes -1 after the cast.
    uint16_t const v = uint16_t(p->buffer[p->start] | (p->buffer[p->start + 1] << 8));
    buf[done++] = vek_sample_from_16(int16_t(v));
    p->start += 2;
  }
  return done;
}

int vek_vorbis_seek(wyn_stream_t *ft, uint64_t offset)
{
  auto *p = static_cast<vek_vorbis_state_t *>(ft->private_data);
  if (!p->file) return WYN_FAILURE;
  // The offset counts samples over all channels, the decoder counts frames. An offset inside a
  // frame goes back to its start: 9 in stereo gives frame 4, which is sample 8.
  uint64_t const frame = offset / (ft->signal.channels ? ft->signal.channels : 1);
  int const r = frame > uint64_t(INT64_MAX) ? -1 : ov_pcm_seek(p->file, ogg_int64_t(frame));
  // Buffered values belong to the old position, so they go even when the seek fails. Clearing eof
  // lets reading resume after the end was reached.
  p->start = p->end = 0;
  p->eof = 0;
  if (r != 0) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT, "Vorbis cannot seek to sample %llu",
                         static_cast<unsigned long long>(offset));
    return WYN_FAILURE;
  }
  return 0;
}

int vek_vorbis_stop_read(wyn_stream_t *ft)
{
  auto *p = static_cast<vek_vorbis_state_t *>(ft->private_data);
  vek_release(p->buffer);
  if (p->file) {
    // Frees what the decoder holds inside the record, but not the record itself, which was
    // allocated here.
    ov_clear(p->file);
    vek_release(p->file);
  }
  return 0;
}

// ------------------------------------------------------------------ writing

// A page counts as written only when all of its bytes are.
bool write_page(wyn_stream_t *ft, ogg_page const &page)
{
  // Ogg keeps a page's header and body in separate memory, so they take two writes.
  size_t const head = size_t(page.header_len), body = size_t(page.body_len);
  return vek_writebuf(ft, page.header, head) == head && vek_writebuf(ft, page.body, body) == body;
}

// Encodes what the analysis holds and writes every completed page.
bool drain_encoder(wyn_stream_t *ft, vek_vorbis_encoder_t *e)
{
  // Blocks pass through analysis and the bitrate manager to become packets, and packets collect in
  // the Ogg stream until a page is full. A partly filled page stays there for a later call; the
  // packet marked as the last one forces it out.
  bool eos = false;
  while (vorbis_analysis_blockout(&e->dsp, &e->block) == 1) {
    // No packet is taken here, because the bitrate manager hands them out below.
    vorbis_analysis(&e->block, nullptr);
    vorbis_bitrate_addblock(&e->block);
    while (vorbis_bitrate_flushpacket(&e->dsp, &e->packet)) {
      ogg_stream_packetin(&e->stream, &e->packet);
      while (!eos && ogg_stream_pageout(&e->stream, &e->page)) {
        if (!write_page(ft, e->page)) return false;
        if (ogg_page_eos(&e->page)) eos = true;
      }
    }
  }
  return true;
}

// The flags tell how far the setup got: a failed encoder init has only the info to clear, while
// later failures and the normal stop clear everything. Clearing the pointer makes a later write
// return 0 and a later stop fail.
void release_encoder(vek_vorbis_state_t *p, bool analysis, bool stream)
{
  vek_vorbis_encoder_t *e = p->encoder_state;
  if (!e) return;
  if (stream) ogg_stream_clear(&e->stream);
  if (analysis) {
    vorbis_block_clear(&e->block);
    vorbis_dsp_clear(&e->dsp);
  }
  vorbis_info_clear(&e->info);
  vek_free(e);
  p->encoder_state = nullptr;
}

bool write_header(wyn_stream_t *ft, vek_vorbis_encoder_t *e)
{
  wyn_comments_t const comments = ft->out_of_band.comments;
  size_t const count = wyn_num_comments(comments);
  if (count > size_t(INT32_MAX) / 2) return false;
  vorbis_comment vc{};
  vc.comments = int(count);
  // One extra slot keeps the allocation from being empty when there are no comments.
  vc.user_comments = static_cast<char **>(vek_calloc(count + 1, sizeof(char *)));
  vc.comment_lengths = static_cast<int *>(vek_calloc(count + 1, sizeof(int)));
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    size_t n;
    char *text = vek_vorbis_comment_entry(comments[i], &n);
    vc.user_comments[i] = text;
    // An entry too long for an int fails the header, but the loop goes on so that each slot is
    // filled and can be freed below.
    vc.comment_lengths[i] = n <= size_t(INT32_MAX) ? int(n) : 0;
    if (n > size_t(INT32_MAX)) ok = false;
  }
  ogg_packet header[3];
  if (ok && vorbis_analysis_headerout(&e->dsp, &vc, &header[0], &header[1], &header[2]) == 0) {
    // Flushing writes even partly filled pages, so the audio packets start on a fresh page, as the
    // Vorbis format requires.
    for (ogg_packet &h : header) ogg_stream_packetin(&e->stream, &h);
    while (ok && ogg_stream_flush(&e->stream, &e->page)) ok = write_page(ft, e->page);
  } else {
    ok = false;
  }
  // The arrays and texts are freed one by one, not with vorbis_comment_clear, because they did not
  // come from libvorbis's allocator.
  for (size_t i = 0; i < count; ++i) vek_free(vc.user_comments[i]);
  vek_free(vc.user_comments);
  vek_free(vc.comment_lengths);
  return ok;
}

int vek_vorbis_start_write(wyn_stream_t *ft)
{
  auto *p = static_cast<vek_vorbis_state_t *>(ft->private_data);
  ft->encoding.encoding = WYN_ENCODING_VORBIS;
  double quality = ft->encoding.compression;
  // HUGE_VAL stands for a quality that was not chosen.
  if (quality == HUGE_VAL) quality = 3;
  // Written as a negated range so that NaN is refused too.
  if (!(quality >= -1 && quality <= 10)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT,
                         "Vorbis compression quality nust be between -1 and 10");
    return WYN_FAILURE;
  }
  p->encoder_state = static_cast<vek_vorbis_encoder_t *>(vek_calloc(1, sizeof(vek_vorbis_encoder_t)));
  vek_vorbis_encoder_t *e = p->encoder_state;
  vorbis_info_init(&e->info);
  double const rate = ft->signal.sample_rate;
  // The encoder takes a long, 32 bits wide on the i386 build: larger rates
  // saturate there, and the encoder refuses them.
  long const irate = long(vek_header_round_u32(rate, INT32_MAX));
  // The encoder's scale is a tenth of ours: quality 3 becomes 0.3 and -1 becomes -0.1. The Vorbis
  // header stores the channel count in one byte, hence 255.
  if (ft->signal.channels == 0 || ft->signal.channels > 255 ||
      vorbis_encode_init_vbr(&e->info, long(ft->signal.channels), irate, float(quality / 10)) != 0) {
    release_encoder(p, false, false);
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                         "libVorbis cannot encode this sample-rate or # of channels");
    return WYN_FAILURE;
  }
  vorbis_analysis_init(&e->dsp, &e->info);
  vorbis_block_init(&e->dsp, &e->block);
  // A random serial number keeps streams apart when files are joined into one; the mask keeps it
  // from being negative.
  int32_t const serial = int32_t(uint32_t(vek_random()) & 0x7FFFFFFFu);
  ogg_stream_init(&e->stream, serial);
  if (!write_header(ft, e)) {
    release_encoder(p, true, true);
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                         "Error writing header for Ogg Vorbis audio stream");
    return WYN_FAILURE;
  }
  return 0;
}

size_t vek_vorbis_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  auto *p = static_cast<vek_vorbis_state_t *>(ft->private_data);
  vek_vorbis_encoder_t *e = p->encoder_state;
  if (!e) return 0;
  unsigned const channels = ft->signal.channels;
  // Samples past the last whole frame are not taken: 7 in stereo make 3 frames, and the result is
  // 6.
  size_t const frames = n / channels;
  // No frames is no news: only the stop announces the end of the input.
  if (frames == 0) return 0;
  for (size_t done = 0; done < frames;) {
    // The analysis takes at most an int's worth of frames at once.
    size_t const chunk = frames - done < 65536 ? frames - done : 65536;
    // The encoder wants one array per channel, so the interleaved input is spread out. The arrays
    // must be fetched anew for each chunk, before vorbis_analysis_wrote commits it.
    float **pcm = vorbis_analysis_buffer(&e->dsp, int(chunk));
    wyn_sample_t const *in = buf + done * channels;
    for (size_t i = 0; i < chunk; ++i)
      for (unsigned c = 0; c < channels; ++c)
        pcm[c][i] = float(vek_sample_to_double(*in++));
    vorbis_analysis_wrote(&e->dsp, int(chunk));
    done += chunk;
    // A failed page write returns 0 for the whole call, even if earlier chunks were already
    // written.
    if (!drain_encoder(ft, e)) return 0;
  }
  return frames * channels;
}

int vek_vorbis_stop_write(wyn_stream_t *ft)
{
  auto *p = static_cast<vek_vorbis_state_t *>(ft->private_data);
  vek_vorbis_encoder_t *e = p->encoder_state;
  if (!e) return WYN_FAILURE;
  // Zero frames mark the end of the input, which lets the drain below get the remaining blocks and
  // the final page.
  vorbis_analysis_wrote(&e->dsp, 0);
  bool const ok = drain_encoder(ft, e);
  // The encoder is released whether or not the last pages could be written.
  release_encoder(p, true, true);
  if (!ok) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT,
                         "Error writing the end of the Ogg Vorbis audio stream");
    return WYN_FAILURE;
  }
  return 0;
}

char const *const vorbis_names[] = {"vorbis", "ogg", nullptr};
constexpr uint32_t vorbis_encodings[] = {WYN_ENCODING_VORBIS, 0, 0};

// There is no table of rates: vek_vorbis_start_write learns from the encoder's setup whether a
// rate and channel count can be used.
constexpr wyn_format_handler_t vorbis_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Ogg Vorbis lossy compressed audio",
    .names = vorbis_names,
    .flags = 0,
    .start_read = vek_vorbis_start_read,
    .read = vek_vorbis_read,
    .stop_read = vek_vorbis_stop_read,
    .start_write = vek_vorbis_start_write,
    .write = vek_vorbis_write,
    .stop_write = vek_vorbis_stop_write,
    .seek = vek_vorbis_seek,
    .write_encodings = vorbis_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_vorbis_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_vorbis_format_fn(void) { return &vorbis_record; }
