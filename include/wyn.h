/*
 * libWyn: reading, writing, converting and processing digitised audio.
 *
 * The public interface. Plain C99; every record here crosses the exported
 * interface, so field order and widths are part of the ABI.
 */
#ifndef WYN_H
#define WYN_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(WYN_BUILDING) && defined(__GNUC__)
#define WYN_API __attribute__((visibility("default")))
#else
#define WYN_API
#endif

#if defined(__GNUC__)
#define WYN_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define WYN_PRINTF(f, a)
#endif

/* ------------------------------------------------------------------ scalars */

/* One sample: signed 32-bit, full scale. All audio inside is interleaved. */
typedef int32_t wyn_sample_t;

#define WYN_SAMPLE_MAX ((wyn_sample_t)0x7FFFFFFF)
#define WYN_SAMPLE_MIN ((wyn_sample_t)(-WYN_SAMPLE_MAX - 1))

typedef enum wyn_bool_t { wyn_false = 0, wyn_true = 1 } wyn_bool_t;

typedef enum wyn_option_t {
  WYN_OPTION_NO = 0,
  WYN_OPTION_YES = 1,
  WYN_OPTION_DEFAULT = 2
} wyn_option_t;

/* Stream and signal lengths count samples over all channels. */
#define WYN_LENGTH_UNSPECIFIED ((uint64_t)0)
#define WYN_LENGTH_UNKNOWN (~(uint64_t)0)
#define WYN_LENGTH_IGNORE (~(uint64_t)0 - 1)

#define WYN_VERSION_CODE 0x000e0402u
#define WYN_VERSION_MAJOR 14
#define WYN_VERSION_MINOR 4
#define WYN_VERSION_PATCH 2

/* ------------------------------------------------------------------ signal */

typedef struct wyn_signal_info_t {
  double sample_rate;       /* per channel; 0 = unspecified */
  uint32_t channels;        /* 0 = unspecified */
  uint32_t precision_bits;  /* significant bits per sample; 0 = unspecified */
  uint64_t total_samples;   /* over all channels; reserved values above */
  double *gain_multiplier;  /* shared along a chain, or NULL */
} wyn_signal_info_t;

/* ------------------------------------------------------------------ encodings */

typedef enum wyn_encoding_t {
  WYN_ENCODING_UNKNOWN = 0,
  WYN_ENCODING_SIGNED_PCM,
  WYN_ENCODING_UNSIGNED_PCM,
  WYN_ENCODING_FLOAT_PCM,
  WYN_ENCODING_FLOAT_TEXT,
  WYN_ENCODING_FLAC,
  WYN_ENCODING_HCOM,
  WYN_ENCODING_WAVPACK,
  WYN_ENCODING_WAVPACK_FLOAT,
  WYN_ENCODING_ULAW,
  WYN_ENCODING_ALAW,
  WYN_ENCODING_G721,
  WYN_ENCODING_G723,
  WYN_ENCODING_CL_ADPCM8,
  WYN_ENCODING_CL_ADPCM16,
  WYN_ENCODING_MS_ADPCM,
  WYN_ENCODING_IMA_ADPCM,
  WYN_ENCODING_OKI_ADPCM,
  WYN_ENCODING_DPCM,
  WYN_ENCODING_DWVW,
  WYN_ENCODING_DWVWN,
  WYN_ENCODING_GSM,
  WYN_ENCODING_MPEG,
  WYN_ENCODING_VORBIS,
  WYN_ENCODING_AMR_WB,
  WYN_ENCODING_AMR_NB,
  WYN_ENCODING_CVSD,
  WYN_ENCODING_LPC10,
  WYN_ENCODING_OPUS,
  WYN_ENCODINGS /* 29: the number of encodings */
} wyn_encoding_t;

typedef struct wyn_encoding_info_t {
  wyn_encoding_t encoding;       /* 0 = unspecified */
  uint32_t sample_bits;          /* bits per encoded sample; 0 = unspecified */
  double compression;            /* HUGE_VAL = the handler's default */
  wyn_option_t byte_order_swap;
  wyn_option_t nibble_swap;
  wyn_option_t bit_reverse;
  wyn_bool_t opposite_byte_order;
} wyn_encoding_info_t;

