/*
 * Simulated wave-audio devices for tests: once installed they stand in for
 * the machine's sound devices. They have no thread and no clock: a queued
 * buffer is finished while a caller waits on the device's event, one buffer
 * per wake-up, so every run moves the same data in the same order. Not part
 * of the library's interface.
 */
#ifndef WYN_WAVE_SIM_H
#define WYN_WAVE_SIM_H

#include "platform/wave_audio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when the device takes the format (always in its extensible form);
   query is nonzero for a format query, zero when the device is opened. */
typedef int (*vek_wave_sim_accept_fn)(void *context, WAVEFORMATEXTENSIBLE const *format,
                                      int query);
/* Recording: fills bytes of a buffer with what the device "hears". */
typedef void (*vek_wave_sim_generate_fn)(void *context, BYTE *data, DWORD bytes);
/* Playback: receives what a finished buffer held. */
typedef void (*vek_wave_sim_capture_fn)(void *context, BYTE const *data, DWORD bytes);
/* Recording: how many of a buffer's length bytes the device fills. */
typedef DWORD (*vek_wave_sim_record_fn)(void *context, DWORD length);

typedef struct vek_wave_sim_device_t {
  char const *name;                  /* product name, cut to MAXPNAMELEN - 1 */
  int input;                         /* nonzero: a recording device */
  vek_wave_sim_accept_fn accept;     /* NULL takes every format */
  vek_wave_sim_generate_fn generate; /* NULL records silence (zero bytes) */
  vek_wave_sim_capture_fn capture;   /* NULL discards */
  vek_wave_sim_record_fn record;     /* NULL fills every buffer */
  void *context;
} vek_wave_sim_device_t;

/* Replaces the machine's devices by simulated ones (none yet), or brings the
   machine's back; both forget the devices and the pending failure. */
void vek_wave_sim_install(void);
void vek_wave_sim_uninstall(void);
/* Adds a device; its number among the devices of its direction. The device
   of WAVE_MAPPER is number 0 of each direction, named "default". */
UINT vek_wave_sim_add(vek_wave_sim_device_t const *device);
/* The call of function (for example "waveOutOpen" or "CreateEventA") after
   the next skip calls of it fails with code (CreateEventA: NULL, with code as
   the last error) instead of doing anything. */
void vek_wave_sim_fail(char const *function, unsigned skip, MMRESULT code);
/* Devices open now. */
unsigned vek_wave_sim_open_devices(void);

#ifdef __cplusplus
}
#endif

#endif
