// Sound devices through the wave-audio service: the stream's name picks the
// device (a number, "default", or the start of its product name), the
// device is asked for 24-, 16- then 8-bit PCM, and four buffers rotate
// between the handler and the device, which signals an event as it finishes
// each one.
#define VEK_SOURCE "..\\src\\waveaudio.c"

#include "platform/wave_audio.h"
#include "wyn_format.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr unsigned buffer_count = 4;
// The stream error code of a device selection that finds nothing.
constexpr int device_not_found = 19;

struct vek_waveaudio_state_t {
  HWAVEIN wave_in;
  HWAVEOUT wave_out;
  HANDLE event;
  // dwUser: samples already consumed (recording) or filled (playback).
  WAVEHDR headers[buffer_count];
  BYTE *buffer;
  size_t buffer_samples;
  uint32_t current;
  uint8_t sample_shift;
};

vek_waveaudio_state_t *state_of(wyn_stream_t *ft)
{
  return static_cast<vek_waveaudio_state_t *>(ft->private_data);
}

bool recording(wyn_stream_t const *ft) { return ft->mode == 'r'; }

// The service finishes a header from its own thread: read its flags with an
// acquire load, so that the data and the recorded count it wrote are seen.
bool in_flight(WAVEHDR &h)
{
  DWORD const flags = std::atomic_ref<DWORD>(h.dwFlags).load(std::memory_order_acquire);
  return (flags & WHDR_INQUEUE) && !(flags & WHDR_DONE);
}

int report(wyn_stream_t *ft, int error_code, char const *operation, unsigned long code,
           char const *text)
{
  if (text)
    vek_set_stream_error(ft, error_code, "WaveAudio %s failed with code %d: %s", operation,
                         int(code), text);
  else
    vek_set_stream_error(ft, error_code,
                         "WaveAudio %s failed with unrecognized MMSYSERR code: %d", operation,
                         int(code));
  return WYN_FAILURE;
}

// A device result: its text comes from the wave-audio service, whose codes
// the system's message table does not hold.
int vek_waveaudio_error(wyn_stream_t *ft, char const *operation, MMRESULT code,
                        int error_code = WYN_FAILURE)
{
  char text[MAXERRORLENGTH];
  MMRESULT const r = recording(ft) ? waveInGetErrorTextA(code, text, sizeof text)
                                   : waveOutGetErrorTextA(code, text, sizeof text);
  return report(ft, error_code, operation, code, r == MMSYSERR_NOERROR ? text : nullptr);
}

// A failed kernel call: its last error has a text in the system's table.
int vek_waveaudio_system_error(wyn_stream_t *ft, char const *operation)
{
  DWORD const code = GetLastError();
  char text[256];
  DWORD const n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, sizeof text, nullptr);
  return report(ft, WYN_FAILURE, operation, code, n ? text : nullptr);
}

// The current header once the service is done with it, waiting on the event
// as long as it is queued; NULL (with the stream error set) when the wait
// could not end.
WAVEHDR *current_header(wyn_stream_t *ft)
{
  vek_waveaudio_state_t *p = state_of(ft);
  WAVEHDR &h = p->headers[p->current];
  while (in_flight(h)) {
    if (WaitForSingleObject(p->event, INFINITE) != WAIT_OBJECT_0) {
      vek_waveaudio_system_error(ft, "WaitForSingleObject");
      return nullptr;
    }
  }
  return &h;
}

MMRESULT device_caps(wyn_stream_t *ft, int device, char name[MAXPNAMELEN])
{
  MMRESULT r;
  if (recording(ft)) {
    WAVEINCAPSA caps;
    r = waveInGetDevCapsA(UINT_PTR(UINT(device)), &caps, sizeof caps);
    std::memcpy(name, caps.szPname, MAXPNAMELEN);
  } else {
    WAVEOUTCAPSA caps;
    r = waveOutGetDevCapsA(UINT_PTR(UINT(device)), &caps, sizeof caps);
    std::memcpy(name, caps.szPname, MAXPNAMELEN);
  }
  name[MAXPNAMELEN - 1] = '\0';
  return r;
}

