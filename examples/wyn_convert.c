/*
 * A small host of the library: converts one audio file into another through
 * a chain of effects.
 *
 *   wyn_convert --version
 *   wyn_convert [FILE-OPTIONS] INPUT [FILE-OPTIONS] OUTPUT [EFFECT [OPTION...]]...
 *
 * File options apply to the file name that follows them:
 *   -t TYPE      file type (otherwise found from the header or the extension)
 *   -r RATE      sample rate in Hz
 *   -c CHANNELS  channel count
 *   -b BITS      bits per sample
 *   -e ENCODING  encoding, by its short name in the library's table
 * Each effect is its name followed by its options; a word ":" may end an
 * effect's options when the next word would be taken for an effect name.
 *
 * Any failure prints a message on standard error and exits with status 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wyn.h"

typedef struct file_options_t {
  wyn_signal_info_t signal;
  wyn_encoding_info_t encoding;
  char const *type;
} file_options_t;

static char const *program = "wyn_convert";

static void print_version(void)
{
  wyn_version_info_t const *v = wyn_version_info();
  printf("libWyn %s (%s, %s, built %s)\n", v->version_text, v->architecture, v->compiler,
         v->build_time);
}

static int usage(void)
{
  fprintf(stderr,
          "usage: %s [-t TYPE] [-r RATE] [-c CHANNELS] [-b BITS] [-e ENCODING] INPUT\n"
          "       [-t TYPE] [-r RATE] [-c CHANNELS] [-b BITS] [-e ENCODING] OUTPUT\n"
          "       [EFFECT [OPTION...] [:]]...\n",
          program);
  return 1;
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
  int ok = e && wyn_effect_options(e, argc, argv) == 0 && wyn_add_effect(chain, e, signal, out) == 0;
  if (!ok) fail("cannot use the effect", handler->name);
  free(e);
  return ok;
}

static int is_effect_start(char const *word) { return wyn_find_effect(word) != NULL; }

int main(int argc, char **argv)
{
  file_options_t in_opt, out_opt;
  wyn_stream_t *in = NULL, *out = NULL;
  wyn_effects_chain_t *chain = NULL;
  wyn_signal_info_t signal;
  char const *in_name, *out_name;
  int i = 1, status = 1;

  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    print_version();
    return 0;
  }
  if (!parse_file_options(argc, argv, &i, &in_opt)) return 1;
  if (i >= argc) return usage();
  in_name = argv[i++];
  if (!parse_file_options(argc, argv, &i, &out_opt)) return 1;
  if (i >= argc) return usage();
  out_name = argv[i++];

  wyn_init();
  in = wyn_open_read(in_name, in_opt.signal.sample_rate || in_opt.signal.channels ? &in_opt.signal : NULL,
                     in_opt.encoding.encoding || in_opt.encoding.sample_bits ? &in_opt.encoding : NULL,
                     in_opt.type);
  if (!in) {
    fail("cannot open the input", in_name);
    goto done;
  }
  /* The output takes the input's signal unless told otherwise. */
  if (!out_opt.signal.sample_rate) out_opt.signal.sample_rate = in->signal.sample_rate;
  if (!out_opt.signal.channels) out_opt.signal.channels = in->signal.channels;
  out_opt.signal.precision_bits = in->signal.precision_bits;
  out_opt.signal.total_samples = WYN_LENGTH_UNKNOWN;
  out = wyn_open_write(out_name, &out_opt.signal,
                       out_opt.encoding.encoding || out_opt.encoding.sample_bits ? &out_opt.encoding
                                                                                 : NULL,
                       out_opt.type, NULL, NULL);
  if (!out) {
    fail("cannot open the output", out_name);
    goto done;
  }

  chain = wyn_create_effects_chain(&in->encoding, &out->encoding);
  signal = in->signal;
  {
    char *word = (char *)in;
    if (!add_effect(chain, &signal, &out->signal, wyn_find_effect("input"), 1, &word)) goto done;
  }
  while (i < argc) {
    wyn_effect_handler_t const *h;
    int first;
    if (strcmp(argv[i], ":") == 0) {
      ++i;
      continue;
    }
    h = wyn_find_effect(argv[i]);
    if (!h) {
      fail("unknown effect", argv[i]);
      goto done;
    }
    first = ++i;
    while (i < argc && strcmp(argv[i], ":") != 0 && !is_effect_start(argv[i])) ++i;
    if (!add_effect(chain, &signal, &out->signal, h, i - first, argv + first)) goto done;
  }
  if (signal.channels != out->signal.channels || signal.sample_rate != out->signal.sample_rate) {
    fprintf(stderr, "%s: the chain ends at %g Hz and %u channels, the output takes %g Hz and %u\n",
            program, signal.sample_rate, (unsigned)signal.channels, out->signal.sample_rate,
            (unsigned)out->signal.channels);
    goto done;
  }
  {
    char *word = (char *)out;
    if (!add_effect(chain, &signal, &out->signal, wyn_find_effect("output"), 1, &word)) goto done;
  }

  if (wyn_flow_effects(chain, NULL, NULL) != 0) {
    fail("the conversion failed", NULL);
    goto done;
  }
  if (wyn_effects_clips(chain))
    fprintf(stderr, "%s: effects clipped %llu samples\n", program,
            (unsigned long long)wyn_effects_clips(chain));
  status = 0;

done:
  wyn_delete_effects_chain(chain);
  if (out && wyn_close(out) != 0 && status == 0) status = fail("cannot finish the output", out_name);
  if (in) wyn_close(in);
  wyn_quit();
  return status;
}
