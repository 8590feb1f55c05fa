/*
 * What the five effects on the DFT-convolution engine share: their records
 * are copies of the engine's base record, and their starts end alike (plot
 * the designed response, or install it and start the engine).
 */
#ifndef VEK_DFT_EFFECTS_H
#define VEK_DFT_EFFECTS_H

#include "dsp/dsp.h"
#include "effects/effect_option.h"

/* Engine effects have no record of their own until their getter runs:
   every call of the getter copies the engine's base record again. */
/* Copies the base record into *record, then sets what the effect owns. */
void vek_dft_effect_record(wyn_effect_handler_t *record, char const *name, char const *usage,
                           int (*parse_options)(wyn_effect_t *, int, char *[]),
                           int (*start)(wyn_effect_t *), size_t private_size);

/*
 * Takes over h (n taps). With a plot requested it prints the response, frees
 * h and returns -1 so that the chain does not run; otherwise it installs h
 * with post_peak and starts the engine.
 */
int vek_dft_effect_install(wyn_effect_t *effp, double *h, int n, int post_peak, char const *title,
                           double y_min, double y_max);

#include <cmath>

/*
 * The inverse DFT of a real, zero-phase spectrum (gain_at gives dB at a
 * frequency in Hz; n = 8192 bins, doubled while rate / 2 > n), cut to m
 * taps centred on tap m/2.
 */
template <class Gain>
double *vek_zero_phase_response(double rate, int m, Gain gain_at)
{
  int n = 8192;
  while (rate / 2 > n && n < (1 << 30)) n <<= 1;
  auto *work = static_cast<double *>(vek_calloc(size_t(n), sizeof(double)));
  for (int k = 0; k <= n / 2; ++k) {
    double const v = std::exp(gain_at(k * rate / n) * M_LN10 * 0.05);
    if (k == 0)
      work[0] = v;
    else if (k == n / 2)
      work[1] = v;
    else
      work[2 * k] = v;
  }
  vek_real_fft_inplace(n, -1, work);
  auto *h = static_cast<double *>(vek_calloc(size_t(m), sizeof(double)));
  for (int j = 0; j < m; ++j) h[j] = work[(n - m / 2 + j) & (n - 1)] * 2 / n;
  std::free(work);
  return h;
}

#endif /* VEK_DFT_EFFECTS_H */
