/*
 * A small host of the library: converts one audio file into another through
 * a chain of effects.
 *
 *   wyn_convert --version
 *   wyn_convert --help
 *   wyn_convert [FILE-OPTIONS] INPUT [FILE-OPTIONS] OUTPUT [EFFECT [OPTION...]]...
 *
 * File options apply to the file name that follows them:
 *   -t TYPE      file type (otherwise found from the header or the extension)
 *   -r RATE      sample rate in Hz
 *   -c CHANNELS  channel count
 *   -b BITS      bits per sample
 *   -e ENCODING  encoding, by its short name in the library's table
 *   -V LEVEL     verbosity of the library's messages for the whole run
 *                (default 2; 3 adds reports)
 * Each effect is its name followed by its options; a word ":" may end an
 * effect's options when the next word would be taken for an effect name.
 *
 * The output takes the rate and channels that the chain ends with, unless its
 * own -r or -c (or what its file type can hold) say otherwise; then the rate
 * and channels effects are added at the end of the chain.
 *
 * Any failure prints a message on standard error and exits with status 1; an
 * output file that the failed run created is removed again.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "wyn.h"

typedef struct file_options_t {
  wyn_signal_info_t signal;
  wyn_encoding_info_t encoding;
  char const *type;
} file_options_t;

static char const *program = "wyn_convert";

/* The library's own message handler, which prints; the host's watcher
   passes every message on to it. */
static wyn_message_handler_fn print_message;
/* A failure (level 1) was reported since it was last cleared. */
static int failure_reported;

static void watch_messages(unsigned level, char const *source, char const *fmt, va_list ap)
{
  if (level == WYN_LOG_FAIL) failure_reported = 1;
  if (print_message) print_message(level, source, fmt, ap);
}

static void print_version(void)
{
  wyn_version_info_t const *v = wyn_version_info();
  printf("libWyn %s (%s, %s, built %s)\n", v->version_text, v->architecture, v->compiler,
         v->build_time);
}

static void print_usage(FILE *to)
{
  fprintf(to,
          "usage: %s [-t TYPE] [-r RATE] [-c CHANNELS] [-b BITS] [-e ENCODING] INPUT\n"
          "       [-t TYPE] [-r RATE] [-c CHANNELS] [-b BITS] [-e ENCODING] OUTPUT\n"
          "       [EFFECT [OPTION...] [:]]...\n"
          "       -V LEVEL among the file options sets the verbosity (3 adds reports)\n",
          program);
}

static int usage(void)
{
  print_usage(stderr);
  return 1;
}

/* Whether a user may name the effect. The chain's ends (input, output) take
   an open stream in the place of their option word, never a word of the
   command line. */
static int is_user_effect(wyn_effect_handler_t const *h)
{
  return h && h->name && !(h->flags & WYN_EFFECT_CHAIN_ENDPOINT);
}

static wyn_effect_handler_t const *find_user_effect(char const *name)
{
  wyn_effect_handler_t const *h = wyn_find_effect(name);
  return is_user_effect(h) ? h : NULL;
}

/* Prints one name of a list, wrapped at 78 columns. */
static void print_name(char const *name, size_t *column)
{
  size_t n = strlen(name);
  if (*column + 1 + n > 78) {
    printf("\n ");
    *column = 1;
  }
  printf(" %s", name);
  *column += 1 + n;
}

/* The usage, then the file types and effects that this build of the library
   has, from its format and effect tables (plug-ins included). */
static int help(void)
{
  wyn_format_table_entry_t const *formats;
  wyn_effect_getter_fn const *effects;
  size_t column;

  print_usage(stdout);
  wyn_init();
  wyn_format_init();
  printf("\nFILE TYPES:\n ");
  column = 1;
  for (formats = wyn_get_format_fns(); formats->getter; ++formats) {
    wyn_format_handler_t const *h = formats->getter();
    char const *const *name;
    if (!h || !h->names) continue;
    for (name = h->names; *name; ++name) print_name(*name, &column);
  }
  printf("\n\nEFFECTS:\n ");
  column = 1;
  for (effects = wyn_get_effect_fns(); *effects; ++effects) {
    wyn_effect_handler_t const *h = (*effects)();
    if (is_user_effect(h)) print_name(h->name, &column);
  }
  printf("\n");
  wyn_quit();
  return 0;
}

static int fail(char const *what, char const *name)
{
  fprintf(stderr, "%s: %s%s%s\n", program, what, name ? ": " : "", name ? name : "");
  return 1;
}

static int parse_number(char const *text, double min, double max, double *value)
{
  char *end;
  double v = strtod(text, &end);
  if (end == text || *end || !(v >= min && v <= max)) return 0;
  *value = v;
  return 1;
}

