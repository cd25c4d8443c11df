#include "orlo/target/memory.hpp"

// The memory element functions are constexpr in the header. This unit checks
// the region geometry they rely on.

namespace orlo::target {

// The standard region is a whole number of its elements, so no standard
// element straddles the start of the interleaved region.
static_assert(interleaved_base % standard_element_bytes == 0);

}  // namespace orlo::target
