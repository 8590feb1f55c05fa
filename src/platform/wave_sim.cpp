// Simulated wave-audio devices: the backend that tests install. Buffers are
// finished inside waits, one per wake-up, in queue order.
#include "platform/wave_sim.h"
#include "platform/wave_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Shared by both directions: recording and playback devices together fill the one table.
constexpr unsigned max_devices = 16;

struct sim_device_t {
  vek_wave_sim_device_t d;
  char name[MAXPNAMELEN];
};

struct pending_fault_t {
  char function[32];
  unsigned skip;
  MMRESULT code;
};

// Tests drive the simulation from one thread: nothing here is guarded.
sim_device_t devices[max_devices];
unsigned device_count = 0;
pending_fault_t pending{};
// A null slot is free. Each open takes its own slot, so one simulated device opened twice holds
// two.
vek_wave_device_t *open_devices[2 * max_devices];

// Counts number down over the devices of the wanted direction only; the && keeps the others from
// using up a count. With devices in, out, in, find(true, 1) passes index 0 (number becomes 0),
// skips index 1 and returns index 2. Null when number is past the last one.
sim_device_t *find(bool input, UINT number)
{
  if (number == WAVE_MAPPER) number = 0;
  for (unsigned i = 0; i < device_count; ++i)
    if (bool(devices[i].d.input) == input && number-- == 0) return &devices[i];
  return nullptr;
}

// With skip 2, two calls of the named function pass and the third gets the code. Calls of other
// functions leave the count alone.
MMRESULT sim_fault(char const *function)
{
  if (!pending.code || std::strcmp(pending.function, function)) return MMSYSERR_NOERROR;
  if (pending.skip) {
    --pending.skip;
    return MMSYSERR_NOERROR;
  }
  MMRESULT const code = pending.code;
  // Cleared before returning, so a fault strikes once and later calls succeed.
  pending = {};
  return code;
}

UINT sim_device_count(bool input)
{
  UINT n = 0;
  for (unsigned i = 0; i < device_count; ++i) n += bool(devices[i].d.input) == input;
  return n;
}

MMRESULT sim_product_name(bool input, UINT number, char name[MAXPNAMELEN])
{
  sim_device_t const *s = find(input, number);
  if (!s) return MMSYSERR_BADDEVICEID;
  std::snprintf(name, MAXPNAMELEN, "%s", number == WAVE_MAPPER ? "default" : s->name);
  return MMSYSERR_NOERROR;
}

MMRESULT sim_query(bool input, UINT number, WAVEFORMATEXTENSIBLE const &format, bool query)
{
  sim_device_t const *s = find(input, number);
  if (!s) return MMSYSERR_NODRIVER;
  return !s->d.accept || s->d.accept(s->d.context, &format, query) ? MMSYSERR_NOERROR
                                                            : WAVERR_BADFORMAT;
}

// The state points into the devices table, which never moves its entries.
MMRESULT sim_open(vek_wave_device_t *device)
{
  for (auto &slot : open_devices) {
    if (slot) continue;
    slot = device;
    device->state = find(device->input, device->id);
    return MMSYSERR_NOERROR;
  }
  return MMSYSERR_ALLOCATED;
}

void sim_wake(vek_wave_device_t *) {}

// Nothing to cut short: sim_progress finishes a buffer within one call, so no header is left half
// done between calls.
void sim_stop(vek_wave_device_t *) {}

void sim_close(vek_wave_device_t *device)
{
  for (auto &slot : open_devices)
    if (slot == device) slot = nullptr;
}

// Finishes the head buffer of one device that signals this event.
int sim_progress(HANDLE event)
{
  for (vek_wave_device_t *device : open_devices) {
    // Several devices may share an event, so one with nothing to finish is passed over and the
    // search goes on.
    if (!device || device->event != event) continue;
    // vek_wave_finish_head needs this lock held; the callbacks below run under it too.
    std::lock_guard<std::mutex> guard(device->lock);
    WAVEHDR *h = device->head;
    if (!h || (device->input && !device->started)) continue;
    auto const &s = static_cast<sim_device_t *>(device->state)->d;
    auto *data = reinterpret_cast<BYTE *>(h->lpData);
    DWORD bytes = h->dwBufferLength;
    if (device->input) {
      // The callback's answer is capped at the buffer length, so generate never writes past the
      // buffer.
      if (s.record) bytes = std::min(bytes, s.record(s.context, bytes));
      if (s.generate)
        s.generate(s.context, data, bytes);
      else
        std::memset(data, 0, bytes);
    } else if (s.capture) {
      s.capture(s.context, data, bytes);
    }
    vek_wave_finish_head(device, bytes);
    return 1;
  }
  return 0;
}

constexpr vek_wave_backend_t sim_backend = {
    sim_fault, sim_device_count, sim_product_name, sim_query,   sim_open,
    sim_wake,  sim_stop,         sim_close,        sim_progress};

// Leaves open_devices alone: devices still open stay counted until they are closed.
void forget()
{
  device_count = 0;
  pending = {};
}

} // namespace

extern "C" {

void vek_wave_sim_install(void)
{
  forget();
  vek_wave_set_backend(&sim_backend);
}

void vek_wave_sim_uninstall(void)
{
  forget();
  vek_wave_set_backend(nullptr);
}

UINT vek_wave_sim_add(vek_wave_sim_device_t const *device)
{
  if (!device || device_count == max_devices) return WAVE_MAPPER;
  // Counted before the new entry is added, so the first device of a direction gets 0.
  UINT const number = sim_device_count(device->input != 0);
  sim_device_t &s = devices[device_count++];
  // A shallow copy: context must stay valid while the device is used, whereas the name gets its
  // own copy below.
  s.d = *device;
  std::snprintf(s.name, sizeof s.name, "%s", device->name ? device->name : "");
  return number;
}

// Replaces any fault still pending; a code of MMSYSERR_NOERROR leaves none.
void vek_wave_sim_fail(char const *function, unsigned skip, MMRESULT code)
{
  pending = {};
  std::snprintf(pending.function, sizeof pending.function, "%s", function ? function : "");
  pending.skip = skip;
  pending.code = code;
}

unsigned vek_wave_sim_open_devices(void)
{
  unsigned n = 0;
  for (vek_wave_device_t *device : open_devices) n += device != nullptr;
  return n;
}

} // extern "C"
