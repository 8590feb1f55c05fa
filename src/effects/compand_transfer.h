// The compander transfer function shared by compand and mcompand: a list of
// (input dB, output dB) points turned into a gain curve over the natural log
// of the input level, with every corner rounded by a parabolic arc.
#ifndef WYN_COMPAND_TRANSFER_H
#define WYN_COMPAND_TRANSFER_H

#include "core/wyn_i.h"

// Within a segment the log gain at log level d is y + b (d - x) + a (d - x)^2.
struct vek_compand_segment_t {
  double x; // ln(input level) where the segment starts
  double y; // ln(gain) at x
  double a, b;
};

// Layout of segments: the points at even indices; the odd entry between two
// points holds the arc that rounds the corner at the following point. The
// last point lies at x = 0 and the odd entry before it is (0, last y, 0, 0):
// the evaluation stops its search on x = 0.
struct vek_compand_transfer_t {
  vek_compand_segment_t *segments; // owned; freed by vek_compand_transfer_free
  double lowest_level;             // linear level at or below which the gain is constant
  double lowest_gain;              // that gain, linear
  double gain_dB;                  // post-processing gain
  double knee_dB;                  // soft-knee radius, at least 0.01
};

// 1 on success, 0 after a failure message; gain_text may be NULL.
int vek_compand_transfer_parse(vek_compand_transfer_t *t, char const *points_text,
                               char const *gain_text);
void vek_compand_transfer_prepare(vek_compand_transfer_t *t);
// Linear gain for a linear input level (0 ... 1).
double vek_compand_transfer_value(vek_compand_transfer_t const *t, double level);
// 0 when a script was printed on standard output, 1 when the mode asks for none.
int vek_compand_transfer_plot(vek_compand_transfer_t const *t, wyn_plot_t plot);
void vek_compand_transfer_free(vek_compand_transfer_t *t);

// Reads text as exactly one number with optional white space around it (what
// the scan "%lf %c" finding one item accepts), in the C locale.
bool vek_compand_read_number(char const *text, double *value);

#endif
