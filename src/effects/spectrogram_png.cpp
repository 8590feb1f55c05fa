// The spectrogram's image: the levels of every channel as one 8-bit palette
// PNG, channel 1 at the top, with frames, time and frequency axes, a colour
// bar, a title and a comment drawn in a built-in 5x12 font, or the levels
// alone (-r). Positions are (x, y) with y counted up from the bottom row.
#include "effects/spectrogram.h"

#include "effects/effect_option.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

// Turns the stored dB levels of all flows into palette indices on one byte-per-pixel canvas, then
// encodes that canvas as a PNG. The entry function sizes the picture from flow 0's rows and
// columns, draws levels first and axes second, and sends every exit through one clean-up step.
// Colours are fixed by position: indices 0 to 3 are background, text, labels and frame, and level
// colours start at 4, so the palette builder and the level lookup must agree on that offset. The
// tick calculation serves the time and the frequency axis alike, working in tenths so that steps
// stay whole numbers.
char const source[] = "..\\src\\spectrogram";

vek_spectrogram_t *state(wyn_effect_t *effp)
{
  return static_cast<vek_spectrogram_t *>(effp->private_data);
}

// ------------------------------------------------------------------ palette

struct rgb_t {
  unsigned char r, g, b;
};

// The knots of the alternative (-A) colour set; the 169 entries run
// linearly between them, so that neighbours differ by at most 8.
struct knot_t {
  int index;
  rgb_t colour;
};
constexpr knot_t alt_knots[] = {
    {0, {0, 0, 0}},          {1, {0, 0, 3}},         {2, {0, 1, 5}},        {3, {0, 1, 8}},
    {4, {0, 1, 10}},         {5, {0, 1, 11}},        {12, {1, 3, 27}},      {24, {1, 3, 47}},
    {36, {17, 2, 68}},       {48, {51, 2, 92}},      {60, {99, 2, 117}},    {72, {150, 3, 128}},
    {84, {182, 3, 102}},     {96, {222, 3, 54}},     {108, {245, 52, 35}},  {120, {253, 129, 59}},
    {132, {253, 203, 105}},  {144, {250, 247, 156}}, {156, {239, 254, 207}}, {165, {241, 255, 228}},
    {166, {241, 255, 230}},  {167, {242, 255, 232}}, {168, {242, 255, 235}}};

struct alt_table_t {
  rgb_t entry[169];
};

// Adding n before dividing by 2n rounds to nearest. From knot 5 to knot 12 blue goes 11 to 27 with
// n = 7, so i = 1 gives (2 * (77 + 16) + 7) / 14 = 13.
constexpr unsigned char lerp(unsigned char a, unsigned char b, int i, int n)
{
  // Nearest integer of a + (b - a) i / n, in integers.
  int const num = 2 * (a * n + (b - a) * i) + n;
  return static_cast<unsigned char>(num / (2 * n));
}

// Knot indices must rise strictly and end at 168. Two equal neighbours would make n zero, and the
// division in lerp would then stop the compile-time evaluation.
constexpr alt_table_t make_alt_table()
{
  alt_table_t t{};
  for (size_t k = 0; k + 1 < sizeof alt_knots / sizeof *alt_knots; ++k) {
    knot_t const lo = alt_knots[k], hi = alt_knots[k + 1];
    int const n = hi.index - lo.index;
    // The range includes both ends, so an inner knot is written twice, with the same colour each
    // time; this is also what fills the last entry, 168.
    for (int i = 0; i <= n; ++i)
      t.entry[lo.index + i] = {lerp(lo.colour.r, hi.colour.r, i, n),
                               lerp(lo.colour.g, hi.colour.g, i, n),
                               lerp(lo.colour.b, hi.colour.b, i, n)};
  }
  return t;
}

constexpr alt_table_t alt_table = make_alt_table();

// Expects c in 0 ... 1 and rounds halves up: 0.5 becomes 128.
unsigned char to_byte(double c) { return static_cast<unsigned char>(std::floor(255 * c + 0.5)); }

// Component code of the high-colour set: 0 off, 1 on, 2 rising sine, 3
// falling cosine, 4 rising ramp, 5 falling ramp.
double high_colour_component(int code, double r)
{
  switch (code) {
  case 1: return 1;
  case 2: return std::sin(r * M_PI / 2);
  case 3: return std::cos(r * M_PI / 2);
  case 4: return r;
  case 5: return 1 - r;
  default: return 0;
  }
}

