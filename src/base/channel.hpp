#pragma once
// A channel between one sending and one receiving thread: unbounded
// (make_channel), or bounded (make_bounded_channel), where a send waits while
// the values not yet taken reach the bound, so that a sender that outruns
// its receiver is held back instead of piling up memory.
//
// The channel is closed for the receiver once the sender is gone and every
// value sent has been taken; it is closed for the sender once the receiver
// is gone (a send then fails and the value is dropped, a waiting send
// included).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn {

namespace detail {
template <class T>
struct ChannelShared {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable space;
  std::deque<T> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Bounded: at most max_values values, and at most max_bytes of their
  // weight (a value heavier than max_bytes alone still goes into an empty
  // queue). 0: no bound.
  std::size_t max_values = 0;
  std::size_t max_bytes = 0;
  std::size_t bytes = 0;
  std::size_t (*weight)(const T&) = nullptr;

  std::size_t weigh(const T& v) const { return weight ? weight(v) : 0; }
  bool full_for(std::size_t w) const {
    if (max_values != 0 && queue.size() >= max_values) return true;
    return max_bytes != 0 && !queue.empty() && bytes + w > max_bytes;
  }
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelShared<T>> s) : s_(std::move(s)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~ChannelSender() { close(); }

  // False (and the value dropped) when the receiver is gone. On a bounded
  // channel, waits while it is full.
  bool send(T value) {
    if (!s_) return false;
    {
      std::unique_lock<std::mutex> lock(s_->mutex);
      const std::size_t w = s_->weigh(value);
      s_->space.wait(lock, [&] { return s_->receiver_gone || !s_->full_for(w); });
      if (s_->receiver_gone) return false;
      s_->bytes += w;
      s_->queue.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return true;
  }

  void close() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->sender_gone = true;
    }
    s_->ready.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelShared<T>> s_;
};

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelShared<T>> s) : s_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // Waits at most `timeout` for a value: Value (stored in `out`), Timeout,
  // or Closed once the sender is gone and nothing is left.
  RecvStatus recv_for(T& out, std::chrono::steady_clock::duration timeout) {
    if (!s_) return RecvStatus::Closed;
    std::unique_lock<std::mutex> lock(s_->mutex);
    s_->ready.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->sender_gone; });
    if (!s_->queue.empty()) {
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      s_->bytes -= s_->weigh(out);
      s_->space.notify_all();
      return RecvStatus::Value;
    }
    return s_->sender_gone ? RecvStatus::Closed : RecvStatus::Timeout;
  }

  // Values still waiting to be taken.
  std::size_t pending() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->queue.size();
  }

  // Drops what is left; later sends fail.
  void close() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->receiver_gone = true;
      s_->queue.clear();
      s_->bytes = 0;
    }
    s_->space.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelShared<T>> s_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelShared<T>>();
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

// At most `max_values` values and `max_bytes` of their `weight` wait at
// once (0: that bound is off).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t max_values, std::size_t max_bytes,
                                                                      std::size_t (*weight)(const T&) = nullptr) {
  auto s = std::make_shared<detail::ChannelShared<T>>();
  s->max_values = max_values;
  s->max_bytes = max_bytes;
  s->weight = weight;
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace vorn
