// The machine's sound devices behind the wave-audio service, through ALSA.
// The devices are the PCM names ALSA lists, "default" first; a product name
// is the PCM name cut to MAXPNAMELEN - 1 characters. Each open device has a
// worker thread, the only one that touches its PCM between open and close:
// it moves the data of the queued headers and finishes them in order, a
// recording header when it is full, a playback header when the device has
// played it (so that a reset after the last header is done loses nothing).
#include "platform/platform.h"
#include "platform/wave_device.h"

#include <alsa/asoundlib.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <pthread.h>

namespace {

// ------------------------------------------------------------------ device list

constexpr unsigned max_devices = 64;
constexpr size_t max_name = 256;

struct device_list_t {
  unsigned count = 0;
  char names[max_devices][max_name];
};

// Filled by each device count, which starts an enumeration; guarded by list_lock.
std::mutex list_lock;
device_list_t lists[2]; // output, input

void add_name(device_list_t &list, char const *name)
{
  if (list.count == max_devices || std::strlen(name) >= max_name) return;
  for (unsigned i = 0; i < list.count; ++i)
    if (!std::strcmp(list.names[i], name)) return;
  std::strcpy(list.names[list.count++], name);
}

void enumerate(bool input, device_list_t &list)
{
  list.count = 0;
  add_name(list, "default");
  void **hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return;
  for (void **h = hints; *h; ++h) {
    char *name = snd_device_name_get_hint(*h, "NAME");
    char *io = snd_device_name_get_hint(*h, "IOID"); // NULL: both directions
    if (name && (!io || !std::strcmp(io, input ? "Input" : "Output"))) add_name(list, name);
    std::free(name);
    std::free(io);
  }
  snd_device_name_free_hint(hints);
}

// The PCM name of a device; false when there is none.
bool pcm_name(bool input, UINT device, char name[max_name])
{
  std::lock_guard<std::mutex> guard(list_lock);
  device_list_t &list = lists[input];
  if (list.count == 0) enumerate(input, list);
  if (device == WAVE_MAPPER) device = 0;
  if (device >= list.count) return false;
  std::strcpy(name, list.names[device]);
  return true;
}

UINT alsa_device_count(bool input)
{
  std::lock_guard<std::mutex> guard(list_lock);
  enumerate(input, lists[input]);
  return lists[input].count;
}

MMRESULT alsa_product_name(bool input, UINT device, char name[MAXPNAMELEN])
{
  char full[max_name];
  if (!pcm_name(input, device, full)) return MMSYSERR_BADDEVICEID;
  size_t const n = std::min<size_t>(std::strlen(full), MAXPNAMELEN - 1); // cut, not refused
  std::memcpy(name, full, n);
  name[n] = '\0';
  return MMSYSERR_NOERROR;
}

// ------------------------------------------------------------------ formats

snd_pcm_format_t sample_format(WAVEFORMATEXTENSIBLE const &f)
{
  switch (f.Format.wBitsPerSample) {
  case 8: return SND_PCM_FORMAT_U8;
  case 16: return SND_PCM_FORMAT_S16_LE;
  case 24: return SND_PCM_FORMAT_S24_3LE;
  default: return SND_PCM_FORMAT_S32_LE;
  }
}

MMRESULT from_alsa(int e)
{
  switch (-e) {
  case EBUSY:
  case EAGAIN: return MMSYSERR_ALLOCATED;
  case ENOENT:
  case ENODEV:
  case ENXIO: return MMSYSERR_NODRIVER;
  case ENOMEM: return MMSYSERR_NOMEM;
  case EINVAL: return WAVERR_BADFORMAT;
  default: return MMSYSERR_ERROR;
  }
}

MMRESULT open_pcm(bool input, UINT device, snd_pcm_t **pcm)
{
  char name[max_name];
  if (!pcm_name(input, device, name)) return MMSYSERR_BADDEVICEID;
  int e = snd_pcm_open(pcm, name, input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                       SND_PCM_NONBLOCK);
  return e < 0 ? from_alsa(e) : MMRESULT{MMSYSERR_NOERROR};
}

MMRESULT alsa_query(bool input, UINT device, WAVEFORMATEXTENSIBLE const &f, bool)
{
  snd_pcm_t *pcm;
  if (MMRESULT r = open_pcm(input, device, &pcm)) return r;
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  bool const ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
                  snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
                  snd_pcm_hw_params_test_format(pcm, hw, sample_format(f)) == 0 &&
                  snd_pcm_hw_params_test_channels(pcm, hw, f.Format.nChannels) == 0 &&
                  snd_pcm_hw_params_test_rate(pcm, hw, f.Format.nSamplesPerSec, 0) == 0;
  snd_pcm_close(pcm);
  return ok ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
}

// ------------------------------------------------------------------ worker

constexpr unsigned latency_us = 100000;
constexpr int poll_ms = 20;

struct alsa_t {
  snd_pcm_t *pcm = nullptr;
  pthread_t thread{};
  std::condition_variable wake;    // work queued, started, stop or quit asked
  std::condition_variable stopped; // a stop was carried out
  bool quit = false;
  bool stop_request = false;
  bool running = false;     // the PCM was started
  DWORD fill = 0;           // bytes of the header in transfer already moved
  unsigned written = 0;     // playback: headers at the head wholly handed to the PCM
  uint64_t frames_out = 0;  // playback: frames handed to the PCM since the last stop
};

alsa_t *state_of(vek_wave_device_t *d) { return static_cast<alsa_t *>(d->state); }

WAVEHDR *nth(WAVEHDR *h, unsigned n)
{
  while (h && n--) h = h->lpNext;
  return h;
}

// Finishes every queued header, the one in transfer with what it holds, and
// forgets the transfer; the device lock is held.
void finish_all(vek_wave_device_t *d, alsa_t *a)
{
  for (bool first = true; d->head; first = false) vek_wave_finish_head(d, first ? a->fill : 0);
  a->fill = 0;
  a->written = 0;
  a->frames_out = 0;
}

// The device stopped working: nothing more is queued, and the headers in the
// queue are finished, so that no caller waits for ever.
void fail(vek_wave_device_t *d, alsa_t *a, MMRESULT code)
{
  d->failure.store(code, std::memory_order_release);
  finish_all(d, a);
}

// A transfer result: true when the worker may go on with the PCM.
bool settle(vek_wave_device_t *d, alsa_t *a, snd_pcm_sframes_t n,
            std::unique_lock<std::mutex> &held)
{
  if (n >= 0) return true;
  held.unlock();
  int e = int(n);
  if (e == -EAGAIN) {
    snd_pcm_wait(a->pcm, poll_ms);
    e = 0;
  } else {
    e = snd_pcm_recover(a->pcm, e, 1); // overrun, underrun or suspend
    if (e == 0) a->running = false;
  }
  held.lock();
  if (e < 0) fail(d, a, from_alsa(e));
  return e == 0;
}

void record_step(vek_wave_device_t *d, alsa_t *a, std::unique_lock<std::mutex> &held)
{
  WAVEHDR *h = d->head;
  unsigned const frame = d->format.Format.nBlockAlign;
  if (!a->running) {
    held.unlock();
    int const e = snd_pcm_start(a->pcm);
    held.lock();
    if (e < 0 && e != -EBADFD) return fail(d, a, from_alsa(e));
    a->running = true;
  }
  DWORD const offset = a->fill;
  snd_pcm_uframes_t const frames = (h->dwBufferLength - offset) / frame;
  snd_pcm_sframes_t n = 0;
  if (frames) {
    held.unlock();
    n = snd_pcm_readi(a->pcm, h->lpData + offset, frames);
    held.lock();
    if (!settle(d, a, n, held) || n < 0) return;
    a->fill += DWORD(n) * frame;
  }
  if (a->stop_request) return;
  if (h->dwBufferLength - a->fill < frame) {
    vek_wave_finish_head(d, a->fill);
    a->fill = 0;
  }
}

// Frames the PCM has played since the last stop.
uint64_t frames_played(alsa_t *a)
{
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_state(a->pcm) != SND_PCM_STATE_RUNNING || snd_pcm_delay(a->pcm, &delay) < 0 ||
      delay < 0)
    delay = 0;
  uint64_t const d = uint64_t(delay);
  return d < a->frames_out ? a->frames_out - d : 0;
}

