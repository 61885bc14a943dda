// OpenMP helpers of the index: the common team queries and static split, and the sizes below
// which the index's loops stay on the calling thread.
#pragma once

#include <cstdint>

#include "common/parallel.hpp"

namespace ostrel_tavrina::detail {

using ostrel_common::Block;
using ostrel_common::for_each_share;
using ostrel_common::max_threads;
using ostrel_common::my_block;
using ostrel_common::num_threads;
using ostrel_common::static_block;
using ostrel_common::thread_num;

// Below these sizes a parallel region costs more than it saves; the results do not depend on
// the team size, so small inputs simply run on the calling thread.
inline constexpr int64_t kParallelBounds = 8192;  // bound scans, blend, certificate
inline constexpr int64_t kParallelExact = 512;    // exact scores of dim-wide rows
inline constexpr int64_t kParallelBuild = 256;    // projections of vectors onto the bases

// Vectors a single search scans between two chances to take a pending interrupt.
inline constexpr int64_t kInterruptVectors = int64_t{1} << 18;

// A chance to take a pending interrupt (ostrel_common::check_interrupt), on the thread that
// called the search only: inside a parallel region (a batch's worker) it does nothing, the
// batch loop takes it between its blocks.
void interrupt_point();

}  // namespace ostrel_tavrina::detail
