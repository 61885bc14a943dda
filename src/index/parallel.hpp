// OpenMP helpers of the index: the common team queries and static split, and the sizes below
// which the index's loops stay on the calling thread.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/interrupt.hpp"
#include "common/omp_exception.hpp"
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

// task(i) for i in [0, count) on a team of `threads`, `block` tasks at a time: a block's tasks
// run under a dynamic schedule of `chunk` (their costs differ), the first exception a block
// throws is rethrown once it is done, and a pending interrupt is taken between blocks.
template <typename Task>
void run_in_blocks(int64_t count, int64_t block, int threads, int chunk, const Task& task) {
    ostrel_common::OmpExceptionCapture errors;
    for (int64_t begin = 0; begin < count; begin += block) {
        const int64_t end = std::min(count, begin + block);
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
        for (int64_t i = begin; i < end; ++i) errors.run([&] { task(i); });
        errors.rethrow();
        ostrel_common::check_interrupt();
    }
}

}  // namespace ostrel_tavrina::detail