void play_step(vek_wave_device_t *d, alsa_t *a, std::unique_lock<std::mutex> &held)
{
  unsigned const frame = d->format.Format.nBlockAlign;
  held.unlock();
  snd_pcm_state_t const state = snd_pcm_state(a->pcm);
  uint64_t const played = frames_played(a);
  held.lock();
  if (state == SND_PCM_STATE_DISCONNECTED) return fail(d, a, MMSYSERR_NODRIVER);
  bool const ran_dry = state == SND_PCM_STATE_XRUN; // everything handed over was played
  if (ran_dry) {
    held.unlock();
    int const e = snd_pcm_prepare(a->pcm);
    held.lock();
    if (e < 0) return fail(d, a, from_alsa(e));
    a->running = false;
  }
  // The end frame of each written header is kept in its reserved field.
  while (a->written &&
         (ran_dry || (state == SND_PCM_STATE_RUNNING && d->head->reserved <= played))) {
    vek_wave_finish_head(d, 0);
    --a->written;
  }
  WAVEHDR *w = nth(d->head, a->written);
  if (!w) {
    if (!a->written) return; // idle
    // Only playing out is left: a device that waits for a full buffer before
    // it starts is started now.
    if (state == SND_PCM_STATE_PREPARED) {
      held.unlock();
      int const e = snd_pcm_start(a->pcm);
      held.lock();
      if (e < 0) return fail(d, a, from_alsa(e));
    }
    a->wake.wait_for(held, std::chrono::milliseconds(poll_ms / 2));
    return;
  }
  DWORD const offset = a->fill;
  snd_pcm_uframes_t const frames = (w->dwBufferLength - offset) / frame;
  if (frames) {
    held.unlock();
    snd_pcm_sframes_t const n = snd_pcm_writei(a->pcm, w->lpData + offset, frames);
    held.lock();
    if (!settle(d, a, n, held) || n < 0) return;
    a->fill += DWORD(n) * frame;
    a->frames_out += uint64_t(n);
  }
  if (w->dwBufferLength - a->fill < frame) {
    w->reserved = DWORD_PTR(a->frames_out);
    ++a->written;
    a->fill = 0;
  }
}

