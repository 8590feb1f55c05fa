// The wave-audio service: argument checks, the header flags and the queue of
// each open device, events and error texts. Moving the data is the backend's.
#include "platform/platform.h"
#include "platform/wave_device.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Implements the waveIn/waveOut calls and their event objects on top of a replaceable backend. A
// header goes from prepare to enqueue, which links it into the device's queue and wakes the
// backend; the backend moves the data and hands the header back through vek_wave_finish_head,
// which marks it done and signals the device's event, so a thread in WaitForSingleObject wakes.
// The queue links and the started flag are guarded by the device lock, while header flags are
// accessed atomically. Headers must be prepared before they are queued, and a device closes only
// once its queue is empty, for instance after a reset.
std::atomic<vek_wave_backend_t const *> current{&vek_wave_alsa_backend};

vek_wave_backend_t const *backend() { return current.load(std::memory_order_acquire); }

// Gives the backend a chance to make the named call fail before its arguments are looked at. The
// ALSA backend reports no error for every name.
MMRESULT fault(char const *function) { return backend()->fault(function); }

template <class T>
T *create()
{
  // No null check is needed, because the allocator never returns NULL for a nonzero size. Such
  // objects must end in destroy(), not delete, so that the memory goes back to the same allocator.
  return new (vek_realloc(nullptr, sizeof(T))) T();
}

template <class T>
void destroy(T *p)
{
  p->~T();
  vek_realloc(p, 0);
}

DWORD load_flags(WAVEHDR const *h)
{
  // Acquire pairs with the release in store_flags: a thread that sees WHDR_DONE here also sees the
  // byte count and the data written before it.
  return std::atomic_ref<DWORD>(const_cast<WAVEHDR *>(h)->dwFlags).load(std::memory_order_acquire);
}

void store_flags(WAVEHDR *h, DWORD flags)
{
  std::atomic_ref<DWORD>(h->dwFlags).store(flags, std::memory_order_release);
}

// The object behind a HANDLE from CreateEventA. Its signalled state may be touched only under its
// lock once the handle has been given out.
struct event_t {
  std::mutex lock;
  std::condition_variable changed;
  bool signalled = false;
  // When false, one successful wait consumes the signal; when true, nothing here clears it again.
  bool manual = false;
};

struct error_text_t {
  MMRESULT code;
  char const *text;
};

constexpr error_text_t error_texts[] = {
    {MMSYSERR_NOERROR, "No error."},
    {MMSYSERR_ERROR, "Unspecified device error."},
    {MMSYSERR_BADDEVICEID, "The device number is out of range."},
    {MMSYSERR_NOTENABLED, "The driver could not be enabled."},
    {MMSYSERR_ALLOCATED, "The device is already in use."},
    {MMSYSERR_INVALHANDLE, "The device handle is not valid."},
    {MMSYSERR_NODRIVER, "There is no driver for the device."},
    {MMSYSERR_NOMEM, "Not enough memory for the device."},
    {MMSYSERR_NOTSUPPORTED, "The device does not support the operation."},
    {MMSYSERR_BADERRNUM, "The error number is out of range."},
    {MMSYSERR_INVALFLAG, "A flag is not valid."},
    {MMSYSERR_INVALPARAM, "A parameter is not valid."},
    {MMSYSERR_HANDLEBUSY, "The device handle is in use by another thread."},
    {WAVERR_BADFORMAT, "The device does not take this wave format."},
    {WAVERR_STILLPLAYING, "Buffers are still queued on the device."},
    {WAVERR_UNPREPARED, "The buffer header has not been prepared."},
    {WAVERR_SYNC, "The device is synchronous and cannot be opened for events."},
};

// Text longer than the buffer is cut and still terminated. An unknown code leaves an empty string
// along with the error.
MMRESULT error_text(MMRESULT code, LPSTR text, UINT size)
{
  if (!text || !size) return MMSYSERR_INVALPARAM;
  for (auto const &e : error_texts) {
    if (e.code != code) continue;
    std::snprintf(text, size, "%s", e.text);
    return MMSYSERR_NOERROR;
  }
  text[0] = '\0';
  return MMSYSERR_BADERRNUM;
}

bool sub_format_is_pcm(GUID const &g)
{
  GUID const pcm = VEK_KSDATAFORMAT_SUBTYPE_PCM;
  return std::memcmp(&g, &pcm, sizeof g) == 0;
}

