// The twelve biquad effects: each handles its switch and defaults, then hands
// its words to the shared parser (effects/biquad.cpp).
#include "core/getters.h"
#include "effects/biquad.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Turns each effect's command words into settings in a vek_biquad_t record and publishes a
// constant handler per effect. A parse function stores its defaults first, strips a leading
// switch, and then lets the shared parser overwrite whatever the words give. Coefficients are
// computed later, when the handler's start function knows the sample rate; only the biquad effect
// reads them directly from its words. All the handlers share one flow function and one record
// layout.
constexpr int none = VEK_BIQUAD_NO_WORD;

vek_biquad_t *state(wyn_effect_t *effp) { return static_cast<vek_biquad_t *>(effp->private_data); }

// True, and the switch skipped, when the first word equals sw exactly.
bool take_switch(int *argc, char ***argv, char const *sw) {
  // Works on the caller's own count and pointer, so that positions passed to the parser afterwards
  // count from the word behind the switch. Without a match both are left alone.
  if (*argc > 0 && std::strcmp((*argv)[0], sw) == 0) {
    --*argc;
    ++*argv;
    return true;
  }
  return false;
}

// Skips the shared parser: the six words are the coefficients themselves, in the order of the
// usage text. filter_type and the width fields are not set, which is why this effect's start must
// not run the designer.
int biquad_getopts(wyn_effect_t *effp, int argc, char **argv) {
  vek_biquad_t *p = state(effp);
  double *coefs[] = {&p->b0, &p->b1, &p->b2, &p->a0, &p->a1, &p->a2};
  // The name plus six numbers.
  if (argc != 7) return vek_report_usage(effp);
  for (int i = 0; i < 6; ++i) {
    char extra;
    // The extra %c makes trailing characters an error: "1.5x" converts two items instead of one.
    if (std::sscanf(argv[i + 1], "%lf%c", coefs[i], &extra) != 1) return vek_report_usage(effp);
  }
  return 0;
}

// highpass and lowpass ('l').
int hilo_getopts(wyn_effect_t *effp, int argc, char **argv) {
  vek_biquad_t *p = state(effp);
  // One function serves both names, so the first letter of the handler's name decides the type.
  bool low = effp->handler.name[0] == 'l';
  --argc, ++argv;
  // About 0.707. It is read as a Q because 'q' comes first in the letters below, and a width word
  // replaces it.
  p->width = std::sqrt(0.5);
  // The one-pole form takes a frequency and nothing else, hence the empty unit list and the
  // disabled width position.
  if (take_switch(&argc, &argv, "-1"))
    return vek_biquad_parse_frequency_width(effp, argc, argv, 1, 1, 0, none, none, "",
                                            low ? VEK_BIQUAD_LOWPASS_1 : VEK_BIQUAD_HIGHPASS_1);
  // Two poles are the default, so the switch is accepted and its result ignored.
  take_switch(&argc, &argv, "-2");
  return vek_biquad_parse_frequency_width(effp, argc, argv, 1, 2, 0, 1, none, "qohk",
                                          low ? VEK_BIQUAD_LOWPASS : VEK_BIQUAD_HIGHPASS);
}

int bandpass_getopts(wyn_effect_t *effp, int argc, char **argv) {
  --argc, ++argv;
  // The switch is taken off before the word count is checked, so exactly two words must remain. A
  // bare width is in Hz, 'h' being the first letter.
  int type = take_switch(&argc, &argv, "-c") ? VEK_BIQUAD_BANDPASS_SKIRT : VEK_BIQUAD_BANDPASS_PEAK;
  return vek_biquad_parse_frequency_width(effp, argc, argv, 2, 2, 0, 1, none, "hkqob", type);
}

int bandreject_getopts(wyn_effect_t *effp, int argc, char **argv) {
  return vek_biquad_parse_frequency_width(effp, argc - 1, argv + 1, 2, 2, 0, 1, none, "hkqob",
                                          VEK_BIQUAD_NOTCH);
}

int allpass_getopts(wyn_effect_t *effp, int argc, char **argv) {
  --argc, ++argv;
  int type = VEK_BIQUAD_ALLPASS;
  if (take_switch(&argc, &argv, "-1"))
    type = VEK_BIQUAD_ALLPASS_1;
  else if (take_switch(&argc, &argv, "-2"))
    type = VEK_BIQUAD_ALLPASS_2;
  // The fixed-shape variants take only a frequency. With a maximum of one word, position 1 for the
  // width is never reached.
  int words = type == VEK_BIQUAD_ALLPASS ? 2 : 1;
  return vek_biquad_parse_frequency_width(effp, argc, argv, words, words, 0, 1, none, "hkqo",
                                          type);
}

// bass ('b') and treble.
int tone_getopts(wyn_effect_t *effp, int argc, char **argv) {
  vek_biquad_t *p = state(effp);
  bool bass = effp->handler.name[0] == 'b';
  // Stored before parsing, as the parser touches only the words present. "bass 6 200" sets a gain
  // of 6 and a frequency of 200, and keeps the width of 0.5.
  p->fc = bass ? 100 : 3000;
  p->width = 0.5;
  // The gain comes first here and is the only required word; frequency and width follow at
  // positions 1 and 2. The leading 's' makes the default width a slope.
  return vek_biquad_parse_frequency_width(effp, argc - 1, argv + 1, 1, 3, 1, 2, 0, "shkqo",
                                          bass ? VEK_BIQUAD_LOW_SHELF : VEK_BIQUAD_HIGH_SHELF);
}