bool has_work(vek_wave_device_t *d, alsa_t *a)
{
  if (a->quit || a->stop_request) return true;
  if (d->failure.load(std::memory_order_relaxed)) return false;
  return d->input ? d->started && d->head : d->head != nullptr;
}

void *worker(void *arg)
{
  auto *d = static_cast<vek_wave_device_t *>(arg);
  alsa_t *a = state_of(d);
  std::unique_lock<std::mutex> held(d->lock);
  while (!a->quit) {
    if (!has_work(d, a)) {
      a->wake.wait(held);
      continue;
    }
    if (a->stop_request) {
      held.unlock();
      snd_pcm_drop(a->pcm);
      snd_pcm_prepare(a->pcm);
      held.lock();
      // Finished here, before the caller holds the lock again: a worker that
      // went on would move data into headers the caller takes back.
      finish_all(d, a);
      d->started = false;
      a->running = false;
      a->stop_request = false;
      a->stopped.notify_all();
      continue;
    }
    if (a->quit) break;
    if (d->input)
      record_step(d, a, held);
    else
      play_step(d, a, held);
  }
  return nullptr;
}

// ------------------------------------------------------------------ backend

MMRESULT alsa_fault(char const *) { return MMSYSERR_NOERROR; }

MMRESULT alsa_open(vek_wave_device_t *d)
{
  snd_pcm_t *pcm;
  if (MMRESULT r = open_pcm(d->input, d->id, &pcm)) return r;
  WAVEFORMATEX const &f = d->format.Format;
  int e = snd_pcm_set_params(pcm, sample_format(d->format), SND_PCM_ACCESS_RW_INTERLEAVED,
                             f.nChannels, f.nSamplesPerSec, 1, latency_us);
  if (e < 0) {
    snd_pcm_close(pcm);
    return WAVERR_BADFORMAT;
  }
  auto *a = new (vek_realloc(nullptr, sizeof(alsa_t))) alsa_t();
  a->pcm = pcm;
  d->state = a;
  if (pthread_create(&a->thread, nullptr, worker, d) != 0) {
    snd_pcm_close(pcm);
    a->~alsa_t();
    vek_realloc(a, 0);
    d->state = nullptr;
    return MMSYSERR_NOMEM;
  }
  return MMSYSERR_NOERROR;
}

void alsa_wake(vek_wave_device_t *d)
{
  std::lock_guard<std::mutex> guard(d->lock);
  state_of(d)->wake.notify_all();
}

void alsa_stop(vek_wave_device_t *d)
{
  alsa_t *a = state_of(d);
  std::unique_lock<std::mutex> held(d->lock);
  a->stop_request = true;
  a->wake.notify_all();
  a->stopped.wait(held, [a] { return !a->stop_request; });
}

void alsa_close(vek_wave_device_t *d)
{
  alsa_t *a = state_of(d);
  {
    std::lock_guard<std::mutex> guard(d->lock);
    a->quit = true;
    a->wake.notify_all();
  }
  pthread_join(a->thread, nullptr);
  snd_pcm_close(a->pcm);
  a->~alsa_t();
  vek_realloc(a, 0);
  d->state = nullptr;
}

} // namespace

vek_wave_backend_t const vek_wave_alsa_backend = {
    alsa_fault, alsa_device_count, alsa_product_name, alsa_query, alsa_open,
    alsa_wake,  alsa_stop,         alsa_close,        nullptr};
