// Opens the input as a file with each built-in type name in turn, and once by
// detection, each time untold and told a caller's signal, then reads to the
// end (within a sample budget), seeks and closes.
#include "fuzz_common.h"
#include "handler_stream.h"

#include <vector>

namespace {

constexpr uint64_t sample_budget = 1u << 17;

using wyntest::caller_signals;
using wyntest::CallerSignal;

constexpr CallerSignal told_plain = {2, 8000};

void read_through(char const *path, char const *type, CallerSignal const *told)
{
  wyn_signal_info_t signal{};
  if (told) {
    signal.sample_rate = told->rate;
    signal.channels = told->channels;
  }
  wyn_encoding_info_t encoding{};
  wyn_init_encodinginfo(&encoding);
  wyn_stream_t *ft = wyn_open_read(path, told ? &signal : nullptr, told ? &encoding : nullptr, type);
  if (!ft) {
    // Headerless types need to be told the signal.
    if (!told && type) read_through(path, type, &told_plain);
    return;
  }
  static std::vector<wyn_sample_t> buf(4096);
  uint64_t done = 0;
  while (done < sample_budget) {
    size_t const got = wyn_read(ft, buf.data(), buf.size());
    if (!got) break;
    done += got;
  }
  if (wyn_seek(ft, done / 2, 0) == WYN_OK) wyn_read(ft, buf.data(), buf.size());
  if (wyn_seek(ft, 0, 0) == WYN_OK) wyn_read(ft, buf.data(), buf.size());
  wyn_close(ft);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  wynfuzz::setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
  static std::string const path = wynfuzz::scratch() + "/input";
  wyntest::write_file(path, std::vector<unsigned char>(data, data + size));
  // The input's last byte picks the caller's signal, so that the fuzzer
  // explores those too.
  size_t const count = sizeof caller_signals / sizeof caller_signals[0];
  CallerSignal const *caller = &caller_signals[size ? data[size - 1] % count : 0];
  read_through(path.c_str(), nullptr, nullptr);
  read_through(path.c_str(), nullptr, caller);
  for (wyn_format_table_entry_t *t = wyn_get_format_fns(); t->getter; ++t) {
    wyn_format_handler_t const *h = t->getter();
    if (!h || !h->start_read || !h->names || !h->names[0]) continue;
    if (h->flags & WYN_FORMAT_DEVICE) continue;
    read_through(path.c_str(), h->names[0], nullptr);
    read_through(path.c_str(), h->names[0], caller);
  }
  return 0;
}
