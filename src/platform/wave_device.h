// What the wave-audio service shares with the backends behind it: the open
// device with its queue of headers, and the backend's operations. The
// service keeps the queue and the header flags; a backend moves the data
// and says when the header at the head of the queue is finished.
#ifndef WYN_WAVE_DEVICE_H
#define WYN_WAVE_DEVICE_H

#include "platform/wave_audio.h"

#include <atomic>
#include <mutex>

struct vek_wave_backend_t;

struct vek_wave_device_t {
  vek_wave_backend_t const *backend;
  bool input;
  UINT id; // as opened: WAVE_MAPPER or a device number
  WAVEFORMATEXTENSIBLE format;
  HANDLE event;
  std::mutex lock; // guards the queue and started
  WAVEHDR *head = nullptr, *tail = nullptr;
  bool started = false;
  // Set by the backend when the device stopped working: queueing fails with it.
  std::atomic<MMRESULT> failure{MMSYSERR_NOERROR};
  void *state = nullptr; // the backend's
};

struct vek_wave_backend_t {
  // A failure to report instead of performing the named call, or 0.
  MMRESULT (*fault)(char const *function);
  UINT (*device_count)(bool input);
  // Product name of a device or of WAVE_MAPPER, at most MAXPNAMELEN - 1 characters.
  MMRESULT (*product_name)(bool input, UINT device, char name[MAXPNAMELEN]);
  // Whether the device takes the format; asked before every open (query
  // false) and for a format query (query true).
  MMRESULT (*query)(bool input, UINT device, WAVEFORMATEXTENSIBLE const &format, bool query);
  // Sets up device->state for a device that passed the query.
  MMRESULT (*open)(vek_wave_device_t *device);
  // A header was queued, or recording started (the device lock is not held).
  void (*wake)(vek_wave_device_t *device);
  // Stops the transfer at once and finishes the headers it had begun (a
  // recording header with what it holds); the service finishes the rest of
  // the queue, untouched, afterwards.
  void (*stop)(vek_wave_device_t *device);
  void (*close)(vek_wave_device_t *device);
  // Backends without a thread of their own finish buffers here, when a
  // caller waits on an event that is not signalled: nonzero when one was
  // finished.
  int (*progress)(HANDLE event);
};

// Finishes the head of the device's queue with the bytes recorded; the caller
// holds the device lock. Returns the next head.
WAVEHDR *vek_wave_finish_head(vek_wave_device_t *device, DWORD bytes);

// The backend that serves devices opened from now on; NULL restores the
// machine's sound system.
void vek_wave_set_backend(vek_wave_backend_t const *backend);
extern vek_wave_backend_t const vek_wave_alsa_backend;

#endif