// The device that the stream's name selects, into device (-1: the wave mapper).
int vek_waveaudio_choose(wyn_stream_t *ft, int &device)
{
  char const *const path = ft->path;
  char name[MAXPNAMELEN];
  device = -1;
  if (!path || !*path || !strcasecmp(path, "default")) return 0;
  char *end;
  errno = 0;
  long const number = std::strtol(path, &end, 0);
  if (*end == '\0') {
    if (errno || number < -1 || number >= INT_MAX || device_caps(ft, int(number), name)) {
      vek_set_stream_error(ft, device_not_found, "WaveAudio device not found.");
      return WYN_FAILURE;
    }
    device = int(number);
    return 0;
  }
  char const *const direction = recording(ft) ? "input" : "output";
  size_t const compared = std::min<size_t>(std::strlen(path), MAXPNAMELEN - 1);
  int const count = int(recording(ft) ? waveInGetNumDevs() : waveOutGetNumDevs());
  for (int id = -1; id < count; ++id) {
    if (MMRESULT r = device_caps(ft, id, name))
      return vek_waveaudio_error(ft, recording(ft) ? "waveInGetDevCapsA" : "waveOutGetDevCapsA",
                                 r);
    vek_debug("Enumerating %s device %2d: \"%s\"", direction, id, name);
    if (!strncasecmp(path, name, compared)) {
      vek_report("Requested name \"%s\" matched device %d: \"%s\"", path, id, name);
      device = id;
      return 0;
    }
  }
  vek_set_stream_error(ft, device_not_found, "The requested WaveAudio device was not found.");
  return WYN_FAILURE;
}

