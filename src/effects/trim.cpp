// trim keeps the stretches between pairs of positions; pad inserts silence
// at positions. Both count positions in frames.
#include "core/wyn_i.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

namespace {

// The text is an owned copy, kept because a position can only be turned into a frame at start,
// when rate and length are known.
struct vek_trim_position_t {
  uint64_t frame;
  char *text;
};

// Progress through a list of positions in rising order. Passing flips at each one, so the first
// opens a kept stretch, the second closes it, and an odd last one stays open to the end.
struct vek_trim_t {
  unsigned position_count;
  vek_trim_position_t *positions;
  unsigned next_position;
  // Counts input frames consumed, whether kept or dropped, and is what the positions are compared
  // with.
  uint64_t frames_read;
  bool passing;
};

struct vek_pad_item_t {
  char *text;
  uint64_t at_frame; // WYN_LENGTH_UNKNOWN (all bits set): the end of the audio
  uint64_t pad_frames;
};

// Pads are applied in list order, with pads_done as the index of the current one. pad_written lets
// a pad larger than the output buffer resume on the next call.
struct vek_pad_t {
  unsigned pad_count;
  vek_pad_item_t *pad_list;
  uint64_t frames_read;
  unsigned pads_done;
  uint64_t pad_written;
};

uint64_t const at_end = WYN_LENGTH_UNKNOWN;

// The input length in frames, or WYN_LENGTH_UNKNOWN (also before the
// effect is added, while the signal is still empty).
uint64_t input_frames(wyn_effect_t const *effp)
{
  uint64_t total = effp->in_signal.total_samples;
  unsigned channels = effp->in_signal.channels;
  // A zero channel count is treated as an unknown length, which also avoids dividing by zero.
  return total == WYN_LENGTH_UNKNOWN || channels == 0 ? WYN_LENGTH_UNKNOWN : total / channels;
}

// frames * channels as a sample count, or WYN_LENGTH_UNKNOWN when it does not fit.
uint64_t frames_to_samples(uint64_t frames, unsigned channels)
{
  // The limit is one below the marker, so a real product can never be mistaken for it. With two
  // channels the largest accepted count is 2^63 - 1 frames, giving 2^64 - 2 samples.
  if (channels && frames > (WYN_LENGTH_UNKNOWN - 1) / channels) return WYN_LENGTH_UNKNOWN;
  return frames * channels;
}

// Frees the texts and then the table. Resetting the pointer and the count lets it run again, as
// option parsing does before it builds a new list.
int vek_trim_release(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_trim_t *>(effp->private_data);
  if (!p) return 0;
  for (unsigned i = 0; i < p->position_count; ++i) std::free(p->positions[i].text);
  std::free(p->positions);
  p->positions = nullptr;
  p->position_count = 0;
  return 0;
}

int vek_trim_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  auto *p = static_cast<vek_trim_t *>(effp->private_data);
  vek_trim_release(effp);
  // The first word is the effect name and not a position, so argc must be at least 1.
  p->position_count = unsigned(argc - 1);
  p->positions = static_cast<vek_trim_position_t *>(
      vek_calloc(p->position_count, sizeof(vek_trim_position_t)));
  for (unsigned i = 0; i < p->position_count; ++i) {
    char const *word = argv[i + 1];
    // The copy is stored before it is checked, so release still frees it when the word is
    // rejected.
    p->positions[i].text = vek_strdup(word);
    // Only the syntax is checked here, with no rate, length or destination. Text left over after a
    // position is an error too.
    char const *end = vek_parse_audio_position(0, word, nullptr, 0, 0, '+');
    if (!end || *end) {
      vek_effect_fail(effp, "Error parsing position %u", i + 1);
      return vek_report_usage(effp);
    }
  }
  return 0;
}