// Maps v in 0 ... 1 (quietest to loudest) to red, green and blue in 0 ... 1. The monochrome branch
// applies perm itself and returns early; the others fill k and share the reordering at the end.
void level_colour(vek_spectrogram_t const *p, double v, double c[3])
{
  if (p->monochrome) {
    c[0] = c[1] = c[2] = v;
    if (p->high_colour) {
      // The tint holds one or two components back: they stay 0 up to v = 0.4 and then catch up to
      // reach 1 at v = 1. With perm 0 and v = 0.7, y is 0.5 and the colour is (0.7, 0.5, 0.5), a
      // red tint; perm 3 lowers green alone.
      double const y = v < 0.4 ? 0 : (v - 0.4) * (1 / 0.6);
      c[(p->perm + 1) % 3] = y;
      if (p->perm < 3) c[(p->perm + 2) % 3] = y;
    }
    return;
  }
  double k[3];
  if (p->high_colour) {
    static int const codes[3][7] = {
        {4, 5, 0, 0, 2, 1, 1}, {0, 0, 2, 1, 1, 3, 2}, {4, 1, 1, 3, 0, 0, 2}};
    double const f = 7 * v;
    // v = 1 gives f = 7, one past the last segment; the clamp keeps segment 6 with r = 1, which is
    // its end point.
    int const seg = std::min(int(f), 6);
    double const r = f - seg;
    for (int i = 0; i < 3; ++i) k[i] = high_colour_component(codes[i][seg], r);
  } else if (p->alt_palette) {
    // Rounds to the nearest of the 169 entries: v = 0.5 picks entry 84 and v = 1 picks 168, the
    // last.
    rgb_t const e = alt_table.entry[int(168 * v + 0.5)];
    k[0] = e.r / 255.0;
    k[1] = e.g / 255.0;
    k[2] = e.b / 255.0;
  } else {
    k[0] = v < 0.13 ? 0 : v < 0.73 ? std::sin((v - 0.13) / 0.6 * M_PI / 2) : 1;
    k[1] = v < 0.6 ? 0 : v < 0.91 ? std::sin((v - 0.6) / 0.31 * M_PI / 2) : 1;
    // Blue first makes a half-height hump, 0.5 at v = 0.3 and back to 0 at v = 0.6, then stays
    // dark until 0.78 and ramps up to 1, which turns the loudest levels white.
    k[2] = v < 0.6 ? 0.5 * std::sin(v / 0.6 * M_PI) : v < 0.78 ? 0 : (v - 0.78) / 0.22;
  }
  // The six values of perm give the six orders of the components: 0 keeps k0 k1 k2, 1 gives k1 k0
  // k2, 2 gives k2 k0 k1, 3 gives k0 k2 k1, 4 gives k1 k2 k0 and 5 gives k2 k1 k0.
  int const q = p->perm;
  c[0] = k[q % 3];
  c[1] = k[(q + 1 + q % 2) % 3];
  c[2] = k[(q + 2 - q % 2) % 3];
}

void make_palette(vek_spectrogram_t const *p, png_color *palette)
{
  // P must be at least 2, because P - 1 is a divisor below, and at most 252, because four fixed
  // colours share the 256 entries.
  int const P = p->spectrum_points;
  static rgb_t const dark[4] = {{0, 0, 0}, {255, 255, 255}, {191, 191, 191}, {127, 127, 127}};
  static rgb_t const light[4] = {{221, 216, 208}, {0, 0, 0}, {63, 63, 63}, {63, 63, 63}};
  for (int i = 0; i < 4; ++i) {
    rgb_t c = p->light_background ? light[i] : dark[i];
    if (i == 0 && p->light_background && p->monochrome) c = {223, 223, 223};
    palette[i] = {c.r, c.g, c.b};
  }
  for (int i = 0; i < P; ++i) {
    double c[3];
    level_colour(p, double(i) / (P - 1), c);
    // A light background reverses the scale, so colour_index needs no special case: its lowest
    // index then holds the colour computed for v = 1.
    int const at = 4 + (p->light_background ? P - 1 - i : i);
    palette[at] = {to_byte(c[0]), to_byte(c[1]), to_byte(c[2])};
  }
}

// The palette index of a level in dB; NaN takes the lowest colour.
unsigned char colour_index(vek_spectrogram_t const *p, double level)
{
  int const P = p->spectrum_points;
  double const J = p->dB_range;
  int u;
  // The negated comparison is deliberate: NaN fails every comparison, so it lands here and never
  // reaches the conversion to int.
  if (!(level >= -J)) u = 0;
  else if (level >= 0) u = P - 1;
  else u = int((level / J + 1) * (P - 2) + 1);
  return static_cast<unsigned char>(u + 4);
}

