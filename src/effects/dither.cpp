// dither: lowers the precision to a target number of bits, adding TPDF noise
// before the rounding, optionally sloped or shaped by a fixed filter chosen
// by name and sample rate. One copy per channel.
#include "effects/dither.h"
#include "effects/effect_option.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

char const source[] = "..\\src\\dither.c";

// These values link the parsed option, the name list and the filter table. NONE is 0, so a state
// that starts out zeroed has no shaping.
enum { NONE, LIPSHITZ, F_WEIGHTED, MODIFIED_E, IMPROVED_E, GESEMANN, SHIBATA, LOW_SHIBATA, HIGH_SHIBATA };

// The number of values in each array below must agree with the len of its row in
// vek_dither_filters, because len selects a routine with a fixed filter length.
constexpr double lip44[] = {2.033, -2.165, 1.959, -1.59, 0.6149};
constexpr double fwe46[] = {2.412, -3.37, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847};
constexpr double mew46[] = {1.662, -1.263, 0.4827, -0.2913, 0.1268, -0.1124, 0.03252, -0.01265, -0.03524};
constexpr double iew46[] = {2.847, -4.685, 6.214, -7.184, 6.639, -5.032, 3.263, -1.632, 0.4191};
// The two gesemann arrays hold eight values although their rows say len 4: they belong to the
// recursive filter, which takes two sets of four.
constexpr double ges48[] = {2.2374, -0.7339, -0.1251, -0.6033, 0.903, 0.0116, -0.5853, -0.2571};
constexpr double ges44[] = {2.2061, -0.4706, -0.2534, -0.6214, 1.0587, 0.0676, -0.6054, -0.2738};
// The shibata family: single-precision values widened to double.
constexpr double shi48[] = {
    2.872073f, -5.041323f, 6.2442994f, -5.8483987f, 3.7067542f, -1.0495119f, -1.1830237f,
    2.1126792f, -1.9094532f, 0.99913085f, -0.17090806f, -0.32615602f, 0.39127645f, -0.26876462f,
    0.097676106f, -0.023473846f};
constexpr double shi44[] = {
    2.6773198f, -4.8308926f, 6.5701103f, -7.4572015f, 6.7263274f, -4.848165f, 2.041209f,
    0.7006359f, -2.9537566f, 4.0800385f, -4.1845217f, 3.3311813f, -2.1179926f, 0.879303f,
    -0.031759147f, -0.4238279f, 0.47882104f, -0.35490814f, 0.17496839f, -0.06090817f};
constexpr double shi38[] = {
    1.6335993f, -2.2615492f, 2.407703f, -2.6341717f, 2.1440363f, -1.8153259f, 1.0816225f,
    -0.70302653f, 0.15991993f, 0.04154952f, -0.29416576f, 0.25183168f, -0.27766478f, 0.15785404f,
    -0.10165894f, 0.016833892f};
constexpr double shi32[] = {
    0.8211855f, -1.0063692f, 0.62341964f, -1.0447187f, 0.6453251f, -0.8761513f, 0.52219754f,
    -0.67434263f, 0.44954318f, -0.525575f, 0.345673f, -0.39618203f, 0.2679176f, -0.28936097f,
    0.18837653f, -0.19097309f, 0.1043136f, -0.10633845f, 0.04683222f, -0.039653312f};
constexpr double shi22[] = {
    0.056581054f, -0.56956905f, -0.40727735f, -0.3387029f, -0.29810554f, -0.19039162f,
    -0.16510022f, -0.1346816f, -0.09663377f, -0.08104913f, -0.06495306f, -0.05445909f,
    -0.043378707f, -0.036600143f, -0.026256965f, -0.018786207f, -0.013387726f, -0.009098323f,
    -0.002658591f, -0.000420833f};
