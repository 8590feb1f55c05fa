/* A small host: prints what the library is. Grows into a converter. */
#include <stdio.h>
#include <string.h>

#include "wyn.h"

int main(int argc, char **argv)
{
  wyn_version_info_t const *v = wyn_version_info();
  (void)argc;
  (void)argv;
  printf("libWyn %s (%s, built %s, %s)\n", v->version_text, v->architecture, v->build_time,
         v->compiler);
  return 0;
}
