// The two ends of a chain: `input` drains samples from a stream that the host
// opened for reading, `output` writes the chain's samples to a stream opened
// for writing. Both only point at the host's stream; they never open, close
// or free it, and pass samples through unchanged.
#include "core/getters.h"
#include "core/wyn_i.h"

#include <cstring>

namespace {

char const input_source[] = "..\\src\\input.c";
char const output_source[] = "..\\src\\output.c";

// The only option is the stream itself, passed in place of a text.
struct stream_priv_t {
  wyn_stream_t *stream;
};

wyn_stream_t *&stream_of(wyn_effect_t *effp)
{
  return static_cast<stream_priv_t *>(effp->private_data)->stream;
}

char const *path_of(wyn_stream_t const *ft) { return ft->path ? ft->path : "-"; }

int take_stream(wyn_effect_t *effp, int argc, char *argv[], char mode)
{
  if (argc == 2) stream_of(effp) = reinterpret_cast<wyn_stream_t *>(argv[1]);
  wyn_stream_t *ft = stream_of(effp);
  return argc == 2 && ft && ft->mode == mode ? 0 : WYN_FAILURE;
}

int input_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  return take_stream(effp, argc, argv, 'r');
}

int output_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  return take_stream(effp, argc, argv, 'w');
}

int input_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  wyn_stream_t *ft = stream_of(effp);
  size_t channels = effp->out_signal.channels ? effp->out_signal.channels : 1;
  size_t want = *osamp - *osamp % channels;
  size_t got = wyn_read(ft, obuf, want);
  // A short read may end inside a frame; complete the frame if the stream
  // still has samples, so that later frames stay aligned.
  while (got % channels) {
    size_t more = wyn_read(ft, obuf + got, channels - got % channels);
    if (more == 0) break;
    got += more;
  }
  if (got % channels) {
    vek_warn_src(input_source, "%s: input ends inside a frame; dropped %zu samples", path_of(ft),
                 got % channels);
    got -= got % channels;
  }
  *osamp = got;
  if (got == 0 && ft->error_code != 0) {
    vek_fail_src(input_source, "%s: %s", path_of(ft), ft->error_text);
    // Not the end of the input: the chain counts this run as failed.
    return ft->error_code == WYN_FAILURE ? WYN_ERROR_INVALID_HEADER : ft->error_code;
  }
  return got ? 0 : WYN_FAILURE;
}

int output_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf, size_t *isamp,
                size_t *osamp)
{
  wyn_stream_t *ft = stream_of(effp);
  size_t done = *isamp ? wyn_write(ft, ibuf, *isamp) : 0;
  // The last effect produces nothing, whether the write succeeded or not.
  *osamp = 0;
  if (done == *isamp) return 0;
  vek_fail_src(output_source, "%s: %s", path_of(ft), ft->error_text);
  return WYN_FAILURE;
}

constexpr wyn_effect_handler_t input_handler = {
    .name = "input",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_CHAIN_ENDPOINT | WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH,
    .parse_options = input_parse_options,
    .start = nullptr,
    .flow = nullptr,
    .drain = input_drain,
    .stop = nullptr,
    .release = nullptr,
    .private_size = sizeof(stream_priv_t)
};

constexpr wyn_effect_handler_t output_handler = {
    .name = "output",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_CHAIN_ENDPOINT | WYN_EFFECT_MULTI_CHANNEL,
    .parse_options = output_parse_options,
    .start = nullptr,
    .flow = output_flow,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = sizeof(stream_priv_t)
};

} // namespace

extern "C" {
wyn_effect_handler_t const *vek_input_effect_fn(void) { return &input_handler; }
wyn_effect_handler_t const *vek_output_effect_fn(void) { return &output_handler; }
}