// ------------------------------------------------------------------ drawing

enum : unsigned char { background = 0, text_colour = 1, label_colour = 2, frame_colour = 3 };

// The canvas borrows both pointers; vek_spectrogram_write_png allocates and frees them.
struct canvas_t {
  int64_t width, height;
  unsigned char *pixels; // row 0 is the bottom of the picture
  unsigned char const *font;

  // Every pixel is clipped, so that text and ticks near an edge never reach
  // outside the picture.
  void put(int64_t x, int64_t y, unsigned char c)
  {
    if (x >= 0 && y >= 0 && x < width && y < height) pixels[y * width + x] = c;
  }

  unsigned char const *glyph(char ch) const
  {
    unsigned const u = static_cast<unsigned char>(ch);
    // Glyphs follow ASCII from the space, 12 bytes each, so 'A' (65) is glyph 33 at byte 396. Any
    // byte outside 32 ... 126 shows glyph 95, the last one.
    return font + 12 * (u >= 32 && u <= 126 ? u - 32 : 95);
  }

  // Left to right from the glyph's top-left pixel at (x, y).
  void text(int64_t x, int64_t y, char const *s, unsigned char c)
  {
    // A character cell is 6 pixels wide: the top five bits of each glyph byte, then one blank
    // column. Every width calculation in draw_axes relies on this 6.
    for (int64_t i = 0; s[i]; ++i) {
      unsigned char const *g = glyph(s[i]);
      for (int j = 0; j < 12; ++j)
        for (int b = 0; b < 5; ++b)
          if (g[j] & (0x80 >> b)) put(x + 6 * i + b, y - j, c);
    }
  }

  void centred_text(int64_t centre, int64_t y, char const *s, unsigned char c)
  {
    text(centre - 3 * int64_t(std::strlen(s)), y, s, c);
  }

  // A quarter turn, reading upwards from (x, y0): glyph row j in column
  // x + j, pixel b of character i in row y0 + 6 i + b.
  void upward_text(int64_t x, int64_t y0, char const *s, unsigned char c)
  {
    for (int64_t i = 0; s[i]; ++i) {
      unsigned char const *g = glyph(s[i]);
      for (int j = 0; j < 12; ++j)
        for (int b = 0; b < 5; ++b)
          if (g[j] & (0x80 >> b)) put(x + j, y0 + 6 * i + b, c);
    }
  }
};

// Signed on purpose: a label may be longer than the plot, and the centring differences must then
// go negative instead of wrapping.
int64_t length(char const *s) { return int64_t(std::strlen(s)); }

bool is_label(vek_spectrogram_ticks_t const &t, double E)
{
  // With a step of 5 tenths only whole numbers are labelled: E = 0, 10, 20 get text, while 5 and
  // 15 are bare ticks.
  return !(t.step == 5 && std::fmod(E, 10) != 0);
}

void draw_levels(wyn_effect_t *effp, canvas_t &cv, int C, int R, int K, int64_t m, int64_t s)
{
  vek_spectrogram_t const *p = state(effp);
  for (int k = 0; k < C; ++k) {
    vek_spectrogram_t const *f = state(effp + k);
    // Flow 0's column count K sets the image width. A flow with fewer columns leaves background at
    // its right, and one with more is cut off.
    int const cols = std::min(K, f->run.cols);
    // Channel 1 gets the highest base. With C = 2, R = 129 and m = 48 the bases are 178 and 48;
    // the extra row per channel is the frame line that neighbours share, and stays background when
    // no frame is drawn.
    int64_t const base = int64_t(C - 1 - k) * (R + 1) + m;
    for (int x = 0; x < cols; ++x) {
      float const *column = f->run.column_levels + size_t(x) * size_t(R);
      for (int r = 0; r < R; ++r) cv.put(x + s, base + r, colour_index(p, column[r]));
    }
    if (p->raw || p->no_axes) continue;
    for (int64_t y = base; y < base + R; ++y) {
      cv.put(57, y, frame_colour);
      cv.put(K + 58, y, frame_colour);
    }
    for (int64_t x = 57; x <= K + 58; ++x) {
      cv.put(x, base - 1, frame_colour);
      cv.put(x, base + R, frame_colour);
    }
  }
}

