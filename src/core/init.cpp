// Library start and end. Loading the library runs none of its code and every
// static record already holds its initial values, so the start has only the
// shared FFT table cache to prepare.
#include "core/wyn_i.h"
#include "dsp/dsp.h"

extern "C" {

int wyn_init(void)
{
  vek_init_fft_tables();
  return WYN_OK;
}

// The settings, effects globals and version record are left as the host set
// them; plug-in libraries stay loaded, only their table entries go.
int wyn_quit(void)
{
  vek_format_quit();
  vek_release_fft_tables();
  return WYN_OK;
}

} // extern "C"
