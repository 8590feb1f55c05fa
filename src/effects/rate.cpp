// The rate effect: options and quality presets, the choice of stages and
// their attenuation budget, and the per-channel flow, drain and stop.
#define VEK_SOURCE "..\\src\\rate.c"

#include "effects/rate.h"

#include "effects/effect_option.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

double const dB_per_bit = 20 * std::log10(2.0); // 6.0206

// Pass-band shape: the 3 dB point from the 0 dB point for a rejection in dB.
double T(double rej) { return (1.6e-6 * rej - 7.5e-4) * rej + 0.646; }

// Number of times i can be halved before it reaches 0, less one (floor(log2
// i) for i >= 1); for a double clamped to the 64-bit range.
int halvings(double x)
{
  // Converting an out-of-range double to an integer is undefined, so huge values become 2^63
  // first; anything below 1, and NaN, becomes 0.
  uint64_t i = x >= 9.2e18 ? uint64_t(1) << 63 : x >= 1 ? uint64_t(x) : 0;
  // For example 10 goes to 5, 2, 1 and gives 3; both 0 and 1 give 0.
  int count = 0;
  while ((i >>= 1) != 0) ++count;
  return count;
}

// Beyond these ratios the filters and clocks no longer fit their integer
// fields (and the filters would not fit in memory).
constexpr double max_ratio = 4096;

} // namespace