void draw_axes(wyn_effect_t *effp, canvas_t &cv, int C, int R, int K, int64_t B)
{
  vek_spectrogram_t const *p = state(effp);
  auto const &r = p->run;
  double const Fs = effp->in_signal.sample_rate;
  int const Lt = p->no_axes ? 2 : 3;
  char label[64];

  // Text that does not fit at 6 pixels a character is left out whole, not clipped.
  if (p->title && 6 * length(p->title) <= cv.width)
    cv.text((cv.width - 6 * length(p->title)) / 2, cv.height - 12, p->title, text_colour);
  if (p->comment && 6 * length(p->comment) <= cv.width) cv.text(1, 12, p->comment, text_colour);

  // One column covers step_size * block_steps samples, so this is the plotted time in seconds.
  double const T = double(r.step_size) * K * r.block_steps / Fs;
  // Allows about one tick per 27 columns; a plot narrower than that passes n = 0 and takes the
  // fallback step.
  vek_spectrogram_ticks_t const time = vek_spectrogram_axis_ticks(T, K / 27);
  char prefix[2] = {time.prefix, 0};
  // The %.1s prints the prefix as a string, so a zero prefix adds nothing: "Time (s)" as against
  // "Time (ks)".
  std::snprintf(label, sizeof label, "Time (%.1ss)", prefix);
  cv.text((K - 6 * length(label)) / 2 + 58, 24, label, text_colour);
  for (double E = 0; E <= time.span; E += time.step) {
    // A zero span would divide 0 by 0, and converting the resulting NaN to an integer is
    // undefined.
    int64_t const x = time.span == 0 ? 0 : int64_t(std::floor(E / time.span * K + 0.5));
    for (int n = 0; n < Lt; ++n) {
      cv.put(x + 57, 47 - n, frame_colour);
      cv.put(x + 57, B + 48 + n, frame_colour);
    }
    if (!is_label(time, E)) continue;
    std::snprintf(label, sizeof label, "%g", E / 10);
    cv.centred_text(x + 58, 42, label, label_colour);
    cv.centred_text(x + 58, B + 62, label, label_colour);
  }

  vek_spectrogram_ticks_t const freq = vek_spectrogram_axis_ticks(Fs / 2, (R - 1) / 18);
  prefix[0] = freq.prefix;
  std::snprintf(label, sizeof label, "Frequency (%.1sHz)", prefix);
  cv.upward_text(10, (B - 6 * length(label)) / 2 + 48, label, text_colour);
  // Here k counts channels from the bottom, the opposite of draw_levels.
  for (int k = 0; k < C; ++k) {
    int64_t const base = int64_t(R + 1) * k + 48;
    for (double E = 0; E <= freq.span; E += freq.step) {
      int64_t const y = base + (freq.span == 0 ? 0 : int64_t(std::floor(E / freq.span * (R - 1) + 0.5)));
      for (int n = 0; n < Lt; ++n) {
        cv.put(57 - n, y, frame_colour);
        cv.put(K + 58 + n, y, frame_colour);
      }
      // The zero label appears for the bottom channel only; higher up it would overprint the top
      // label of the channel below, whose top row is just two rows away.
      if (!is_label(freq, E) || (E == 0 && C > 1 && k != 0)) continue;
      if (E == 0) std::snprintf(label, sizeof label, "   DC");
      else std::snprintf(label, sizeof label, "%5g", E / 10);
      // The left labels are five characters, right-aligned by padding, and fill x = 24 ... 53,
      // which ends just before the ticks. Starting at y + 5 centres the 12-row glyph on its tick.
      cv.text(24, y + 5, label, label_colour);
      if (E == 0) std::snprintf(label, sizeof label, "DC");
      else std::snprintf(label, sizeof label, "%g", E / 10);
      cv.text(K + 64, y + 5, label, label_colour);
    }
  }

  int64_t const h = std::min<int64_t>(B, 400);
  int64_t const yb = (B - h) / 2 + 48;
  double const J = p->dB_range;
  for (int64_t j = 0; j < h; ++j) {
    // The bar runs from -J at the bottom to 0 dB at the top through colour_index, so it shows
    // exactly the colours used for the levels. A bar one pixel high takes the top colour and
    // avoids dividing by zero.
    double const where = h > 1 ? double(j) / double(h - 1) : 1;
    unsigned char const c = colour_index(p, (where - 1) * J);
    for (int64_t x = cv.width - 49; x <= cv.width - 36; ++x) cv.put(x, yb + j, c);
  }
  cv.text(cv.width - 43, yb - 13, "dBFS", text_colour);
  // Picks the smallest multiple of 10 dB that keeps labels at least 14 rows apart. For J = 120 and
  // h = 129, 168 / 128 rounds up to 2, so labels come every 20 dB, about 21 rows.
  int const d = 10 * int(std::ceil(1.4 * J / double(std::max<int64_t>(1, h - 1))));
  for (int i = 0; i <= p->dB_range; i += d) {
    // Subtracting gain undoes the offset added to the levels, so the labels show dBFS before it:
    // with gain = -20 the top of the bar reads +20.
    std::snprintf(label, sizeof label, "%+i", i - p->dB_range - p->gain);
    cv.text(cv.width - 34, yb + 5 + int64_t(std::floor(i / J * double(h - 1) + 0.5)), label,
            label_colour);
  }
}

