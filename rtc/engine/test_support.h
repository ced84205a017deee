// A LiveOps double for the engine's tests: a transport that opens at once
// on loopback terms, no viewers or pipelines, and a record of what the run
// loop asked for.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/engine/ops.h"

namespace tavro::rtc::engine::testing {

struct OpsRecord {
  std::mutex mu;
  std::vector<std::string> calls;  // in order: "open_transport", "start_pipeline", ...
  std::vector<media::targets::CaptureTarget> switched;
  std::vector<std::uint32_t> retargets;
  std::size_t rtcp_hints = 0;

  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::size_t count(std::string_view c) {
    std::lock_guard lock(mu);
    return std::count(calls.begin(), calls.end(), c);
  }
};

class FakeOps : public LiveOps {
 public:
  explicit FakeOps(std::shared_ptr<OpsRecord> rec, std::optional<std::string> open_error = std::nullopt,
                   std::uint8_t nat = 0)
      : rec_(std::move(rec)), open_error_(std::move(open_error)), nat_(nat) {}

  asio::awaitable<base::Result<void>> open_transport(Session&, EngineCtx&, media::VideoCodec, bool) override {
    rec_->add("open_transport");
    if (open_error_) co_return std::unexpected(base::Error(*open_error_));
    open_ = true;
    co_return base::Result<void>{};
  }
  bool has_transport() const override { return open_; }
  std::string transport_diag() const override { return open_ ? "udp=50000 nat=test" : ""; }
  std::uint8_t nat_class() const override { return nat_; }
  asio::awaitable<void> release_transport() override {
    rec_->add("release_transport");
    open_ = false;
    co_return;
  }
  asio::awaitable<void> start_pipeline(Session& s, EngineCtx&) override {
    s.raise_pipeline_generation();
    rec_->add("start_pipeline");
    co_return;
  }
  asio::awaitable<void> stop_pipeline(Session&) override {
    rec_->add("stop_pipeline");
    co_return;
  }
  asio::awaitable<void> switch_capture(Session&, EngineCtx&, media::targets::CaptureTarget t) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->switched.push_back(t);
    }
    rec_->add("switch_capture");
    co_return;
  }
  asio::awaitable<void> start_audio(Session&, EngineCtx&) override {
    rec_->add("start_audio");
    co_return;
  }
  void stop_audio(Session&) override { rec_->add("stop_audio"); }
  asio::awaitable<void> close_all_viewers(Session&) override {
    rec_->add("close_all_viewers");
    co_return;
  }
  asio::awaitable<void> retarget_bitrate(Session&, EngineCtx&, std::uint32_t kbps, bool) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->retargets.push_back(kbps);
    }
    rec_->add("retarget_bitrate");
    co_return;
  }
  asio::awaitable<void> apply_rtcp(Session&, EngineCtx&, peer::RtcpHint) override {
    std::lock_guard lock(rec_->mu);
    ++rec_->rtcp_hints;
    co_return;
  }

 private:
  std::shared_ptr<OpsRecord> rec_;
  std::optional<std::string> open_error_;
  std::uint8_t nat_;
  bool open_ = false;
};

}  // namespace tavro::rtc::engine::testing