constexpr double shi16[] = {
    -0.37251133f, -0.81423575f, -0.55010957f, -0.47405767f, -0.32624707f, -0.31617665f,
    -0.22863673f, -0.22916608f, -0.19565617f, -0.18160105f, -0.15423152f, -0.14104481f,
    -0.11844277f, -0.09758309f, -0.0764936f, -0.06810692f, -0.041881654f, -0.036922425f,
    -0.01936404f, -0.014994368f};
constexpr double shi11[] = {
    -0.92642283f, -0.9869599f, -0.6311563f, -0.51966935f, -0.39738873f, -0.35679302f,
    -0.29720727f, -0.26310477f, -0.21719356f, -0.18561815f, -0.15404847f, -0.12687472f,
    -0.10339746f, -0.08368863f, -0.058756825f, -0.04689367f, -0.027950937f, -0.02074061f,
    -0.009366453f, -0.006026016f};
constexpr double shi08[] = {
    -1.2028633f, -0.941031f, -0.67878556f, -0.5765002f, -0.50004476f, -0.44349346f,
    -0.37833768f, -0.34028724f, -0.2941309f, -0.24994957f, -0.21715601f, -0.18792112f,
    -0.15268312f, -0.12135543f, -0.09961063f, -0.07527361f, -0.048787497f, -0.04258632f,
    -0.028991291f, -0.011869125f};
constexpr double shl48[] = {
    2.3925774f, -3.4350297f, 3.185371f, -1.8117272f, -0.2012477f, 1.4759908f, -1.7210904f,
    0.977467f, -0.13790138f, -0.38185903f, 0.27421242f, 0.066584215f, -0.35223302f, 0.37672344f,
    -0.23964277f, 0.068674825f};
constexpr double shl44[] = {
    2.0833917f, -3.041845f, 3.2047899f, -2.7571926f, 1.497863f, -0.34275946f, -0.7173375f,
    1.0737058f, -1.0225816f, 0.56649995f, -0.20968692f, -0.06537853f, 0.10322438f, -0.06744202f,
    -0.0049519734f};
constexpr double shh44[] = {
    3.025919f, -6.0268717f, 9.1950035f, -11.824929f, 12.767142f, -11.917947f, 9.173917f,
    -5.371232f, 1.1393625f, 2.448478f, -4.971984f, 6.0392003f, -5.935952f, 4.9032784f,
    -3.5527444f, 2.1909697f, -1.167239f, 0.49039143f, -0.16519791f, 0.023217859f};

char const *const usage_lines[] = {
    "[-S|-s|-f filter] [-a] [-p precision]",
    "  (none)   Use TPDF",
    "  -S       Use sloped TPDF (without noise shaping)",
    "  -s       Shape noise (with shibata filter)",
    "  -f name  Set shaping filter to one of: lipshitz, f-weighted,",
    "           modified-e-weighted, improved-e-weighted, gesemann,",
    "           shibata, low-shibata, high-shibata.",
    "  -a       Automatically turn on & off dithering as needed (use with caution!)",
    "  -p bits  Override the target sample precision"};

vek_dither_t *state(wyn_effect_t *effp) { return static_cast<vek_dither_t *>(effp->private_data); }

// Stores the choices without looking at the signal, which is not consulted until start. Where -s
// and -f are both given, the later one decides the filter.
int vek_dither_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_dither_t *p = state(effp);
  vek_getopt_state_t opt;
  vek_getopt_init(argc, argv, "+aSsf:p:", nullptr, 0, 1, &opt);
  for (int c; (c = vek_getopt(&opt)) != -1;) {
    switch (c) {
    case 'a': p->auto_mode = 1; break;
    case 'S': p->sloped = 1; break;
    case 's': p->filter = SHIBATA; break;
    case 'f': {
      // INT_MAX is the parser's answer for a name that is not in the list, so it must not be
      // stored as a filter.
      int const f = vek_parse_enum_option('f', opt.argument, vek_dither_filter_names);
      if (f == INT_MAX) return WYN_FAILURE;
      p->filter = f;
      break;
    }
    case 'p': {
      // The number is read as a double and cut to whole bits, so 16.7 becomes 16.
      double bits = 0;
      if (!vek_effect_number_option(effp, source, opt.argument, "p->prec", 1, 24, &bits))
        return WYN_FAILURE;
      p->prec = size_t(bits);
      break;
    }
    default:
      // A known letter whose argument is missing gets the usage alone.
      if (opt.option != 'f' && opt.option != 'p')
        vek_fail_src(source, "invalid option `-%c'", opt.option);
      return vek_report_usage(effp);
    }
  }
  // Words left after the options are refused, since the effect takes no operands.
  if (opt.index != argc) return vek_report_usage(effp);
  return 0;
}