// ------------------------------------------------------------------ libpng

struct png_context_t {
  char const *name;
};

// An error handler must not return to libpng, so after reporting it jumps back to the setjmp in
// encode, which cleans up.
void png_failed(png_structp png, png_const_charp message)
{
  auto const *ctx = static_cast<png_context_t const *>(png_get_error_ptr(png));
  vek_fail_src(source, "failed to write `%s': %s", ctx->name, message);
  png_longjmp(png, 1);
}

void png_warned(png_structp png, png_const_charp message)
{
  auto const *ctx = static_cast<png_context_t const *>(png_get_error_ptr(png));
  vek_warn_src(source, "`%s': %s", ctx->name, message);
}

// Encodes the picture into file; false after a libpng failure (reported).
// No object with a destructor lives here, and what is changed between
// setjmp and a failure is volatile, so the jump back is well defined.
bool encode(FILE *file, char const *name, png_color *palette, int colours, uint32_t width,
            uint32_t height, png_bytepp rows)
{
  // libpng keeps only the address of ctx, so it must live until the write struct is destroyed.
  png_context_t ctx{name};
  png_structp volatile png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, png_failed, png_warned);
  if (!png) {
    vek_fail_src(source, "failed to write `%s': cannot start the PNG encoder", name);
    return false;
  }
  png_infop volatile info = png_create_info_struct(png);
  if (!info) {
    png_structp pp = png;
    png_destroy_write_struct(&pp, nullptr);
    vek_fail_src(source, "failed to write `%s': cannot start the PNG encoder", name);
    return false;
  }
  bool volatile ok = false;
  // A failure in any call below comes back here with a nonzero value, skips the block and reaches
  // the clean-up with ok still false.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_PLTE(png, info, palette, colours);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Only the row pointers are handed over; the caller still owns rows and pixels, and both must
    // stay valid until png_write_png returns.
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    ok = true;
  }
  // The destroy call needs the address of plain pointers, so the volatile ones are copied first.
  // This runs after success and failure alike.
  png_structp pp = png;
  png_infop ip = info;
  png_destroy_write_struct(&pp, &ip);
  return ok;
}

} // namespace

vek_spectrogram_ticks_t vek_spectrogram_axis_ticks(double v, int n)
{
  vek_spectrogram_ticks_t t{1, v, 0};
  double const b = 10 * v;
  // The logarithm and the division below need positive finite input. The fallback step is held
  // between 1 and 1e9, so a caller's loop always advances.
  if (n <= 0 || !(b > 0) || !std::isfinite(b)) {
    t.step = int(std::floor(std::min(std::max(1.0, b), 1e9) + 0.5));
    return t;
  }
  bool chosen = false;
  int limit = 0;
  double step = 1;
  for (int g : {5, 2, 1}) {
    // For each g the candidate step is 10^e / g, with e the smallest exponent that gives at most n
    // steps; a later g is taken only if its step is smaller. For v = 22050 and n = 28, b is
    // 220500: g = 5 gives 20000, g = 2 would give 50000 and is skipped, g = 1 gives 10000 and
    // wins.
    int const e = int(std::ceil(std::log10(g * b / n)));
    if (chosen && e > limit) continue;
    chosen = true;
    step = std::pow(10.0, e) / g;
    limit = g > 1 ? e - 1 : e;
  }
  // A true floor: -2 / 3 must give -1, not 0.
  int q = limit >= 0 ? limit / 3 : -((2 - limit) / 3);
  q = std::clamp(q, -4, 6);
  // Continuing that example, limit is 4 and q is 1, so the span becomes 220.5, the step 10 and the
  // prefix 'k': a tick every 1 kHz.
  double const scale = std::pow(10.0, -3 * q);
  t.span = b * scale;
  t.step = std::max(1, int(std::floor(step * scale + 0.5)));
  // The clamp on q keeps the index within the 11 letters; the '-' only fills the place of q = 0,
  // which is never looked up.
  t.prefix = q ? "pnum-kMGTPE"[4 + q] : 0;
  return t;
}

