// Feeds an effect's option parser with words made from the input; when the
// options are accepted, runs the effect in a chain over a short signal.
//
// Input: byte 0 picks the effect, byte 1 the channels and the rates, the rest
// are the words, separated by spaces or NUL bytes.
#include "fuzz_common.h"
#include "signals.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t input_frames = 3000;
constexpr uint64_t output_budget = 1u << 20; // samples the output accepts
constexpr int max_words = 24;

// The two ends of the chain: a stream that delivers the test signal and one
// that takes what comes, up to a budget.
struct Ends {
  std::vector<wyn_sample_t> signal;
  size_t pos = 0;
  uint64_t written = 0;
};

size_t end_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  auto *e = static_cast<Ends *>(ft->private_data);
  size_t const n = std::min(len, e->signal.size() - e->pos);
  std::memcpy(buf, e->signal.data() + e->pos, n * sizeof *buf);
  e->pos += n;
  return n;
}

size_t end_write(wyn_stream_t *ft, wyn_sample_t const *, size_t len)
{
  auto *e = static_cast<Ends *>(ft->private_data);
  if (e->written + len > output_budget) {
    ft->error_code = WYN_ERROR_NOT_PERMITTED;
    std::strcpy(ft->error_text, "output budget spent");
    return 0;
  }
  e->written += len;
  return len;
}

wyn_effect_t *end_effect(char const *name, wyn_stream_t *ft)
{
  wyn_effect_t *e = wyn_create_effect(wyn_find_effect(name));
  if (!e) return nullptr;
  char *words[] = {reinterpret_cast<char *>(ft)};
  if (wyn_effect_options(e, 1, words) != 0) std::abort();
  return e;
}

// Disposes of an instance that was never added: release, then the private
// block and the shell.
void discard(wyn_effect_t *e)
{
  if (!e) return;
  e->handler.release(e);
  std::free(e->private_data);
  std::free(e);
}

bool has_long_number(std::string const &w)
{
  size_t run = 0;
  for (char c : w) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

// A word that asks for a large amount: a long digit run, a time with minutes
// or hours, or a number with an exponent.
bool names_a_large_amount(std::string const &w)
{
  if (has_long_number(w) || w.find(':') != std::string::npos) return true;
  for (size_t i = 1; i + 1 < w.size(); ++i)
    if ((w[i] == 'e' || w[i] == 'E') && ((w[i - 1] >= '0' && w[i - 1] <= '9') || w[i - 1] == '.'))
      return true;
  return false;
}

// Effects that bound what their options may make them hold (refusing larger
// asks at start with a message): they get large amounts as they come.
bool bounds_its_sizes(char const *name)
{
  static char const *const names[] = {"delay", "fade", "silence", "splice", "chorus", "flanger",
                                      "phaser", "dither", "stat", "fir", "firfit", "hilbert",
                                      "stretch", "bend", "mcompand", "synth", "tremolo",
                                      "speexdsp", "vad",
                                      // What these hold follows from the input, not the words.
                                      "spectrogram", "noiseprof", "noisered"};
  for (char const *n : names)
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

double const rates[] = {8000, 44100, 48000, 11025};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  wynfuzz::setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
  auto const &effects = wynfuzz::fuzzable_effects();
  if (size < 2 || effects.empty()) return 0;
  wyn_effect_handler_t const *handler = effects[data[0] % effects.size()];
  unsigned const channels = 1 + (data[1] & 3);
  double const in_rate = rates[(data[1] >> 2) & 3];
  double const out_rate = rates[(data[1] >> 4) & 3];

  std::vector<std::string> words;
  std::string word;
  for (size_t i = 2; i <= size; ++i) {
    if (i == size || data[i] == ' ' || data[i] == 0) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(char(data[i]));
    }
  }
  if (words.size() > size_t(max_words)) return 0;
  for (std::string const &w : words) {
    // Names that leave the scratch directory or mean standard input.
    if (w.find('/') != std::string::npos || w == "-") return 0;
    // Channel counts, durations and delays are the host's to bound: millions
    // of channels or hours of held audio only measure the machine's memory
    // (an allocation that fails ends the process by design).
    if (!bounds_its_sizes(handler->name) && names_a_large_amount(w)) return 0;
    // A spectrogram height of no 1 + 2^n takes the slow DFT, whose time over
    // short hops is the host's to bound.
    if (!std::strcmp(handler->name, "spectrogram") && w[0] == '-' && w.find('y') != std::string::npos)
      return 0;
  }
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());

  wyn_effect_t *e = wyn_create_effect(handler);
  if (wyn_effect_options(e, int(argv.size()), argv.data()) != 0) {
    discard(e);
    return 0;
  }
  // An output rate of a few hertz: the drain pushes millions of samples of
  // silence through a dozen halving stages, seconds of work even without the
  // sanitizer; how long a host lets that run is the host's to bound.
  if (e->out_signal.sample_rate > 0 && e->out_signal.sample_rate < 1000) {
    discard(e);
    return 0;
  }

  Ends in_end, out_end;
  in_end.signal = wyntest::two_tone(input_frames, channels);
  wyn_stream_t in{}, out{};
  in.mode = 'r';
  in.path = const_cast<char *>("fuzz-in");
  in.signal.sample_rate = in_rate;
  in.signal.channels = channels;
  in.signal.precision_bits = 16;
  in.signal.total_samples = in_end.signal.size();
  in.handler.read = end_read;
  in.private_data = &in_end;
  wyn_init_encodinginfo(&in.encoding);
  out.mode = 'w';
  out.path = const_cast<char *>("fuzz-out");
  out.signal = in.signal;
  out.signal.sample_rate = out_rate;
  out.signal.total_samples = WYN_LENGTH_UNKNOWN;
  out.handler.write = end_write;
  out.private_data = &out_end;
  wyn_init_encodinginfo(&out.encoding);

  wyn_effects_chain_t *chain = wyn_create_effects_chain(&in.encoding, &out.encoding);
  wyn_signal_info_t signal = in.signal;
  // Whether or not the add succeeds, the chain has dealt with the private
  // block (kept, or released and freed); the shell stays the host's.
  auto add = [&](wyn_effect_t *x) {
    bool const added = x && wyn_add_effect(chain, x, &signal, &out.signal) == 0;
    std::free(x);
    return added;
  };
  bool ok = add(end_effect("input", &in));
  if (ok) ok = add(e);
  else discard(e);
  if (ok) ok = add(end_effect("output", &out));
  if (ok) wyn_flow_effects(chain, nullptr, nullptr);
  wyn_delete_effects_chain(chain);
  return 0;
}