// Resolves the stored texts to frames, checks their order, and works out the output length.
// Playback counters are reset, so each start begins at the first position.
int vek_trim_start(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_trim_t *>(effp->private_data);
  uint64_t const length = input_frames(effp);
  p->passing = false;
  p->next_position = 0;
  p->frames_read = 0;
  for (unsigned i = 0; i < p->position_count; ++i) {
    // Positions are resolved in order because each parse receives the frame of the one before it,
    // or 0 for the first.
    uint64_t const latest = i ? p->positions[i - 1].frame : 0;
    char const *end = vek_parse_audio_position(effp->in_signal.sample_rate, p->positions[i].text,
                                               &p->positions[i].frame, latest, length, '+');
    if (!end || *end) {
      vek_effect_fail(effp, "Position %u is relative to end of audio, but audio length is unknown",
                      i + 1);
      return WYN_FAILURE;
    }
    vek_debug_detail_src(effp->handler.name, "position %u at %" PRIu64, i + 1,
                         p->positions[i].frame);
  }
  // Equal neighbours are allowed and give an empty stretch. A falling pair is refused because
  // vek_trim_flow subtracts the frames read from the next position without a sign.
  for (unsigned i = 1; i < p->position_count; ++i) {
    if (p->positions[i].frame < p->positions[i - 1].frame) {
      vek_effect_fail(effp, "Position %u is behind the following position.", i);
      return WYN_FAILURE;
    }
  }
  if (length != WYN_LENGTH_UNKNOWN && p->position_count) {
    if (p->positions[0].frame > length)
      vek_effect_warn(effp, "%s position is after expected end of audio.", "Start");
    else if (p->positions[p->position_count - 1].frame > length)
      vek_effect_warn(effp, "%s position is after expected end of audio.", "End");
  }
  // With no known length, a closing position at the end means the same as no closing position.
  // Dropping it leaves an odd count, so the last stretch stays open and drain does not report the
  // position as missed.
  if (length == WYN_LENGTH_UNKNOWN) {
    while (p->position_count && p->positions[p->position_count - 1].frame == at_end) {
      vek_debug_detail_src(effp->handler.name, "removing `-0' position");
      std::free(p->positions[--p->position_count].text);
    }
  }
  // A single position at frame 0 keeps the whole input.
  if (p->position_count == 1 && p->positions[0].frame == 0) return WYN_EFFECT_NO_OP;

  unsigned const channels = effp->in_signal.channels;
  // An open last stretch has no computable size without an input length.
  if (length == WYN_LENGTH_UNKNOWN && p->position_count % 2) {
    effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  } else {
    uint64_t frames = 0;
    bool fits = true;
    // Both ends of each pair are clamped to the input length. For positions 100, 300 and 500 with
    // 400 frames of input, the pair gives 200 and the open stretch 400 - 400 = 0.
    for (unsigned i = 0; i + 1 < p->position_count; i += 2) {
      uint64_t d = std::min(length, p->positions[i + 1].frame) -
                   std::min(length, p->positions[i].frame);
      fits = fits && d <= WYN_LENGTH_UNKNOWN - 1 - frames;
      frames += d;
    }
    if (p->position_count % 2) frames += length - std::min(length, p->positions[p->position_count - 1].frame);
    effp->out_signal.total_samples = fits ? frames_to_samples(frames, channels) : WYN_LENGTH_UNKNOWN;
  }
  return 0;
}

// Splits the buffer at the positions, copying a piece when passing is set and skipping it
// otherwise. The caller's counts are updated after each piece, so they are right on every way out.
int vek_trim_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                  size_t *isamp, size_t *osamp)
{
  auto *p = static_cast<vek_trim_t *>(effp->private_data);
  size_t const channels = effp->in_signal.channels;
  size_t frames = std::min(*isamp, *osamp) / channels;
  size_t in = 0, out = 0;
  *isamp = *osamp = 0;
  while (frames > 0) {
    // One position is handled per pass. For two equal positions the distance to the next is 0, so
    // the pass moves nothing and the next one flips passing back.
    if (p->next_position < p->position_count &&
        p->positions[p->next_position].frame == p->frames_read) {
      p->passing = !p->passing;
      ++p->next_position;
    }
    size_t d = frames;
    if (p->next_position < p->position_count) {
      uint64_t to_next = p->positions[p->next_position].frame - p->frames_read;
      if (to_next < d) d = size_t(to_next);
    } else if (!p->passing) {
      // No position is left to reopen a stretch, so the rest of the input is not read.
      return WYN_FAILURE;
    }
    if (p->passing) {
      std::copy_n(ibuf + in, d * channels, obuf + out);
      out += d * channels;
      *osamp = out;
    }
    in += d * channels;
    *isamp = in;
    p->frames_read += d;
    frames -= d;
  }
  return 0;
}

int vek_trim_drain(wyn_effect_t *effp, wyn_sample_t *, size_t *osamp)
{
  auto *p = static_cast<vek_trim_t *>(effp->private_data);
  *osamp = 0;
  // Flow flips passing only when another frame follows, so a closing position exactly at the end
  // of the input is still pending here. It counts as reached.
  if (p->next_position + 1 == p->position_count &&
      p->positions[p->next_position].frame == p->frames_read && p->passing)
    ++p->next_position;
  if (p->next_position < p->position_count) {
    uint64_t const length = input_frames(effp);
    // The note about short audio is added only if the length was known and the frames read differ
    // from it.
    bool const as_expected = length == WYN_LENGTH_UNKNOWN || p->frames_read == length;
    vek_effect_warn(effp, "Last %u position(s) not reached%s.",
                    p->position_count - p->next_position,
                    as_expected ? "" : " (audio shorter than expected)");
  }
  return WYN_FAILURE;
}

