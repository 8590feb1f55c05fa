// The compander transfer function: parsing, corner rounding, evaluation, plot.
#include "effects/compand_transfer.h"
#include "effects/effect_option.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char const source[] = "..\\src\\compandt";

constexpr double dB_to_log = 0.11512925464970229; // ln(10) / 20
constexpr double log_to_dB = 1 / dB_to_log;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct point {
  double x, y; // input, gain (dB while parsing)
};

// One value of the point list; "-inf" is the floor of 32-bit audio.
bool read_value(std::string const &item, double *value)
{
  double const floor_dB = -20 * std::log10(2147483648.0);
  if (item == "-inf") {
    *value = floor_dB;
    return true;
  }
  if (!vek_compand_read_number(item.c_str(), value) || std::isnan(*value)) {
    vek_fail_src(source, "syntax error trying to read transfer function value");
    return false;
  }
  // Any other spelling of minus infinity means the same floor; an infinite
  // level would turn the whole curve into NaN.
  if (std::isinf(*value) && *value < 0) *value = floor_dB;
  if (*value > 0) {
    vek_fail_src(source, "transfer function values are relative to maximum volume so can't exceed 0dB");
    return false;
  }
  return true;
}

double slope(vek_compand_segment_t const &from, vek_compand_segment_t const &to)
{
  return (to.y - from.y) / (to.x - from.x);
}

} // namespace

bool vek_compand_read_number(char const *text, double *value)
{
  if (!text) return false;
  char *end = nullptr;
  double const v = vek_strtod(text, &end);
  if (end == text) return false;
  while (is_space(*end)) ++end;
  if (*end) return false;
  *value = v;
  return true;
}

int vek_compand_transfer_parse(vek_compand_transfer_t *t, char const *points_text,
                               char const *gain_text)
{
  char const *list = points_text;
  // A leading "number:" is the knee.
  t->knee_dB = 0;
  t->gain_dB = 0;
  {
    char *end = nullptr;
    double const knee = vek_strtod(points_text, &end);
    if (end != points_text) {
      while (is_space(*end)) ++end;
      if (*end == ':') {
        t->knee_dB = knee;
        list = std::strchr(points_text, ':') + 1;
      }
    }
  }
  // Smaller knees are raised to 0.01 dB. A NaN or infinite knee would turn
  // the whole curve into NaN; a knee wider than any curve rounds no more.
  if (t->knee_dB < 0.01) t->knee_dB = 0.01;
  if (!vek_effect_range_option(nullptr, source, t->knee_dB, "knee_dB", 0.01, vek_effect_max_gain_dB))
    return 0;

  size_t commas = 0;
  for (char const *c = points_text; *c; ++c) commas += *c == ',';
  size_t const entries = 2 * (commas / 2) + 5;
  vek_compand_transfer_free(t); // options given a second time
  t->segments = static_cast<vek_compand_segment_t *>(vek_calloc(entries, sizeof *t->segments));

  vek_vector<std::string> items;
  for (char const *p = list;;) {
    char const *comma = std::strchr(p, ',');
    items.emplace_back(p, comma ? size_t(comma - p) : std::strlen(p));
    if (!comma) break;
    p = comma + 1;
  }

  // Point 0 is placed before the user's points later.
  vek_vector<point> points(1);
  size_t i = 0;
  bool const first_alone = (items.size() - 1) % 2 == 0;
  while (i < items.size()) {
    double in = 0, out = 0;
    if (!read_value(items[i], &in)) return 0;
    if (points.size() == 1 && first_alone) {
      out = in;
      ++i;
    } else {
      if (i + 1 >= items.size()) {
        vek_fail_src(source, "syntax error trying to read transfer function value");
        return 0;
      }
      if (!read_value(items[i + 1], &out)) return 0;
      i += 2;
    }
    if (points.size() > 1 && in <= points.back().x) {
      vek_fail_src(source, "transfer function input values must be strictly increasing");
      return 0;
    }
    points.push_back({in, out - in});
  }
  if (points.size() == 1 || points.back().x != 0) points.push_back({0, 0});

  if (gain_text && !vek_compand_read_number(gain_text, &t->gain_dB)) {
    vek_fail_src(source, "syntax error trying to read post-processing gain value");
    return 0;
  }
  // NaN or a gain beyond any level would turn the curve into NaN.
  if (!vek_effect_range_option(nullptr, source, t->gain_dB, "gain_dB", -vek_effect_max_gain_dB,
                               vek_effect_max_gain_dB))
    return 0;

  points[0] = {points[1].x - 2 * t->knee_dB, points[1].y};

  // Drop the middle of every collinear triple; the same position is tested
  // again with the new third point.
  for (size_t k = 0; k + 2 < points.size();) {
    point const &p0 = points[k], &p1 = points[k + 1], &p2 = points[k + 2];
    if ((p1.y - p0.y) * (p2.x - p1.x) - (p1.x - p0.x) * (p2.y - p1.y) == 0)
      points.erase(points.begin() + std::ptrdiff_t(k + 1));
    else
      ++k;
  }
  for (size_t k = 0; k < points.size(); ++k) {
    t->segments[2 * k].x = points[k].x;
    t->segments[2 * k].y = points[k].y;
  }
  vek_compand_transfer_prepare(t);
  return 1;
}