// The device format for valid bits per sample: 4-byte containers above 16
// bits, 1 byte up to 8, else 2; the extensible form above 2 channels or 16 bits.
WAVEFORMATEXTENSIBLE device_format(wyn_stream_t const *ft, unsigned valid)
{
  unsigned const container = valid > 16 ? 4 : valid <= 8 ? 1 : 2;
  unsigned const channels = ft->signal.channels;
  DWORD const rate = DWORD(ft->signal.sample_rate);
  bool const extensible = channels > 2 || valid > 16;
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
  f.Format.nChannels = WORD(channels);
  f.Format.nSamplesPerSec = rate;
  f.Format.nAvgBytesPerSec = DWORD(channels * container * rate);
  f.Format.nBlockAlign = WORD(channels * container);
  f.Format.wBitsPerSample = WORD(8 * container);
  f.Format.cbSize = extensible ? WORD(sizeof f - sizeof f.Format) : 0;
  f.Samples.wValidBitsPerSample = WORD(valid);
  f.dwChannelMask = 0;
  f.SubFormat = VEK_KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// The caller's signal fills the format's fields: they must fit them.
bool signal_fits(wyn_stream_t const *ft)
{
  double const rate = ft->signal.sample_rate;
  uint64_t const channels = ft->signal.channels;
  return channels >= 1 && channels * 4 <= UINT16_MAX && std::isfinite(rate) && rate >= 1 &&
         channels * 4 * uint64_t(rate) <= UINT32_MAX;
}

// The widest PCM format the device takes, at most the stream's sample size.
int vek_waveaudio_negotiate(wyn_stream_t *ft, int device, WAVEFORMATEXTENSIBLE &format)
{
  char const *const open_name = recording(ft) ? "waveInOpen" : "waveOutOpen";
  unsigned valid = std::clamp<unsigned>(ft->encoding.sample_bits, 8, 32);
  for (;;) {
    format = device_format(ft, valid);
    MMRESULT const r =
        recording(ft) ? waveInOpen(nullptr, UINT(device), &format.Format, 0, 0, WAVE_FORMAT_QUERY)
                      : waveOutOpen(nullptr, UINT(device), &format.Format, 0, 0,
                                    WAVE_FORMAT_QUERY);
    vek_debug("%s(QUERY: Dev %d %uHz %uCh %uPrec %uWide) returned %u", open_name, device,
              unsigned(format.Format.nSamplesPerSec), unsigned(format.Format.nChannels), valid,
              unsigned(format.Format.wBitsPerSample), unsigned(r));
    if (r == MMSYSERR_NOERROR) return 0;
    valid = (valid - 1) / 8 * 8;
    if (valid == 0) return vek_waveaudio_error(ft, "sample format negotiation", r);
  }
}

// Samples per device buffer: about the global buffer size in bytes, in whole
// frames of 32-sample groups, so that each buffer starts on a frame.
size_t buffer_samples(unsigned shift, unsigned channels)
{
  size_t const unit = size_t{32} * channels;
  size_t const most_bytes = std::min<uint64_t>(UINT32_MAX, SIZE_MAX / buffer_count);
  size_t const most = std::max<size_t>((most_bytes >> shift) / unit * unit, unit);
  size_t const wanted = ((wyn_get_globals()->buffer_size >> shift) + 31) / unit * unit;
  return std::clamp(wanted, unit, most);
}

int vek_waveaudio_stop(wyn_stream_t *ft);

int vek_waveaudio_start(wyn_stream_t *ft)
{
  vek_waveaudio_state_t *p = state_of(ft);
  auto const fail = [ft](int result) {
    vek_waveaudio_stop(ft);
    return result;
  };
  bool const in = recording(ft);
  if (!signal_fits(ft)) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                         "WaveAudio cannot describe %u channels at %g Hz to a device",
                         unsigned(ft->signal.channels), ft->signal.sample_rate);
    return fail(WYN_FAILURE);
  }
  int device;
  WAVEFORMATEXTENSIBLE format;
  if (vek_waveaudio_choose(ft, device) || vek_waveaudio_negotiate(ft, device, format))
    return fail(WYN_FAILURE);

  unsigned const container = format.Format.wBitsPerSample;
  p->sample_shift = container == 8 ? 0 : container == 16 ? 1 : 2;
  ft->signal.precision_bits = format.Samples.wValidBitsPerSample;
  char const *const direction = in ? "input" : "output";
  unsigned const rate = unsigned(format.Format.nSamplesPerSec);
  unsigned const channels = format.Format.nChannels;
  unsigned const valid = format.Samples.wValidBitsPerSample;
  if (device == -1)
    vek_report("Using default %s device at %uHz %uCh %uPrec %uWide.", direction, rate, channels,
               valid, container);
  else
    vek_report("Using %s device #%d at %uHz %uCh %uPrec %uWide.", direction, device, rate,
               channels, valid, container);

  p->buffer_samples = buffer_samples(p->sample_shift, channels);
  size_t const bytes = p->buffer_samples << p->sample_shift;
  p->buffer = static_cast<BYTE *>(vek_realloc(nullptr, buffer_count * bytes));
  std::memset(p->buffer, 0, buffer_count * bytes);

  p->event = CreateEventA(nullptr, 0, 0, nullptr);
  if (!p->event) return fail(vek_waveaudio_system_error(ft, "CreateEventA"));
  DWORD_PTR const callback = reinterpret_cast<DWORD_PTR>(p->event);
  MMRESULT r = in ? waveInOpen(&p->wave_in, UINT(device), &format.Format, callback, 0,
                               CALLBACK_EVENT)
                  : waveOutOpen(&p->wave_out, UINT(device), &format.Format, callback, 0,
                                CALLBACK_EVENT);
  if (r) {
    p->wave_in = nullptr;
    p->wave_out = nullptr;
    return fail(vek_waveaudio_error(ft, in ? "waveInOpen" : "waveOutOpen", r));
  }
  for (unsigned i = 0; i < buffer_count; ++i) {
    WAVEHDR &h = p->headers[i];
    h = WAVEHDR{};
    h.lpData = reinterpret_cast<LPSTR>(p->buffer + i * bytes);
    h.dwBufferLength = DWORD(bytes);
    r = in ? waveInPrepareHeader(p->wave_in, &h, sizeof h)
           : waveOutPrepareHeader(p->wave_out, &h, sizeof h);
    if (r)
      return fail(
          vek_waveaudio_error(ft, in ? "waveInPrepareHeader" : "waveOutPrepareHeader", r));
    if (in && (r = waveInAddBuffer(p->wave_in, &h, sizeof h)))
      return fail(vek_waveaudio_error(ft, "waveInAddBuffer", r));
  }
  if (in && (r = waveInStart(p->wave_in))) return fail(vek_waveaudio_error(ft, "waveInStart", r));
  p->current = 0;
  return 0;
}

void next_header(vek_waveaudio_state_t *p)
{
  p->current = (p->current + 1) % buffer_count;
  p->headers[p->current].dwUser = 0;
}

void from_device(BYTE const *data, unsigned shift, wyn_sample_t *out, size_t n)
{
  switch (shift) {
  case 0:
    for (size_t i = 0; i < n; ++i) out[i] = wyn_sample_t(uint32_t(data[i] ^ 0x80u) << 24);
    break;
  case 1:
    for (size_t i = 0; i < n; ++i) {
      uint16_t v;
      std::memcpy(&v, data + 2 * i, 2);
      out[i] = wyn_sample_t(uint32_t(v) << 16);
    }
    break;
  default:
    std::memcpy(out, data, 4 * n);
  }
}