// The levels of all flows must be complete and still allocated when this runs, since draw_levels
// reads every flow's state.
int vek_spectrogram_write_png(wyn_effect_t *effp)
{
  vek_spectrogram_t *p = state(effp);
  auto &r = p->run;
  int const C = int(effp->flow_count ? effp->flow_count : 1);
  int const R = r.rows, K = r.cols;
  // C plots of R rows with one separating row between neighbours: C = 2 and R = 129 give 259.
  int64_t const B = int64_t(C) * (R + 1) - 1;
  // The margins are 58 columns on the left and 86 on the right; in height, 48 rows below and 30
  // above, plus 20 for a title.
  int64_t const width = p->raw ? K : int64_t(K) + 144;
  int64_t const height = p->raw ? B : B + 78 + (p->title ? 20 : 0);
  char const *name = p->using_stdout ? "-" : p->out_name;
  unsigned char *pixels = nullptr;
  png_bytepp rows = nullptr;
  unsigned char *font = nullptr;
  FILE *file = nullptr;

  // Captures by reference, so it frees whatever has been allocated by the time of the exit.
  auto finish = [&] {
    vek_free(font);
    vek_free(rows);
    vek_free(pixels);
    vek_release(r.column_levels);
    vek_release(p->dft_table);
    return 0;
  };
  // Only raw output can have zero width, because the margins keep the other form at 144 or more.
  if (width == 0) {
    vek_effect_warn(effp, "no audio was analysed; `%s' is not written", name);
    return finish();
  }
  // PNG limits each side to 31 bits, and the product is checked before it becomes an allocation
  // size.
  if (width > int64_t(PNG_UINT_31_MAX) || height > int64_t(PNG_UINT_31_MAX) ||
      uint64_t(width) * uint64_t(height) > SIZE_MAX / 2) {
    vek_fail_src(source, "failed to write `%s': an image of %lld x %lld pixels is too large", name,
                 (long long)width, (long long)height);
    return finish();
  }
  // Zero is the background index, so whatever is not drawn later is already background.
  pixels = static_cast<unsigned char *>(vek_calloc(size_t(width) * size_t(height), 1));
  rows = static_cast<png_bytepp>(vek_calloc(size_t(height), sizeof *rows));
  // PNG stores the top row first while the canvas counts from the bottom, so the row pointers do
  // the flip without moving pixels.
  for (int64_t y = 0; y < height; ++y) rows[y] = pixels + (height - 1 - y) * width;
  vek_release(p->dft_table);

  if (p->using_stdout) {
    file = stdout;
  } else {
    // Binary mode matters: newline translation on Windows would corrupt the PNG.
    file = std::fopen(p->out_name, "wb");
    if (!file) {
      vek_fail_src(source, "failed to create `%s': %s", p->out_name, std::strerror(errno));
      return finish();
    }
  }
  vek_effect_debug(effp, "signal-max=%g", r.level_max);
  font = static_cast<unsigned char *>(vek_realloc(nullptr, vek_spectrogram_font_size));
  // Holds the buffer's capacity on entry to uncompress and the real output size afterwards, hence
  // the second check.
  uLongf unpacked = vek_spectrogram_font_size;
  if (uncompress(font, &unpacked, vek_spectrogram_font_packed, vek_spectrogram_font_packed_size) !=
          Z_OK ||
      unpacked != vek_spectrogram_font_size)
    std::memset(font, 0, vek_spectrogram_font_size); // never happens: the data is fixed

  png_color palette[256];
  make_palette(p, palette);
  canvas_t cv{width, height, pixels, font};
  int64_t const m = p->raw ? 0 : 48, s = p->raw ? 0 : 58;
  draw_levels(effp, cv, C, R, K, m, s);
  if (!p->raw) draw_axes(effp, cv, C, R, K, B);

  bool ok = encode(file, name, palette, p->spectrum_points + 4, uint32_t(width), uint32_t(height), rows);
  // A libpng failure is reported already; a failed close or flush not yet.
  if (!vek_effect_finish_output(file, p->out_name, ok) && ok)
    vek_fail_src(source, "failed to write `%s': %s", name, std::strerror(errno));
  return finish();
}