extern "C" {

// Each row holds a beta for the filter design and one entry per interpolation order 0 to 2. For
// order 0 the value is a fixed tap count, or 0 to have the length designed; for higher orders it
// is the number of phase bits before scaling by the ratio. A null function marks an order the row
// does not offer. The row formula in vek_rate_init depends on this order of rows.
vek_rate_poly_row_t const vek_rate_poly_filters[19] = {
    {-1, {{0, vek_rate_poly0_stage}, {7.2f, vek_rate_poly1_stage}, {5.0f, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {9.4f, vek_rate_poly1_stage}, {6.7f, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {12.4f, vek_rate_poly1_stage}, {7.8f, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {13.6f, vek_rate_poly1_stage}, {9.3f, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {10.5f, vek_rate_poly2_stage}, {8.4f, vek_rate_poly3_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {11.85f, vek_rate_poly2_stage}, {9.0f, vek_rate_poly3_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {8.0f, vek_rate_poly1_stage}, {5.3f, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {8.6f, vek_rate_poly1_stage}, {5.7f, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {10.6f, vek_rate_poly1_stage}, {6.75f, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {12.6f, vek_rate_poly1_stage}, {8.6f, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {9.6f, vek_rate_poly2_stage}, {7.6f, vek_rate_poly3_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {11.4f, vek_rate_poly2_stage}, {8.65f, vek_rate_poly3_stage}}},
    {10.62f, {{42, vek_rate_poly0_42_stage}, {0, nullptr}, {0, nullptr}}},
    {11.28f, {{11, vek_rate_poly0_11_stage}, {8, vek_rate_poly1_11_stage}, {6, vek_rate_poly2_11_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {9, vek_rate_poly1_stage}, {6, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {11, vek_rate_poly1_stage}, {7, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {13, vek_rate_poly1_stage}, {8, vek_rate_poly2_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {10, vek_rate_poly2_stage}, {8, vek_rate_poly3_stage}}},
    {-1, {{0, vek_rate_poly0_stage}, {12, vek_rate_poly2_stage}, {9, vek_rate_poly3_stage}}},
};

// Splits factor, the input rate over the output rate, into a chain: shift half-band halvings, a
// pre DFT stage L_pre:M_pre, a polyphase stage stepping arbM / L_arb, and a post DFT stage
// L_post:M_post. Stages that would do nothing are left out. It then divides the attenuation among
// them, designs the filters and queues the starting zeros. The steps must stay in this order,
// since each uses the plan the previous ones settled.
int vek_rate_init(vek_rate_t *p, vek_rate_shared_t *shared, double factor, double bits,
                  double phase, double bw_pc, double aa_pc, int rolloff, int keep_3dB,
                  int float_clock, int interpolator, int max_coefs_size, int no_int_shortcut,
                  vek_rate_plan_t *plan)
{
  // One bit beyond the wanted precision: 20 bits give 21 * 6.0206 = 126.4 dB. att_arb is kept
  // apart because the polyphase stage does not take the later increase for the number of DFT
  // stages.
  double att = (bits + 1) * dB_per_bit, att_arb = att;
  // Both are fractions of the band: a 100% anti-aliasing setting starts the stop band at 1, while
  // 95% lets it start at 1.05.
  double const tbw0 = 1 - bw_pc / 100, Fs_a = 2 - aa_pc / 100;
  double arbM = factor, tbw_tighten = 1;
  int shift = 0, L_pre = 1, M_pre = 1, L_post = 1, M_post = 1, L_arb = 1;
  bool up = false, rational = false;
  bool const iOpt = !no_int_shortcut;
  // Mode 0 needs medium rolloff, no rate reduction and a narrow band. Otherwise precision decides:
  // 16 bits give mode 2, 20 bits mode 3 and 28 bits mode 5.
  int mode = rolloff == VEK_RATE_ROLLOFF_MEDIUM ? (factor > 1 || bw_pc > 67.625 ? 1 : 0)
                                                : int(std::ceil(2 + (bits - 17) / 4));
  // Rejections above about 198.7 dB would select a row past the table.
  mode = std::clamp(mode, 0, 6);
  *p = vek_rate_t{};
  p->factor = factor;
  // Written as a negated range test so that NaN fails too. *p is already cleared, so a later
  // vek_rate_close finds no stages and returns.
  if (!(factor >= 1 / max_ratio && factor <= max_ratio)) {
    vek_fail("conversion ratio %g is out of range (1/%g to %g)", 1 / factor, max_ratio,
             max_ratio);
    return WYN_FAILURE;
  }

  // With 0 bits no plan is made: arbM stays equal to factor and a single cubic stage does the
  // whole conversion.
  if (bits != 0) {
    bool again;
    // A further pass runs only after a post stage has been split off or mode 0 has been raised to
    // 1. Each can happen once, so the loop ends.
    do {
      again = false;
      // Largest denominator tried for an exact ratio. A requested interpolation order above 0
      // needs no exact phases, so only whole steps are looked for; in mode 0 the table limit
      // counts, the default 400 allowing 1191.
      int64_t const maxL = interpolator > 0 ? 1
                           : mode != 0      ? 2048
                                       : std::min<int64_t>(
                                             2048, (int64_t(max_coefs_size) * 1000 + 335) / 336);
      up = arbM < 1;
      // Leaves a reduction of 2 or more in the range 2 up to 4: factor 10 gives shift 2 and arbM
      // 2.5. Smaller factors get no half-band stage.
      shift = halvings(arbM / 2);
      arbM = std::ldexp(arbM, -shift);
      // M_pre 0 is a marker, not a divisor: the pre stage then filters for the final output rate
      // without decimating. L_pre * M_pre is 0 in that case, so the stage still counts as present.
      M_pre = up || (1.5 < arbM && arbM < 2) ? 1 : 0;
      M_post = arbM > 1 && M_pre == 1 ? 2 : 1;
      arbM /= M_post;
      // From 48000 to 44100, arbM is 1.08844, so M_pre is 0, L_pre is 2 and arbM becomes 2.17687.
      L_pre = 1 + (M_pre == 0 && arbM < 2) + (up && mode != 0);
      arbM *= L_pre;
      double const frac = arbM - std::floor(arbM);
      double epsilon = 0;
      if (frac != 0) {
        double const scaled = frac * 4294967296.0;
        // The tolerance is the relative error of rounding frac to a 32-bit fraction, so a ratio is
        // exact when it fits as well as the clock could. If u becomes 0, because frac is tiny or
        // wraps at 2^32, epsilon is 1 and the first denominator is accepted.
        uint32_t const u = uint32_t(uint64_t(std::floor(scaled + 0.5)));
        epsilon = std::fabs(u / scaled - 1);
      }
      rational = frac == 0;
      for (int64_t i = 1; i <= maxL && !rational; ++i) {
        double const d = frac * double(i), t = std::floor(d + 0.5);
        rational = std::fabs(t / d - 1) <= epsilon;
        if (rational) {
          if (t == double(i)) {
            arbM = std::ceil(arbM);
            if (arbM > 2) {
              ++shift;
              arbM /= 2;
            }
          } else {
            // With frac 26/147 and a whole part of 2, arbM becomes 147 * 2 + 26 = 320 and L_arb
            // 147, a step of 320 phases per output sample.
            arbM = double(i) * std::floor(arbM) + t;
            L_arb = int(i);
          }
        }
      }
      int64_t L = int64_t(L_pre) * L_arb, M = int64_t(arbM * M_post);
      // One halving removes the common 2 that L_pre or M_post brings in: 294:320 becomes 147:160.
      if (L % 2 == 0 && M % 2 == 0) {
        L /= 2;
        M /= 2;
      }
      double const d = double(L_pre) * L_arb / arbM;
      // Large increases leave part of the work to a cheaper post stage. From 44100 to 192000 d is
      // 4.354, so L_post is 4 and arbM restarts at 0.91875, which the next pass turns into 2 *
      // 80/147 before the final 4. An exact 5 is left for the single-stage case below.
      if (iOpt && L_post == 1 && d > 4 && d != 5) {
        L_post = 4;
        for (int64_t j = d / 16 < 1e9 ? int64_t(d / 16) : int64_t(1e9); (j >>= 1) != 0;)
          L_post *= 2;
        arbM = arbM * L_post / L_arb / L_pre;
        L_arb = 1;
        again = true;
      } else if (rational && (std::max(L, M) < 3 + 2 * iOpt || L * M < 6 * iOpt)) {
        // A small exact ratio needs just one DFT stage. With the integer shortcut on this takes
        // ratios such as 3:4 and 5:1; with it off only terms below 3 qualify. Setting the rest to
        // 1 removes the polyphase and post stages.
        L_pre = int(L);
        M_pre = int(M);
        arbM = 1;
        L_arb = M_post = 1;
      }
      // Mode 0 leads to row 12, which has only the order 0 entry, so it is kept only for an exact
      // ratio with no replanning due. arbM has not been scaled in this mode when increasing the
      // rate, so the next pass can start from it.
      if (mode == 0 && !(rational && !again)) {
        mode = 1;
        again = true;
      }
    } while (again);
  }

  bool const have_pre = L_pre * M_pre != 1;
  bool const have_arb = L_arb * arbM != 1;
  bool const have_post = L_post * M_post != 1;
  int const count = shift + have_pre + have_arb + have_post;
  // Rows 0 to 5 serve M_pre 0, rows 6 to 11 a reduction with M_pre set, and rows 12 to 18 an
  // increase. In mode 3, 48000 to 44100 takes row 2 and 44100 to 48000 row 15.
  int const row = 6 * ((M_pre != 0) + up) - (1 - up) + mode;
  if (plan) {
    *plan = vek_rate_plan_t{shift, L_pre,  M_pre, L_arb, L_post, M_post,
                            arbM,  rational, bits != 0 && have_arb ? row : -1, mode};
  }
  p->stage_count = count;
  // The extra last element is no filter; its FIFO collects the output of the final stage.
  p->stages = static_cast<vek_rate_stage_t *>(vek_calloc(size_t(count) + 1, sizeof(vek_rate_stage_t)));
  for (int i = 0; i < count; ++i) p->stages[i].shared = shared;

  // Errors of the stages add up, so each must be better than the whole. With pre, polyphase and
  // post stages, 126.4 dB rises to 132.5 for the polyphase stage and to 138.5 for the two DFT
  // stages.
  if (count > 1) {
    int n = count;
    if (have_arb) {
      att += dB_per_bit;
      att_arb = att;
      --n;
    }
    att += 20 * std::log10(double(n));
  }

  for (int i = 0; i < shift; ++i) {
    // Used when no set in the table reaches att; otherwise the first one that does is taken.
    vek_rate_half_band_t const *f = &vek_rate_half_band_filters[5];
    for (auto const &set : vek_rate_half_band_filters)
      if (set.att >= att) {
        f = &set;
        break;
      }
    vek_rate_stage_t *s = &p->stages[i];
    s->fn = f->fn;
    s->preload = s->history = 2 * f->num_coefs;
    s->window = 4 * f->num_coefs;
    s->out_per_in = 0.5;
  }

  if (have_pre) {
    vek_rate_stage_t *s = &p->stages[shift];
    // Only a caller that fixes the 3 dB point needs this correction, and only when two DFT filters
    // act in series. The result narrows the transition of both; an x of 0.1 gives about 0.997.
    if (keep_3dB && have_post) {
      double const base = tbw0 * (1 - T(att)) / (M_post / (L_post * factor) - 1 + tbw0);
      double const E = ((0.00021429 - 5.2083e-7 * att) * att - 0.015863) * att + 3.95;
      // Only a positive base has a real power; otherwise nothing is tightened.
      double const x = base > 0 ? att * std::pow(base, E) : 0;
      if (x > 0.035) {
        tbw_tighten = ((0.0043074 - 0.00039121 * x) * x - 0.040009) * x + 1.0014;
        vek_debug("x=%g tbw_tighten=%g", x, tbw_tighten);
      }
    }
    // Without its own decimation the pre filter must already cut for the polyphase step, hence
    // arbM / L_arb, 2.177 for 48000 to 44100.
    vek_rate_dft_stage_init(0, 1 - tbw0 * tbw_tighten, Fs_a,
                            M_pre ? std::max(L_pre, M_pre) : arbM / L_arb, att, phase, s, L_pre,
                            std::max(M_pre, 1));
  }

  int const arb_index = shift + have_pre;
  if (bits == 0) {
    vek_rate_stage_t *s = &p->stages[arb_index];
    s->fn = vek_rate_cubic_stage;
    // Positions are fixed point with 32 fraction bits: a factor of 2 gives 2^33 and 0.5 output
    // samples per input sample. The ratio limit keeps the step far inside 64 bits.
    s->step.fixed = int64_t(std::floor(arbM * 4294967296.0 + 0.5));
    s->window = std::max(3, int(vek_rate_clock_int(s->step.fixed)));
    s->history = 1;
    s->preload = 1;
    s->out_per_in = 4294967296.0 / double(s->step.fixed);
  } else if (have_arb) {
    vek_rate_stage_t *s = &p->stages[arb_index];
    vek_rate_poly_row_t const *r = &vek_rate_poly_filters[row];
    // A nonzero count belongs to a ready-made stage of fixed length; zero has n worked out in the
    // loop below.
    int n = int(r->entries[0].value);
    double const mult = up ? 1 : L_arb / arbM;
    double const Fn = !up && M_pre ? arbM / L_arb : 1;
    double const F0 = M_pre ? (mode ? 0.5 : 1) : mult;
    // The stop band mirrors F0 about 1, so a signal filling half the band, as after a 2x pre
    // stage, may use a transition reaching 1.5.
    double const Fs = 2 - F0;
    double Fp = F0 * (1 - tbw0);
    if (rolloff == VEK_RATE_ROLLOFF_MEDIUM && mode != 0) {
      Fp = M_pre == 0 ? mult * 0.5 - 0.125 : mult * 0.05 + 0.1;
    } else if (rolloff == VEK_RATE_ROLLOFF_SMALL) {
      double const G = !up && M_pre ? arbM / L_arb : 0.5;
      // Moves the pass-band edge further from Fs as precision rises, easing the filter: at 20 bits
      // the distance is multiplied by 1.1356.
      Fp = Fs - (Fs - G * 0.148 - Fp * 0.852) * (0.00813 * bits + 0.973);
    }
    // Exact ratios land on stored phases and need no interpolation; other ratios need at least
    // order 1. A requested order can raise this but not lower it.
    int order = rational ? 0 : 1;
    if (interpolator >= 0) order = std::max(order, interpolator);
    vek_rate_poly_entry_t const *e;
    int B, phases, coef_interp;
    double at;
    size_t size;
    for (;;) {
      e = &r->entries[order];
      // No FIFO exists yet at this point; the cleared stages let vek_rate_close skip them while it
      // frees the rest.
      if (!e->fn) {
        vek_fail("interpolation order %i is not available at this quality and ratio", order);
        vek_rate_close(p);
        return WYN_FAILURE;
      }
      // Interpolating stages step through a fraction instead of L_arb phases, so 320/147 becomes
      // 2.17687 with L_arb 1. A repeat of the loop divides by 1 and changes nothing.
      if (order > 0) {
        arbM /= L_arb;
        L_arb = 1;
        rational = false;
      }
      // Row 2 at order 1 has 12.4 bits; with mult 147/320 that is 11.28, rounded up to 12 bits or
      // 4096 phases.
      B = int(std::ceil(e->value + std::log2(mult)));
      phases = rational ? L_arb : 1 << B;
      if (r->entries[0].value == 0) {
        int const P = std::max(phases, 19);
        int t = 0;
        // Only the length t is kept from this call, to find the taps per phase; the coefficients
        // are designed later, once the order is final.
        vek_design_lowpass_fir(Fp, Fs, -Fn, att_arb, &t, P, r->beta);
        n = t / P + 1;
        if (M_pre == 0 && n % 2) ++n;
      }
      // An odd tap count puts the filter's centre half a sample off, which at needs as a whole
      // phase. L_arb 15 would give 7.5; doubling everything gives phase 15 of 30 at the same
      // ratio.
      if (n % 2 && rational && L_arb % 2) {
        phases *= 2;
        L_arb *= 2;
        arbM *= 2;
      }
      at = L_arb * 0.5 * (n % 2);
      coef_interp = order + (order > 0 && mode > 4);
      size = size_t(coef_interp + 1) * size_t(phases) * size_t(n) * sizeof(double);
      // With the order left automatic, a table above max_coefs_size, counted in units of 1000
      // bytes, is traded for a higher order. 2000 phases of 40 taps take 640000 bytes, over the
      // default 400, while 147 phases of 30 take 35280 and stay.
      if (interpolator < 0 && order < 2 && r->entries[order + 1].fn &&
          size / 1000 > size_t(max_coefs_size)) {
        ++order;
        continue;
      }
      break;
    }
    // The first user of the shared block builds the table and later ones reuse it, so all of them
    // must be initialised with the same ratio and quality.
    if (!shared->poly_coefs) {
      int t = phases * n - 1;
      double *h = vek_design_lowpass_fir(Fp, Fs, Fn, att_arb, &t, phases, r->beta);
      shared->poly_coefs = vek_rate_prepare_poly_coefs(h, n, phases, coef_interp, 1);
      vek_debug("fir_len=%i phases=%i coef_interp=%i size=%s", n, phases, coef_interp,
                vek_sigfigs3(double(size)));
      vek_free(h);
    }
    s->fn = e->fn;
    s->window = n - 1;
    // Half a filter of zeros in front lines the first output up with the first input; 30 taps give
    // 14.
    s->preload = (n - 1) / 2;
    s->taps = n;
    s->phase_bits = B;
    s->up_factor = L_arb;
    // An exact ratio keeps the integer clock, whose whole steps cannot drift.
    s->float_clock = mode > 1 && float_clock && !rational;
    if (s->float_clock) {
      s->position.real = at;
      s->step.real = arbM;
      s->out_per_in = L_arb / arbM;
    } else {
      s->position.fixed = int64_t(std::floor(at * 4294967296.0 + 0.5));
      s->step.fixed = int64_t(std::floor(arbM * 4294967296.0 + 0.5));
      s->out_per_in = L_arb * 4294967296.0 / double(s->step.fixed);
    }
  }

  if (have_post) {
    vek_rate_stage_t *s = &p->stages[shift + have_pre + have_arb];
    // When the rate rises, the original band fills only part of the post stage's input: from 44100
    // to 192000 that input runs at 48000, giving 0.91875.
    double const mult = up ? L_post * factor / M_post : 1;
    vek_rate_dft_stage_init(1, 1 - (1 - (1 - tbw0) * mult) * tbw_tighten, Fs_a,
                            std::max(L_post, M_post), att, phase, s, L_post, M_post);
  }

  // Runs one past the filters so that the output FIFO exists too; that one gets no zeros, which
  // would otherwise come out as samples.
  for (int i = 0; i <= count; ++i) {
    vek_rate_stage_t *s = &p->stages[i];
    vek_item_fifo_create(&s->input_fifo, sizeof(double));
    if (i == count) break;
    double *z = static_cast<double *>(vek_item_fifo_reserve(&s->input_fifo, s->preload));
    std::fill(z, z + std::max(s->preload, 0), 0.0);
    vek_debug("%5i|%-5i preload=%i remL=%i", s->history, s->window - s->history, s->preload,
              s->remL);
  }
  return 0;
}

vek_item_fifo_t *vek_rate_output_fifo(vek_rate_t *p) { return &p->stages[p->stage_count].input_fifo; }

// Runs front to back, so what one stage produces is available to the next within the same call.
void vek_rate_process(vek_rate_t *p)
{
  for (int i = 0; i < p->stage_count; ++i)
    p->stages[i].fn(&p->stages[i], &p->stages[i + 1].input_fifo);
}

void vek_rate_input(vek_rate_t *p, wyn_sample_t const *samples, size_t n)
{
  // vek_rate_flush works out the total output length from this count.
  p->samples_in += n;
  double *d = static_cast<double *>(vek_item_fifo_reserve(&p->stages[0].input_fifo, n));
  vek_samples_to_doubles(d, samples, n);
  vek_rate_process(p);
}

// Pushes the tail out of the filters with zeros and cuts the output to the exact length. 100
// samples from 44100 to 48000 make 109 in all; with 60 already handed out, 49 are owed.
void vek_rate_flush(vek_rate_t *p)
{
  vek_item_fifo_t *out = vek_rate_output_fifo(p);
  // Signed: once samples_in is reset the balance is negative and nothing
  // more is owed.
  double const owed = std::floor(double(p->samples_in) / p->factor + 0.5) - double(p->samples_out);
  if (owed > 0) {
    size_t const want = size_t(owed);
    // want is fixed before the loop, so counting the added zeros in samples_in does not move the
    // target.
    while (size_t(vek_item_fifo_occupancy<size_t>(out)) < want) {
      p->samples_in += 1024;
      double *z = static_cast<double *>(vek_item_fifo_reserve(&p->stages[0].input_fifo, 1024));
      std::fill(z, z + 1024, 0.0);
      vek_rate_process(p);
    }
    // Blocks of 1024 zeros usually produce too much; the surplus must not reach the output.
    vek_item_fifo_trim_to(out, want);
  }
  p->samples_in = 0;
}

// Leaves the block empty, so several users may each release it without freeing anything twice.
void vek_rate_release_shared(vek_rate_shared_t *shared)
{
  if (!shared) return;
  // The allocator hands out a byte for a NULL pointer, so only held blocks
  // are given back.
  for (auto &f : shared->dft_filters)
    vek_free(f.coefs);
  vek_free(shared->poly_coefs);
  vek_free(shared->poly_lanes);
  *shared = vek_rate_shared_t{};
}

void vek_rate_free_stages(vek_rate_t *p)
{
  if (!p->stages) return;
  // The bound includes the output stage. After a failed init the FIFOs may not have been created,
  // hence the data test.
  for (int i = 0; i <= p->stage_count; ++i)
    if (p->stages[i].input_fifo.data) vek_item_fifo_delete(&p->stages[i].input_fifo);
  vek_release(p->stages);
  p->stage_count = 0;
}

void vek_rate_close(vek_rate_t *p)
{
  if (!p->stages) return;
  // Must come before the stages are freed, as the pointer to the shared block is read from the
  // first of them.
  vek_rate_release_shared(p->stages[0].shared);
  vek_rate_free_stages(p);
}

} // extern "C"

// ------------------------------------------------------------------ the effect

namespace {

char const *const usage_lines[] = {
    "[-q|-l|-m|-h|-v] [override-options] RATE[k]",
    "                    BAND-",
    "     QUALITY        WIDTH  REJ dB   TYPICAL USE",
    " -q  quick          n/a  ~30 @ Fs/4 playback on ancient hardware",
    " -l  low            80%     100     playback on old hardware",
    " -m  medium         95%     100     audio playback",
    " -h  high (default) 95%     125     16-bit mastering (use with dither)",
    " -v  very high      95%     175     24-bit mastering",
    "              OVERRIDE OPTIONS (only with -m, -h, -v)",
    " -M/-I/-L     Phase response = minimum/intermediate/linear(default)",
    " -s           Steep filter (band-width = 99%)",
    " -a           Allow aliasing above the pass-band",
    " -b 74-99.7   Any band-width %",
    " -p 0-100     Any phase response (0 = minimum, 25 = intermediate,",
    "              50 = linear, 100 = maximum)",
};

vek_rate_effect_t *state(wyn_effect_t *effp) { return static_cast<vek_rate_effect_t *>(effp->private_data); }

// Collects the option letters first and derives the rest afterwards, so their order on the command
// line matters only between letters setting the same value. Precision is settled before bandwidth,
// because the bandwidth conversion through T needs the rejection.
int vek_rate_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_rate_effect_t *p = state(effp);
  int quality = -1;
  double rej = 0, bw_3dB = 0, v = 0;
  bool allow_aliasing = false;
  p->coef_interp = -1;
  p->rolloff = VEK_RATE_ROLLOFF_SMALL;
  p->phase = 50;
  p->max_coefs_size = 400;
  p->shared_ptr = &p->shared;

  vek_getopt_state_t opt;
  vek_getopt_init(argc, argv, "+i:c:b:B:A:p:Q:R:d:MILafnostqlmghevu", nullptr, 0, 1, &opt);
  for (int c; (c = vek_getopt(&opt)) != -1;) {
    char const *a = opt.argument;
    auto number = [effp, a](char const *name, double lo, double hi, double *value) {
      return vek_effect_number_option(effp, VEK_SOURCE, a, name, lo, hi, value);
    };
    switch (c) {
    case 'i':
      if (!number("p->coef_interp", -1, 2, &v)) return WYN_FAILURE;
      p->coef_interp = int(v);
      break;
    case 'c':
      if (!number("p->max_coefs_size", 100, INT_MAX, &v)) return WYN_FAILURE;
      p->max_coefs_size = int(v);
      break;
    case 'b':
      if (!number("bw_3dB_pc", 74, 99.7, &bw_3dB)) return WYN_FAILURE;
      break;
    case 'B':
      if (!number("p->bw_0dB_pc", 53, 99.5, &p->bw_0dB_pc)) return WYN_FAILURE;
      break;
    case 'A':
      if (!number("p->anti_aliasing_pc", 85, 100, &p->anti_aliasing_pc))
        return WYN_FAILURE;
      break;
    case 'p':
      if (!number("p->phase", 0, 100, &p->phase)) return WYN_FAILURE;
      break;
    case 'Q':
      if (!number("quality", 0, 7, &v)) return WYN_FAILURE;
      // Fractions are cut off, so 4.9 selects quality 4.
      quality = int(v);
      break;
    case 'R':
      if (!number("rej", 90, 200, &rej)) return WYN_FAILURE;
      break;
    case 'd':
      if (!number("p->bit_depth", 15, 33, &p->bit_depth)) return WYN_FAILURE;
      break;
    case 'M': p->phase = 0; break;
    case 'I': p->phase = 25; break;
    case 'L': p->phase = 50; break;
    case 's': bw_3dB = 99; break;
    case 'a': allow_aliasing = true; break;
    case 'f': p->rolloff = VEK_RATE_ROLLOFF_NONE; break;
    case 'n': p->no_int_shortcut = wyn_true; break;
    case 't': p->float_clock = wyn_true; break;
    case 'o': break;
    default:
      // A letter's place in the string is its quality number: q is 0, h 4 and v 6. c must be above
      // 0, as strchr would also find the terminator.
      if (char const *q = c > 0 && c < 256 ? std::strchr("qlmghevu", c) : nullptr) {
        quality = int(q - "qlmghevu");
        break;
      }
      // '?' for a letter outside the option text; for a known letter whose
      // value is missing only the usage applies.
      if (!std::strchr("icbBApQRd", opt.option)) vek_fail("unknown option `-%c'", opt.option);
      return vek_report_usage(effp);
    }
  }
  if ((quality == 0 || quality == 1) &&
      (p->bw_0dB_pc != 0 || bw_3dB != 0 || allow_aliasing || rej != 0 || p->bit_depth != 0 ||
       p->anti_aliasing_pc != 0 || p->phase != 50)) {
    vek_fail("override options not allowed with this quality level");
    return WYN_FAILURE;
  }
  // A rejection or bit depth given alone leaves quality at -1, so neither is overwritten by the
  // default.
  if (quality < 0 && rej == 0 && p->bit_depth == 0) quality = 4;
  if (rej != 0) {
    p->bit_depth = rej / dB_per_bit;
  } else {
    if (quality >= 0) {
      // Gives 16 bits up to quality 3, then 20, 24, 28 and 32; quality 0 gives 0, which selects
      // the cubic stage.
      p->bit_depth = quality == 0 ? 0 : 16 + 4 * std::max(quality - 3, 0);
      if (quality <= 2) p->rolloff = VEK_RATE_ROLLOFF_MEDIUM;
    }
    rej = p->bit_depth * dB_per_bit;
  }
  if (bw_3dB != 0 && p->bw_0dB_pc != 0) {
    vek_fail("conflicting bandwidth options");
    return WYN_FAILURE;
  }
  allow_aliasing = allow_aliasing || p->anti_aliasing_pc != 0;
  if (bw_3dB == 0 && p->bw_0dB_pc == 0) {
    // The default puts the 3 dB point at 95%: for 20 bits T is about 0.579, so the 0 dB point
    // falls at 91.4%.
    p->bw_0dB_pc = quality == 1 ? 67.625 : 100 - 5 / T(rej);
  } else if (bw_3dB != 0 && bw_3dB < 85 && allow_aliasing) {
    vek_fail("minimum allowed 3dB bandwidth with aliasing is %g%%", 85.0);
    return WYN_FAILURE;
  } else if (p->bw_0dB_pc != 0 && p->bw_0dB_pc < 74 && allow_aliasing) {
    vek_fail("minimum allowed bandwidth with aliasing is %g%%", 74.0);
    return WYN_FAILURE;
  }
  // Whichever point was given, the other follows through T. keep_0dB_point stays unset for a given
  // 3 dB point, which turns on the tightening in vek_rate_init.
  if (bw_3dB != 0) {
    p->bw_0dB_pc = 100 - (100 - bw_3dB) / T(rej);
  } else {
    bw_3dB = 100 - T(rej) * (100 - p->bw_0dB_pc);
    p->keep_0dB_point = wyn_true;
  }
  if (p->anti_aliasing_pc == 0) p->anti_aliasing_pc = allow_aliasing ? bw_3dB : 100;

  int const rest = argc - opt.index;
  if (rest > 1) return vek_report_usage(effp);
  if (rest == 1) {
    char *end = nullptr;
    double const rate = vek_parse_frequency(argv[opt.index], &end, INT_MAX);
    // Rejects zero, negative and NaN rates as well as text left over after the number.
    if (!(rate > 0) || *end) return vek_report_usage(effp);
    p->target_rate = rate;
    effp->out_signal.sample_rate = rate;
  }
  return 0;
}

int vek_rate_start(wyn_effect_t *effp)
{
  vek_rate_effect_t *p = state(effp);
  // A rate given as an argument wins over the one already set on the output signal.
  double const out = p->target_rate != 0 ? p->target_rate : effp->out_signal.sample_rate;
  double const in = effp->in_signal.sample_rate;
  if (!(out > 0)) {
    vek_fail("no output rate was given or asked for by the chain");
    return WYN_FAILURE;
  }
  // Returns before the gain is lowered or any stage is built, so equal rates leave the signal
  // unchanged.
  if (in == out) return WYN_EFFECT_NO_OP;
  if (!(in > 0)) {
    vek_fail("cannot convert from an input rate of %g Hz", in);
    return WYN_FAILURE;
  }
  // Asks for about 3 dB of headroom, as filtering can raise peaks above those of the input.
  if (effp->in_signal.gain_multiplier) *effp->in_signal.gain_multiplier *= 0.705;
  effp->out_signal.sample_rate = out;
  effp->out_signal.channels = effp->in_signal.channels;
  return vek_rate_init(&p->rate, p->shared_ptr, in / out, p->bit_depth, p->phase, p->bw_0dB_pc,
                       p->anti_aliasing_pc, p->rolloff, !p->keep_0dB_point, p->float_clock,
                       p->coef_interp, p->max_coefs_size, p->no_int_shortcut, nullptr);
}

// Hands out finished samples first, then takes input, so what that input produces appears on a
// later call.
int vek_rate_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                  size_t *isamp, size_t *osamp)
{
  vek_rate_t *r = &state(effp)->rate;
  vek_item_fifo_t *fifo = vek_rate_output_fifo(r);
  size_t const m = std::min(*osamp, vek_item_fifo_occupancy<size_t>(fifo));
  r->samples_out += m;
  auto const *d = static_cast<double const *>(vek_item_fifo_read(fifo, m, nullptr));
  vek_doubles_to_samples(obuf, d, m, &effp->clip_count);
  // Input is taken whole or not at all. While the output buffer is filled completely none is
  // accepted, which keeps the FIFO from growing without limit.
  if (*isamp > 0 && m < *osamp)
    vek_rate_input(r, ibuf, *isamp);
  else
    *isamp = 0;
  *osamp = m;
  return 0;
}

int vek_rate_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_rate_flush(&state(effp)->rate);
  // With no input count, vek_rate_flow does not touch the null input pointer.
  size_t isamp = 0;
  return vek_rate_flow(effp, nullptr, obuf, &isamp, osamp);
}

int vek_rate_stop(wyn_effect_t *effp)
{
  vek_rate_close(&state(effp)->rate);
  return 0;
}

// Not const, because the getter below fills in the usage text.
wyn_effect_handler_t handler = {
    .name = "rate",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_CHANGES_RATE,
    .parse_options = vek_rate_parse_options,
    .start = vek_rate_start,
    .flow = vek_rate_flow,
    .drain = vek_rate_drain,
    .stop = vek_rate_stop,
    .release = nullptr,
    .private_size = sizeof(vek_rate_effect_t)
};

} // namespace

// The getter completes the record: the usage text is joined from its lines
// on the first call and cached.
extern "C" wyn_effect_handler_t const *vek_rate_effect_fn(void)
{
  static char *usage;
  handler.usage_text =
      vek_join_usage_lines(&usage, usage_lines, sizeof usage_lines / sizeof *usage_lines);
  return &handler;
}
