// The item FIFO and the DFT-convolution filter engine, driven through its
// slots on effect records set up here.
#include "chain.h"

#include "dsp/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

// ------------------------------------------------------------------ item FIFO

namespace {
// Pairs create with delete, so the buffer is released even when an ASSERT leaves a test early. The
// constructor takes the item size in bytes; begin, end and allocation in the record count bytes
// too, while the calls take item counts.
struct Fifo {
  explicit Fifo(size_t item) { vek_item_fifo_create(&f, item); }
  ~Fifo() { vek_item_fifo_delete(&f); }
  vek_item_fifo_t f;
};
} // namespace

TEST(ItemFifo, GrowsByExactlyTheRequest)
{
  Fifo q(sizeof(double));
  EXPECT_EQ(q.f.allocation, 16384u);
  // Reserving returns the start of the new space and counts it as held at once. 3000 doubles need
  // 24000 bytes, more than the 16384 at hand, so the buffer grows by the full request to 40384 and
  // not just to the 24000 that would fit.
  void *p = vek_item_fifo_reserve(&q.f, 3000);
  EXPECT_EQ(p, q.f.data);
  EXPECT_EQ(q.f.allocation, 16384u + 24000u);
  EXPECT_EQ(vek_item_fifo_occupancy(&q.f), 3000);
  EXPECT_EQ(vek_item_fifo_occupancy<size_t>(&q.f), 3000u);
}

TEST(ItemFifo, KeepsOrderAndRestartsWhenEmptied)
{
  Fifo q(sizeof(int));
  std::vector<int> in(1000);
  for (int i = 0; i < 1000; ++i) in[size_t(i)] = i;
  // One write passes an int count and the other a size_t, so both ways of calling feed the same
  // queue and must append in order.
  vek_item_fifo_write(&q.f, 600, in.data());
  vek_item_fifo_write(&q.f, size_t(400), in.data() + 600);
  std::vector<int> out(1000);
  ASSERT_NE(vek_item_fifo_read(&q.f, 250, out.data()), nullptr);
  // The read pointer shows the next item without consuming it: after 250 items are read it stands
  // at value 250, and the read of 750 below still starts there.
  int const *rest = static_cast<int const *>(vek_item_fifo_read_ptr(&q.f));
  EXPECT_EQ(rest[0], 250);
  ASSERT_NE(vek_item_fifo_read(&q.f, size_t(750), out.data() + 250), nullptr);
  EXPECT_EQ(out, in);
  EXPECT_EQ(vek_item_fifo_occupancy(&q.f), 0);
  // Taken before the reserve, so that the comparison shows the block was not reallocated. At this
  // point begin has advanced by 1000 * 4 = 4000 bytes, and reserving on the empty queue sets it
  // back to 0.
  char *data = q.f.data;
  EXPECT_EQ(vek_item_fifo_reserve(&q.f, 10), data); // back to offset 0, nothing moved
  EXPECT_EQ(q.f.begin, 0u);
  EXPECT_EQ(q.f.allocation, 16384u);
}

TEST(ItemFifo, CompactsBeforeGrowing)
{
  // With one-byte items, item counts and byte offsets are the same number, which lets the
  // expectations below be read directly as offsets.
  Fifo q(1);
  vek_item_fifo_reserve(&q.f, 16000);
  std::memset(q.f.data, 7, 16000);
  q.f.data[15000] = 42;
  // With 15000 bytes consumed (not more than 16384) it grows.
  vek_item_fifo_read(&q.f, 15000, nullptr);
  // The end stands at 16000, so 1000 more reach 17000 and pass the 16384 allocated. The growth is
  // again the request itself: 16384 + 1000 = 17384.
  vek_item_fifo_reserve(&q.f, 1000);
  EXPECT_EQ(q.f.allocation, 17384u);
  // 20000 bytes consumed: it compacts first, and then the room suffices.
  vek_item_fifo_reserve(&q.f, 5000);
  // A null destination drops the items. The 5000 reserved before took the end to 22000 and the
  // allocation to 22384, so 2000 bytes are still held after this read.
  vek_item_fifo_read(&q.f, 5000, nullptr); // begin = 20000
  size_t const alloc = q.f.allocation;
  size_t const held = q.f.end - q.f.begin;
  EXPECT_GT(q.f.begin, 16384u);
  // Asks for one byte more than the tail has left: 22384 - 22000 + 1 = 385. Without compaction
  // this would force growth; after moving the 2000 held bytes to the front it ends at 2385 with
  // the allocation unchanged.
  vek_item_fifo_reserve(&q.f, alloc - q.f.end + 1);
  EXPECT_EQ(q.f.allocation, alloc);
  EXPECT_EQ(q.f.begin, 0u);
  EXPECT_EQ(q.f.end, held + alloc - (held + 20000) + 1);
  // When compacting is not enough it grows as well, by the request.
  Fifo r(1);
  vek_item_fifo_reserve(&r.f, 30000);
  vek_item_fifo_read(&r.f, 17000, nullptr);
  // 13000 bytes are held and 46384 allocated. Compacted, the request ends at 53000, still too far,
  // so the allocation grows by the whole 40000 to 86384.
  vek_item_fifo_reserve(&r.f, 40000);
  EXPECT_EQ(r.f.begin, 0u);
  EXPECT_EQ(r.f.end, 53000u);
  EXPECT_EQ(r.f.allocation, 16384u + 30000u + 40000u);
  vek_item_fifo_clear(&q.f);
  EXPECT_EQ(vek_item_fifo_occupancy(&q.f), 0);
}

