// Writes the seed corpora: for the read target, the round trips through every
// writable format, the hand-made files, the tagged MP3 files and the AMR
// files; for the effects target, each effect with no words and with a few
// typical ones.
#include "fuzz_common.h"
#include "handler_stream.h"
#include "amr_fixtures.h"
#include "mp3_fixtures.h"

#include <cstring>
#include <filesystem>
#include <string>

// Fills the two corpus directories named on the command line, one file per seed, and prints how
// many it wrote. The read target's seeds are the bytes of ready fixtures; those of the effects
// target are put together here from two selector bytes and a string of words. Library setup has to
// come before both halves, since fixtures are built in the scratch directory and the effect list
// comes from the library.
int main(int argc, char **argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s READ-CORPUS EFFECTS-CORPUS\n", argv[0]);
    return 2;
  }
  // Resolved before setup() changes directory: a relative path used after that would land in the
  // scratch directory, which is removed at exit.
  std::filesystem::path const read_dir = std::filesystem::absolute(argv[1]);
  std::filesystem::path const effects_dir = std::filesystem::absolute(argv[2]);
  std::filesystem::create_directories(read_dir);
  std::filesystem::create_directories(effects_dir);
  wynfuzz::setup();
  size_t count = 0;
  auto put = [&](std::filesystem::path const &dir, std::string const &name,
                 std::vector<unsigned char> const &bytes) {
    wyntest::write_file((dir / name).string(), bytes);
    ++count;
  };
  // Only the bytes are kept. A headerless fixture's signal is dropped, as the read target supplies
  // signals of its own.
  for (auto const &f : wyntest::round_trip_fixtures(wynfuzz::scratch(), 200))
    put(read_dir, f.name + "." + f.type, f.bytes);
  for (auto const &f : wyntest::hand_made_fixtures())
    put(read_dir, f.name + "." + f.type, f.bytes);
  for (auto const &f : wyntest::mp3_fixtures(wynfuzz::scratch()))
    put(read_dir, f.name + "." + f.type, f.bytes);
  for (auto const &f : wyntest::amr_fixtures(wynfuzz::scratch()))
    put(read_dir, f.name + "." + f.type, f.bytes);

  // Effects that don't bound their sizes never parse "44100" or "1:00.5": the target returns early
  // on such words.
  char const *const word_sets[] = {"", "1000", "1000 0.5q", "-2 300 2", "100h", "1k 2o",
                                   "-n 2000", "3 -7 0.5", "44100", "0.5 -q", "1:00.5 2s", "10%"};
  // Words of the effects whose options are all their own.
  struct own_words_t {
    char const *effect, *words;
  };
  own_words_t const own_sets[] = {{"speexdsp", "-agc 50 -denoise -fps 100"},
                                  {"speexdsp", "-dereverb -spf 0x100"},
                                  {"vad", "-t 3 -p 0.5 -h 1k -L 3k"},
                                  {"vad", "-f 5 -b 0.1 -N 2 -s 0.1 -g 1"},
                                  {"spectrogram", "-x 100 -X 50 -r -h -p 3"},
                                  {"spectrogram", "-w Dolph -z 20 -Z 100 -t Title -c Note -l -m"},
                                  {"spectrogram", "-S 0.1 -d 0.2 -A -s -a -q 100 -T"},
                                  {"spectrogram", "-Y 130 -w Kaiser -W -10 -o s.png"},
                                  {"noiseprof", "n.prof"},
                                  {"noisered", "n.prof 0.2"}};
  auto const &effects = wynfuzz::fuzzable_effects();
  for (size_t place = 0; place < effects.size(); ++place) {
    unsigned set = 0;
    std::vector<char const *> sets(std::begin(word_sets), std::end(word_sets));
    for (own_words_t const &own : own_sets)
      if (std::strcmp(own.effect, effects[place]->name) == 0) sets.push_back(own.words);
    for (char const *words : sets) {
      // Times 5 varies channels and rates together: set 1 gives 5, which the target decodes as 2
      // channels, 44100 in, 8000 out.
      std::vector<unsigned char> bytes{static_cast<unsigned char>(place),
                                       static_cast<unsigned char>(set * 5)};
      bytes.insert(bytes.end(), words, words + std::strlen(words));
      // The number advances only here, after byte 1 has used it, so name and selector agree.
      put(effects_dir, std::string(effects[place]->name) + "-" + std::to_string(set++), bytes);
    }
  }
  std::printf("%zu seeds\n", count);
  return 0;
}
