/*
 * The small stand-in for the operating-system services the core was built
 * around: shared-object loading with a last-error number of its own,
 * directory listing, the host program's path, and starting a download tool
 * whose standard output is read as a stdio stream, and the wave-audio
 * devices (wave_audio.h). Never installed. The layer includes none of the
 * core's headers: what it takes from the library is declared here.
 */
#ifndef WYN_PLATFORM_H
#define WYN_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's allocator: size 0 frees; never returns NULL for a nonzero size. */
void *vek_realloc(void *ptr, size_t size);
/* A zeroed block of size bytes from that allocator. */
void *vek_sys_alloc_zeroed(size_t size);

/* What a symbol lookup gives: the caller casts it to the function's real type. */
typedef void (*vek_sys_proc_t)(void);

/* Last-error numbers of the layer (the loader's own numbering). */
enum {
  VEK_SYS_OK = 0,
  VEK_SYS_FILE_NOT_FOUND = 2,
  VEK_SYS_PATH_NOT_FOUND = 3,
  VEK_SYS_INVALID_HANDLE = 6,
  VEK_SYS_NOT_ENOUGH_MEMORY = 8,
  VEK_SYS_NO_MORE_FILES = 18,
  VEK_SYS_BAD_ARGUMENT = 87,
  VEK_SYS_NAME_TOO_LONG = 111,
  VEK_SYS_MODULE_NOT_FOUND = 126,
  VEK_SYS_PROC_NOT_FOUND = 127,
  VEK_SYS_POSSIBLE_DEADLOCK = 1131,
  VEK_SYS_CANCELLED = 1223
};

/* Longest path the layer handles, without its terminator. */
#define VEK_SYS_MAX_PATH 259

uint32_t vek_sys_get_last_error(void);
void vek_sys_set_last_error(uint32_t code);
/* The text of an error number into buf; 0 when the layer has no text for it. */
size_t vek_sys_format_message(uint32_t code, char *buf, size_t size);

/* Loads the shared object exactly as named (no suffix added); NULL on failure. */
void *vek_sys_load_library(char const *name);
vek_sys_proc_t vek_sys_get_proc_address(void *module, char const *name);
/* Nonzero on success. */
int vek_sys_free_library(void *module);

/* Full path of the running program into buf; its length, 0 on failure. */
size_t vek_sys_module_file_name(char *buf, size_t size);

enum {
  VEK_SYS_ATTR_DIRECTORY = 0x10,
  VEK_SYS_ATTR_DEVICE = 0x40,
  VEK_SYS_ATTR_OFFLINE = 0x1000
};

typedef struct vek_sys_find_data_t {
  uint32_t attributes;
  char name[256];
} vek_sys_find_data_t;

typedef struct vek_sys_find_t vek_sys_find_t;

/* Lists the entries of a directory, "." and ".." left out. NULL when the
   directory cannot be read or is empty (the last error says which). */
vek_sys_find_t *vek_sys_find_first_file(char const *directory, vek_sys_find_data_t *data);
/* Nonzero while an entry was delivered. */
int vek_sys_find_next_file(vek_sys_find_t *find, vek_sys_find_data_t *data);
void vek_sys_find_close(vek_sys_find_t *find);

/* Starts argv[0] (searched on PATH, no shell) with argv and reads its standard
   output; closing the stream waits for the child. NULL with errno set. */
FILE *vek_sys_spawn_reader(char const *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
