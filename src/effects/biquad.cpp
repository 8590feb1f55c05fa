// The machinery shared by the biquad effects: the option parser, the
// coefficient designer, start with its plots, and the direct-form-I flow.
#include "effects/biquad.h"

#include "base/sample_block.h"
#include "base/sample_convert.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The filters' output is stored with clipping to the nearest sample, also
// for values just below a half; each saturation and each NaN (written as 0)
// counts as a clip.
constexpr vek_sample_rule biquad_rule = vek_effect_nearest_rule;

// A letter's position here is its VEK_WIDTH_ value, so 'o' at index 3 gives VEK_WIDTH_OCTAVES. The
// order must stay in step with that enum and with width_labels below.
char const width_letters[] = "hkboqs";

// Indexed by width_type when a plot is titled.
char const *const width_labels[] = {
    "band-width(Hz)", "band-width(kHz)", "band-width(Hz, no warp)",
    "band-width(octaves)", "Q", "slope"};

vek_biquad_t *state(wyn_effect_t *effp) { return static_cast<vek_biquad_t *>(effp->private_data); }

// One row per supported rate. The numerator is (1 + z1 z^-1)(1 - z2 z^-1) and the denominator (1 -
// p1 z^-1)(1 - p2 z^-1), so z1 stands for a zero at -z1 while the other three are roots as
// written.
struct riaa_constants {
  double rate, z1, z2, p1, p2;
};

// Rows are found by exact comparison with the input rate; a rate between two rows is refused, not
// interpolated. Every p1 and p2 is below 1, which keeps the filter stable.
constexpr riaa_constants riaa_table[] = {
    {44100, 0.2014898, 0.923382, 0.7083149, 0.9924091},
    {48000, 0.1766069, 0.932159, 0.7396325, 0.993133},
    {88200, 0.1168735, 0.9648312, 0.8590646, 0.9964002},
    {96000, 0.1141486, 0.9676817, 0.8699137, 0.9966946},
};

// |c0 + c1 e^-jw + c2 e^-2jw|
double poly_magnitude(double c0, double c1, double c2, double w) {
  // Real and imaginary parts of the polynomial on the unit circle, with e^-jw expanded into cos w
  // - j sin w. That is why both sine terms are negative.
  double re = c0 + c1 * std::cos(w) + c2 * std::cos(2 * w);
  double im = -c1 * std::sin(w) - c2 * std::sin(2 * w);
  return std::hypot(re, im);
}

// Multiplies the two factored polynomials out into coefficients. At 44100, b1 = 0.2014898 -
// 0.923382 = -0.7218922 and a1 = -(0.7083149 + 0.9924091) = -1.700724.
void design_riaa(vek_biquad_t *p, riaa_constants const &k) {
  p->b0 = 1;
  p->b1 = k.z1 - k.z2;
  p->b2 = -k.z1 * k.z2;
  p->a0 = 1;
  p->a1 = -(k.p1 + k.p2);
  p->a2 = k.p1 * k.p2;
  // 0 dB at 1 kHz.
  double w = 2 * M_PI * 1000 / k.rate;
  // The inverse of the filter's gain at 1 kHz, |A| / |B|. Scaling only the b side by it moves the
  // level without moving a pole or a zero.
  double g = poly_magnitude(p->a0, p->a1, p->a2, w) / poly_magnitude(p->b0, p->b1, p->b2, w);
  p->b0 *= g;
  p->b1 *= g;
  p->b2 *= g;
}

