/*
 * Internal declarations shared by the core, the format handlers and the
 * effects. Never installed.
 */
#ifndef WYN_I_H
#define WYN_I_H

#include "wyn.h"
#include "wyn_format.h"

#include <string.h>

#ifdef __cplusplus
#include "base/memory.h"

#include <cstddef>
#include <limits>
#include <new>
#include <vector>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Levels 5 and 6 are internal. */
void vek_debug_detail_impl(char const *fmt, ...) WYN_PRINTF(1, 2);
void vek_debug_trace_impl(char const *fmt, ...) WYN_PRINTF(1, 2);
#define vek_debug_detail_src(src, ...) vek_message_src(src, vek_debug_detail_impl, __VA_ARGS__)
#define vek_debug_trace_src(src, ...) vek_message_src(src, vek_debug_trace_impl, __VA_ARGS__)
#define vek_debug_detail(...) vek_debug_detail_src(VEK_SOURCE, __VA_ARGS__)
#define vek_debug_trace(...) vek_debug_trace_src(VEK_SOURCE, __VA_ARGS__)

/* Effect code: messages carry the effect's name. */
#define vek_effect_fail(effp, ...) vek_fail_src((effp)->handler.name, __VA_ARGS__)
#define vek_effect_warn(effp, ...) vek_warn_src((effp)->handler.name, __VA_ARGS__)
#define vek_effect_report(effp, ...) vek_report_src((effp)->handler.name, __VA_ARGS__)
#define vek_effect_debug(effp, ...) vek_debug_src((effp)->handler.name, __VA_ARGS__)

/* A zeroed block from the one allocator; NULL for 0 bytes. */
void *vek_calloc(size_t count, size_t size);
/* A heap copy of a text; NULL for NULL. */
char *vek_strdup(char const *text);

/* The shared random generator of the settings: state * 1664525 + 1013904223. */
int32_t vek_random(void);

/* ------------------------------------------------------------------ streams */

/* Forgets the plug-in formats; the table is back to its built-in entries. */
void vek_format_quit(void);

FILE *vek_open_name(char const *name, char const *mode, int *io_kind);
wyn_bool_t vek_is_url(char const *name);
void vek_resolve_byte_order(wyn_stream_t *ft);
/* 0 no playlist, 1 .m3u, 2 .pls (a URL's query part is ignored). */
int vek_playlist_type(char const *name);
int vek_check_stream_params(wyn_stream_t *ft);

/* ------------------------------------------------------------------ effects */

int vek_default_parse_options(wyn_effect_t *effp, int argc, char *argv[]);
int vek_default_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                     size_t *isamp, size_t *osamp);
int vek_default_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp);

/* Effect option helpers. */
/* strtod that always reads a decimal point, whatever the host's locale. */
double vek_strtod(char const *text, char **end);
int vek_report_usage(wyn_effect_t *effp);
char const *vek_join_usage_lines(char **cache, char const *const *lines, size_t count);
vek_enum_item_t const *vek_get_wave_shapes(void);
enum { VEK_WAVE_SINE = 0, VEK_WAVE_TRIANGLE = 1 };
enum { VEK_TABLE_INT16 = 0, VEK_TABLE_INT32 = 1, VEK_TABLE_FLOAT = 2, VEK_TABLE_DOUBLE = 3 };
void vek_fill_wave_table(int shape, int type, void *table, size_t size, double min, double max,
                         double phase);
char const *vek_parse_duration(double rate, char const *text, uint64_t *samples,
                               int default_unit);
char const *vek_parse_duration_terms(double rate, char const *text, uint64_t *samples,
                                     int default_unit, int op);
char const *vek_parse_audio_position(double rate, char const *text, uint64_t *position,
                                     uint64_t latest, uint64_t end, int anchor);
int vek_parse_note_name(char const *text, char const **end);
double vek_note_to_frequency(double note, int key);
double vek_parse_frequency(char const *text, char **end, int key);
FILE *vek_open_effect_input(wyn_effect_t *effp, char const *name, wyn_bool_t text_mode);

#ifdef __cplusplus
}

/* Lets standard containers allocate through vek_realloc. */
template <class T>
struct vek_allocator {
  using value_type = T;
  vek_allocator() noexcept = default;
  template <class U>
  vek_allocator(vek_allocator<U> const &) noexcept {}
  T *allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T *>(vek_realloc(nullptr, n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t) noexcept { vek_free(p); }
  template <class U>
  bool operator==(vek_allocator<U> const &) const noexcept { return true; }
};

template <class T>
using vek_vector = std::vector<T, vek_allocator<T>>;
#endif

#endif /* WYN_I_H */