// A consistent PCM description: the service refuses what no device could take.
bool format_is_sound(WAVEFORMATEX const *f)
{
  if (f->nChannels == 0 || f->nSamplesPerSec == 0) return false;
  if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16 && f->wBitsPerSample != 24 &&
      f->wBitsPerSample != 32)
    return false;
  // Both derived fields must agree with the basic ones: 2 channels of 16 bits at 44100 Hz need a
  // block of 4 bytes and 176400 bytes per second. The product is taken in 64 bits so that a huge
  // rate cannot wrap round to a matching value.
  unsigned const block = unsigned{f->nChannels} * (f->wBitsPerSample / 8u);
  if (f->nBlockAlign != block || f->nAvgBytesPerSec != uint64_t{block} * f->nSamplesPerSec)
    return false;
  if (f->wFormatTag == WAVE_FORMAT_PCM) return true;
  // The size check must precede the cast: the extensible layout adds 22 bytes after the plain one,
  // and a shorter description would be read past its end.
  if (f->wFormatTag != WAVE_FORMAT_EXTENSIBLE || f->cbSize < 22) return false;
  auto const *x = reinterpret_cast<WAVEFORMATEXTENSIBLE const *>(f);
  return sub_format_is_pcm(x->SubFormat) && x->Samples.wValidBitsPerSample >= 1 &&
         x->Samples.wValidBitsPerSample <= f->wBitsPerSample;
}

