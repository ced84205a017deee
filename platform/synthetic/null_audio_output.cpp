/*
 * Stands in for an audio device: each period it hands a zeroed buffer to the stream's data
 * callback and appends the result to a shared recording. The back end makes the device, the device
 * builds streams, and a stream joins the playing list on play(). From then on its periods run from
 * its own pacing thread, from pull(), or both. The streams mutex is held while callbacks run and
 * the other back-end mutex guards the recording and counters; where both are needed, the streams
 * mutex is taken first.
 */
#include "platform/synthetic/null_audio_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tavro::platform::synthetic {

using audio_output::DataCallback;
using audio_output::ErrorCallback;
using audio_output::StreamConfig;

NullAudioOptions sixteen_bit_only(uint16_t channels, uint32_t sample_rate) {
  NullAudioOptions o;
  o.config = {audio_output::SampleFormat::kI16, channels, sample_rate};
  return o;
}

class NullAudioBackend::NullStream : public audio_output::Stream {
 public:
  NullStream(std::shared_ptr<NullAudioBackend> backend, uint16_t channels, uint32_t rate, DataCallback data,
             ErrorCallback error)
      : backend_(std::move(backend)),
        channels_(channels),
        rate_(rate),
        data_(std::move(data)),
        error_(std::move(error)),
        buffer_(std::size_t(backend_->options_.period_frames) * channels) {}