TEST(ItemFifo, ShortReadChangesNothingAndTrims)
{
  Fifo q(sizeof(double));
  double v[5] = {1, 2, 3, 4, 5};
  vek_item_fifo_write(&q.f, 4, v);
  size_t const begin = q.f.begin, end = q.f.end;
  double out[5] = {};
  // Asking for 5 items when 4 are held is all or nothing: the result is null, the offsets stay,
  // and the destination is not partly filled. The int and size_t forms must agree on this.
  EXPECT_EQ(vek_item_fifo_read(&q.f, 5, out), nullptr);
  EXPECT_EQ(vek_item_fifo_read(&q.f, size_t(5), out), nullptr);
  EXPECT_EQ(q.f.begin, begin);
  EXPECT_EQ(q.f.end, end);
  EXPECT_EQ(out[0], 0);
  vek_item_fifo_trim_by(&q.f, 1);
  EXPECT_EQ(vek_item_fifo_occupancy(&q.f), 3);
  vek_item_fifo_trim_to(&q.f, size_t(2));
  EXPECT_EQ(vek_item_fifo_occupancy(&q.f), 2);
  vek_item_fifo_trim_by(&q.f, 9); // more than held: empty, never wrapped
  EXPECT_EQ(vek_item_fifo_occupancy(&q.f), 0);
  vek_item_fifo_write(&q.f, -3, v); // a negative count is nothing
  EXPECT_EQ(vek_item_fifo_occupancy(&q.f), 0);
  // A null source reserves the room without copying, so the caller can fill it through the
  // returned pointer. That pointer is the start of the buffer because the queue was empty.
  EXPECT_EQ(vek_item_fifo_write(&q.f, 2, nullptr), q.f.data);
  EXPECT_EQ(vek_item_fifo_occupancy(&q.f), 2);
}

// ------------------------------------------------------------------ the engine

namespace {

// One flow of an engine effect: a zeroed effect record and private state.
class Flow {
public:
  // A null kernel selects the one inside this object's own state; otherwise the flow shares the
  // caller's, which must outlive it. The effect holds a pointer to the state_ member, so a Flow
  // must not be copied or moved.
  explicit Flow(vek_dft_filter_kernel_t *kernel)
  {
    std::memset(&effect_, 0, sizeof effect_);
    std::memset(&state_, 0, sizeof state_);
    effect_.handler = *vek_dft_filter_effect_fn();
    effect_.private_data = &state_;
    state_.kernel_ptr = kernel ? kernel : &state_.kernel;
  }
  ~Flow()
  {
    // Skipped after an explicit stop() or a failed start, so the handler's stop runs at most once
    // per successful start.
    if (started_) effect_.handler.stop(&effect_);
  }
  vek_dft_filter_kernel_t *own_kernel() { return &state_.kernel; }
  void start()
  {
    // A failed ASSERT returns from this function before started_ is set, which keeps the
    // destructor from stopping an effect that did not start. The caller itself carries on.
    ASSERT_EQ(effect_.handler.start(&effect_), 0);
    started_ = true;
  }
  void stop()
  {
    effect_.handler.stop(&effect_);
    started_ = false;
  }
  // Feeds in with output room `room` per call, then drains; returns all output.
  std::vector<wyn_sample_t> run(std::vector<wyn_sample_t> const &in, size_t chunk, size_t room)
  {
    return wyntest::flow_and_drain(&effect_, in, chunk, room);
  }
  wyn_effect_t effect_;
  vek_dft_filter_t state_;
  bool started_ = false;
};

// Copies the taps to a heap block because the callers hand the pointer straight to
// vek_dft_filter_set_response and neither keep nor free it.
double *copy_taps(std::vector<double> const &h)
{
  double *p = static_cast<double *>(vek_realloc(nullptr, h.size() * sizeof(double)));
  std::copy(h.begin(), h.end(), p);
  return p;
}

// Uniform noise with a fixed seed. The scale is a fraction of full scale and must not exceed 1: at
// 1 the largest magnitude is 2147483647, which still fits a sample.
std::vector<wyn_sample_t> noise_samples(size_t n, uint32_t seed, double scale)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-scale, scale);
  std::vector<wyn_sample_t> v(n);
  for (auto &x : v) x = wyn_sample_t(std::lround(d(gen) * 2147483647.0));
  return v;
}