// Places a resonant pole pair from a bandwidth in Hz. It sets only b0, a1 and a2, and relies on
// vek_biquad_design having set b1 and b2 to 0 and a0 to 1.
void design_band(vek_biquad_t *p, double rate, double c, double *mult) {
  // A width of 0 means none was given. It is filled in before the unit is looked at, and stored in
  // p so that a plot's title shows the width in use.
  if (p->width == 0) p->width = p->fc / 2;
  double bw = p->width;
  // Brings the width to Hz; kHz was already converted by the parser. A Q of 2 at 1000 Hz gives 500
  // Hz. One octave at 1000 Hz gives (2 - 1) * 1000 * 2^-0.5 = 707 Hz, the distance from 707 to
  // 1414.
  if (p->width_type == VEK_WIDTH_Q)
    bw = p->fc / p->width;
  else if (p->width_type == VEK_WIDTH_OCTAVES)
    bw = (std::exp2(p->width) - 1) * p->fc * std::exp2(-p->width / 2);
  // For a complex pole pair a2 is the squared pole radius. A wider band gives a smaller radius and
  // so a faster decay; any positive bandwidth keeps it below 1.
  p->a2 = std::exp(-2 * M_PI * bw / rate);
  p->a1 = -4 * p->a2 * c / (1 + p->a2);
  p->b0 = std::sqrt(1 - p->a1 * p->a1 / (4 * p->a2)) * (1 - p->a2); // unit gain at the centre
  if (p->filter_type == VEK_BIQUAD_BAND_NOISE) {
    // Unit gain for white noise instead.
    double b0 = std::sqrt(((1 + p->a2) * (1 + p->a2) - p->a1 * p->a1) * (1 - p->a2) / (1 + p->a2));
    *mult = b0 / p->b0;
    // Replaced only after *mult has taken the ratio of the new b0 to the old one. That ratio is
    // the gain left at the centre, which the caller takes off the shared gain.
    p->b0 = b0;
  }
}

// Expects coefficients already divided by a0, as vek_biquad_start leaves them. The scripts
// therefore carry a literal 1 for a0, and printing p->a0 instead would describe another filter.
void print_plot(wyn_effect_t *effp, vek_biquad_t const *p, wyn_plot_t mode) {
  double rate = effp->in_signal.sample_rate;
  char const *name = effp->handler.name;
  // The biquad effect takes raw coefficients and its option parser sets no width unit, so the
  // index is bounded before it reaches the label table.
  int unit = p->width_type >= 0 && p->width_type < 6 ? p->width_type : VEK_WIDTH_HZ;
  char const *label = width_labels[unit];
  switch (mode) {
  case WYN_PLOT_OCTAVE:
    // The rate is passed twice, first for Fs and last for the title. The arguments must follow the
    // order of the conversions in the text, which differs from the other two modes.
    std::printf("%% GNU Octave file (may also work with MATLAB(R) )\n"
                "Fs=%g;minF=10;maxF=Fs/2;\n"
                "sweepF=logspace(log10(minF),log10(maxF),200);\n"
                "[h,w]=freqz([%.15e %.15e %.15e],[1 %.15e %.15e],sweepF,Fs);\n"
                "semilogx(w,20*log10(h))\n"
                "title('Wyn effect: %s gain=%g frequency=%g %s=%g (rate=%g)')\n"
                "xlabel('Frequency (Hz)')\n"
                "ylabel('Amplitude Response (dB)')\n"
                "axis([minF maxF -35 25])\n"
                "grid on\n"
                "disp('Hit return to continue')\n"
                "pause\n",
                rate, p->b0, p->b1, p->b2, p->a1, p->a2, name, p->gain, p->fc, label, p->width,
                rate);
    break;
  case WYN_PLOT_GNUPLOT:
    // The response is written out as a formula: the squared magnitude of each polynomial, expanded
    // into cos(w) and cos(2w) terms. The leading 1. in the denominator is a0 squared.
    std::printf("# gnuplot file\n"
                "set title 'Wyn effect: %s gain=%g frequency=%g %s=%g (rate=%g)'\n"
                "set xlabel 'Frequency (Hz)'\n"
                "set ylabel 'Amplitude Response (dB)'\n"
                "Fs=%g\n"
                "b0=%.15e; b1=%.15e; b2=%.15e; a1=%.15e; a2=%.15e\n"
                "o=2*pi/Fs\n"
                "H(f)=sqrt((b0*b0+b1*b1+b2*b2+2.*(b0*b1+b1*b2)*cos(f*o)+2.*(b0*b2)*cos(2.*f*o))"
                "/(1.+a1*a1+a2*a2+2.*(a1+a1*a2)*cos(f*o)+2.*a2*cos(2.*f*o)))\n"
                "set logscale x\n"
                "set samples 250\n"
                "set grid xtics ytics\n"
                "set key off\n"
                "plot [f=10:Fs/2] [-35:25] 20*log10(H(f))\n"
                "pause -1 'Hit return to continue'\n",
                name, p->gain, p->fc, label, p->width, rate, rate, p->b0, p->b1, p->b2, p->a1,
                p->a2);
    break;
  case WYN_PLOT_DATA:
    // Two three-row column matrices, b and a, in Octave's text format for saved variables, with
    // 1.0 as the first element of a.
    std::printf("# Wyn effect: %s gain=%g frequency=%g %s=%g (rate=%g)\n"
                "# IIR filter\n"
                "# rate: %g\n"
                "# name: b\n"
                "# type: matrix\n"
                "# rows: 3\n"
                "# columns: 1\n"
                "%24.16e\n%24.16e\n%24.16e\n"
                "# name: a\n"
                "# type: matrix\n"
                "# rows: 3\n"
                "# columns: 1\n"
                "%24.16e\n%24.16e\n%24.16e\n",
                name, p->gain, p->fc, label, p->width, rate, rate, p->b0, p->b1, p->b2, 1.0,
                p->a1, p->a2);
    break;
  case WYN_PLOT_OFF:
    break;
  }
  std::fflush(stdout);
}