#define WYN_LOSSY1 1u /* lossy once */
#define WYN_LOSSY2 2u /* lossy twice */

typedef struct wyn_encodings_info_t {
  uint32_t flags;
  char const *short_name;
  char const *description;
} wyn_encodings_info_t;

/* ------------------------------------------------------------------ out of band */

/* NULL-terminated array of heap texts name=value; NULL is the empty list. */
typedef char **wyn_comments_t;

#define WYN_MAX_LOOPS 8

typedef struct wyn_instrument_info_t {
  int8_t midi_note;
  int8_t midi_low;
  int8_t midi_high;
  uint8_t loop_mode;
  uint32_t loop_count; /* loops in use */
} wyn_instrument_info_t;

typedef struct wyn_loop_info_t {
  uint64_t start;  /* first sample of the loop */
  uint64_t length; /* samples */
  uint32_t repeat_count;
  uint8_t type;
} wyn_loop_info_t;

typedef struct wyn_out_of_band_t {
  wyn_comments_t comments;
  wyn_instrument_info_t instrument;
  wyn_loop_info_t loops[WYN_MAX_LOOPS];
} wyn_out_of_band_t;

/* ------------------------------------------------------------------ format handlers */

typedef struct wyn_stream_t wyn_stream_t;

typedef int (*wyn_format_start_fn)(wyn_stream_t *ft);
typedef size_t (*wyn_format_read_fn)(wyn_stream_t *ft, wyn_sample_t *buf, size_t len);
typedef size_t (*wyn_format_write_fn)(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len);
typedef int (*wyn_format_stop_fn)(wyn_stream_t *ft);
typedef int (*wyn_format_seek_fn)(wyn_stream_t *ft, uint64_t offset);

typedef struct wyn_format_handler_t {
  uint32_t version_code;
  char const *description;
  char const *const *names; /* NULL-terminated; names[0] is the display name */
  uint32_t flags;
  wyn_format_start_fn start_read;
  wyn_format_read_fn read;
  wyn_format_stop_fn stop_read;
  wyn_format_start_fn start_write;
  wyn_format_write_fn write;
  wyn_format_stop_fn stop_write;
  wyn_format_seek_fn seek;
  uint32_t const *write_encodings; /* groups: encoding, sizes..., 0; ended by encoding 0 */
  double const *write_rates;       /* 0-terminated, or NULL for any rate */
  size_t private_size;
} wyn_format_handler_t;

enum wyn_format_flags {
  WYN_FORMAT_OWN_IO = 0x1,
  WYN_FORMAT_DEVICE = 0x2,
  WYN_FORMAT_PSEUDO = 0x4,
  WYN_FORMAT_REWRITES_HEADER = 0x8,
  WYN_FORMAT_BIT_REVERSED = 0x10,
  WYN_FORMAT_NIBBLE_REVERSED = 0x20,
  WYN_FORMAT_HAS_BYTE_ORDER = 0x40,
  WYN_FORMAT_BIG_ENDIAN = 0x80,
  WYN_FORMAT_MONO = 0x100,
  WYN_FORMAT_STEREO = 0x200,
  WYN_FORMAT_QUAD = 0x400
};

typedef wyn_format_handler_t const *(*wyn_format_getter_fn)(void);

typedef struct wyn_format_table_entry_t {
  char *name; /* NULL in every built-in entry */
  wyn_format_getter_fn getter; /* NULL ends the table */
} wyn_format_table_entry_t;

/* ------------------------------------------------------------------ streams */

enum wyn_io_kind { WYN_IO_FILE = 0, WYN_IO_PIPE = 1, WYN_IO_URL = 2 };

#define WYN_ERROR_TEXT_SIZE 256

struct wyn_stream_t {
  char *path;
  wyn_signal_info_t signal;
  wyn_encoding_info_t encoding;
  char *type_name;
  wyn_out_of_band_t out_of_band;
  wyn_bool_t is_seekable;
  char mode; /* 'r' or 'w' */
  uint64_t samples_done;
  uint64_t clip_count;
  int error_code;
  char error_text[WYN_ERROR_TEXT_SIZE];
  FILE *file;
  int io_kind;
  uint64_t byte_position;
  uint64_t data_offset;
  wyn_format_handler_t handler;
  void *private_data;
};