void vek_compand_transfer_prepare(vek_compand_transfer_t *t)
{
  vek_compand_segment_t *s = t->segments;
  size_t last = 0;
  for (;; last += 2) {
    bool const at_end = s[last].x == 0;
    s[last].y += t->gain_dB;
    s[last].x *= dB_to_log;
    s[last].y *= dB_to_log;
    if (at_end) break;
  }

  double const r = t->knee_dB * dB_to_log;
  for (size_t i = 2; i < last; i += 2) {
    vek_compand_segment_t &prev = s[i - 2], &p = s[i], &next = s[i + 2], &arc = s[i - 1];
    prev.a = 0;
    prev.b = slope(prev, p);
    p.a = 0;
    p.b = slope(p, next);

    double const theta1 = std::atan2(p.y - prev.y, p.x - prev.x);
    double const r1 = std::fmin(std::hypot(p.x - prev.x, p.y - prev.y), r);
    arc.x = p.x - r1 * std::cos(theta1);
    arc.y = p.y - r1 * std::sin(theta1);

    double const theta2 = std::atan2(next.y - p.y, next.x - p.x);
    double const r2 = std::fmin(std::hypot(next.x - p.x, next.y - p.y) / 2, r);
    double const ex = p.x + r2 * std::cos(theta2), ey = p.y + r2 * std::sin(theta2);

    // The parabola through the arc's start, the centroid of start, corner
    // and end, and the end.
    double const cx = (arc.x + p.x + ex) / 3, cy = (arc.y + p.y + ey) / 3;
    double const l = cx - arc.x, u = (cy - arc.y) / l, w = ex - arc.x;
    arc.a = ((ey - arc.y) / w - u) / (w - l);
    arc.b = u - l * arc.a;
    p.x = ex;
    p.y = ey;
  }
  s[last - 1] = {0, s[last].y, 0, 0};
  t->lowest_level = std::exp(s[1].x);
  t->lowest_gain = std::exp(s[1].y);
}

double vek_compand_transfer_value(vek_compand_transfer_t const *t, double level)
{
  if (t->lowest_level >= level) return t->lowest_gain;
  double const d = std::log(level);
  vek_compand_segment_t const *s = t->segments + 1;
  // The entry at x = 0 ends the search even for a level above 1.
  while (s->x != 0 && d > s[1].x) ++s;
  double const dx = d - s->x;
  return std::exp(dx * (dx * s->a + s->b) + s->y);
}

int vek_compand_transfer_plot(vek_compand_transfer_t const *t, wyn_plot_t plot)
{
  for (vek_compand_segment_t const *s = t->segments + 1;; ++s) {
    vek_debug_src(source, "TF: %g %g %g %g", s->x * log_to_dB, s->y * log_to_dB,
                  s->a * log_to_dB, s->b * log_to_dB);
    if (s->x == 0) break;
  }
  auto out_dB = [t](int i) {
    return 20 * std::log10(vek_compand_transfer_value(t, std::pow(10, i * 0.5 / 20))) + i * 0.5;
  };
  if (plot == WYN_PLOT_OCTAVE) {
    std::printf("%% GNU Octave file (may also work with MATLAB(R) )\n"
                "in=linspace(-99.5,0,200);\nout=[");
    for (int i = -199; i <= 0; ++i) std::printf("%g ", out_dB(i));
    std::printf("];\nplot(in,out)\ntitle('Wyn effect: compand')\nxlabel('Input level (dB)')\n"
                "ylabel('Output level (dB)')\ngrid on\ndisp('Hit return to continue')\npause\n");
    return 0;
  }
  if (plot == WYN_PLOT_GNUPLOT) {
    std::printf("# gnuplot file\nset title 'Wyn effect: compand'\nset xlabel 'Input level (dB)'\n"
                "set ylabel 'Output level (dB)'\nset grid xtics ytics\nset key off\n"
                "plot '-' with lines\n");
    for (int i = -199; i <= 0; ++i) std::printf("%g %g\n", i * 0.5, out_dB(i));
    std::printf("e\npause -1 'Hit return to continue'\n");
    return 0;
  }
  return 1;
}

void vek_compand_transfer_free(vek_compand_transfer_t *t)
{
  std::free(t->segments);
  t->segments = nullptr;
}
