// The common part of the effects built on the DFT-convolution engine.
#include "effects/dft_effects.h"

// The copy has to come first, since it overwrites the whole record; members not set afterwards
// keep the engine's values.
void vek_dft_effect_record(wyn_effect_handler_t *record, char const *name, char const *usage,
                           int (*parse_options)(wyn_effect_t *, int, char *[]),
                           int (*start)(wyn_effect_t *), size_t private_size)
{
  *record = *vek_dft_filter_effect_fn();
  record->name = name;
  record->usage_text = usage;
  record->parse_options = parse_options;
  record->start = start;
  record->private_size = private_size;
}

int vek_dft_effect_install(wyn_effect_t *effp, double *h, int n, int post_peak, char const *title,
                           double y_min, double y_max)
{
  auto *p = static_cast<vek_dft_filter_t *>(effp->private_data);
  // An effect without globals counts as one with no plot requested.
  wyn_plot_t const plot = effp->effects_globals ? effp->effects_globals->plot : WYN_PLOT_OFF;
  if (plot != WYN_PLOT_OFF) {
    vek_print_fir_plot(h, n, effp->in_signal.sample_rate, plot, title, y_min, y_max);
    std::free(h);
    return WYN_FAILURE;
  }
  // The response must be in place before the engine starts. On this path h is handed over, so it
  // is not freed here.
  vek_dft_filter_set_response(p->kernel_ptr, h, n, post_peak);
  return vek_dft_filter_start(effp);
}