/* ------------------------------------------------------------------ effects */

typedef struct wyn_effect_t wyn_effect_t;
typedef struct wyn_globals_t wyn_globals_t;

typedef struct wyn_effect_handler_t {
  char const *name;
  char const *usage_text; /* NULL = takes no options */
  uint32_t flags;
  int (*parse_options)(wyn_effect_t *effp, int argc, char *argv[]);
  int (*start)(wyn_effect_t *effp);
  int (*flow)(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
              size_t *isamp, size_t *osamp);
  /* 0: more may come; WYN_FAILURE: no more output (the end); any other
     value: no more output because the effect failed, which fails the run. */
  int (*drain)(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp);
  int (*stop)(wyn_effect_t *effp);
  int (*release)(wyn_effect_t *effp);
  size_t private_size;
} wyn_effect_handler_t;

enum wyn_effect_flags {
  WYN_EFFECT_CHANGES_CHANNELS = 0x1,
  WYN_EFFECT_CHANGES_RATE = 0x2,
  WYN_EFFECT_CHANGES_PRECISION = 0x4,
  WYN_EFFECT_CHANGES_LENGTH = 0x8,
  WYN_EFFECT_MULTI_CHANNEL = 0x10,
  WYN_EFFECT_CHANGES_GAIN = 0x80,
  WYN_EFFECT_KEEPS_PRECISION = 0x100,
  WYN_EFFECT_FLAG_9 = 0x200,
  WYN_EFFECT_CHAIN_ENDPOINT = 0x400
};

typedef wyn_effect_handler_t const *(*wyn_effect_getter_fn)(void);

typedef enum wyn_plot_t {
  WYN_PLOT_OFF = 0,
  WYN_PLOT_OCTAVE = 1,
  WYN_PLOT_GNUPLOT = 2,
  WYN_PLOT_DATA = 3
} wyn_plot_t;

typedef struct wyn_effects_globals_t {
  wyn_plot_t plot;
  wyn_globals_t *globals;
} wyn_effects_globals_t;

struct wyn_effect_t {
  wyn_effects_globals_t *effects_globals;
  wyn_signal_info_t in_signal;
  wyn_signal_info_t out_signal;
  wyn_encoding_info_t const *in_encoding;
  wyn_encoding_info_t const *out_encoding;
  wyn_effect_handler_t handler;
  uint64_t clip_count;
  size_t flow_count;
  size_t flow_index;
  void *private_data;
  wyn_sample_t *output_buffer; /* buffer_size samples; only copy 0's is used */
  size_t output_begin;
  size_t output_end;
  size_t min_input;
};

typedef struct wyn_effects_chain_t {
  wyn_effect_t **effects; /* one array of copies per effect */
  size_t effect_count;
  wyn_effects_globals_t effects_globals;
  wyn_encoding_info_t const *in_encoding;
  wyn_encoding_info_t const *out_encoding;
  size_t capacity;
  wyn_sample_t *interleave_buffer;
} wyn_effects_chain_t;

/* ------------------------------------------------------------------ settings */

typedef unsigned wyn_log_level_t;
enum {
  WYN_LOG_FAIL = 1,
  WYN_LOG_WARN = 2,
  WYN_LOG_REPORT = 3,
  WYN_LOG_DEBUG = 4,
  WYN_LOG_DEBUG_DETAIL = 5,
  WYN_LOG_DEBUG_TRACE = 6
};

typedef void (*wyn_message_handler_fn)(unsigned level, char const *source, char const *fmt,
                                       va_list ap);
typedef int (*wyn_flow_callback_fn)(wyn_bool_t all_done, void *client_data);
typedef wyn_bool_t (*wyn_overwrite_permitted_fn)(char const *path);
typedef int (*wyn_playlist_callback_fn)(void *client_data, char const *name);

struct wyn_globals_t {
  uint32_t max_log_level;
  wyn_message_handler_fn message_handler;
  wyn_bool_t reproducible;
  size_t buffer_size;
  size_t input_buffer_size;
  int32_t random_state;
  char const *stdin_user;
  char const *stdout_user;
  char const *message_source;
  char const *temp_dir;
  wyn_bool_t use_file_magic;
  wyn_bool_t allow_threads;
  size_t min_dft_size_log2;
};