// The engine's defined output: sum h[i] x[j + peak - i], peak = t - 1 - post.
std::vector<double> direct(std::vector<double> const &h, int post, std::vector<wyn_sample_t> const &x)
{
  // Signed arithmetic throughout, since j + peak - i goes negative near the start of the signal.
  // For 1001 taps and post = 500 the peak is tap 500, so output j is centred on input j.
  long const t = long(h.size()), peak = t - 1 - post;
  std::vector<double> y(x.size());
  for (long j = 0; j < long(x.size()); ++j) {
    long double s = 0;
    for (long i = 0; i < t; ++i) {
      long const at = j + peak - i;
      // Samples before the start and after the end count as zero, which gives exactly one output
      // per input. The long double sum keeps the reference's own rounding far below the tolerance
      // used against it.
      if (at >= 0 && at < long(x.size())) s += (long double)h[size_t(i)] * x[size_t(at)];
    }
    y[size_t(j)] = double(s);
  }
  return y;
}

} // namespace

TEST(DftFilter, HandlerRecord)
{
  wyn_effect_handler_t const *h = vek_dft_filter_effect_fn();
  ASSERT_EQ(h, &vek_dft_filter_handler);
  EXPECT_EQ(h->name, nullptr);
  EXPECT_EQ(h->usage_text, nullptr);
  EXPECT_EQ(h->flags, uint32_t(WYN_EFFECT_CHANGES_GAIN));
  EXPECT_EQ(h->parse_options, nullptr);
  EXPECT_EQ(h->start, vek_dft_filter_start);
  EXPECT_EQ(h->flow, vek_dft_filter_flow);
  EXPECT_EQ(h->drain, vek_dft_filter_drain);
  EXPECT_EQ(h->stop, vek_dft_filter_stop);
  EXPECT_EQ(h->release, nullptr);
  // A zero private size, like the null name and null option parser, is filled in by a derived
  // effect on its own copy of this record, as the chain test further down does.
  EXPECT_EQ(h->private_size, 0u);
}

TEST(DftFilter, SetResponsePlacesTapsAndTransforms)
{
  vek_dft_filter_kernel_t k = {};
  vek_dft_filter_set_response(&k, copy_taps({1, 2, 3}), 3, 1);
  EXPECT_EQ(k.num_taps, 3);
  EXPECT_EQ(k.post_peak, 1);
  ASSERT_EQ(k.dft_length, 1024);
  // The taps sit so that the last one is at index 0 and the earlier ones wrap round to the end: 1
  // at 1022, 2 at 1023, 3 at 0. They come back unscaled, so the stored coefficients already carry
  // the factor 2/1024 that cancels the transform's n/2.
  vek_real_fft_inplace(1024, -1, k.coefs); // back: times n/2
  EXPECT_NEAR(k.coefs[0], 3, 1e-12);
  EXPECT_NEAR(k.coefs[1022], 1, 1e-12);
  EXPECT_NEAR(k.coefs[1023], 2, 1e-12);
  for (int i = 1; i < 1022; ++i) ASSERT_NEAR(k.coefs[i], 0, 1e-12) << i;
  // There is no flow here whose stop would free the coefficients.
  std::free(k.coefs);
}

