/*
 * A small host of the library. For now it shows what the library is: its
 * version record and the table of encodings it knows.
 */
#include <stdio.h>

#include "wyn.h"

static void print_version(void)
{
  wyn_version_info_t const *v = wyn_version_info();
  printf("libWyn %s\n", v->version_text);
  printf("  version code  0x%08x\n", (unsigned)v->version_code);
  printf("  record size   %zu bytes\n", v->record_size);
  printf("  features      %u\n", (unsigned)v->features);
  printf("  architecture  \"%s\"\n", v->architecture);
  printf("  compiler      %s (%s)\n", v->compiler, v->version_extra);
  printf("  built         %s\n", v->build_time);
  printf("  distribution  %s\n", v->distribution ? v->distribution : "(none)");
}

static void print_encodings(void)
{
  wyn_encodings_info_t const *table = wyn_get_encodings_info();
  int e;
  printf("\nEncodings:\n");
  printf("  %2s  %-14s %-12s %s\n", "#", "name", "loss", "description");
  for (e = 0; e < WYN_ENCODINGS; ++e) {
    char const *loss = table[e].flags & WYN_LOSSY2 ? "lossy twice"
                       : table[e].flags & WYN_LOSSY1 ? "lossy once"
                                                     : "lossless";
    printf("  %2d  %-14s %-12s %s\n", e, table[e].short_name, loss, table[e].description);
  }
}

int main(void)
{
  print_version();
  print_encodings();
  return 0;
}