typedef struct wyn_version_info_t {
  size_t record_size;
  uint32_t features;
  uint32_t version_code;
  char const *version_text;
  char const *version_extra;
  char const *build_time;
  char const *distribution;
  char const *compiler;
  char const *architecture;
} wyn_version_info_t;

/* ------------------------------------------------------------------ results */

typedef int wyn_error_t;
enum {
  WYN_OK = 0,
  WYN_FAILURE = -1,
  WYN_EFFECT_NO_OP = 32,
  WYN_ERROR_INVALID_HEADER = 2000,
  WYN_ERROR_UNSUPPORTED_FORMAT = 2001,
  WYN_ERROR_NO_MEMORY = 2002,
  WYN_ERROR_NOT_PERMITTED = 2003,
  WYN_ERROR_NOT_SUPPORTED = 2004,
  WYN_ERROR_INVALID_ARGUMENT = 2005
};

/* Text-to-value list used by option parsing; a NULL text ends it. */
typedef struct vek_enum_item_t {
  char const *text;
  uint32_t value;
} vek_enum_item_t;

#define VEK_ENUM_CASE_SENSITIVE 1

/* ------------------------------------------------------------------ option parser */

typedef struct vek_long_option_t {
  char const *name; /* NULL ends the list */
  int argument_kind; /* 0 none, 1 required, 2 optional */
  int *flag;
  int value;
} vek_long_option_t;

#define VEK_GETOPT_FLAG_MESSAGES 1 /* print diagnostics */
#define VEK_GETOPT_FLAG_LONG_ONLY 2 /* long options may begin with a single '-' */

typedef struct vek_getopt_state_t {
  int argc;
  char *const *argv;
  char const *short_options;
  vek_long_option_t const *long_options;
  int flags;
  char const *next_char;
  int index;
  int option;
  char const *argument;
  int long_index;
} vek_getopt_state_t;

/* ================================================================== functions */

/* Start and end. */
WYN_API int wyn_init(void);
WYN_API int wyn_quit(void);

/* Settings, version, messages, errors, allocation. */
WYN_API wyn_globals_t *wyn_get_globals(void);
WYN_API wyn_effects_globals_t *wyn_get_effects_globals(void);
WYN_API wyn_version_info_t const *wyn_version_info(void);
WYN_API void vek_fail_impl(char const *fmt, ...) WYN_PRINTF(1, 2);
WYN_API void vek_warn_impl(char const *fmt, ...) WYN_PRINTF(1, 2);
WYN_API void vek_report_impl(char const *fmt, ...) WYN_PRINTF(1, 2);
WYN_API void vek_debug_impl(char const *fmt, ...) WYN_PRINTF(1, 2);
WYN_API char const *wyn_strerror(int error_code);
WYN_API size_t wyn_basename(char *buffer, size_t buffer_size, char const *path);
WYN_API void *vek_realloc(void *ptr, size_t size);

/* Formats and streams. */
WYN_API wyn_format_table_entry_t *wyn_get_format_fns(void);
WYN_API wyn_format_handler_t const *wyn_find_format(char const *name, wyn_bool_t skip_devices);
WYN_API int wyn_format_init(void);
WYN_API wyn_stream_t *wyn_open_read(char const *path, wyn_signal_info_t const *signal,
                                    wyn_encoding_info_t const *encoding, char const *type);
WYN_API size_t wyn_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len);
WYN_API int wyn_seek(wyn_stream_t *ft, uint64_t offset, int whence);
WYN_API int wyn_close(wyn_stream_t *ft);
WYN_API wyn_stream_t *wyn_open_write(char const *path, wyn_signal_info_t const *signal,
                                     wyn_encoding_info_t const *encoding, char const *type,
                                     wyn_out_of_band_t const *oob,
                                     wyn_overwrite_permitted_fn overwrite_permitted);
WYN_API size_t wyn_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len);
WYN_API wyn_format_handler_t const *wyn_write_handler(char const *path, char const *type,
                                                     char const **chosen_type);
WYN_API wyn_bool_t wyn_format_supports_encoding(char const *path, char const *type,
                                                wyn_encoding_info_t const *encoding);

