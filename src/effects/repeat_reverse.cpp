// repeat plays the audio again a number of times, reverse plays it
// backwards; both keep the whole input in a temporary file of raw samples in
// the machine's byte order.
#include "core/wyn_i.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace {

// Both effects append their input to the temporary file in flow and replay it from drain. repeat
// also passes its input straight through, so its drain adds only the extra passes; reverse gives
// out nothing until drain, which reads the file from its end in blocks and turns each one round.
// The state sits in the effect's private data: start opens the file and resets the counters, drain
// must follow the last flow, and stop closes the file. A drain that returns WYN_FAILURE marks the
// end and may still deliver samples with it.
uint32_t const endless = UINT32_MAX;

struct vek_repeat_t {
  uint32_t num_repeats;
  uint32_t repeats_left;
  uint64_t samples_stored;
  uint64_t samples_left; // of the pass being replayed
  FILE *file;
};

vek_repeat_t *repeat_state(wyn_effect_t *effp) { return static_cast<vek_repeat_t *>(effp->private_data); }

// A drain's failure result: an error code, never WYN_FAILURE, which would
// only end the effect and leave the run looking successful.
int read_error() { return errno > 0 ? errno : EIO; }

FILE *open_temp(wyn_effect_t *effp)
{
  FILE *f = vek_make_temp_file();
  if (!f) vek_effect_fail(effp, "can't create temporary file: %s", std::strerror(errno));
  return f;
}

int vek_repeat_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_repeat_t *p = repeat_state(effp);
  p->num_repeats = 1;
  if (argc == 1) return 0;
  if (argc == 2 && std::strcmp(argv[1], "-") == 0) {
    p->num_repeats = endless;
    return 0;
  }
  if (argc > 2) return vek_report_usage(effp);
  double v = 0;
  // 4294967294 is UINT32_MAX - 1, so a typed count can't turn into endless.
  if (vek_range_word(effp->handler.name, argv[1], "num_repeats", 0, 4294967294.0, &v) != 1)
    return vek_report_usage(effp);
  p->num_repeats = uint32_t(v);
  return 0;
}

int vek_repeat_start(wyn_effect_t *effp)
{
  vek_repeat_t *p = repeat_state(effp);
  if (p->num_repeats == 0) return WYN_EFFECT_NO_OP;
  p->file = open_temp(effp);
  if (!p->file) return WYN_FAILURE;
  p->samples_stored = p->samples_left = 0;
  p->repeats_left = p->num_repeats;
  uint64_t const in = effp->in_signal.total_samples;
  // The first pass counts too: 1000 samples with 2 repeats give 3000. The sum is taken in 64 bits
  // so that it can't wrap to 0, and dividing the limit by passes tests for overflow without
  // multiplying.
  uint64_t const passes = uint64_t(p->num_repeats) + 1;
  effp->out_signal.total_samples =
      in == WYN_LENGTH_UNKNOWN || p->num_repeats == endless || in > (WYN_LENGTH_UNKNOWN - 1) / passes
          ? WYN_LENGTH_UNKNOWN
          : in * passes;
  return 0;
}

int vek_repeat_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp)
{
  vek_repeat_t *p = repeat_state(effp);
  size_t const n = std::min(*isamp, *osamp);
  *isamp = *osamp = n;
  std::copy_n(ibuf, n, obuf);
  if (std::fwrite(ibuf, sizeof(wyn_sample_t), n, p->file) != n) {
    vek_effect_fail(effp, "error writing temporary file: %s", std::strerror(errno));
    return WYN_FAILURE;
  }
  // Counted only after a full write, so that drain doesn't expect more than the file holds.
  p->samples_stored += n;
  return 0;
}

int vek_repeat_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_repeat_t *p = repeat_state(effp);
  // Room is cut to whole frames: with 2 channels, 8191 samples become 8190.
  size_t const room = *osamp - *osamp % effp->in_signal.channels;
  *osamp = 0;
  // With nothing stored, each pass would read 0 samples and an endless repeat would never leave
  // the loop below.
  if (p->samples_stored == 0) return WYN_FAILURE;
  size_t done = 0;
  // One call may cross from one pass into the next. In mono, with 5 samples stored, 2 repeats and
  // room for 8, the first call reads 5, rewinds and reads 3; the second reads the last 2 and
  // returns WYN_FAILURE along with them.
  while (done < room && (p->samples_left > 0 || p->repeats_left > 0)) {
    if (p->samples_left == 0) {
      p->samples_left = p->samples_stored;
      if (p->repeats_left != endless) --p->repeats_left;
      // Besides going back to the start, this is the repositioning that C requires between writing
      // a stream and reading it.
      std::rewind(p->file);
    }
    size_t const n = size_t(std::min<uint64_t>(room - done, p->samples_left));
    size_t const got = std::fread(obuf + done, sizeof(wyn_sample_t), n, p->file);
    done += got;
    *osamp = done;
    if (got != n) {
      vek_effect_fail(effp, "error reading temporary file: %s", std::strerror(errno));
      return read_error();
    }
    p->samples_left -= n;
  }
  return p->samples_left > 0 || p->repeats_left > 0 ? 0 : WYN_FAILURE;
}

