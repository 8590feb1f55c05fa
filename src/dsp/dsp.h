/*
 * The signal-processing toolkit shared by the effects: FFT with its shared
 * tables, splines, I0, windows, Kaiser and windowed-sinc FIR design,
 * minimum/maximum-phase conversion, filter plots, sample/double conversion,
 * the item FIFO and the DFT-convolution filter engine.
 *
 * Frequencies given to the design routines are normalised (1 = Nyquist)
 * unless a routine says otherwise. Arrays returned here belong to the
 * caller, who frees them with free().
 *
 * None of these routines checks its preconditions (power-of-two lengths,
 * increasing knots, n >= 2 for windows); callers meet them.
 *
 * The toolkit sits below the core: it includes the public headers only and
 * declares here the one internal routine it takes from the library.
 */
#ifndef WYN_DSP_H
#define WYN_DSP_H

#include "wyn.h"
#include "wyn_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

extern "C" {

/* A zeroed block from the library's allocator; NULL for 0 bytes. */
void *vek_calloc(size_t count, size_t size);

/* ------------------------------------------------------------------ FFT */

/*
 * The process-wide table cache, unguarded (one thread at a time).
 * fft_len: -1 not initialised, 0 initialised and empty, N > 0 room for
 * every power-of-two transform up to N doubles.
 * vek_fft_br: work area; [0] = twiddles built, [1] = cosines built.
 * vek_fft_sc: N/2 doubles; the twiddles first, then the cosines.
 */
extern int fft_len;
extern int *vek_fft_br;
extern double *vek_fft_sc;

void vek_init_fft_tables(void);    /* -1 -> 0; otherwise unchanged */
void vek_release_fft_tables(void); /* frees both tables, back to -1 */
/* Grows the cache for transforms of len doubles; 1 when it grew, else 0. */
int vek_grow_fft_tables(int len);

/*
 * Real transform of n doubles in place (n a power of two, at least 2).
 * Forward (sign >= 0): packed output a[0] = R[0], a[1] = R[n/2],
 * a[2k] = R[k], a[2k+1] = I[k], with R[k] = sum a[j] cos(2 pi jk/n) and
 * I[k] = sum a[j] sin(2 pi jk/n).
 * Inverse (sign < 0): takes the packed layout back; unscaled, so forward
 * then inverse multiplies by n/2.
 */
void vek_real_fft_inplace(int n, int sign, double *a);
/*
 * Complex transform of n/2 (re, im) pairs in place; n counts doubles.
 * Forward: X[k] = sum x[j] exp(+2 pi i jk/N); inverse with exp(-...);
 * unscaled, so forward then inverse multiplies by N = n/2.
 */
void vek_complex_fft_inplace(int n, int sign, double *a);

/*
 * The two variants behind the transforms above, same conventions: the
 * scalar reference and the fast one they dispatch to. The fast variant's
 * own tables grow with the shared cache and are freed with it.
 */
void vek_real_fft_reference(int n, int sign, double *a);
void vek_complex_fft_reference(int n, int sign, double *a);
void vek_real_fft_fast(int n, int sign, double *a);
void vek_complex_fft_fast(int n, int sign, double *a);
void vek_fft_fast_grow(int len);
void vek_fft_fast_release(void);
/*
 * The fast variant's AVX2 form: the same bits as the fast variant, for
 * callers that have checked vek_cpu_has_avx2(); where the build has no
 * AVX2 forms (VEK_HAVE_AVX2_VARIANTS 0) these are the fast variant itself.
 */
void vek_real_fft_fast_avx2(int n, int sign, double *a);
void vek_complex_fft_fast_avx2(int n, int sign, double *a);

/* ------------------------------------------------------------------ splines, I0 */

/* Second derivatives y2[0..n-1] through n >= 2 knots; HUGE_VAL slope = natural end. */
void vek_prepare_cubic_spline(double const *x, double const *y, int n, double start_slope,
                              double end_slope, double *y2);
double vek_interpolate_cubic_spline(double const *x, double const *y, double const *y2, int n,
                                    double xq);
double vek_bessel_i0(double x);

/* ------------------------------------------------------------------ spectra */

/* DFT length for fast convolution with a filter of n taps. */
int vek_choose_dft_length(int n);
/* n/2 + 1 unscaled, unwindowed power values of n inputs; the input is kept. */
void vek_power_spectrum(int n, double const *in, double *out);
void vek_power_spectrum_floats(int n, float const *in, float *out);

/* ------------------------------------------------------------------ windows */

/* Each multiplies h[0..n-1] in place by the window; x = 2 pi i / (n - 1). */
void vek_hann_window(double *h, int n);
void vek_hann_window_floats(float *h, int n);
void vek_hamming_window(double *h, int n);
void vek_bartlett_window(double *h, int n);
void vek_blackman_window(double *h, int n, double alpha);
void vek_blackman_nuttall_window(double *h, int n);
void vek_kaiser_window(double *h, int n, double beta);
/* Dolph-Chebyshev with side lobes att dB down (at least 20 dB is used). */
void vek_dolph_window(double *h, int n, double att);

/* ------------------------------------------------------------------ FIR design */

/* Kaiser beta for att dB and a transition band tr_bw (fraction of the rate). */
double vek_kaiser_beta_from_attenuation(double att, double tr_bw);
/* A negative *beta is estimated; a zero *num_taps is estimated, else kept. */
void vek_kaiser_taps_and_beta(double att, double Fc, double tr_bw, double *beta, int *num_taps);
/* Windowed-sinc low-pass of n taps, cut-off Fc (1 = Nyquist). */
double *vek_make_lpf(int n, double Fc, double beta, double rho, double scale, int dc_norm);
/*
 * Low-pass with pass-band end Fp, stop-band start Fs, Nyquist Fn (one unit),
 * att dB. *num_taps 0 = estimate; k > 0 phases of a poly-phase filter, k < 0
 * a length = 1 modulo -k; beta < 0 = estimate. Fn < 0 only sets *num_taps
 * and returns NULL.
 */
double *vek_design_lowpass_fir(double Fp, double Fs, double Fn, double att, int *num_taps, int k,
                               double beta);
/*
 * Linear-phase *h of *len taps to phase 0 (minimum) .. 50 (linear) .. 100
 * (maximum); may change *len and reallocate *h; *post_len = taps after the peak.
 */
void vek_convert_fir_phase(double **h, int *len, int *post_len, double phase);
/* The response of h as a script on standard output; WYN_PLOT_OFF prints nothing. */
void vek_print_fir_plot(double const *h, int n, double rate, wyn_plot_t plot, char const *title,
                        double y_min, double y_max);

/* ------------------------------------------------------------------ samples */

/* [-1, 1] to full scale, rounding half away from zero; NaN gives 0 and a clip. */
void vek_doubles_to_samples(wyn_sample_t *out, double const *in, size_t n, uint64_t *clips);
/* Exactly sample * 2^-31. */
void vek_samples_to_doubles(double *out, wyn_sample_t const *in, size_t n);

/* ------------------------------------------------------------------ item FIFO */

/*
 * Queue of fixed-size items: the items held are bytes [begin, end) of data.
 * Pointers handed out stay valid only until the next reservation.
 */
typedef struct vek_item_fifo_t {
  char *data;
  size_t allocation; /* bytes; at least VEK_ITEM_FIFO_MIN */
  size_t item_size;  /* bytes */
  size_t begin;
  size_t end;
} vek_item_fifo_t;

/* ------------------------------------------------------------------ DFT filter engine */

typedef struct vek_dft_filter_kernel_t {
  int dft_length; /* power of two */
  int num_taps;   /* 0 = nothing installed yet */
  int post_peak;  /* taps after the response's peak */
  double *coefs;  /* dft_length doubles, packed real DFT, scaled by 2/dft_length */
} vek_dft_filter_kernel_t;

/* First member of the private state of every effect built on the engine. */
typedef struct vek_dft_filter_t {
  uint64_t samples_in;  /* not counting the post_peak zeros put in front */
  uint64_t samples_out;
  vek_item_fifo_t input_fifo;  /* doubles */
  vek_item_fifo_t output_fifo; /* doubles */
  vek_dft_filter_kernel_t kernel;
  /* All flows of an effect point at flow 0's kernel (set in parse_options). */
  vek_dft_filter_kernel_t *kernel_ptr;
} vek_dft_filter_t;

/* Takes over h (n_taps doubles, freed here) and installs its DFT. */
void vek_dft_filter_set_response(vek_dft_filter_kernel_t *kernel, double *h, int n_taps,
                                 int post_peak);
int vek_dft_filter_start(wyn_effect_t *effp);
int vek_dft_filter_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                        size_t *isamp, size_t *osamp);
int vek_dft_filter_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp);
/* Frees this flow's FIFOs and the shared kernel (the first flow stopped does). */
int vek_dft_filter_stop(wyn_effect_t *effp);
/* Filters whole blocks while the input FIFO holds a DFT length. */
void vek_dft_filter_block(vek_dft_filter_t *p);
/* The nameless base record that the FIR effects copy. */
extern wyn_effect_handler_t const vek_dft_filter_handler;
wyn_effect_handler_t const *vek_dft_filter_effect_fn(void);

} /* extern "C" */