// Maps a table row to the routine compiled for its length. A new length needs both a routine and a
// case here; otherwise the result is null, and vek_dither_flow calls the pointer without a check.
vek_dither_flow_fn routine_for(vek_dither_filter_t const &row)
{
  if (row.is_iir) return row.len == 4 ? vek_dither_flow_iir4 : nullptr;
  switch (row.len) {
  case 5: return vek_dither_flow_fir5;
  case 9: return vek_dither_flow_fir9;
  case 15: return vek_dither_flow_fir15;
  case 16: return vek_dither_flow_fir16;
  case 20: return vek_dither_flow_fir20;
  default: return nullptr;
  }
}

// Settles the target precision, picks the routine and filter, seeds the noise and lowers the
// shared gain to leave room for it. The flow depends on flow_fn being set here, which does not
// happen on the no-op returns.
int vek_dither_start(wyn_effect_t *effp)
{
  vek_dither_t *p = state(effp);
  double const rate = effp->in_signal.sample_rate;
  // Without -p the target is the output's precision. If it is not below the input's, there are no
  // bits to remove and the effect is a no-op.
  if (p->prec == 0) p->prec = effp->out_signal.precision_bits;
  // No target known (an output of unspecified precision): nothing to lower to.
  if (p->prec == 0 || p->prec >= effp->in_signal.precision_bits || p->prec > 24)
    return WYN_EFFECT_NO_OP;
  if (p->prec == 1) {
    vek_warn_src(source, "Dithering/noise-shaping to 1 bit is currently not supported.");
    return WYN_EFFECT_NO_OP;
  }
  effp->out_signal.precision_bits = uint32_t(p->prec);
  // The plain routine is the default; it stays in place when no filter was asked for or none fits
  // the rate.
  p->flow_fn = vek_dither_flow_plain;
  double g = 1;
  if (p->filter != NONE) {
    // The first row with the right filter and a design rate within 5 percent wins, so row order
    // matters where ranges overlap. At 46000 Hz shibata takes the 48000 row, 4.2 percent away,
    // because it precedes the 44100 row. The row with len 0 ends the search.
    vek_dither_filter_t const *row = vek_dither_filters;
    for (; row->len; ++row)
      if (row->filter_id == p->filter && std::fabs(rate - row->design_rate) / row->design_rate <= 0.05)
        break;
    if (row->len) {
      p->flow_fn = routine_for(*row);
      p->coefficients = row->coefficients;
      // The table gives the gain in tenths of a decibel: 210 means 21 dB, an amplitude factor of
      // about 11.2.
      g = std::pow(10, row->gain / 200.0);
    } else {
      // Without a matching filter, rates from 22050 Hz up fall back to sloped noise; below that,
      // sloped keeps what -S made it. The warning comes from copy 0 alone, so it is not repeated
      // for each channel.
      if (rate >= 22050) p->sloped = 1;
      if (effp->flow_index == 0)
        vek_warn_src(source, "no `%s' filter is available for rate %g; using %s TPDF",
                     vek_find_enum_value(unsigned(p->filter), vek_dither_filter_names)->text, rate,
                     p->sloped ? "sloped" : "plain");
    }
  }
  // Adding the flow index separates copies that draw the same random number. The sum is unsigned
  // so that it wraps instead of overflowing a signed integer.
  p->noise_state = int32_t(uint32_t(vek_random()) + uint32_t(effp->flow_index));
  if (double *mult = effp->in_signal.gain_multiplier) {
    // Half a step of the target precision, in 32-bit sample units: 32768 for 16 bits. With g = 1
    // the factor is (2147483647 - 98304) / (2147483647 - 32768), about 0.99997. The 383 row, with
    // g near 82, goes below 0 at 7 bits.
    double const half_step = double(uint64_t(1) << (31 - p->prec));
    double const headroom = (2147483647.0 - (2 * g + 1) * half_step) / (2147483647.0 - half_step);
    // Strong shaping at a low precision asks for more headroom than full
    // scale: a factor of 0 or below would silence or invert the shared gain.
    if (headroom > 0)
      *mult *= headroom;
    else
      vek_warn_src(source, "no headroom for the dither noise at %u bits; the gain is left unchanged",
                   unsigned(p->prec));
  }
  return 0;
}

