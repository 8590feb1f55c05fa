/* Both public headers, alone, as strict C99. */
#include "wyn_format.h"
#include "wyn.h"

int wyn_header_c99_probe(void);
int wyn_header_c99_probe(void)
{
  wyn_encoding_info_t e;
  wyn_init_encodinginfo(&e);
  return (int)e.encoding + (int)sizeof(wyn_stream_t);
}