static int parse_encoding(char const *text, wyn_encoding_t *encoding)
{
  wyn_encodings_info_t const *table = wyn_get_encodings_info();
  int e;
  for (e = 1; e < WYN_ENCODINGS; ++e)
    if (table[e].short_name && vek_strcasecmp(table[e].short_name, text) == 0) {
      *encoding = (wyn_encoding_t)e;
      return 1;
    }
  return 0;
}

/* Reads file options at argv[*i] onwards; 0 on a bad option. */
static int parse_file_options(int argc, char **argv, int *i, file_options_t *opt)
{
  memset(opt, 0, sizeof *opt);
  wyn_init_encodinginfo(&opt->encoding);
  while (*i < argc && argv[*i][0] == '-' && argv[*i][1] && !argv[*i][2] && *i + 1 < argc) {
    char flag = argv[*i][1];
    char const *value = argv[*i + 1];
    double v;
    switch (flag) {
    case 't': opt->type = value; break;
    case 'r':
      if (!parse_number(value, 1, 1e9, &v)) return fail("bad sample rate", value), 0;
      opt->signal.sample_rate = v;
      break;
    case 'c':
      if (!parse_number(value, 1, 65535, &v) || v != (unsigned)v)
        return fail("bad channel count", value), 0;
      opt->signal.channels = (unsigned)v;
      break;
    case 'b':
      if (!parse_number(value, 1, 64, &v) || v != (unsigned)v)
        return fail("bad sample size", value), 0;
      opt->encoding.sample_bits = (unsigned)v;
      break;
    case 'e':
      if (!parse_encoding(value, &opt->encoding.encoding)) return fail("unknown encoding", value), 0;
      break;
    case 'V':
      if (!parse_number(value, 0, 6, &v) || v != (unsigned)v)
        return fail("bad verbosity", value), 0;
      wyn_get_globals()->max_log_level = (unsigned)v;
      break;
    default: return fail("unknown option", argv[*i]), 0;
    }
    *i += 2;
  }
  return 1;
}

/* Adds one effect to the chain; 0 on failure (reported). */
static int add_effect(wyn_effects_chain_t *chain, wyn_signal_info_t *signal,
                      wyn_signal_info_t const *out, wyn_effect_handler_t const *handler, int argc,
                      char **argv)
{
  wyn_effect_t *e = wyn_create_effect(handler);
  int const parsed = e && wyn_effect_options(e, argc, argv) == 0;
  int ok = parsed && wyn_add_effect(chain, e, signal, out) == 0;
  if (!ok) fail("cannot use the effect", handler->name);
  /* Until it joins the chain the effect is ours: what its options took is
     let go, then its private block; once added, the chain owns both. */
  if (e && !parsed) {
    if (e->handler.release) e->handler.release(e);
    free(e->private_data);
  }
  free(e);
  return ok;
}

/* Adds the user's effects at argv[*i] onwards, each aimed at the target
   signal; 0 on failure (reported). */
static int add_user_effects(wyn_effects_chain_t *chain, wyn_signal_info_t *signal,
                            wyn_signal_info_t const *target, int argc, char **argv, int i)
{
  while (i < argc) {
    wyn_effect_handler_t const *h;
    int first;
    if (strcmp(argv[i], ":") == 0) {
      ++i;
      continue;
    }
    h = find_user_effect(argv[i]);
    if (!h) return fail("unknown effect", argv[i]), 0;
    first = ++i;
    while (i < argc && strcmp(argv[i], ":") != 0 && !find_user_effect(argv[i])) ++i;
    if (!add_effect(chain, signal, target, h, i - first, argv + first)) return 0;
  }
  return 1;
}

/* Adds the library's rate and channels effects where the chain's signal still
   differs from the output's; fewer channels are made first so that the rate
   converter has less to do. 0 on failure (reported). */
static int fit_to_output(wyn_effects_chain_t *chain, wyn_signal_info_t *signal,
                         wyn_signal_info_t const *out)
{
  int step;
  int channels_first = out->channels < signal->channels;
  for (step = 0; step < 2; ++step) {
    if ((step == 0) == channels_first) {
      if (signal->channels == out->channels) continue;
      wyn_get_globals()->message_source = program;
      vek_report_impl("adding `channels' for the output's %u channels (the chain ends with %u)",
                      (unsigned)out->channels, (unsigned)signal->channels);
      if (!add_effect(chain, signal, out, wyn_find_effect("channels"), 0, NULL)) return 0;
    } else {
      if (signal->sample_rate == out->sample_rate) continue;
      wyn_get_globals()->message_source = program;
      vek_report_impl("adding `rate' for the output's %g Hz (the chain ends at %g Hz)",
                      out->sample_rate, signal->sample_rate);
      if (!add_effect(chain, signal, out, wyn_find_effect("rate"), 0, NULL)) return 0;
    }
  }
  if (signal->channels != out->channels || signal->sample_rate != out->sample_rate) {
    fprintf(stderr, "%s: the chain ends at %g Hz and %u channels, the output takes %g Hz and %u\n",
            program, signal->sample_rate, (unsigned)signal->channels, out->sample_rate,
            (unsigned)out->channels);
    return 0;
  }
  return 1;
}