constexpr wyn_effect_handler_t trim_handler = {
    .name = "trim",
    .usage_text = "{position}",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = vek_trim_parse_options,
    .start = vek_trim_start,
    .flow = vek_trim_flow,
    .drain = vek_trim_drain,
    .stop = nullptr,
    .release = vek_trim_release,
    .private_size = sizeof(vek_trim_t)
};

// The trim state behind an effect handed in by a host, or NULL when the
// effect is not a started trim.
vek_trim_t *trim_state(wyn_effect_t const *effp)
{
  // The effect is recognised by its flow function before its private data is read as trim state.
  if (!effp || effp->handler.flow != vek_trim_flow) return nullptr;
  return static_cast<vek_trim_t *>(effp->private_data);
}

int vek_pad_release(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_pad_t *>(effp->private_data);
  if (!p) return 0;
  for (unsigned i = 0; i < p->pad_count; ++i) std::free(p->pad_list[i].text);
  std::free(p->pad_list);
  p->pad_list = nullptr;
  p->pad_count = 0;
  return 0;
}

// Parses every pad word: with words the texts are copied first (the syntax
// check at option time), without them the stored texts are parsed again with
// the real rate and length. Positions are resolved only when resolve is set.
int vek_pad_parse(wyn_effect_t *effp, char *const *words, double rate, bool resolve)
{
  auto *p = static_cast<vek_pad_t *>(effp->private_data);
  uint64_t const length = input_frames(effp);
  for (unsigned j = 0; j < p->pad_count; ++j) {
    vek_pad_item_t &item = p->pad_list[j];
    if (words) item.text = vek_strdup(words[j]);
    char const *next = vek_parse_duration(rate, item.text, &item.pad_frames, 't');
    if (!next) return vek_report_usage(effp);
    if (*next) {
      if (*next != '@') return vek_report_usage(effp);
      // The previous pad's frame is passed along when parsing the next position, so the list has
      // to be resolved in order.
      uint64_t const latest = j ? p->pad_list[j - 1].at_frame : 0;
      char const *end = vek_parse_audio_position(rate, next + 1, resolve ? &item.at_frame : nullptr,
                                                 latest, length, '=');
      if (!end || *end) return vek_report_usage(effp);
    } else {
      // A bare length goes to the start if it is the first word and to the end otherwise, so "1 2"
      // pads both ends. A third bare length would also land at the end and be refused at start.
      item.at_frame = j ? at_end : 0;
    }
  }
  return 0;
}

int vek_pad_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  auto *p = static_cast<vek_pad_t *>(effp->private_data);
  vek_pad_release(effp);
  p->pad_count = unsigned(argc - 1);
  p->pad_list = static_cast<vek_pad_item_t *>(vek_calloc(p->pad_count, sizeof(vek_pad_item_t)));
  // The lengths computed here do not last, because vek_pad_start parses the texts again with the
  // real rate.
  return vek_pad_parse(effp, argv + 1, 100000, false);
}

int vek_pad_start(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_pad_t *>(effp->private_data);
  // From here on positions must rise strictly, since the flow code works through the list once
  // while its frame counter only grows.
  if (vek_pad_parse(effp, nullptr, effp->in_signal.sample_rate, true) != 0) return WYN_FAILURE;
  for (unsigned j = 1; j < p->pad_count; ++j)
    if (p->pad_list[j].at_frame <= p->pad_list[j - 1].at_frame) return vek_report_usage(effp);

  unsigned const channels = effp->in_signal.channels;
  uint64_t const total = effp->in_signal.total_samples;
  effp->out_signal.total_samples = total;
  if (total != WYN_LENGTH_UNKNOWN) {
    uint64_t out = total;
    for (unsigned j = 0; j < p->pad_count && out != WYN_LENGTH_UNKNOWN; ++j) {
      uint64_t add = frames_to_samples(p->pad_list[j].pad_frames, channels);
      // A sum that would reach the marker, or an added length that is already unknown, makes the
      // whole output length unknown.
      out = add < WYN_LENGTH_UNKNOWN - out ? out + add : WYN_LENGTH_UNKNOWN;
    }
    effp->out_signal.total_samples = out;
    if (p->pad_count) {
      unsigned last = p->pad_count - 1;
      // A pad at the very end needs no range check, so the one before it is tested instead. As
      // positions rise, checking the last real one covers those before it. A position equal to the
      // input length is accepted.
      if (p->pad_list[last].at_frame == at_end && last > 0) --last;
      uint64_t const at = p->pad_list[last].at_frame;
      if (at != at_end && at > total / channels) {
        vek_effect_fail(effp, "pad position after end of audio");
        return WYN_FAILURE;
      }
    }
  }
  p->frames_read = 0;
  p->pads_done = 0;
  p->pad_written = 0;
  // If every pad has zero length, or there are none, the audio would pass through unchanged.
  for (unsigned j = 0; j < p->pad_count; ++j)
    if (p->pad_list[j].pad_frames) return 0;
  return WYN_EFFECT_NO_OP;
}