// The extensible form of any accepted description, so that backends see one layout.
WAVEFORMATEXTENSIBLE extensible(WAVEFORMATEX const *f)
{
  // Relies on format_is_sound having accepted the description, so the full structure is there to
  // copy.
  if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
    return *reinterpret_cast<WAVEFORMATEXTENSIBLE const *>(f);
  WAVEFORMATEXTENSIBLE x{};
  x.Format = *f;
  // The format tag stays WAVE_FORMAT_PCM in the converted copy; backends get the layout, not a
  // changed tag.
  x.Format.cbSize = 0;
  x.Samples.wValidBitsPerSample = f->wBitsPerSample;
  x.SubFormat = VEK_KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

bool device_number_valid(bool input, UINT_PTR device)
{
  // With the ALSA backend, asking for the count also rebuilds the device list, so the lookups that
  // follow use fresh numbering.
  return device == WAVE_MAPPER || device < backend()->device_count(input);
}

MMRESULT get_caps(bool input, UINT_PTR device, char name[MAXPNAMELEN])
{
  if (!device_number_valid(input, device)) return MMSYSERR_BADDEVICEID;
  std::memset(name, 0, MAXPNAMELEN);
  MMRESULT r = backend()->product_name(input, UINT(device), name);
  // Terminated whatever the backend wrote, or if it failed.
  name[MAXPNAMELEN - 1] = '\0';
  return r;
}

MMRESULT open_device(bool input, vek_wave_device_t **handle, UINT device,
                     WAVEFORMATEX const *format, DWORD_PTR callback, DWORD flags)
{
  if (flags & ~(WAVE_FORMAT_QUERY | CALLBACK_EVENT)) return MMSYSERR_INVALFLAG;
  if (!format || (!(flags & WAVE_FORMAT_QUERY) && !handle)) return MMSYSERR_INVALPARAM;
  // Cleared early so that every later failure leaves the caller with a null handle. A pure format
  // query may pass no handle at all.
  if (handle) *handle = nullptr;
  if (!device_number_valid(input, device)) return MMSYSERR_BADDEVICEID;
  if (!format_is_sound(format)) return WAVERR_BADFORMAT;
  vek_wave_backend_t const *b = backend();
  WAVEFORMATEXTENSIBLE const x = extensible(format);
  bool const query = flags & WAVE_FORMAT_QUERY;
  // Asked for real opens too, so an unsupported format or a missing device is refused before
  // anything is allocated.
  if (MMRESULT r = b->query(input, device, x, query)) return r;
  if (query) return MMSYSERR_NOERROR;
  if ((flags & CALLBACK_EVENT) && !callback) return MMSYSERR_INVALPARAM;
  auto *d = create<vek_wave_device_t>();
  // All fields must be set before open(), since the ALSA backend starts a worker thread there that
  // reads them.
  d->backend = b;
  d->input = input;
  d->id = device;
  d->format = x;
  d->event = (flags & CALLBACK_EVENT) ? reinterpret_cast<HANDLE>(callback) : nullptr;
  if (MMRESULT r = b->open(d)) {
    destroy(d);
    return r;
  }
  *handle = d;
  return MMSYSERR_NOERROR;
}

MMRESULT check_header(vek_wave_device_t *d, bool input, WAVEHDR const *h, UINT size)
{
  // The direction is part of the handle's validity: a recording device passed to a playback
  // function is refused as an invalid handle.
  if (!d || d->input != input) return MMSYSERR_INVALHANDLE;
  if (!h || size < sizeof(WAVEHDR) || !h->lpData) return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

MMRESULT prepare(vek_wave_device_t *d, bool input, WAVEHDR *h, UINT size)
{
  if (MMRESULT r = check_header(d, input, h, size)) return r;
  DWORD const flags = load_flags(h);
  // A queued header belongs to the device until it is finished. Preparing an idle header twice is
  // harmless, since the other flags are kept.
  if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  store_flags(h, flags | WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT enqueue(vek_wave_device_t *d, bool input, WAVEHDR *h, UINT size)
{
  if (MMRESULT r = check_header(d, input, h, size)) return r;
  DWORD const flags = load_flags(h);
  if (!(flags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  if (MMRESULT r = d->failure.load(std::memory_order_acquire)) return r;
  {
    // The flags and links change under one lock, so the worker cannot finish the header before it
    // is marked as queued.
    std::lock_guard<std::mutex> guard(d->lock);
    h->dwBytesRecorded = 0;
    h->lpNext = nullptr;
    store_flags(h, (flags | WHDR_INQUEUE) & ~WHDR_DONE);
    (d->tail ? d->tail->lpNext : d->head) = h;
    // On an empty queue the new header became the head; either way it is now the last one.
    d->tail = h;
  }
  // Called with the lock released, because the ALSA wake takes the same non-recursive mutex and
  // would deadlock.
  d->backend->wake(d);
  return MMSYSERR_NOERROR;
}

MMRESULT reset(vek_wave_device_t *d, bool input)
{
  if (!d || d->input != input) return MMSYSERR_INVALHANDLE;
  // Must run before the lock is taken, since the ALSA stop locks the device and waits for its
  // worker. That stop already empties the queue; the loop below finishes whatever another backend
  // leaves, with zero bytes.
  d->backend->stop(d);
  std::lock_guard<std::mutex> guard(d->lock);
  d->started = false;
  while (d->head) vek_wave_finish_head(d, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT close_device(vek_wave_device_t *d, bool input)
{
  if (!d || d->input != input) return MMSYSERR_INVALHANDLE;
  {
    // The scope releases the lock before close, which takes it again in the ALSA backend, and
    // before destroy, which ends the mutex itself.
    std::lock_guard<std::mutex> guard(d->lock);
    if (d->head) return WAVERR_STILLPLAYING;
  }
  d->backend->close(d);
  destroy(d);
  return MMSYSERR_NOERROR;
}

} // namespace

// Called with the device lock held. Returns the new head, or null once the queue is empty.
WAVEHDR *vek_wave_finish_head(vek_wave_device_t *d, DWORD bytes)
{
  WAVEHDR *h = d->head;
  if (!h) return nullptr;
  d->head = h->lpNext;
  if (!d->head) d->tail = nullptr;
  // The link and byte count are settled before WHDR_DONE is published, because the owner may reuse
  // the header from then on. The event comes last, so a woken thread finds the flag set.
  h->lpNext = nullptr;
  if (d->input) h->dwBytesRecorded = bytes;
  store_flags(h, (load_flags(h) | WHDR_DONE) & ~WHDR_INQUEUE);
  if (d->event) SetEvent(d->event);
  return d->head;
}

void vek_wave_set_backend(vek_wave_backend_t const *b)
{
  // Null restores ALSA. A device already open keeps the backend stored in it for wake, stop and
  // close.
  current.store(b ? b : &vek_wave_alsa_backend, std::memory_order_release);
}

extern "C" {

UINT waveInGetNumDevs(void) { return backend()->device_count(true); }
UINT waveOutGetNumDevs(void) { return backend()->device_count(false); }

MMRESULT waveInGetDevCapsA(UINT_PTR device, WAVEINCAPSA *caps, UINT size)
{
  if (MMRESULT r = fault("waveInGetDevCapsA")) return r;
  if (!caps || size < sizeof *caps) return MMSYSERR_INVALPARAM;
  *caps = WAVEINCAPSA{};
  // A fixed value, not asked of the device.
  caps->wChannels = 2;
  return get_caps(true, device, caps->szPname);
}

MMRESULT waveOutGetDevCapsA(UINT_PTR device, WAVEOUTCAPSA *caps, UINT size)
{
  if (MMRESULT r = fault("waveOutGetDevCapsA")) return r;
  if (!caps || size < sizeof *caps) return MMSYSERR_INVALPARAM;
  *caps = WAVEOUTCAPSA{};
  caps->wChannels = 2;
  return get_caps(false, device, caps->szPname);
}

MMRESULT waveInOpen(HWAVEIN *handle, UINT device, WAVEFORMATEX const *format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags)
{
  if (MMRESULT r = fault("waveInOpen")) return r;
  return open_device(true, handle, device, format, callback, flags);
}

MMRESULT waveOutOpen(HWAVEOUT *handle, UINT device, WAVEFORMATEX const *format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD flags)
{
  if (MMRESULT r = fault("waveOutOpen")) return r;
  return open_device(false, handle, device, format, callback, flags);
}

MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR *header, UINT size)
{
  if (MMRESULT r = fault("waveInPrepareHeader")) return r;
  return prepare(device, true, header, size);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR *header, UINT size)
{
  if (MMRESULT r = fault("waveOutPrepareHeader")) return r;
  return prepare(device, false, header, size);
}

MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR *header, UINT size)
{
  if (MMRESULT r = fault("waveInAddBuffer")) return r;
  return enqueue(device, true, header, size);
}

MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR *header, UINT size)
{
  if (MMRESULT r = fault("waveOutWrite")) return r;
  return enqueue(device, false, header, size);
}

MMRESULT waveInStart(HWAVEIN device)
{
  if (MMRESULT r = fault("waveInStart")) return r;
  if (!device || !device->input) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> guard(device->lock);
    // Headers may be queued before this; the ALSA worker leaves them untouched until the flag is
    // set. Playback needs no such step.
    device->started = true;
  }
  device->backend->wake(device);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInReset(HWAVEIN device)
{
  if (MMRESULT r = fault("waveInReset")) return r;
  return reset(device, true);
}

MMRESULT waveOutReset(HWAVEOUT device)
{
  if (MMRESULT r = fault("waveOutReset")) return r;
  return reset(device, false);
}

MMRESULT waveInClose(HWAVEIN device)
{
  if (MMRESULT r = fault("waveInClose")) return r;
  return close_device(device, true);
}

MMRESULT waveOutClose(HWAVEOUT device)
{
  if (MMRESULT r = fault("waveOutClose")) return r;
  return close_device(device, false);
}

MMRESULT waveInGetErrorTextA(MMRESULT code, LPSTR text, UINT size)
{
  return error_text(code, text, size);
}

MMRESULT waveOutGetErrorTextA(MMRESULT code, LPSTR text, UINT size)
{
  return error_text(code, text, size);
}

HANDLE CreateEventA(void *attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name)
{
  if (MMRESULT r = fault("CreateEventA")) {
    vek_sys_set_last_error(r);
    return nullptr;
  }
  // Named events, which would be shared by name, are refused.
  if (name) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return nullptr;
  }
  auto *e = create<event_t>();
  e->manual = manual_reset != 0;
  e->signalled = initial_state != 0;
  vek_sys_set_last_error(VEK_SYS_OK);
  return e;
}

BOOL SetEvent(HANDLE event)
{
  if (!event) {
    vek_sys_set_last_error(VEK_SYS_INVALID_HANDLE);
    return 0;
  }
  auto *e = static_cast<event_t *>(event);
  {
    std::lock_guard<std::mutex> guard(e->lock);
    e->signalled = true;
  }
  // Every waiter is woken, but with an automatic event the first to get the lock clears the signal
  // and the rest go on waiting.
  e->changed.notify_all();
  return 1;
}

DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds)
{
  if (!event) {
    vek_sys_set_last_error(VEK_SYS_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  auto *e = static_cast<event_t *>(event);
  auto const progress = backend()->progress;
  std::unique_lock<std::mutex> guard(e->lock);
  if (progress) {
    // Nothing runs beside the caller: what would signal the event must
    // happen now, or never.
    while (!e->signalled) {
      // Released during the call, since progress may lead to SetEvent, which takes this lock.
      guard.unlock();
      bool const moved = progress(event);
      guard.lock();
      if (moved || e->signalled) continue;
      vek_sys_set_last_error(VEK_SYS_POSSIBLE_DEADLOCK);
      return WAIT_FAILED;
    }
  } else if (milliseconds == INFINITE) {
    // The predicate is tested before sleeping, so a signal set earlier is not missed; likewise a
    // timeout of 0 below merely polls.
    e->changed.wait(guard, [e] { return e->signalled; });
  } else if (!e->changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                  [e] { return e->signalled; })) {
    return WAIT_TIMEOUT;
  }
  if (!e->manual) e->signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE event)
{
  if (!event) {
    vek_sys_set_last_error(VEK_SYS_INVALID_HANDLE);
    return 0;
  }
  // No thread may still be waiting on the event, and no open device may still hold it, as
  // finishing a header would signal freed memory.
  destroy(static_cast<event_t *>(event));
  return 1;
}

DWORD GetLastError(void) { return vek_sys_get_last_error(); }

DWORD FormatMessageA(DWORD flags, void const *source, DWORD message_id, DWORD language_id,
                     LPSTR buffer, DWORD size, va_list *arguments)
{
  // Only system messages are served; source, language and arguments are ignored. A result of 0
  // also means that the number has no text.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer || !size) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return 0;
  }
  return DWORD(vek_sys_format_message(message_id, buffer, size));
}

} // extern "C"
