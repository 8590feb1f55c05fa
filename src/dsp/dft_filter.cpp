// The DFT-convolution filter engine: overlap-save with real DFTs, aligned
// so that the response's peak weights the input sample it belongs to and the
// output holds exactly as many samples as the input.
#include "dsp/dsp.h"

#include <algorithm>

namespace {

vek_dft_filter_t *state_of(wyn_effect_t *effp) { return static_cast<vek_dft_filter_t *>(effp->private_data); }

} // namespace

extern "C" {

void vek_dft_filter_set_response(vek_dft_filter_kernel_t *kernel, double *h, int n_taps,
                                 int post_peak)
{
  kernel->num_taps = n_taps;
  kernel->post_peak = post_peak;
  int const n = vek_choose_dft_length(n_taps);
  kernel->dft_length = n;
  kernel->coefs = static_cast<double *>(vek_calloc(size_t(n), sizeof(double)));
  // The last tap lands at 0 and the others fill the top of the array; 2/n
  // makes up for the unscaled inverse transform.
  for (int i = 0; i < n_taps; ++i)
    kernel->coefs[(n - n_taps + 1 + i) & (n - 1)] = h[i] * 2 / n;
  vek_real_fft_inplace(n, 1, kernel->coefs);
  std::free(h);
}

void vek_dft_filter_block(vek_dft_filter_t *p)
{
  vek_dft_filter_kernel_t const *k = p->kernel_ptr;
  if (!k || !k->coefs || k->num_taps < 1) return;
  int const n = k->dft_length, overlap = k->num_taps - 1;
  double const *coefs = k->coefs;
  while (vek_item_fifo_occupancy(&p->input_fifo) >= n) {
    double const *input = static_cast<double const *>(vek_item_fifo_read(&p->input_fifo, n - overlap, nullptr));
    // Room for all n stays allocated; the last t - 1 results are scratch
    // that the next block overwrites.
    double *output = static_cast<double *>(vek_item_fifo_reserve(&p->output_fifo, n));
    vek_item_fifo_trim_by(&p->output_fifo, overlap);
    std::memcpy(output, input, size_t(n) * sizeof(double));
    vek_real_fft_inplace(n, 1, output);
    output[0] *= coefs[0];
    output[1] *= coefs[1];
    for (int i = 2; i < n; i += 2) {
      double const a = output[i], b = output[i + 1], c = coefs[i], d = coefs[i + 1];
      output[i] = a * c - b * d;
      output[i + 1] = a * d + b * c;
    }
    vek_real_fft_inplace(n, -1, output);
  }
}

int vek_dft_filter_start(wyn_effect_t *effp)
{
  vek_dft_filter_t *p = state_of(effp);
  vek_item_fifo_create(&p->input_fifo, sizeof(double));
  int const zeros = p->kernel_ptr ? p->kernel_ptr->post_peak : 0;
  std::memset(vek_item_fifo_reserve(&p->input_fifo, zeros), 0, vek_item_fifo_bytes(&p->input_fifo, zeros));
  vek_item_fifo_create(&p->output_fifo, sizeof(double));
  return WYN_OK;
}

int vek_dft_filter_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                        size_t *isamp, size_t *osamp)
{
  vek_dft_filter_t *p = state_of(effp);
  size_t const held = vek_item_fifo_occupancy<size_t>(&p->output_fifo);
  size_t const m = std::min(held, *osamp);
  double const *out = static_cast<double const *>(vek_item_fifo_read(&p->output_fifo, m, nullptr));
  vek_doubles_to_samples(obuf, out, m, &effp->clip_count);
  p->samples_out += m;
  if (*isamp && m < *osamp) {
    double *in = static_cast<double *>(vek_item_fifo_reserve(&p->input_fifo, *isamp));
    vek_samples_to_doubles(in, ibuf, *isamp);
    p->samples_in += *isamp;
    vek_dft_filter_block(p);
  } else {
    *isamp = 0; // buffered output alone meets the request
  }
  *osamp = m;
  return WYN_OK;
}

int vek_dft_filter_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_dft_filter_t *p = state_of(effp);
  // Signed, so that more out than in means nothing owed, never a huge debt.
  int64_t const owed = int64_t(p->samples_in - p->samples_out);
  if (owed > 0 && p->kernel_ptr && p->kernel_ptr->coefs) {
    while (int64_t(vek_item_fifo_occupancy<size_t>(&p->output_fifo)) < owed) {
      std::memset(vek_item_fifo_reserve(&p->input_fifo, 1024), 0, 1024 * sizeof(double));
      vek_dft_filter_block(p);
    }
    vek_item_fifo_trim_to(&p->output_fifo, size_t(owed));
    p->samples_in = 0;
  }
  size_t none = 0;
  return vek_dft_filter_flow(effp, nullptr, obuf, &none, osamp);
}

int vek_dft_filter_stop(wyn_effect_t *effp)
{
  vek_dft_filter_t *p = state_of(effp);
  vek_item_fifo_delete(&p->input_fifo);
  vek_item_fifo_delete(&p->output_fifo);
  if (vek_dft_filter_kernel_t *k = p->kernel_ptr) {
    std::free(k->coefs);
    k->coefs = nullptr;
    k->dft_length = k->num_taps = k->post_peak = 0;
  }
  return WYN_OK;
}

constexpr wyn_effect_handler_t vek_dft_filter_handler = {
    .name = nullptr,
    .usage_text = nullptr,
    .flags = WYN_EFFECT_CHANGES_GAIN,
    .parse_options = nullptr,
    .start = vek_dft_filter_start,
    .flow = vek_dft_filter_flow,
    .drain = vek_dft_filter_drain,
    .stop = vek_dft_filter_stop,
    .release = nullptr,
    .private_size = 0
};

wyn_effect_handler_t const *vek_dft_filter_effect_fn(void) { return &vek_dft_filter_handler; }

} // extern "C"