// An impulse comes out with the response's peak on the impulse's sample.
TEST(DftFilter, ImpulseLandsOnItsSample)
{
  std::vector<double> const h = {0.05, -0.1, 0.2, 0.5, 0.15, -0.05, 0.02};
  // Seven taps put the peak at tap 6, 3 or 0. The 0.5 at tap 3 therefore comes out at sample 17,
  // 20 or 23, and the whole response stays inside the 40 samples in all three cases.
  for (int post : {0, 3, 6}) {
    Flow f(nullptr);
    vek_dft_filter_set_response(f.own_kernel(), copy_taps(h), int(h.size()), post);
    f.start();
    std::vector<wyn_sample_t> in(40, 0);
    in[20] = 1 << 30;
    std::vector<wyn_sample_t> out = f.run(in, 40, 8192);
    ASSERT_EQ(out.size(), in.size());
    int const peak = int(h.size()) - 1 - post;
    for (int j = 0; j < 40; ++j) {
      int const i = j + peak - 20; // tap that weights the impulse at output j
      double const want = (i >= 0 && i < int(h.size())) ? h[size_t(i)] * (1 << 30) : 0;
      EXPECT_NEAR(out[size_t(j)], want, 1) << "post " << post << " j " << j;
    }
  }
}

// 1001 random taps on noise equal the direct convolution within 2 LSB,
// with the input's length, whatever the buffer sizes.
TEST(DftFilter, LongSignalMatchesDirectConvolutionForAnyBufferSize)
{
  uint32_t const seed = 20261221;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> h(1001);
  // Dividing by 40 leaves room for the sum: 1001 taps of about 0.0144 rms give a gain near 0.46,
  // and noise of about 0.29 rms then comes out near 0.13 of full scale. The check for zero clips
  // relies on this.
  for (double &v : h) v = d(gen) / 40;
  std::vector<wyn_sample_t> const in = noise_samples(30011, seed + 1, 0.5);
  std::vector<double> const want = direct(h, 500, in);
  std::vector<wyn_sample_t> first;
  for (auto [chunk, room] : std::vector<std::pair<size_t, size_t>>{
           {8192, 8192}, {1, 1}, {1, 8192}, {8192, 1}, {1000, 333}, {4096, 7}, {30011, 30011}}) {
    // Built anew for each pair of sizes, because stopping the flow frees the coefficients.
    // Declared before the flow so that it is still alive when the flow's destructor stops it.
    vek_dft_filter_kernel_t kernel = {};
    vek_dft_filter_set_response(&kernel, copy_taps(h), 1001, 500);
    Flow f(&kernel);
    f.start();
    std::vector<wyn_sample_t> out = f.run(in, chunk, room);
    ASSERT_EQ(out.size(), in.size()) << chunk << " " << room;
    EXPECT_EQ(f.effect_.clip_count, 0u);
    for (size_t j = 0; j < in.size(); ++j)
      ASSERT_NEAR(double(out[j]), std::clamp(want[j], -2147483648.0, 2147483647.0), 2) << j;
    // The first pass becomes the reference, and later ones must match it bit for bit. The 2 LSB
    // tolerance alone would hide a result that changed with how the stream is cut up.
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << chunk << " " << room;
  }
}

TEST(DftFilter, ShortStreamsKeepTheirLength)
{
  std::vector<double> h(301, 0.0);
  h[150] = 1; // a delayed identity, peak in the middle
  // Most lengths are shorter than the 301 taps, so their output depends on draining. The peak is
  // tap 301 - 1 - 150 = 150, which cancels the delay: output j is input j, and an empty stream
  // stays empty.
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(150), size_t(299), size_t(1500)}) {
    Flow f(nullptr);
    vek_dft_filter_set_response(f.own_kernel(), copy_taps(h), 301, 150);
    f.start();
    std::vector<wyn_sample_t> const in = noise_samples(n, unsigned(n), 0.9);
    EXPECT_EQ(f.run(in, 64, 100), in) << n;
  }
}