int vek_dither_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp)
{
  return state(effp)->flow_fn(effp, ibuf, obuf, isamp, osamp);
}

char *usage_cache;

// Not const, because the getter sets usage_text. There is no release function: the state's
// coefficients point into the static arrays above and are not owned.
wyn_effect_handler_t dither_handler = {
    .name = "dither",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_CHANGES_PRECISION,
    .parse_options = vek_dither_parse_options,
    .start = vek_dither_start,
    .flow = vek_dither_flow,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = sizeof(vek_dither_t)
};

} // namespace

// Used in both directions: the option parser looks up an id by name, and the warning in start
// looks up a name by id. The null entry ends the list.
vek_enum_item_t const vek_dither_filter_names[] = {
    {"none", NONE},         {"lipshitz", LIPSHITZ},           {"f-weighted", F_WEIGHTED},
    {"modified-e-weighted", MODIFIED_E}, {"improved-e-weighted", IMPROVED_E},
    {"gesemann", GESEMANN}, {"shibata", SHIBATA},              {"low-shibata", LOW_SHIBATA},
    {"high-shibata", HIGH_SHIBATA}, {nullptr, 0}};

// Columns are design rate, recursive or not, filter length, gain in tenths of a decibel,
// coefficients and filter id. The 5 percent tolerance lets a single 46000 row serve both 44100 and
// 48000 Hz. The last row, with len 0, must stay last because the search stops there.
vek_dither_filter_t const vek_dither_filters[] = {
    {44100, 0, 5, 210, lip44, LIPSHITZ},      {46000, 0, 9, 276, fwe46, F_WEIGHTED},
    {46000, 0, 9, 160, mew46, MODIFIED_E},    {46000, 0, 9, 321, iew46, IMPROVED_E},
    {48000, 1, 4, 220, ges48, GESEMANN},      {44100, 1, 4, 230, ges44, GESEMANN},
    {48000, 0, 16, 301, shi48, SHIBATA},      {44100, 0, 20, 333, shi44, SHIBATA},
    {37800, 0, 16, 240, shi38, SHIBATA},      {32000, 0, 20, 240, shi32, SHIBATA},
    {22050, 0, 20, 240, shi22, SHIBATA},      {16000, 0, 20, 240, shi16, SHIBATA},
    {11025, 0, 20, 240, shi11, SHIBATA},      {8000, 0, 20, 240, shi08, SHIBATA},
    {48000, 0, 16, 250, shl48, LOW_SHIBATA},  {44100, 0, 15, 250, shl44, LOW_SHIBATA},
    {44100, 0, 20, 383, shh44, HIGH_SHIBATA}, {0, 0, 0, 0, nullptr, 0}};