// Rounds by adding half a step and saturates at the top, in offset binary so
// that no negative value is shifted; no clips are counted.
void to_device(wyn_sample_t const *in, unsigned shift, BYTE *data, size_t n)
{
  switch (shift) {
  case 0:
    for (size_t i = 0; i < n; ++i) {
      uint32_t const u = uint32_t(in[i]) ^ 0x80000000u;
      data[i] = in[i] >= 0x7F800000 ? 0xFF : BYTE((u + 0x800000u) >> 24);
    }
    break;
  case 1:
    for (size_t i = 0; i < n; ++i) {
      uint32_t const u = uint32_t(in[i]) ^ 0x80000000u;
      uint16_t const v = in[i] >= 0x7FFF8000 ? 0x7FFF : uint16_t(((u + 0x8000u) >> 16) ^ 0x8000u);
      std::memcpy(data + 2 * i, &v, 2);
    }
    break;
  default:
    std::memcpy(data, in, 4 * n);
  }
}

size_t vek_waveaudio_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_waveaudio_state_t *p = state_of(ft);
  size_t done = 0;
  for (WAVEHDR *h; done < len && (h = current_header(ft));) {
    size_t const available = h->dwBytesRecorded >> p->sample_shift;
    size_t const consumed = std::min<size_t>(h->dwUser, available);
    size_t const take = std::min(available - consumed, len - done);
    from_device(reinterpret_cast<BYTE const *>(h->lpData) + (consumed << p->sample_shift),
                p->sample_shift, buf + done, take);
    h->dwUser = consumed + take;
    done += take;
    if (h->dwUser == available) {
      // A buffer that cannot go back to the device ends the recording: the
      // caller gets what was read, and an error rather than an end of input.
      if (MMRESULT r = waveInAddBuffer(p->wave_in, h, sizeof *h)) {
        vek_waveaudio_error(ft, "waveInAddBuffer", r, EIO);
        break;
      }
      next_header(p);
    }
  }
  return done;
}

size_t vek_waveaudio_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_waveaudio_state_t *p = state_of(ft);
  size_t done = 0;
  for (WAVEHDR *h; done < len && (h = current_header(ft));) {
    size_t const filled = h->dwUser;
    size_t const take = std::min(p->buffer_samples - filled, len - done);
    to_device(buf + done, p->sample_shift,
              reinterpret_cast<BYTE *>(h->lpData) + (filled << p->sample_shift), take);
    done += take;
    h->dwUser = filled + take;
    h->dwBufferLength = DWORD(h->dwUser << p->sample_shift);
    if (MMRESULT r = waveOutWrite(p->wave_out, h, sizeof *h)) {
      vek_waveaudio_error(ft, "waveOutWrite", r);
      return 0;
    }
    next_header(p);
  }
  return done;
}

int vek_waveaudio_stop(wyn_stream_t *ft)
{
  vek_waveaudio_state_t *p = state_of(ft);
  if (!p) return WYN_FAILURE;
  if (p->wave_out) {
    // A reset abandons what is queued: let every buffer play out first.
    for (WAVEHDR &h : p->headers)
      while (in_flight(h) && WaitForSingleObject(p->event, INFINITE) == WAIT_OBJECT_0) {
      }
    waveOutReset(p->wave_out);
    waveOutClose(p->wave_out);
    p->wave_out = nullptr;
  }
  if (p->wave_in) {
    waveInReset(p->wave_in);
    waveInClose(p->wave_in);
    p->wave_in = nullptr;
  }
  if (p->event) {
    CloseHandle(p->event);
    p->event = nullptr;
  }
  if (p->buffer) vek_realloc(p->buffer, 0); // a size of 0 with NULL would allocate
  p->buffer = nullptr;
  return 0;
}

} // namespace

extern "C" wyn_format_handler_t const *vek_waveaudio_format_fn(void)
{
  static char const *const names[] = {"waveaudio", nullptr};
  static uint32_t const encodings[] = {WYN_ENCODING_SIGNED_PCM, 32, 24, 16, 8, 0, 0};
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE,
      "Windows Multimedia Audio",
      names,
      WYN_FORMAT_OWN_IO | WYN_FORMAT_DEVICE,
      vek_waveaudio_start,
      vek_waveaudio_read,
      vek_waveaudio_stop,
      vek_waveaudio_start,
      vek_waveaudio_write,
      vek_waveaudio_stop,
      nullptr,
      encodings,
      nullptr,
      sizeof(vek_waveaudio_state_t)};
  return &handler;
}