/* ------------------------------------------------------------------ item FIFO operations */

/*
 * One template serves both count types: int (DFT engine, rate converter)
 * and size_t (tempo, reverb). Negative int counts count as 0.
 */
enum { VEK_ITEM_FIFO_MIN = 16384 };

template <class Count>
inline size_t vek_item_fifo_bytes(vek_item_fifo_t const *f, Count n)
{
  static_assert(std::is_integral_v<Count>);
  if constexpr (std::is_signed_v<Count>) {
    if (n <= 0) return 0;
  }
  size_t items = size_t(n);
  if (f->item_size && items > std::numeric_limits<size_t>::max() / f->item_size)
    return std::numeric_limits<size_t>::max(); /* reserve fails as out of memory */
  return items * f->item_size;
}

inline void vek_item_fifo_create(vek_item_fifo_t *f, size_t item_size)
{
  f->item_size = item_size;
  f->allocation = VEK_ITEM_FIFO_MIN;
  f->data = static_cast<char *>(vek_realloc(nullptr, VEK_ITEM_FIFO_MIN));
  f->begin = f->end = 0;
}

inline void vek_item_fifo_delete(vek_item_fifo_t *f)
{
  std::free(f->data);
  f->data = nullptr;
  f->allocation = f->begin = f->end = 0;
}