/* Whether a name can be written without creating a file of that name: standard
   output, or something that is there already. */
static int exists_already(char const *name)
{
  struct stat st;
  return strcmp(name, "-") == 0 || stat(name, &st) == 0;
}

static wyn_encoding_info_t const *given_encoding(file_options_t const *opt)
{
  return opt->encoding.encoding || opt->encoding.sample_bits ? &opt->encoding : NULL;
}

int main(int argc, char **argv)
{
  file_options_t in_opt, out_opt;
  wyn_stream_t *in = NULL, *out = NULL;
  wyn_effects_chain_t *chain = NULL;
  wyn_signal_info_t signal, target, wanted;
  char const *in_name, *out_name;
  int i = 1, status = 1, fresh, created = 0;

  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    print_version();
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) return help();
  if (!parse_file_options(argc, argv, &i, &in_opt)) return 1;
  if (i >= argc) return usage();
  in_name = argv[i++];
  if (!parse_file_options(argc, argv, &i, &out_opt)) return 1;
  if (i >= argc) return usage();
  out_name = argv[i++];

  wyn_init();
  print_message = wyn_get_globals()->message_handler;
  wyn_get_globals()->message_handler = watch_messages;
  in = wyn_open_read(in_name, in_opt.signal.sample_rate || in_opt.signal.channels ? &in_opt.signal : NULL,
                     given_encoding(&in_opt), in_opt.type);
  if (!in) {
    fail("cannot open the input", in_name);
    goto done;
  }

  /* The effects aim at the output's own -r and -c, else at the input's rate
     and channels (an effect given no rate keeps the input's), and at the
     precision of the output's -b (and -e), else at the input's. */
  target = out_opt.signal;
  if (!target.sample_rate) target.sample_rate = in->signal.sample_rate;
  if (!target.channels) target.channels = in->signal.channels;
  target.precision_bits = out_opt.encoding.encoding
                              ? wyn_precision(out_opt.encoding.encoding, out_opt.encoding.sample_bits)
                              : out_opt.encoding.sample_bits;
  if (!target.precision_bits || target.precision_bits > in->signal.precision_bits)
    target.precision_bits = in->signal.precision_bits;
  target.total_samples = WYN_LENGTH_UNKNOWN;

  chain = wyn_create_effects_chain(&in->encoding, &out_opt.encoding);
  signal = in->signal;
  {
    char *word = (char *)in;
    if (!add_effect(chain, &signal, &in->signal, wyn_find_effect("input"), 1, &word)) goto done;
  }
  if (!add_user_effects(chain, &signal, &target, argc, argv, i)) goto done;

  /* The output follows the chain unless told otherwise. Its precision is the
     effects' target, or less where the chain lowered it (as dither does). */
  wanted = target;
  if (!out_opt.signal.sample_rate) wanted.sample_rate = signal.sample_rate;
  if (!out_opt.signal.channels) wanted.channels = signal.channels;
  if (signal.precision_bits < wanted.precision_bits) wanted.precision_bits = signal.precision_bits;
  /* The chain's length, where it holds: at the chain's own rate and channels
     (the library rescales it to what the file type takes). A header that
     cannot be rewritten, as on standard output, then has it right. */
  if (wanted.sample_rate == signal.sample_rate && wanted.channels == signal.channels)
    wanted.total_samples = signal.total_samples;
  fresh = !exists_already(out_name);
  out = wyn_open_write(out_name, &wanted, given_encoding(&out_opt), out_opt.type, NULL, NULL);
  if (!out) {
    fail("cannot open the output", out_name);
    goto done;
  }
  /* Only a file that this run made is removed again on failure (a failed
     open removes its own). */
  created = fresh && out->file && out->file != stdout;
  if (!fit_to_output(chain, &signal, &out->signal)) goto done;
  {
    char *word = (char *)out;
    if (!add_effect(chain, &signal, &out->signal, wyn_find_effect("output"), 1, &word)) goto done;
  }

  /* The chain's -1 is also an early end (trim past its last position): only a
     failure reported on the way, or at the close below, fails the run. */
  failure_reported = 0;
  wyn_flow_effects(chain, NULL, NULL);
  if (failure_reported) {
    fail("the conversion failed", NULL);
    goto done;
  }
  if (wyn_effects_clips(chain))
    fprintf(stderr, "%s: effects clipped %llu samples\n", program,
            (unsigned long long)wyn_effects_clips(chain));
  status = 0;

done:
  wyn_delete_effects_chain(chain);
  if (out && (wyn_close(out) != 0 || failure_reported) && status == 0)
    status = fail("cannot finish the output", out_name);
  if (in) wyn_close(in);
  if (status != 0 && created && remove(out_name) != 0) fail("cannot remove the output", out_name);
  wyn_quit();
  return status;
}