int equalizer_getopts(wyn_effect_t *effp, int argc, char **argv) {
  // All three words are required, with the gain last at position 2.
  return vek_biquad_parse_frequency_width(effp, argc - 1, argv + 1, 3, 3, 0, 1, 2, "qohk",
                                          VEK_BIQUAD_PEAKING);
}

// The width defaults to half the centre frequency, filled in by the design.
int band_getopts(wyn_effect_t *effp, int argc, char **argv) {
  --argc, ++argv;
  int type = take_switch(&argc, &argv, "-n") ? VEK_BIQUAD_BAND_NOISE : VEK_BIQUAD_BAND;
  return vek_biquad_parse_frequency_width(effp, argc, argv, 1, 2, 0, 1, none, "hkqo", type);
}

int deemph_getopts(wyn_effect_t *effp, int argc, char **argv) {
  // No words are allowed. The designer supplies frequency, slope and gain once it knows the rate.
  return vek_biquad_parse_frequency_width(effp, argc - 1, argv + 1, 0, 0, none, none, none, "s",
                                          VEK_BIQUAD_DEEMPH);
}

int riaa_getopts(wyn_effect_t *effp, int argc, char **argv) {
  // There is no width, frequency or gain to read, so only the type is stored; the designer takes
  // the rest from its table.
  state(effp)->filter_type = VEK_BIQUAD_RIAA;
  return argc == 1 ? 0 : vek_report_usage(effp);
}

// Fills the fields the effects have in common. There is no drain, stop or release function,
// because the record holds plain values and owns no memory.
constexpr wyn_effect_handler_t record(char const *name, char const *usage,
                                      int (*getopts)(wyn_effect_t *, int, char **),
                                      int (*start)(wyn_effect_t *) = vek_biquad_design_start) {
  return {name, usage, 0, getopts, start, vek_biquad_flow, nullptr, nullptr, nullptr,
          sizeof(vek_biquad_t)};
}

// The one effect that names its own start: vek_biquad_design_start would overwrite the
// coefficients the user gave.
constexpr wyn_effect_handler_t biquad_record =
    record("biquad", "b0 b1 b2 a0 a1 a2", biquad_getopts, vek_biquad_start);
constexpr wyn_effect_handler_t highpass_record =
    record("highpass", "[-1|-2] frequency [width[q|o|h|k](0.707q)]", hilo_getopts);
constexpr wyn_effect_handler_t lowpass_record =
    record("lowpass", "[-1|-2] frequency [width[q|o|h|k]](0.707q)", hilo_getopts);
constexpr wyn_effect_handler_t bandpass_record =
    record("bandpass", "[-c] frequency width[h|k|q|o]", bandpass_getopts);
constexpr wyn_effect_handler_t bandreject_record =
    record("bandreject", "frequency width[h|k|q|o]", bandreject_getopts);
constexpr wyn_effect_handler_t allpass_record =
    record("allpass", "frequency width[h|k|q|o]", allpass_getopts);
constexpr wyn_effect_handler_t bass_record =
    record("bass", "gain [frequency(100) [width[s|h|k|q|o]](0.5s)]", tone_getopts);
constexpr wyn_effect_handler_t treble_record =
    record("treble", "gain [frequency(3000) [width[s|h|k|q|o]](0.5s)]", tone_getopts);
constexpr wyn_effect_handler_t equalizer_record =
    record("equalizer", "frequency width[q|o|h|k] gain", equalizer_getopts);
constexpr wyn_effect_handler_t band_record =
    record("band", "[-n] center [width[h|k|q|o]]", band_getopts);
// No usage text, since the effect takes no words; the same holds for riaa.
constexpr wyn_effect_handler_t deemph_record = record("deemph", nullptr, deemph_getopts);
constexpr wyn_effect_handler_t riaa_record = record("riaa", nullptr, riaa_getopts);

} // namespace

extern "C" {
// Each of these returns the address of a constant with static lifetime, so the caller has nothing
// to free.
wyn_effect_handler_t const *vek_biquad_effect_fn(void) { return &biquad_record; }
wyn_effect_handler_t const *vek_highpass_effect_fn(void) { return &highpass_record; }
wyn_effect_handler_t const *vek_lowpass_effect_fn(void) { return &lowpass_record; }
wyn_effect_handler_t const *vek_bandpass_effect_fn(void) { return &bandpass_record; }
wyn_effect_handler_t const *vek_bandreject_effect_fn(void) { return &bandreject_record; }
wyn_effect_handler_t const *vek_allpass_effect_fn(void) { return &allpass_record; }
wyn_effect_handler_t const *vek_bass_effect_fn(void) { return &bass_record; }
wyn_effect_handler_t const *vek_treble_effect_fn(void) { return &treble_record; }
wyn_effect_handler_t const *vek_equalizer_effect_fn(void) { return &equalizer_record; }
wyn_effect_handler_t const *vek_band_effect_fn(void) { return &band_record; }
wyn_effect_handler_t const *vek_deemph_effect_fn(void) { return &deemph_record; }
wyn_effect_handler_t const *vek_riaa_effect_fn(void) { return &riaa_record; }
}