inline void vek_item_fifo_clear(vek_item_fifo_t *f) { f->begin = f->end = 0; }

/* Room for n items at the end, counted as held from now on; not cleared. */
template <class Count>
void *vek_item_fifo_reserve(vek_item_fifo_t *f, Count n);
extern template void *vek_item_fifo_reserve<int>(vek_item_fifo_t *, int);
extern template void *vek_item_fifo_reserve<size_t>(vek_item_fifo_t *, size_t);

template <class Count>
inline void *vek_item_fifo_write(vek_item_fifo_t *f, Count n, void const *items)
{
  void *place = vek_item_fifo_reserve<Count>(f, n);
  if (items) std::memcpy(place, items, vek_item_fifo_bytes(f, n));
  return place;
}

/* Keeps only the first n items. */
template <class Count>
inline void vek_item_fifo_trim_to(vek_item_fifo_t *f, Count n)
{
  size_t bytes = vek_item_fifo_bytes(f, n);
  if (bytes < f->end - f->begin) f->end = f->begin + bytes;
}

/* Drops the last n items. */
template <class Count>
inline void vek_item_fifo_trim_by(vek_item_fifo_t *f, Count n)
{
  size_t bytes = vek_item_fifo_bytes(f, n);
  f->end = bytes < f->end - f->begin ? f->end - bytes : f->begin;
}

template <class Count = int>
inline Count vek_item_fifo_occupancy(vek_item_fifo_t const *f)
{
  size_t items = f->item_size ? (f->end - f->begin) / f->item_size : 0;
  if (items > size_t(std::numeric_limits<Count>::max())) return std::numeric_limits<Count>::max();
  return Count(items);
}

inline void *vek_item_fifo_read_ptr(vek_item_fifo_t const *f) { return f->data + f->begin; }

/* NULL (and no change) when fewer than n are held; else the first item's place. */
template <class Count>
inline void *vek_item_fifo_read(vek_item_fifo_t *f, Count n, void *out)
{
  size_t bytes = vek_item_fifo_bytes(f, n);
  if (bytes > f->end - f->begin) return nullptr;
  char *place = f->data + f->begin;
  f->begin += bytes;
  if (out) std::memcpy(out, place, bytes);
  return place;
}

#endif /* WYN_DSP_H */
