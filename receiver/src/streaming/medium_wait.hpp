#pragma once

// A session whose offer has audio and video: the muxer writes nothing until
// each of its inputs has data, and webrtcbin adds a medium's pad only once
// that medium's RTP arrives, so an offered medium that never comes (a camera
// whose microphone is off) would hold the stream back for good. Once one
// medium has data, the other gets a window to start; after it, that medium
// is given up for the session (WARN): the muxer's input for it is released
// before any data reached the muxer, and whatever of it comes later is
// dropped at its chain's first pad (WARN, once).

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "corvane/streaming/gst_handle.hpp"

namespace corvane::streaming_session_detail {

class MediumWait : public std::enable_shared_from_this<MediumWait> {
 public:
  enum class Medium { Video, Audio };

  // Long enough for a camera that starts one medium a couple of seconds
  // after the other; short enough that a camera without audio streams its
  // video within a few seconds.
  static constexpr std::chrono::milliseconds window{3000};

  // Watches the first pads of the two chains (the sink pads of the caps
  // filters named `video_chain` and `audio_chain` in `pipeline`), which feed
  // `muxer`. The pads' probes hold the watch; the window's timer runs on
  // `executor` and does nothing once `running` has expired. None when the
  // pipeline lacks one of the elements.
  static std::shared_ptr<MediumWait> attach(std::string session_id, GstBin* pipeline, const char* video_chain,
                                            const char* audio_chain, const char* muxer,
                                            boost::asio::any_io_executor executor, std::weak_ptr<const void> running);

  // Use attach().
  MediumWait(std::string session_id, GstPtr<GstElement> muxer, boost::asio::any_io_executor executor,
             std::weak_ptr<const void> running);

 private:
  enum class State { Waiting, Flowing, GivenUp };

  // On a streaming thread: whether the data goes on.
  bool on_data(Medium medium, bool is_buffer);
  void start_window(Medium waited_for);
  // On the executor, once the window has passed.
  void give_up(Medium medium);

  const std::string session_id_;
  const GstPtr<GstElement> muxer_;
  const boost::asio::any_io_executor executor_;
  const std::weak_ptr<const void> running_;
  std::array<std::atomic<State>, 2> states_{State::Waiting, State::Waiting};
  std::array<std::atomic<bool>, 2> late_warned_{false, false};
  std::atomic<bool> window_started_{false};
};

}  // namespace corvane::streaming_session_detail
