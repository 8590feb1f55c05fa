/*
 * The built-in format and effect getters, in table order. Each handler file
 * defines its getter; until it exists, a weak default returns NULL and lookups
 * skip the slot. The order never changes.
 */
#ifndef WYN_GETTERS_H
#define WYN_GETTERS_H

#include "wyn.h"

/* Lists every built-in handler once, as macros that apply a caller's macro X to each name. The
   same lists produce the prototypes below, the weak default getters, the entries of the format
   table and the compile-time counts, so these cannot drift apart. A new name therefore needs a
   matching change to the count at the end. */
#define VEK_FORMAT_GETTERS(X) \
  X(aifc) X(aiff) X(al) X(au) X(avr) X(cdda) X(cvsd) X(cvu) X(dat) X(dvms) X(f4) X(f8) \
  X(gsrt) X(hcom) X(htk) X(ima) X(la) X(lu) X(maud) X(null) X(prc) X(raw) X(s1) X(s2) \
  X(s3) X(s4) X(sf) X(sln) X(smp) X(sndr) X(sndt) X(wyn) X(sph) X(8svx) X(txw) X(u1) \
  X(u2) X(u3) X(u4) X(ul) X(voc) X(vox) X(wav) X(wve) X(xa) X(amr_nb) X(amr_wb) X(flac) \
  X(gsm) X(lpc10) X(mp3) X(waveaudio) X(sndfile) X(caf) X(fap) X(mat4) X(mat5) X(paf) \
  X(pvf) X(sd2) X(w64) X(xi) X(vorbis) X(wv)

#define VEK_EFFECT_GETTERS(X) \
  X(allpass) X(band) X(bandpass) X(bandreject) X(bass) X(bend) X(biquad) X(chorus) \
  X(channels) X(compand) X(contrast) X(dcshift) X(deemph) X(delay) X(dft_filter) X(dither) \
  X(divide) X(downsample) X(earwax) X(echo) X(echos) X(equalizer) X(fade) X(fir) X(firfit) \
  X(flanger) X(gain) X(highpass) X(hilbert) X(input) X(loudness) X(lowpass) X(mcompand) \
  X(noiseprof) X(noisered) X(norm) X(oops) X(output) X(overdrive) X(pad) X(phaser) X(pitch) \
  X(rate) X(remix) X(repeat) X(reverb) X(reverse) X(riaa) X(silence) X(sinc) X(spectrogram) \
  X(speed) X(speexdsp) X(splice) X(stat) X(stats) X(stretch) X(swap) X(synth) X(tempo) \
  X(treble) X(tremolo) X(trim) X(upsample) X(vad) X(vol)

#ifdef __cplusplus
extern "C" {
#endif

/* The name is pasted between a prefix and a suffix, so X(8svx) yields vek_8svx_format_fn, a valid
   identifier although 8svx alone is not. */
#define VEK_DECLARE_FORMAT_GETTER(n) wyn_format_handler_t const *vek_##n##_format_fn(void);
#define VEK_DECLARE_EFFECT_GETTER(n) wyn_effect_handler_t const *vek_##n##_effect_fn(void);
VEK_FORMAT_GETTERS(VEK_DECLARE_FORMAT_GETTER)
VEK_EFFECT_GETTERS(VEK_DECLARE_EFFECT_GETTER)
#undef VEK_DECLARE_FORMAT_GETTER
#undef VEK_DECLARE_EFFECT_GETTER

#ifdef __cplusplus
}
#endif

/* Also the index of the first plug-in slot in the format table. A static_assert compares both
   counts with their lists, so a mismatch stops the build. */
#define VEK_BUILTIN_FORMATS 64
#define VEK_BUILTIN_EFFECTS 66

#endif