// Dither without error feedback: noise is added to each sample before it is quantised, and the
// rounding error is not carried on to the next one.
int vek_dither_flow_plain(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                          size_t *isamp, size_t *osamp)
{
  vek_dither_t *p = state(effp);
  size_t const len = *isamp < *osamp ? *isamp : *osamp;
  for (size_t i = 0; i < len; ++i) {
    wyn_sample_t const x = ibuf[i];
    // While dithering is off the sample passes through unchanged, but it still counts in
    // samples_seen.
    if (vek_dither_is_off(effp, p, x, 0, source)) {
      obuf[i] = x;
      ++p->samples_seen;
      continue;
    }
    int32_t const r1 = vek_dither_step(p->noise_state);
    p->noise_state = r1;
    // The shift leaves a signed value within half a target step: -32768 to 32767 for 16 bits,
    // where a step is 65536. The sum of two such values has a triangular distribution reaching
    // about one step either way.
    int32_t const d1 = r1 >> p->prec;
    int32_t d2;
    // Sloped noise subtracts the previous sample's value from the new one, which moves the noise
    // towards high frequencies and takes one random step per sample. Otherwise a second step
    // supplies d2, and its result must become the new state so that the sequence goes on from
    // there.
    if (p->sloped) {
      d2 = -p->previous_noise;
    } else {
      int32_t const r2 = vek_dither_step(r1);
      p->noise_state = r2;
      d2 = r2 >> p->prec;
    }
    // Saves d1 alone, not the sum, as the term the next sloped sample subtracts.
    p->previous_noise = d1;
    int32_t k = 0;
    obuf[i] = vek_dither_quantise(x, double(d1) + double(d2), p->prec, &effp->clip_count, &k);
    ++p->samples_seen;
  }
  *isamp = *osamp = len;
  return 0;
}

// These wrappers give each template instance the common signature that flow_fn needs. The first
// template argument is the filter length, the second tells whether the filter is recursive; both
// must agree with the table row that routine_for maps here.
int vek_dither_flow_fir5(wyn_effect_t *e, wyn_sample_t const *i, wyn_sample_t *o, size_t *is, size_t *os)
{
  return vek_dither_flow_shaped<5, false>(e, i, o, is, os);
}
int vek_dither_flow_fir9(wyn_effect_t *e, wyn_sample_t const *i, wyn_sample_t *o, size_t *is, size_t *os)
{
  return vek_dither_flow_shaped<9, false>(e, i, o, is, os);
}
int vek_dither_flow_fir15(wyn_effect_t *e, wyn_sample_t const *i, wyn_sample_t *o, size_t *is, size_t *os)
{
  return vek_dither_flow_shaped<15, false>(e, i, o, is, os);
}
int vek_dither_flow_fir16(wyn_effect_t *e, wyn_sample_t const *i, wyn_sample_t *o, size_t *is, size_t *os)
{
  return vek_dither_flow_shaped<16, false>(e, i, o, is, os);
}
int vek_dither_flow_fir20(wyn_effect_t *e, wyn_sample_t const *i, wyn_sample_t *o, size_t *is, size_t *os)
{
  return vek_dither_flow_shaped<20, false>(e, i, o, is, os);
}
int vek_dither_flow_iir4(wyn_effect_t *e, wyn_sample_t const *i, wyn_sample_t *o, size_t *is, size_t *os)
{
  return vek_dither_flow_shaped<4, true>(e, i, o, is, os);
}

// The getter completes the record with the usage text joined from its lines
// on the first call.
extern "C" wyn_effect_handler_t const *vek_dither_effect_fn(void)
{
  // The line count is taken from the array itself, so usage lines can be added without a change
  // here.
  if (!dither_handler.usage_text)
    dither_handler.usage_text =
        vek_join_usage_lines(&usage_cache, usage_lines, sizeof usage_lines / sizeof *usage_lines);
  return &dither_handler;
}