int vek_pad_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                 size_t *isamp, size_t *osamp)
{
  auto *p = static_cast<vek_pad_t *>(effp->private_data);
  size_t const channels = effp->in_signal.channels;
  size_t const fi = *isamp / channels, fo = *osamp / channels;
  size_t i = 0, j = 0;
  auto current = [p]() -> vek_pad_item_t * {
    return p->pads_done < p->pad_count ? &p->pad_list[p->pads_done] : nullptr;
  };
  // The body runs at least once even without input, which lets drain use this function to write
  // silence.
  do {
    vek_pad_item_t *pad = current();
    while (i < fi && j < fo && !(pad && pad->at_frame == p->frames_read)) {
      std::copy_n(ibuf + i * channels, channels, obuf + j * channels);
      ++p->frames_read;
      ++i;
      ++j;
    }
    if (pad && pad->at_frame == p->frames_read) {
      // Writes as much silence as fits. A pad of 1000 frames with room for 400 at a time goes out
      // as 400, 400 and 200. A zero-length pad is finished at once.
      uint64_t n = std::min<uint64_t>(fo - j, pad->pad_frames - p->pad_written);
      std::fill_n(obuf + j * channels, size_t(n) * channels, 0);
      j += size_t(n);
      p->pad_written += n;
      if (p->pad_written == pad->pad_frames) {
        p->pad_written = 0;
        ++p->pads_done;
      }
    }
  } while (i < fi && j < fo);
  *isamp = i * channels;
  *osamp = j * channels;
  return 0;
}

// Moves the counter to the end marker so that a pad placed there matches. A pad already due at the
// current frame is finished first, while one at a position never reached does not match and is
// left for vek_pad_stop to report.
int vek_pad_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  auto *p = static_cast<vek_pad_t *>(effp->private_data);
  if (p->pads_done < p->pad_count && p->pad_list[p->pads_done].at_frame != p->frames_read)
    p->frames_read = at_end;
  size_t none = 0;
  return vek_pad_flow(effp, nullptr, obuf, &none, osamp);
}

int vek_pad_stop(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_pad_t *>(effp->private_data);
  if (p->pads_done < p->pad_count)
    vek_effect_warn(effp, "Input audio too short; pads not applied: %u",
                    p->pad_count - p->pads_done);
  return 0;
}

constexpr wyn_effect_handler_t pad_handler = {
    .name = "pad",
    .usage_text = "{length[@position]}",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = vek_pad_parse_options,
    .start = vek_pad_start,
    .flow = vek_pad_flow,
    .drain = vek_pad_drain,
    .stop = vek_pad_stop,
    .release = vek_pad_release,
    .private_size = sizeof(vek_pad_t)
};

} // namespace

extern "C" {

wyn_effect_handler_t const *vek_trim_effect_fn(void) { return &trim_handler; }
wyn_effect_handler_t const *vek_pad_effect_fn(void) { return &pad_handler; }

// Returns the first position in samples over all channels, not in frames, or 0 if the effect is
// not a trim or has no positions.
uint64_t wyn_trim_get_start(wyn_effect_t const *effp)
{
  vek_trim_t const *p = trim_state(effp);
  if (!p || p->position_count == 0) return 0;
  uint64_t const samples = frames_to_samples(p->positions[0].frame, effp->in_signal.channels);
  return samples;
}

// Acts as if the frames before the first position had already been read, for a caller that has
// skipped them itself. The next frame then opens the first stretch. It has to follow start, which
// sets the counter back to 0.
void wyn_trim_clear_start(wyn_effect_t *effp)
{
  vek_trim_t *p = trim_state(effp);
  if (!p) return;
  p->frames_read = p->position_count ? p->positions[0].frame : 0;
}

} // extern "C"
