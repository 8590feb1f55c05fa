// The spectrogram effect's state, shared by its analysis (spectrogram.cpp)
// and its image writer (spectrogram_png.cpp).
#ifndef WYN_EFFECTS_SPECTROGRAM_H
#define WYN_EFFECTS_SPECTROGRAM_H

#include "core/wyn_i.h"

#include <cstdint>

inline constexpr int vek_spectrogram_max_dft = 4096;
inline constexpr int vek_spectrogram_max_rows = vek_spectrogram_max_dft / 2 + 1;

// The private state of one flow (one channel). The first group is set by the
// options; every flow starts from a copy of it. start zeroes the second.
struct vek_spectrogram_t {
  double pixels_per_sec; // -X, 0 = not given
  double window_adjust;  // -W
  int x_size0;           // -x, 0 = not given
  int y_size;            // -y, 0 = not given
  int Y_size;            // -Y, 0 = not given
  int dB_range;          // -z
  int gain;              // -Z, stored negated: the offset added to every level
  int spectrum_points;   // -q, stored + 2: the number of level colours
  int perm;              // -p, stored - 1 (0 ... 5)
  bool monochrome, light_background, high_colour, slack_overlap, no_axes, raw, alt_palette,
      truncate;
  int window; // 0 Hann, 1 Hamming, 2 Bartlett, 3 Rectangular, 4 Kaiser, 5 Dolph
  char const *out_name; // the option words, not owned
  char const *title;
  char const *comment;
  char *duration_text; // owned copies, freed by release
  char *start_text;
  bool using_stdout;
  // (cos, sin) of 2 pi k / n for k = 0 ... n - 1, for a DFT size n that is
  // no power of two; owned by flow 0, reached by every flow through the
  // pointer.
  double *dft_table;
  double **dft_table_ptr;

  struct run_t {
    uint64_t samples_to_skip;
    int dft_size;
    int step_size;
    int block_steps;
    int block_num;
    int rows;
    int cols;
    int step_fill; // may start negative
    int x_size;
    int end;     // start (>= 0) or minus the end (< 0) of the real audio in the buffer
    int end_min; // 0 while flowing, -dft_size while draining
    int last_end;
    bool truncated;
    double column_scale;
    double level_max;
    size_t levels_held; // columns column_levels has room for
    float *column_levels; // rows x cols, column-major with bin 0 first
    double analysis_buffer[vek_spectrogram_max_dft];
    double dft_work[vek_spectrogram_max_dft];
    double window_curve[vek_spectrogram_max_dft + 1];
    double column_power[vek_spectrogram_max_rows];
  } run;
};

// The tick rule of the axes, in tenths of the value v over about n labels:
// the step t (at least 1), the span s and the SI prefix (0 for none).
struct vek_spectrogram_ticks_t {
  int step;
  double span;
  char prefix;
};
vek_spectrogram_ticks_t vek_spectrogram_axis_ticks(double v, int n);

// Writes flow 0's image from the levels of every flow, then frees flow 0's
// levels and DFT table. Failures are reported; the result is always 0.
int vek_spectrogram_write_png(wyn_effect_t *effp);

// The 1152-byte font (96 glyphs of 12 rows), zlib-compressed.
extern unsigned char const vek_spectrogram_font_packed[];
extern unsigned long const vek_spectrogram_font_packed_size;
inline constexpr unsigned long vek_spectrogram_font_size = 96 * 12;

#endif