// Normalised coefficients, hence no a0. They are copied out of the record once per flow call and
// shared by all channels.
struct coefficients {
  double b0, b1, b2, a1, a2;
};

// One channel's state while it is being filtered. The inputs are doubles here but samples in the
// record; a double holds every 32-bit sample exactly, so moving between the two loses nothing.
struct history {
  double i1, i2, o1, o2;
};

// One channel's recursion over frames samples stride apart, its unrounded
// outputs to y at the same places. A non-finite output leaves the inner loop,
// which restarts with that history reset: a loop exit the predictor learns,
// where a select would lengthen the recursion's critical path.
void recurse(coefficients const &c, history &h, wyn_sample_t const *in, double *y, size_t frames,
             size_t stride) {
  double i1 = h.i1, i2 = h.i2, o1 = h.o1, o2 = h.o2;
  // No increment here: the inner loop advances f, and after an early exit the code below it steps
  // past the bad frame. Finite input and output run through the outer loop once.
  for (size_t f = 0; f < frames;) {
    for (; f < frames; ++f) {
      double x = in[f * stride];
      double v = c.b0 * x + c.b1 * i1 + c.b2 * i2 - c.a1 * o1 - c.a2 * o2;
      // The older value must be overwritten first; with the two lines swapped, both input delays
      // would hold x.
      i2 = i1;
      i1 = x;
      o2 = o1;
      o1 = v;
      // Stored before the finiteness test, so that the later rounding still sees the infinity or
      // NaN and counts it as a clip.
      y[f * stride] = v;
      // The comparison is negated because NaN fails every comparison. This form catches both NaN
      // and the infinities.
      if (!(std::fabs(v) <= DBL_MAX)) break;
    }
    // True only after the break, which also skipped the loop's ++f. Clearing o1 is enough: o2
    // holds the output before it, which was finite or had itself been cleared.
    if (f < frames) {
      o1 = 0;
      ++f;
    }
  }
  h = {i1, i2, o1, o2};
}

// The same for two neighbouring channels at once.
void recurse_pair(coefficients const &c, history &h, history &g, wyn_sample_t const *in, double *y,
                  size_t frames, size_t stride) {
  double i1 = h.i1, i2 = h.i2, o1 = h.o1, o2 = h.o2;
  double j1 = g.i1, j2 = g.i2, p1 = g.o1, p2 = g.o2;
  for (size_t f = 0; f < frames;) {
    for (; f < frames; ++f) {
      // v and u depend on nothing of each other, so the processor can work on both while each
      // waits for its own previous output. The arithmetic per channel is that of recurse, which
      // keeps the results the same.
      double x = in[f * stride], w = in[f * stride + 1];
      double v = c.b0 * x + c.b1 * i1 + c.b2 * i2 - c.a1 * o1 - c.a2 * o2;
      double u = c.b0 * w + c.b1 * j1 + c.b2 * j2 - c.a1 * p1 - c.a2 * p2;
      i2 = i1;
      i1 = x;
      o2 = o1;
      o1 = v;
      j2 = j1;
      j1 = w;
      p2 = p1;
      p1 = u;
      y[f * stride] = v;
      y[f * stride + 1] = u;
      // Either channel can end the inner loop, so the code below has to find out which one did.
      if (!(std::fabs(v) <= DBL_MAX) || !(std::fabs(u) <= DBL_MAX)) break;
    }
    if (f < frames) {
      // Each channel is tested by itself. Resetting both would alter the sound of a channel whose
      // output was fine.
      if (!std::isfinite(o1)) o1 = 0;
      if (!std::isfinite(p1)) p1 = 0;
      ++f;
    }
  }
  h = {i1, i2, o1, o2};
  g = {j1, j2, p1, p2};
}

} // namespace