  // The pacing thread is joined before the stream leaves the playing list, and without the streams
  // mutex held, because the thread needs that mutex to finish its period. For the same reason a
  // data or error callback must not destroy its own stream: remove() would wait for the mutex its
  // caller holds.
  ~NullStream() override {
    {
      std::lock_guard lk(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    backend_->remove(this);
    std::lock_guard lk(backend_->mutex_);
    --backend_->open_;
  }

  // A repeated call succeeds without a second list entry or thread. With play_error set, the
  // stream stays open but never joins the list.
  std::expected<void, std::string> play() override {
    if (backend_->options_.play_error) return std::unexpected(*backend_->options_.play_error);
    if (playing_) return {};
    playing_ = true;
    backend_->add(this);
    if (backend_->options_.real_time) thread_ = std::thread([this] { pace(); });
    return {};
  }

  // One period through the callback into the recording.
  void run_period() {
    // A callback that fills only part of the buffer leaves silence in the rest, not samples of the
    // previous period.
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    data_(buffer_);
    backend_->record(buffer_);
  }

  void report(const std::string& text) {
    if (error_) error_(text);
  }

  uint32_t period_frames() const { return backend_->options_.period_frames; }

 private:
  // Deadlines advance by a fixed step from the start time, so one late wake-up does not shift the
  // later ones; after an overrun the wait returns at once until the thread has caught up. 480
  // frames at 48000 Hz give a step of 10 ms.
  void pace() {
    auto period = std::chrono::duration<double>(double(period_frames()) / rate_);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lk(mutex_);
    while (!stop_) {
      // Released during the callback so that the destructor can set stop_ meanwhile; the flag is
      // seen before the next period.
      lk.unlock();
      {
        std::lock_guard streams(backend_->streams_mutex_);
        run_period();
      }
      lk.lock();
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      cv_.wait_until(lk, next, [this] { return stop_; });
    }
  }

  std::shared_ptr<NullAudioBackend> backend_;
  uint16_t channels_;
  uint32_t rate_;
  DataCallback data_;
  ErrorCallback error_;
  std::vector<float> buffer_;
  bool playing_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class NullAudioBackend::NullDevice : public audio_output::Device {
 public:
  explicit NullDevice(std::shared_ptr<NullAudioBackend> backend) : backend_(std::move(backend)) {}

  std::string name() const override { return "null"; }

  std::expected<StreamConfig, std::string> default_output_config() override {
    if (backend_->options_.config_error) return std::unexpected(*backend_->options_.config_error);
    return backend_->options_.config;
  }

  // Any nonzero channel count and rate is accepted, whatever the configured ones are. The open
  // count rises here and falls in the stream's destructor, while the built count never falls.
  std::expected<std::unique_ptr<audio_output::Stream>, std::string> build_output_stream(uint16_t channels,
                                                                                         uint32_t sample_rate,
                                                                                         DataCallback data,
                                                                                         ErrorCallback error) override {
    if (backend_->options_.build_error) return std::unexpected(*backend_->options_.build_error);
    if (channels == 0 || sample_rate == 0) return std::unexpected("invalid stream configuration");
    {
      std::lock_guard lk(backend_->mutex_);
      ++backend_->open_;
      ++backend_->built_;
      backend_->last_ = {backend_->options_.config.sample_format, channels, sample_rate};
    }
    return std::make_unique<NullStream>(backend_, channels, sample_rate, std::move(data), std::move(error));
  }

 private:
  std::shared_ptr<NullAudioBackend> backend_;
};

NullAudioBackend::NullAudioBackend(NullAudioOptions options) : options_(std::move(options)) {
  // With zero frames per period the loop in pull() would never advance.
  options_.period_frames = std::max<uint32_t>(options_.period_frames, 1);
}

NullAudioBackend::~NullAudioBackend() = default;

// The device holds a shared reference to the back end, so the back end must itself be owned by a
// shared_ptr.
std::shared_ptr<audio_output::Device> NullAudioBackend::default_output_device() {
  if (!options_.has_device) return nullptr;
  return std::make_shared<NullDevice>(shared_from_this());
}

void NullAudioBackend::add(NullStream* stream) {
  std::lock_guard lk(streams_mutex_);
  playing_.push_back(stream);
}

// Does nothing for a stream that was never played. Waits for running callbacks, so none can still
// use the pointer afterwards.
void NullAudioBackend::remove(NullStream* stream) {
  std::lock_guard lk(streams_mutex_);
  std::erase(playing_, stream);
}

void NullAudioBackend::record(std::span<const float> samples) {
  {
    std::lock_guard lk(mutex_);
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 1000 and 900
    // samples recorded, room is 100, so a 960-sample period adds its first 100 and loses the rest.
    auto room = options_.max_recorded_samples - std::min(options_.max_recorded_samples, recorded_.size());
    auto take = std::min(room, samples.size());
    recorded_.insert(recorded_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
  }
  recorded_cv_.notify_all();
}

// Rounds up to whole periods: asking for 500 frames at 480 per period runs two and returns 960.
// Several playing streams are recorded one after another within each period, not mixed. The count
// advances even when no stream plays.
std::size_t NullAudioBackend::pull(std::size_t frames) {
  std::lock_guard lk(streams_mutex_);
  std::size_t done = 0;
  while (done < frames) {
    for (auto* s : playing_) s->run_period();
    done += options_.period_frames;
  }
  return done;
}

std::vector<float> NullAudioBackend::recorded() const {
  std::lock_guard lk(mutex_);
  return recorded_;
}

std::vector<int16_t> NullAudioBackend::recorded_i16() const {
  auto f = recorded();
  std::vector<int16_t> out(f.size());
  std::transform(f.begin(), f.end(), out.begin(), [](float v) {
    // Full scale is 32767 on both sides, so -1.0 becomes -32767 and -32768 never occurs. Values
    // outside the range are clamped first, since they would not fit 16 bits.
    return static_cast<int16_t>(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
  });
  return out;
}

void NullAudioBackend::clear_recorded() {
  std::lock_guard lk(mutex_);
  recorded_.clear();
}

int NullAudioBackend::open_streams() const {
  std::lock_guard lk(mutex_);
  return open_;
}

int NullAudioBackend::playing_streams() {
  std::lock_guard lk(streams_mutex_);
  return static_cast<int>(playing_.size());
}

int NullAudioBackend::streams_built() const {
  std::lock_guard lk(mutex_);
  return built_;
}

StreamConfig NullAudioBackend::last_stream() const {
  std::lock_guard lk(mutex_);
  return last_;
}

// Reaches streams that have been played, not those merely built. The mutex is held across the
// callbacks, so an error callback must not call play() or pull().
void NullAudioBackend::raise_error(const std::string& text) {
  std::lock_guard lk(streams_mutex_);
  for (auto* s : playing_) s->report(text);
}

// Counts samples, not frames, since the last clear_recorded(). A count above max_recorded_samples
// can only time out.
bool NullAudioBackend::wait_recorded(std::size_t samples, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  return recorded_cv_.wait_for(lk, timeout, [&] { return recorded_.size() >= samples; });
}

}  // namespace tavro::platform::synthetic