/* Playlists (.m3u, .pls): entries reach the callback one at a time, nested
   playlists are read in turn; a nonzero callback result stops the reading. */
WYN_API wyn_bool_t wyn_is_playlist(char const *name);
WYN_API int wyn_parse_playlist(wyn_playlist_callback_fn callback, void *client_data,
                               char const *name);

/* Comments and encodings. */
WYN_API wyn_encodings_info_t const *wyn_get_encodings_info(void);
WYN_API unsigned wyn_precision(wyn_encoding_t encoding, unsigned sample_bits);
WYN_API void wyn_init_encodinginfo(wyn_encoding_info_t *encoding);
WYN_API size_t wyn_num_comments(wyn_comments_t comments);
WYN_API void wyn_append_comment(wyn_comments_t *comments, char const *text);
WYN_API void vek_append_comment_lines(wyn_comments_t *comments, char const *text);
WYN_API wyn_comments_t wyn_copy_comments(wyn_comments_t comments);
WYN_API void wyn_delete_comments(wyn_comments_t *comments);
WYN_API char *vek_join_comments(wyn_comments_t comments);
WYN_API char const *wyn_find_comment(wyn_comments_t comments, char const *key);

/* Effects and chains. */
WYN_API wyn_effect_getter_fn const *wyn_get_effect_fns(void);
WYN_API wyn_effect_handler_t const *wyn_find_effect(char const *name);
WYN_API wyn_effect_t *wyn_create_effect(wyn_effect_handler_t const *handler);
WYN_API int wyn_effect_options(wyn_effect_t *effp, int argc, char *const argv[]);
WYN_API wyn_effects_chain_t *wyn_create_effects_chain(wyn_encoding_info_t const *in_encoding,
                                                      wyn_encoding_info_t const *out_encoding);
WYN_API int wyn_add_effect(wyn_effects_chain_t *chain, wyn_effect_t *effp,
                           wyn_signal_info_t *in, wyn_signal_info_t const *out);
WYN_API int wyn_flow_effects(wyn_effects_chain_t *chain, wyn_flow_callback_fn callback,
                             void *client_data);
WYN_API uint64_t wyn_effects_clips(wyn_effects_chain_t *chain);
WYN_API void wyn_push_effect_last(wyn_effects_chain_t *chain, wyn_effect_t *effp);
WYN_API wyn_effect_t *wyn_pop_effect_last(wyn_effects_chain_t *chain);
WYN_API void wyn_delete_effect_last(wyn_effects_chain_t *chain);
WYN_API void wyn_delete_effects(wyn_effects_chain_t *chain);
WYN_API void wyn_delete_effects_chain(wyn_effects_chain_t *chain);
/* trim: the sample count a host may skip by seeking its input (the first
   position times the channels; 0 when there is none or effp is no started
   trim), and telling the effect that the input now begins there. */
WYN_API uint64_t wyn_trim_get_start(wyn_effect_t const *effp);
WYN_API void wyn_trim_clear_start(wyn_effect_t *effp);

/* Option parser. */
WYN_API void vek_getopt_init(int argc, char *const argv[], char const *short_options,
                             vek_long_option_t const *long_options, int flags, int first_index,
                             vek_getopt_state_t *state);
WYN_API int vek_getopt(vek_getopt_state_t *state);

/* Text utilities and temporary files. */
WYN_API int vek_strcasecmp(char const *s1, char const *s2);
WYN_API int vek_strncasecmp(char const *s1, char const *s2, size_t n);
WYN_API char const *vek_find_file_extension(char const *path);
WYN_API vek_enum_item_t const *vek_find_enum_text(char const *text, vek_enum_item_t const *items,
                                                 int flags);
WYN_API vek_enum_item_t const *vek_find_enum_value(unsigned value, vek_enum_item_t const *items);
WYN_API int vek_parse_enum_option(int c, char const *text, vek_enum_item_t const *items);
WYN_API char const *vek_sigfigs3(double number);
WYN_API char const *vek_sigfigs3p(double percentage);
WYN_API FILE *vek_make_temp_file(void);

#ifdef __cplusplus
}
#endif

#endif /* WYN_H */