TEST(DftFilter, OneTapIsIdentityAndOverflowClips)
{
  Flow f(nullptr);
  vek_dft_filter_set_response(f.own_kernel(), copy_taps({1}), 1, 0);
  f.start();
  std::vector<wyn_sample_t> in = noise_samples(5000, 9, 1);
  in[0] = WYN_SAMPLE_MAX;
  in[1] = WYN_SAMPLE_MIN;
  EXPECT_EQ(f.run(in, 512, 512), in);
  EXPECT_EQ(f.effect_.clip_count, 0u);

  Flow g(nullptr);
  vek_dft_filter_set_response(g.own_kernel(), copy_taps({2}), 1, 0);
  g.start();
  std::vector<wyn_sample_t> const big = {1 << 30, -(1 << 30), 1 << 29, WYN_SAMPLE_MAX, WYN_SAMPLE_MIN, 3};
  // Twice 2^30 is one above the maximum and saturates without being counted, and twice -2^30 is
  // exactly the minimum. Doubling the two extremes passes full scale for certain, which makes the
  // two clips.
  std::vector<wyn_sample_t> const want = {WYN_SAMPLE_MAX, WYN_SAMPLE_MIN, 1 << 30, WYN_SAMPLE_MAX, WYN_SAMPLE_MIN, 6};
  EXPECT_EQ(g.run(big, 6, 6), want);
  EXPECT_EQ(g.effect_.clip_count, 2u); // +-2^31 are full scale, not clips
}

TEST(DftFilter, BufferedOutputMeetingTheRequestTakesNoInput)
{
  Flow f(nullptr);
  vek_dft_filter_set_response(f.own_kernel(), copy_taps({1}), 1, 0);
  f.start();
  std::vector<wyn_sample_t> in(3000, 5), out(3000);
  // Both counts are in-out: samples offered and room on entry, samples taken and produced on
  // return. They have to be set again before the second call.
  size_t isamp = 3000, osamp = 10;
  f.effect_.handler.flow(&f.effect_, in.data(), out.data(), &isamp, &osamp);
  EXPECT_EQ(isamp, 3000u);
  EXPECT_EQ(osamp, 0u); // output comes on later calls
  isamp = 3000, osamp = 10;
  f.effect_.handler.flow(&f.effect_, in.data(), out.data(), &isamp, &osamp);
  EXPECT_EQ(osamp, 10u);
  // The 10 samples asked for were already buffered, so the same input offered again is refused
  // whole. A caller must keep it and offer it later.
  EXPECT_EQ(isamp, 0u);
  EXPECT_EQ(out[0], 5);
}

// Every flow of one effect uses flow 0's kernel; the first stop frees it.
TEST(DftFilter, FlowsShareOneKernel)
{
  Flow f0(nullptr);
  vek_dft_filter_set_response(f0.own_kernel(), copy_taps({0.25, 0.5, 0.25}), 3, 1);
  Flow f1(f0.own_kernel());
  f0.start();
  f1.start();
  std::vector<wyn_sample_t> const in = noise_samples(2000, 3, 0.5);
  // f0 runs to its end before f1 starts on the same kernel, so equal output also shows that
  // filtering leaves the shared coefficients unchanged and that each flow's history is its own.
  std::vector<wyn_sample_t> a = f0.run(in, 100, 100), b = f1.run(in, 300, 77);
  EXPECT_EQ(a, b);
  f0.stop();
  EXPECT_EQ(f0.own_kernel()->coefs, nullptr);
  EXPECT_EQ(f0.own_kernel()->num_taps, 0);
  f1.stop(); // finds the kernel freed and frees nothing more
}

// Drain with more handed out than taken in (a counter reset by an earlier
// drain) owes nothing instead of a wrapped, huge count.
TEST(DftFilter, DrainOwesNothingWhenOutputRanAhead)
{
  Flow f(nullptr);
  vek_dft_filter_set_response(f.own_kernel(), copy_taps({1}), 1, 0);
  f.start();
  // Set after start() to stage the state directly: 3 in less 10 out would be -7, and the drain
  // must report zero samples and success.
  f.state_.samples_out = 10;
  f.state_.samples_in = 3;
  wyn_sample_t out[4];
  size_t osamp = 4;
  EXPECT_EQ(f.effect_.handler.drain(&f.effect_, out, &osamp), 0);
  EXPECT_EQ(osamp, 0u);
}

// ------------------------------------------------------------------ through a chain