// Closing the temporary file also deletes it.
int close_temp(FILE *&file)
{
  // The pointer is taken by reference so that it can be cleared, and a second stop then closes
  // nothing.
  if (file) std::fclose(file);
  file = nullptr;
  return 0;
}

int vek_repeat_stop(wyn_effect_t *effp) { return close_temp(repeat_state(effp)->file); }

constexpr wyn_effect_handler_t repeat_handler = {
    .name = "repeat",
    .usage_text = "[count (1)]",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = vek_repeat_parse_options,
    .start = vek_repeat_start,
    .flow = vek_repeat_flow,
    .drain = vek_repeat_drain,
    .stop = vek_repeat_stop,
    .release = nullptr,
    .private_size = sizeof(vek_repeat_t)
};

struct vek_reverse_t {
  // Once measured, this is both the count still to give out and the sample offset at which the
  // unread part ends.
  uint64_t samples_left;
  FILE *file;
  bool draining; // the first drain measured the file
};

vek_reverse_t *reverse_state(wyn_effect_t *effp) { return static_cast<vek_reverse_t *>(effp->private_data); }

int vek_reverse_start(wyn_effect_t *effp)
{
  vek_reverse_t *p = reverse_state(effp);
  p->samples_left = 0;
  p->draining = false;
  p->file = open_temp(effp);
  return p->file ? 0 : WYN_FAILURE;
}

int vek_reverse_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *,
                     size_t *isamp, size_t *osamp)
{
  vek_reverse_t *p = reverse_state(effp);
  *osamp = 0;
  if (std::fwrite(ibuf, sizeof(wyn_sample_t), *isamp, p->file) != *isamp) {
    vek_effect_fail(effp, "error writing temporary file: %s", std::strerror(errno));
    return WYN_FAILURE;
  }
  return 0;
}

int vek_reverse_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_reverse_t *p = reverse_state(effp);
  size_t const room = *osamp;
  *osamp = 0;
  if (!p->draining) {
    p->draining = true;
    std::fflush(p->file);
    // The writes have left the position at the end, so it equals the file's size. That holds only
    // until the first read moves it, hence the draining flag.
    off_t const size = ftello(p->file);
    if (size < 0 || size % off_t(sizeof(wyn_sample_t))) {
      vek_effect_fail(effp, "temporary file has incorrect size");
      return EIO;
    }
    p->samples_left = uint64_t(size) / sizeof(wyn_sample_t);
  }
  // Blocks are taken from the tail. With 10 samples and room for 4, the calls read samples 6 to 9,
  // 2 to 5 and 0 to 1. Empty input gives n = 0 and ends at once.
  size_t const n = size_t(std::min<uint64_t>(p->samples_left, room));
  p->samples_left -= n;
  if (fseeko(p->file, off_t(p->samples_left * sizeof(wyn_sample_t)), SEEK_SET) != 0 ||
      std::fread(obuf, sizeof(wyn_sample_t), n, p->file) != n) {
    vek_effect_fail(effp, "error reading temporary file: %s", std::strerror(errno));
    return read_error();
  }
  std::reverse(obuf, obuf + n);
  *osamp = n;
  return p->samples_left ? 0 : WYN_FAILURE;
}

int vek_reverse_stop(wyn_effect_t *effp) { return close_temp(reverse_state(effp)->file); }

// Drain reverses single samples, not frames, so interleaved stereo would come out with its
// channels swapped; WYN_EFFECT_MULTI_CHANNEL, which repeat sets, is therefore absent.
constexpr wyn_effect_handler_t reverse_handler = {
    .name = "reverse",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = nullptr,
    .start = vek_reverse_start,
    .flow = vek_reverse_flow,
    .drain = vek_reverse_drain,
    .stop = vek_reverse_stop,
    .release = nullptr,
    .private_size = sizeof(vek_reverse_t)
};

} // namespace

extern "C" {
wyn_effect_handler_t const *vek_repeat_effect_fn(void) { return &repeat_handler; }
wyn_effect_handler_t const *vek_reverse_effect_fn(void) { return &reverse_handler; }
}