extern "C" {

// Positions count from the first word after the name and switch. A word is read only when argc
// exceeds its position, so VEK_BIQUAD_NO_WORD disables it, and an absent optional word leaves the
// default the caller stored in the record. The first letter of allowed_units is the unit of a bare
// number; an empty string means the effect has no width.
int vek_biquad_parse_frequency_width(wyn_effect_t *effp, int argc, char **argv, int min_args,
                                     int max_args, int fpos, int wpos, int gpos,
                                     char const *allowed_units, int filter_type) {
  vek_biquad_t *p = state(effp);
  char unit = allowed_units[0];
  // Set even when no width word follows, so that a default width has its unit. Each allowed letter
  // must occur in width_letters, or the subtraction would start from a null pointer.
  if (unit) p->width_type = static_cast<int>(std::strchr(width_letters, unit) - width_letters);
  p->filter_type = filter_type;
  if (argc < min_args || argc > max_args) return vek_report_usage(effp);
  if (argc > fpos) {
    char *end = nullptr;
    p->fc = vek_parse_frequency(argv[fpos], &end, INT_MAX);
    // Written as a negation so that NaN is refused as well. The whole word must be consumed, so
    // trailing characters are an error.
    if (!(p->fc > 0) || !end || *end) return vek_report_usage(effp);
  }
  if (argc > wpos) {
    char extra;
    char letter = unit;
    // "2" converts one item and keeps the default letter, "2k" converts two, and "2kx" converts
    // three and is refused. The letter must follow the number directly: in "2 k" the blank itself
    // is taken as the letter.
    int items = std::sscanf(argv[wpos], "%lf%c %c", &p->width, &letter, &extra);
    if (items < 1 || items > 2 || !(p->width > 0)) return vek_report_usage(effp);
    // A zero letter is tested first because strchr also finds the terminating zero and would
    // accept it.
    if (!letter || !std::strchr(allowed_units, letter)) return vek_report_usage(effp);
    unit = letter;
  }
  if (argc > gpos) {
    char extra;
    if (std::sscanf(argv[gpos], "%lf %c", &p->gain, &extra) != 1) return vek_report_usage(effp);
  }
  if (unit) {
    p->width_type = static_cast<int>(std::strchr(width_letters, unit) - width_letters);
    // A slope above 1 can make the square root's argument in the design negative at large gains.
    // With A = 2 and slope 10 it would be 2.5 * (0.1 - 1) + 2 = -0.25.
    if (p->width_type == VEK_WIDTH_SLOPE && p->width > 1) return vek_report_usage(effp);
    // Stored as Hz from here on, so "2k" becomes 2000 and a plot's label reads Hz too.
    if (p->width_type == VEK_WIDTH_KHZ) {
      p->width *= 1000;
      p->width_type = VEK_WIDTH_HZ;
    }
  }
  return 0;
}

// Turns the parsed options into coefficients in three steps: common quantities from frequency,
// gain and width, then one formula set per filter type, then the result left undivided by a0. The
// caller is expected to run vek_biquad_check on it, since extreme options can still give values
// that are not finite.
char const *vek_biquad_design(vek_biquad_t *p, double rate, double *mult, wyn_bool_t *no_op) {
  *no_op = wyn_false;
  // This type has no options. Its corner, slope and gain are fixed per rate and must be filled in
  // before w0 and A are derived from them.
  if (p->filter_type == VEK_BIQUAD_DEEMPH) {
    if (rate == 44100) {
      p->fc = 5283;
      p->width = 0.4845;
      p->gain = -9.477;
    } else if (rate == 48000) {
      p->fc = 5356;
      p->width = 0.479;
      p->gain = -9.62;
    } else {
      return "sample rate must be 44100 (audio-CD) or 48000 (DAT)";
    }
    p->width_type = VEK_WIDTH_SLOPE;
  }

  // The corner as an angle per sample: 1000 Hz at 48000 gives 0.1309, and half the rate gives pi.
  double w0 = 2 * M_PI * p->fc / rate;
  // The shelf and peaking formulas use the square root of the linear gain. At 6 dB A is 1.41 and
  // A^2 is 2.0, which is also *mult; a cut leaves *mult at 1, as it needs no headroom.
  double A = std::exp(M_LN10 * p->gain / 40); // A^2 is the linear gain
  *mult = std::pow(10.0, (p->gain > 0 ? p->gain : 0) / 20);
  // Written so that a rate of 0 or NaN fails here too.
  if (!(rate > 0) || !(w0 <= M_PI)) return "frequency must be less than half the sample-rate (Nyquist rate)";
  // Beyond half the rate the tangent turns negative and the poles leave the
  // unit circle; at half the rate they sit on it.
  if (p->width_type == VEK_WIDTH_HZ_NO_WARP && p->width >= rate / 2)
    return "band-width must be less than half the sample-rate";

  // Several types below assign only some coefficients, such as the one-pole filters and the
  // band-passes, and depend on the rest being 0 and a0 being 1.
  p->b0 = p->b1 = p->b2 = p->a1 = p->a2 = 0;
  p->a0 = 1;

  double s0 = std::sin(w0), c = std::cos(w0);
  double alpha = 0;
  // Types without a width arrive here with 0, which would divide by zero in the Q and slope forms.
  // alpha then stays 0 and those types do not use it.
  if (p->width != 0) {
    switch (p->width_type) {
    case VEK_WIDTH_HZ:
    // Q is fc / width, so this is s0 / (2Q). A width of 500 at 1000 Hz means Q = 2 and alpha = s0
    // / 4.
    case VEK_WIDTH_KHZ: alpha = s0 / (2 * p->fc / p->width); break;
    case VEK_WIDTH_HZ_NO_WARP: alpha = std::tan(M_PI * p->width / rate); break;
    // The factor w0 / s0 offsets the narrowing that the bilinear transform causes towards half the
    // rate. At low frequencies it is close to 1.
    case VEK_WIDTH_OCTAVES: alpha = s0 * std::sinh(M_LN2 / 2 * p->width * w0 / s0); break;
    case VEK_WIDTH_Q: alpha = s0 / (2 * p->width); break;
    case VEK_WIDTH_SLOPE: alpha = s0 / 2 * std::sqrt((A + 1 / A) * (1 / p->width - 1) + 2); break;
    }
  }
  // The pole of the one-pole types; it lies between 0 and 1 for any positive frequency.
  double e = std::exp(-w0);
  double s = 2 * std::sqrt(A) * alpha; // shelves

  switch (p->filter_type) {
  case VEK_BIQUAD_LOWPASS:
    // The b sum and the a sum are both 2(1 - c), so the gain at 0 Hz is 1 whatever the width.
    p->b0 = (1 - c) / 2;
    p->b1 = 1 - c;
    p->b2 = (1 - c) / 2;
    p->a0 = 1 + alpha;
    p->a1 = -2 * c;
    p->a2 = 1 - alpha;
    break;
  case VEK_BIQUAD_HIGHPASS:
    // The mirror of the low-pass: the b values sum to 0, which blocks 0 Hz, and the gain at half
    // the rate is 1.
    p->b0 = (1 + c) / 2;
    p->b1 = -(1 + c);
    p->b2 = (1 + c) / 2;
    p->a0 = 1 + alpha;
    p->a1 = -2 * c;
    p->a2 = 1 - alpha;
    break;
  case VEK_BIQUAD_BANDPASS_SKIRT:
    // At the centre the gain is b0 / alpha, here (s0 / 2) / (s0 / 2Q) = Q. The next case uses
    // alpha itself as b0 and so peaks at 1.
    p->b0 = s0 / 2;
    p->b2 = -s0 / 2;
    p->a0 = 1 + alpha;
    p->a1 = -2 * c;
    p->a2 = 1 - alpha;
    break;
  case VEK_BIQUAD_BANDPASS_PEAK:
    p->b0 = alpha;
    p->b2 = -alpha;
    p->a0 = 1 + alpha;
    p->a1 = -2 * c;
    p->a2 = 1 - alpha;
    break;
  case VEK_BIQUAD_NOTCH:
    // Puts the zeros on the unit circle at exactly w0, so the centre is removed completely; alpha
    // only sets how wide the dip is.
    p->b0 = 1;
    p->b1 = -2 * c;
    p->b2 = 1;
    p->a0 = 1 + alpha;
    p->a1 = -2 * c;
    p->a2 = 1 - alpha;
    break;
  case VEK_BIQUAD_ALLPASS:
  case VEK_BIQUAD_ALLPASS_2:
    // Same as a Q of 0.5, because s0 / (2 * 0.5) = s0. The two-pole variant takes no width word.
    if (p->filter_type == VEK_BIQUAD_ALLPASS_2) alpha = s0;
    // The b values are the a values in reverse order, which makes the magnitude 1 at every
    // frequency and leaves only a phase shift. Changing one side alone would break this.
    p->b0 = 1 - alpha;
    p->b1 = -2 * c;
    p->b2 = 1 + alpha;
    p->a0 = 1 + alpha;
    p->a1 = -2 * c;
    p->a2 = 1 - alpha;
    break;
  case VEK_BIQUAD_PEAKING:
    // At 0 dB numerator and denominator are equal, so the effect can be dropped. A gain of exactly
    // 0 gives exactly 1 here, because exp(0) is 1.
    if (A == 1) *no_op = wyn_true;
    p->b0 = 1 + alpha * A;
    p->b1 = -2 * c;
    p->b2 = 1 - alpha * A;
    p->a0 = 1 + alpha / A;
    p->a1 = -2 * c;
    p->a2 = 1 - alpha / A;
    break;
  case VEK_BIQUAD_LOW_SHELF:
    if (A == 1) *no_op = wyn_true;
    // The gain is A^2 at 0 Hz, where the sums are 4A^2(1 - c) over 4(1 - c), and 1 at half the
    // rate. The high shelf below is the same with the signs of the c terms changed, which swaps
    // the two ends.
    p->b0 = A * ((A + 1) - (A - 1) * c + s);
    p->b1 = 2 * A * ((A - 1) - (A + 1) * c);
    p->b2 = A * ((A + 1) - (A - 1) * c - s);
    p->a0 = (A + 1) + (A - 1) * c + s;
    p->a1 = -2 * ((A - 1) + (A + 1) * c);
    p->a2 = (A + 1) + (A - 1) * c - s;
    break;
  case VEK_BIQUAD_HIGH_SHELF:
  case VEK_BIQUAD_DEEMPH:
    if (A == 1 && p->filter_type == VEK_BIQUAD_HIGH_SHELF) *no_op = wyn_true;
    p->b0 = A * ((A + 1) + (A - 1) * c + s);
    p->b1 = -2 * A * ((A - 1) + (A + 1) * c);
    p->b2 = A * ((A + 1) + (A - 1) * c - s);
    p->a0 = (A + 1) - (A - 1) * c + s;
    p->a1 = 2 * ((A - 1) - (A + 1) * c);
    p->a2 = (A + 1) - (A - 1) * c - s;
    break;
  case VEK_BIQUAD_LOWPASS_1:
    // b0 = 1 - e equals the a sum, for a gain of 1 at 0 Hz. The high-pass below reaches 1 at half
    // the rate instead, and its b values cancel at 0 Hz.
    p->b0 = 1 - e;
    p->a1 = -e;
    break;
  case VEK_BIQUAD_HIGHPASS_1:
    p->b0 = (1 + e) / 2;
    p->b1 = -(1 + e) / 2;
    p->a1 = -e;
    break;
  case VEK_BIQUAD_ALLPASS_1:
    p->b0 = e;
    p->b1 = -1;
    p->a1 = -e;
    break;
  case VEK_BIQUAD_BAND:
  case VEK_BIQUAD_BAND_NOISE: design_band(p, rate, c, mult); break;
  case VEK_BIQUAD_RIAA: {
    riaa_constants const *k = nullptr;
    for (auto const &row : riaa_table)
      if (row.rate == rate) k = &row;
    // k stays null when no row has this rate. The corner frequency plays no part in this type, as
    // the table fixes the whole shape.
    if (!k) return "Sample rate must be 44.1k, 48k, 88.2k, or 96k";
    design_riaa(p, *k);
    *mult = (p->b0 + p->b1 + p->b2) / (p->a0 + p->a1 + p->a2);
    break;
  }
  default: return "unknown filter type";
  }
  return nullptr;
}

// Works on quotients by a0 but changes nothing, so it can run both in vek_biquad_design_start and
// again in vek_biquad_start. For example a1 = -1.8 with a2 = 0.81 passes (1.8 <= 1.81), while a2 =
// 0.7 fails (1.8 > 1.7).
char const *vek_biquad_check(vek_biquad_t const *p) {
  double const c[] = {p->b0, p->b1, p->b2, p->a0, p->a1, p->a2};
  for (double v : c)
    if (!std::isfinite(v)) return "the filter's coefficients are not finite";
  if (p->a0 == 0) return "a0 must not be 0";
  double a1 = p->a1 / p->a0, a2 = p->a2 / p->a0;
  // Tested again after the division, because finite coefficients over a tiny a0 can still
  // overflow.
  double const b[] = {p->b0 / p->a0, p->b1 / p->a0, p->b2 / p->a0, a1, a2};
  for (double v : b)
    if (!std::isfinite(v)) return "the filter's coefficients are not finite";
  // Poles of z^2 + a1 z + a2 lie inside or on the unit circle exactly when
  // |a2| <= 1 and |a1| <= 1 + a2; the slack absorbs rounding of designs
  // whose poles sit on the circle.
  double const slack = 1e-12;
  if (std::fabs(a2) > 1 + slack || std::fabs(a1) > 1 + a2 + slack)
    return "the filter is unstable (a pole lies outside the unit circle)";
  return nullptr;
}

// The start of every effect that designs its coefficients. The order matters: design, leave if the
// filter would do nothing, check, adjust the shared gain, then the common start.
int vek_biquad_design_start(wyn_effect_t *effp) {
  vek_biquad_t *p = state(effp);
  double mult = 1;
  wyn_bool_t no_op = wyn_false;
  char const *failure = vek_biquad_design(p, effp->in_signal.sample_rate, &mult, &no_op);
  if (failure) {
    vek_effect_fail(effp, "%s", failure);
    return WYN_FAILURE;
  }
  // Leaves before the gain multiplier is touched, since a filter that is dropped boosts nothing.
  if (no_op) return WYN_EFFECT_NO_OP;
  if (p->filter_type == VEK_BIQUAD_RIAA) vek_effect_debug(effp, "gain=%f", 20 * std::log10(mult));
  // Refused before the shared gain is touched.
  if ((failure = vek_biquad_check(p))) {
    vek_effect_fail(effp, "%s", failure);
    return WYN_FAILURE;
  }
  // Only the first copy divides; otherwise a signal with one copy per channel would lose the
  // headroom once per channel. A boost of 2 halves the multiplier.
  if (effp->flow_index == 0 && effp->in_signal.gain_multiplier)
    *effp->in_signal.gain_multiplier /= mult;
  return vek_biquad_start(effp);
}

// Also the direct start of the biquad effect, whose coefficients come from the user; that is why
// the check is made here too.
int vek_biquad_start(wyn_effect_t *effp) {
  vek_biquad_t *p = state(effp);
  p->i1 = p->i2 = 0;
  p->o1 = p->o2 = 0;
  for (auto &h : p->more) h.i1 = h.i2 = 0, h.o1 = h.o2 = 0;
  // One copy filters all channels of a frame together, so that their
  // independent recursions overlap; each channel's arithmetic is unchanged.
  if (effp->flow_index == 0 && effp->in_signal.channels <= VEK_BIQUAD_CHANNELS)
    effp->flow_count = 1;
  if (char const *failure = vek_biquad_check(p)) {
    vek_effect_fail(effp, "%s", failure);
    return WYN_FAILURE;
  }
  // a0 keeps its value, so this must run once per set of coefficients: a second pass would divide
  // them again.
  p->b0 /= p->a0;
  p->b1 /= p->a0;
  p->b2 /= p->a0;
  p->a1 /= p->a0;
  p->a2 /= p->a0;
  wyn_plot_t mode = effp->effects_globals ? effp->effects_globals->plot : WYN_PLOT_OFF;
  // A plot replaces the processing. Failure is returned once it is printed, so the effect does not
  // go on to filter audio.
  if (mode != WYN_PLOT_OFF) {
    print_plot(effp, p, mode);
    return WYN_FAILURE;
  }
  return 0;
}

// Filters as many whole frames as both buffers allow and reports that count for input and output
// alike. The history is copied to locals, run through in blocks and written back at the end, so
// the split of a signal into calls does not affect the result.
int vek_biquad_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp) {
  vek_biquad_t *p = state(effp);
  // Interleaved frames when this copy filters every channel.
  size_t const channels = effp->flow_count == 1 && effp->in_signal.channels > 1 &&
                                  effp->in_signal.channels <= VEK_BIQUAD_CHANNELS
                              ? effp->in_signal.channels
                              : 1;
  size_t n = *isamp < *osamp ? *isamp : *osamp;
  // With 2 channels and 999 samples, 998 are taken. A partial frame would shift the channels on
  // the next call.
  n -= n % channels;
  coefficients const c = {p->b0, p->b1, p->b2, p->a1, p->a2};
  history h[VEK_BIQUAD_CHANNELS];
  h[0] = {double(p->i1), double(p->i2), p->o1, p->o2};
  for (size_t k = 1; k < channels; ++k)
    h[k] = {double(p->more[k - 1].i1), double(p->more[k - 1].i2), p->more[k - 1].o1,
            p->more[k - 1].o2};
  uint64_t clips = 0;
  // The recursions are serial; the rounding of their outputs runs as a
  // block, a run of whole frames at a time.
  constexpr size_t room = 512;
  double y[room];
  // The largest number of whole frames that fits, in samples: 510 for three channels, 512 for one,
  // two, four or eight. Every run therefore begins at channel 0.
  size_t const run = room / channels * channels;
  for (size_t k0 = 0; k0 < n; k0 += run) {
    size_t const count = n - k0 < run ? n - k0 : run;
    size_t const frames = count / channels;
    size_t k = 0;
    // Five channels run as the pairs 0-1 and 2-3, then channel 4 alone below. A single channel
    // skips this loop.
    for (; k + 1 < channels; k += 2)
      recurse_pair(c, h[k], h[k + 1], ibuf + k0 + k, y + k, frames, channels);
    if (k < channels) recurse(c, h[k], ibuf + k0 + k, y + k, frames, channels);
    vek_doubles_to_samples<biquad_rule>(y, obuf + k0, count, &clips);
  }
  // The casts are exact, as these values were read from samples. The outputs stay unrounded, so
  // that rounding errors do not feed back into the recursion.
  p->i1 = static_cast<wyn_sample_t>(h[0].i1);
  p->i2 = static_cast<wyn_sample_t>(h[0].i2);
  p->o1 = h[0].o1;
  p->o2 = h[0].o2;
  for (size_t k = 1; k < channels; ++k)
    p->more[k - 1] = {static_cast<wyn_sample_t>(h[k].i1), static_cast<wyn_sample_t>(h[k].i2),
                      h[k].o1, h[k].o2};
  effp->clip_count += clips;
  *isamp = *osamp = n;
  return 0;
}