namespace {

// The handler callbacks get no pointer to test data, so the stream passes through these globals. A
// test has to reset them before it builds a chain.
std::vector<wyn_sample_t> chain_source; // interleaved stereo
size_t chain_source_pos;
std::vector<wyn_sample_t> chain_sink;

int source_drain(wyn_effect_t *, wyn_sample_t *obuf, size_t *osamp)
{
  // Rounds down to whole stereo frames, so room for 7 samples yields 6 and the channels cannot
  // swap. Zero samples mark the end of the stream.
  size_t n = std::min(*osamp, chain_source.size() - chain_source_pos) & ~size_t(1);
  std::copy_n(chain_source.begin() + long(chain_source_pos), n, obuf);
  chain_source_pos += n;
  *osamp = n;
  return 0;
}

// Leaving *isamp as it came means all input was taken; the output count of zero ends the chain
// here.
int sink_flow(wyn_effect_t *, wyn_sample_t const *ibuf, wyn_sample_t *, size_t *isamp, size_t *osamp)
{
  chain_sink.insert(chain_sink.end(), ibuf, ibuf + *isamp);
  *osamp = 0;
  return 0;
}

// The magnitudes add up to 1.35, so noise at half scale reaches at most 0.675 of full scale and
// cannot clip.
std::vector<double> const chain_taps = {0.1, -0.2, 0.6, 0.3, -0.1, 0.05};

// A derived effect as the FIR effects build theirs: the base record with
// its own name, options, start and private size.
int derived_parse_options(wyn_effect_t *effp, int, char **)
{
  auto *p = static_cast<vek_dft_filter_t *>(effp->private_data);
  // Set while options are parsed and not in start, which runs for each channel. Set there, it
  // would point every channel at its own empty kernel and the taps would be designed twice.
  p->kernel_ptr = &p->kernel;
  return 0;
}

int designs = 0;
int derived_start(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_dft_filter_t *>(effp->private_data);
  // A tap count of zero means no response yet. The first channel builds it, later ones find it
  // ready; it has to be in place before the base start runs.
  if (!p->kernel_ptr->num_taps) {
    ++designs;
    vek_dft_filter_set_response(p->kernel_ptr, copy_taps(chain_taps), int(chain_taps.size()), 2);
  }
  return vek_dft_filter_start(effp);
}

} // namespace

TEST(DftFilter, StereoThroughAChainMatchesEachChannelAlone)
{
  std::vector<wyn_sample_t> const left = noise_samples(20000, 1, 0.5), right = noise_samples(20000, 2, 0.5);
  chain_source.clear();
  for (size_t i = 0; i < left.size(); ++i) {
    chain_source.push_back(left[i]);
    chain_source.push_back(right[i]);
  }
  chain_source_pos = 0;
  chain_sink.clear();
  designs = 0;

  wyn_effect_handler_t source{};
  source.name = "src";
  source.flags = WYN_EFFECT_MULTI_CHANNEL;
  source.drain = source_drain;
  source.private_size = sizeof(int);
  wyn_effect_handler_t sink{};
  sink.name = "sink";
  sink.flags = WYN_EFFECT_MULTI_CHANNEL;
  sink.flow = sink_flow;
  sink.private_size = sizeof(int);
  // The copied record lacks the multi-channel flag that the source and sink have, so the chain
  // runs one flow per channel on de-interleaved samples.
  wyn_effect_handler_t fir = *vek_dft_filter_effect_fn();
  fir.name = "testfir";
  fir.parse_options = derived_parse_options;
  fir.start = derived_start;
  fir.private_size = sizeof(vek_dft_filter_t);

  wyn_signal_info_t signal = {48000, 2, 32, uint64_t(chain_source.size()), nullptr};
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  for (wyn_effect_handler_t const *h : {&source, &fir, &sink}) {
    wyn_effect_t *e = wyn_create_effect(h);
    ASSERT_EQ(wyn_effect_options(e, 0, nullptr), 0);
    wyn_signal_info_t out = signal;
    ASSERT_EQ(wyn_add_effect(chain, e, &signal, &out), 0) << h->name;
    // Frees just the effect record. Its private data is left to the chain, unlike an effect that
    // was never added to one.
    free(e);
  }
  EXPECT_EQ(designs, 1); // the second channel found flow 0's kernel ready
  EXPECT_EQ(wyn_flow_effects(chain, nullptr, nullptr), 0);
  wyn_delete_effects_chain(chain);

  ASSERT_EQ(chain_sink.size(), chain_source.size());
  for (auto [channel, input] : {std::pair{0, &left}, std::pair{1, &right}}) {
    vek_dft_filter_kernel_t kernel = {};
    vek_dft_filter_set_response(&kernel, copy_taps(chain_taps), int(chain_taps.size()), 2);
    Flow f(&kernel);
    f.start();
    // Each channel filtered alone with a fresh kernel is the reference. The match is exact, and
    // the differing noise seeds would expose swapped channels.
    std::vector<wyn_sample_t> const want = f.run(*input, 4096, 4096);
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(chain_sink[2 * i + size_t(channel)], want[i]) << channel << " " << i;
  }
}
