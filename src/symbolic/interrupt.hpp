#pragma once
// Long walks over trees (text, hash, comparison, simplification, differentiation,
// integration, unit inference) look now and then whether the caller wants them to
// stop, as an interpreter does on Ctrl-C.
#include <cstddef>
#include <cstdint>

namespace qv::sym {

// Thrown when the installed poll asks to stop. Like std::bad_alloc it unwinds the
// walk, releasing everything built so far, and is turned into the caller's error
// at the boundary; it never leaves the extension.
struct Interrupted {};

// Returns true when the walk should stop; the binding installs one that runs the
// interpreter's pending signal handlers (their exception is then pending).
using InterruptPoll = bool (*)();
void set_interrupt_poll(InterruptPoll poll) noexcept;

namespace detail {
// Steps of all walks on this thread: many short walks (the comparisons of a sort)
// add up to a long one.
extern thread_local std::uint32_t work_steps;
}  // namespace detail

class WorkMeter {
 public:
  // One step of a walk; polls every few thousand steps.
  static void tick() {
    if ((++detail::work_steps & (kInterval - 1)) == 0) poll();
  }
  // The steps of work done in one go, such as reading a long text: one for every
  // kBytesPerStep bytes, polling if they pass a poll.
  static void advance_bytes(std::size_t bytes) {
    const std::uint32_t before = detail::work_steps;
    detail::work_steps += static_cast<std::uint32_t>(bytes / kBytesPerStep);
    if ((before ^ detail::work_steps) >= kInterval) poll();
  }
  static constexpr std::size_t kBytesPerStep = 4096;
  // Polls at once (between the passes of a long computation).
  static void poll();
  // Steps taken on this thread so far (modulo 2^32): the work of a walk, counted
  // the same on every machine.
  static std::uint32_t steps() noexcept;

 private:
  static constexpr std::uint32_t kInterval = 4096;
};

// A loop over the entries of one list (the terms of a sum, the children of a
// node) counts one step per kPerStep entries: a list of millions polls as a long
// walk does, and the short lists of a walk add nothing to what it counts.
class EntryMeter {
 public:
  void next() {
    if (++entries_ == kPerStep) {
      entries_ = 0;
      WorkMeter::tick();
    }
  }

 private:
  static constexpr std::uint32_t kPerStep = 16;
  std::uint32_t entries_ = 0;
};

}  // namespace qv::sym