// The plain loop for one channel, which the block form above must match.
int vek_biquad_flow_reference(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp) {
  // Uses only the first channel's history and ignores p->more. The value before the reset is what
  // gets converted, so a non-finite output counts as a clip here as well.
  vek_biquad_t *p = state(effp);
  size_t n = *isamp < *osamp ? *isamp : *osamp;
  double const b0 = p->b0, b1 = p->b1, b2 = p->b2, a1 = p->a1, a2 = p->a2;
  double i1 = p->i1, i2 = p->i2, o1 = p->o1, o2 = p->o2;
  uint64_t clips = 0;
  for (size_t k = 0; k < n; ++k) {
    double x = ibuf[k];
    double y = b0 * x + b1 * i1 + b2 * i2 - a1 * o1 - a2 * o2;
    i2 = i1;
    i1 = x;
    o2 = o1;
    // A non-finite output would poison every later sample; the history
    // restarts from silence instead.
    o1 = std::isfinite(y) ? y : 0;
    obuf[k] = vek_to_sample<biquad_rule>(y, &clips);
  }
  p->i1 = static_cast<wyn_sample_t>(i1);
  p->i2 = static_cast<wyn_sample_t>(i2);
  p->o1 = o1;
  p->o2 = o2;
  effp->clip_count += clips;
  *isamp = *osamp = n;
  return 0;
}

} // extern "C"
