#pragma once
// Marks that walks and orders leave on the nodes they meet, so that they find what
// they know of a node without a look-up.
//
// A node holds one mark of each kind, and any operation may replace it: a walk may
// run another walk inside it (integration simplifies while it traverses), and a
// long call polls for interruption (interrupt.hpp), where a signal handler, or a
// thread the interpreter switches to meanwhile, may simplify the very same trees.
// So a mark is a cache with an owner: only its owner reads it, a mark of another
// owner or none at all tells the reader nothing, and an owner that may have lost
// marks to another finds what it needs in its own records instead. No result
// depends on a mark being there.
#include <atomic>
#include <cstdint>

namespace qv::sym {

enum class MarkKind : std::uint8_t { Visit, Order };

namespace detail {
// The owner that wrote the latest mark of each kind (0: none yet).
extern std::atomic<std::uint64_t> latest_mark_writer[2];
// An owner no other has been in this process.
std::uint64_t fresh_mark_owner() noexcept;
}  // namespace detail

template <MarkKind K>
class MarkOwner {
 public:
  MarkOwner() noexcept : id_(detail::fresh_mark_owner()) {}
  MarkOwner(const MarkOwner&) = delete;
  MarkOwner& operator=(const MarkOwner&) = delete;

  std::uint64_t id() const noexcept { return id_; }

  // Before each mark the owner writes (Node's setters call it).
  void writing() noexcept {
    if (latest().load(std::memory_order_relaxed) != id_) {
      if (wrote_) crossed_ = true;  // another owner wrote between two marks of ours
      latest().store(id_, std::memory_order_relaxed);
    }
    wrote_ = true;
  }

  // True once another owner has written a mark of this kind after one of ours: some
  // node may have lost the mark we left, so a node without our mark may still be
  // one we marked. Until then a missing mark means the node was never marked.
  bool may_have_lost() noexcept {
    if (!crossed_ && wrote_ && latest().load(std::memory_order_relaxed) != id_) crossed_ = true;
    return crossed_;
  }

 private:
  static std::atomic<std::uint64_t>& latest() noexcept {
    return detail::latest_mark_writer[static_cast<int>(K)];
  }

  std::uint64_t id_;
  bool wrote_ = false;
  bool crossed_ = false;
};

// The owner of the marks of one traversal (traverse.hpp, distinct_nodes), and of the
// labels of one text order (text_order.hpp).
using VisitOwner = MarkOwner<MarkKind::Visit>;
using OrderOwner = MarkOwner<MarkKind::Order>;

}  // namespace qv::sym
