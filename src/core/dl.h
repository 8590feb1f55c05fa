/*
 * The dynamic-library layer under the plug-in scan and codec binding: library
 * names adapted to this platform, symbol lookup, directory scans, and the
 * text of the layer's last error.
 */
#ifndef WYN_DL_H
#define WYN_DL_H

#include "wyn_format.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*vek_dl_file_fn)(char const *directory, char const *file_name, void *data);

int vek_dl_init(void);
int vek_dl_exit(void);
/* Tries the name as given, then with ".so", then a trailing "-N" as ".so.N". */
vek_dl_handle_t vek_dl_open(char const *name);
vek_dl_fn vek_dl_symbol(vek_dl_handle_t handle, char const *name);
/* 0, or 1 on failure. */
int vek_dl_close(vek_dl_handle_t handle);
/* Directories separated by ';'; "./x" is taken beside the host program. */
int vek_dl_foreach_file(char const *directories, vek_dl_file_fn callback, void *data);
char const *vek_dl_error_text(void);

int vek_load_format_plugin(char const *directory, char const *file_name);

#ifdef __cplusplus
}
#endif

#endif
