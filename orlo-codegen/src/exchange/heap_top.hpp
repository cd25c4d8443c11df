#pragma once

// Replacing the top of a binary max-heap held in a vector, shared by the
// ready queues of the list scheduler and of the neighbourhood repair.

#include <cstddef>
#include <vector>

namespace orlo::codegen::detail {

// Replaces heap[0] by `node`: the same heap as a pop followed by a push, in
// one pass. The hole moves down to a leaf along the larger children, then the
// node rises to its place; a stale entry, re-keyed later, usually sinks far.
template <class Node, class Less>
void replace_heap_top(std::vector<Node>& heap, const Node& node, const Less& less) {
  const std::size_t size = heap.size();
  std::size_t hole = 0;
  for (;;) {
    std::size_t child = 2 * hole + 1;
    if (child >= size) break;
    if (child + 1 < size && less(heap[child], heap[child + 1])) ++child;
    heap[hole] = heap[child];
    hole = child;
  }
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (!less(heap[parent], node)) break;
    heap[hole] = heap[parent];
    hole = parent;
  }
  heap[hole] = node;
}

}  // namespace orlo::codegen::detail
