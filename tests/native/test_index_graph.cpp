// The proximity graph natively: its kernels against plain loops (both instruction sets), a build
// that is the same at any thread count, updates kept in step with the index, and every prefix
// and many damaged copies of a graph file refused without reading out of bounds (the sanitizer
// build runs these too).
#include <memory>
#include <random>
#include <set>

#include "common/cpu.hpp"
#include "index/graph_impl.hpp"
#include "index_test_util.hpp"
#include "ostrel_tavrina/graph.hpp"

using namespace index_test;
using ostrel_tavrina::GraphConfig;
using ostrel_tavrina::ProximityGraph;

namespace {

// Fixes the row length and row count for this file, so row i of a byte buffer starts at i * 24.
constexpr int32_t kDim = 24;
constexpr int32_t kCount = 1500;

// Builds a metric 1 index whose row count comes from the buffer length: 36000 bytes / 24 gives
// 1500 rows. With m2 at 0 it has no second stage.
std::unique_ptr<TavrinaL2> l2_index(const std::vector<uint8_t>& rows) {
    Config c;
    c.dim = kDim;
    c.metric = 1;
    c.m1 = 8;
    c.m2 = 0;
    auto ix = std::make_unique<TavrinaL2>(c);
    ix->build(rows.data(), static_cast<int32_t>(rows.size() / kDim));
    return ix;
}

// Only the thread count varies, so two graphs built from the same index through this helper differ
// in no other setting.
GraphConfig small_graph(int threads) {
    GraphConfig gc;
    gc.M = 6;
    gc.ef_construction = 40;
    gc.threads = threads;
    return gc;
}

// The dimensions sit on and around multiples of 8, 16, 32 and 64, so whole blocks, leftovers and
// inputs with no whole block at all are exercised.
TEST(IndexGraph, KernelsMatchPlainLoopsOnBothInstructionSets) {
    std::mt19937 gen(7);
    for (int32_t dim : {1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 130}) {
        std::vector<uint8_t> a(dim), b(dim);
        std::vector<float> pf(dim), w(dim);
        for (int32_t i = 0; i < dim; ++i) {
            a[i] = static_cast<uint8_t>(gen() % 256);
            b[i] = static_cast<uint8_t>(gen() % 256);
            // Gives query values from -40 to about 293, so they also fall outside the 0 to 255
            // range of a byte.
            pf[i] = static_cast<float>(gen() % 100000) / 300.0f - 40.0f;
            w[i] = static_cast<float>(gen() % 1000) / 997.0f;
        }
        // Integer arithmetic is exact, so this sum does not depend on the order in which a kernel
        // adds.
        int64_t want = 0;
        for (int32_t i = 0; i < dim; ++i) want += (int64_t{a[i]} - b[i]) * (int64_t{a[i]} - b[i]);
        EXPECT_EQ(ostrel_tavrina::detail::l2_u8_int_scalar(a.data(), b.data(), dim), want);
        // The code distance: eight lane sums in order, folded as a tree, then the tail.
        float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // For dim 33 this is 32, leaving one element for the tail; for dim 7 it is 0 and the tail
        // does everything.
        const int32_t whole = dim / 8 * 8;
        for (int32_t i = 0; i < whole; ++i) {
            const float d = pf[i] - static_cast<float>(b[i]);
            lanes[i % 8] = lanes[i % 8] + (d * d) * w[i];
        }
        // Float addition is not associative, and the checks below allow no tolerance. A kernel
        // that grouped its sums differently could miss this value in the last bits.
        float ref = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                    ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        for (int32_t i = whole; i < dim; ++i) {
            const float d = pf[i] - static_cast<float>(b[i]);
            ref = ref + (d * d) * w[i];
        }
        EXPECT_EQ(ostrel_tavrina::detail::l2_codes_scalar(pf.data(), nullptr, b.data(), w.data(), dim), ref);
        // Running AVX2 code on a processor without it would fault, so there only the scalar
        // kernels are checked.
        if (!ostrel_common::cpu_has_avx2()) continue;
        EXPECT_EQ(ostrel_tavrina::detail::l2_u8_int_avx2(a.data(), b.data(), dim), want);
        EXPECT_EQ(ostrel_tavrina::detail::l2_codes_avx2(pf.data(), nullptr, b.data(), w.data(), dim), ref);
        // This call passes the query as bytes and leaves the float pointer null. The plain loop
        // covers only float queries, so the scalar kernel is the reference here.
        EXPECT_EQ(ostrel_tavrina::detail::l2_codes_avx2(nullptr, a.data(), b.data(), w.data(), dim),
                  ostrel_tavrina::detail::l2_codes_scalar(nullptr, a.data(), b.data(), w.data(), dim));
    }
}

TEST(IndexGraph, BuildIsTheSameAtAnyThreadCountAndSearchScoresAreExact) {
    const std::vector<uint8_t> rows = clustered_u8(kCount, kDim, 12, 20, 3);
    auto ix = l2_index(rows);
    ProximityGraph one, many;
    one.build(*ix, small_graph(1));
    many.build(*ix, small_graph(4));
    ASSERT_EQ(one.max_level(), many.max_level());
    for (int32_t i = 0; i < kCount; ++i) ASSERT_EQ(one.neighbours(i), many.neighbours(i)) << i;
    std::vector<float> q(kDim);
    // The query copies row 5, bytes 120 to 143, so that row is at distance zero and is expected
    // first.
    for (int32_t j = 0; j < kDim; ++j) q[j] = rows[5 * kDim + j];  // integer query
    std::vector<float> s;
    const SearchResult r = one.search(*ix, q.data(), 10, 30, &s);
    ASSERT_EQ(r.ids.size(), 10u);
    EXPECT_EQ(r.ids[0], 5);
    for (size_t j = 0; j < r.ids.size(); ++j) EXPECT_EQ(s[j], ix->exact_score(r.ids[j], q.data()));
    // The graph search accounts for each vector as either scored exactly or uncertified: 200
    // scored would mean 1300 uncertified.
    EXPECT_EQ(r.exact_evaluated + r.uncertified, kCount);
    EXPECT_GT(r.exact_evaluated, 30);
}

// Each change is made to the index first and then to the graph, which receives the already changed
// index.
TEST(IndexGraph, UpdatesFollowTheIndex) {
    std::vector<uint8_t> rows = clustered_u8(kCount, kDim, 12, 20, 4);
    auto ix = l2_index(rows);
    ProximityGraph g;
    g.build(*ix, small_graph(0));
    // Drop every third vector, then add 300 new ones.
    std::vector<int32_t> keep;
    std::vector<uint8_t> kept;
    // Leaves 1000 of the 1500 rows, packed without gaps: old row 4 lands at position 2, after rows
    // 1 and 2.
    for (int32_t i = 0; i < kCount; ++i)
        if (i % 3 != 0) {
            keep.push_back(i);
            kept.insert(kept.end(), rows.begin() + i * kDim, rows.begin() + (i + 1) * kDim);
        }
    ix->keep_rows(keep.data(), static_cast<int32_t>(keep.size()), kept.data(), nullptr);
    g.keep_vectors(*ix, keep.data(), static_cast<int32_t>(keep.size()));
    const std::vector<uint8_t> more = clustered_u8(300, kDim, 12, 20, 5);
    kept.insert(kept.end(), more.begin(), more.end());
    // Must be read before append_rows raises the count; it is the id of the first new vector,
    // 1000.
    const int32_t first = ix->count;
    // Takes the whole buffer and the new total, 1300, not just the 300 added rows.
    ix->append_rows(kept.data(), nullptr, static_cast<int32_t>(kept.size() / kDim));
    g.add_vectors(*ix, first);
    ASSERT_EQ(g.count(), ix->count);
    // A link left over from before the removal could point past the new count, so each one is
    // range-checked, and links to self are ruled out.
    for (int32_t i = 0; i < g.count(); ++i)
        for (int32_t v : g.neighbours(i)) ASSERT_TRUE(v >= 0 && v < g.count() && v != i);
    std::vector<float> q(more.begin() + 7 * kDim, more.begin() + 8 * kDim);
    const SearchResult r = g.search(*ix, q.data(), 5, 40, nullptr);
    ASSERT_FALSE(r.ids.empty());
    EXPECT_EQ(ix->exact_score(r.ids[0], q.data()), 0.0f);  // the added vector itself
    // A graph that missed an update is refused, never read.
    EXPECT_THROW(g.add_vectors(*ix, first), std::invalid_argument);
}

TEST(IndexGraph, DamagedFilesAreRefused) {
    const std::vector<uint8_t> rows = clustered_u8(400, kDim, 6, 20, 6);
    auto ix = l2_index(rows);
    ProximityGraph g;
    g.build(*ix, small_graph(0));
    TempFile file("graph");
    ASSERT_TRUE(g.save(file.path()));
    const std::vector<char> good = read_bytes(file.path());
    ProximityGraph back;
    // An empty string means success; anything else is the reason for refusal.
    ASSERT_EQ(back.load(file.path(), *ix), "");
    for (int32_t i = 0; i < ix->count; ++i) ASSERT_EQ(back.neighbours(i), g.neighbours(i));
    // Tries every length up to 16, then steps that grow with the length: 16, 18, 20 and so on to
    // 32, then 35. The first failing load must also drop the graph that back already holds.
    for (size_t len = 0; len < good.size(); len += 1 + len / 16) {  // every short prefix
        write_bytes(file.path(), good.data(), len);
        EXPECT_NE(back.load(file.path(), *ix), "") << len;
        EXPECT_FALSE(back.built());
    }
    std::mt19937 gen(9);
    for (int trial = 0; trial < 300; ++trial) {  // random words set to random values
        std::vector<char> bad = good;
        // Picks a 4-byte word after the first 8 bytes, in a way that the write cannot run past the
        // end.
        const size_t at = 8 + 4 * (gen() % ((bad.size() - 8) / 4));
        // About a third of the values span 32 bits; the rest lie between -20 and 979, mixing valid
        // ids (0 to 399) with near misses.
        const int32_t v = static_cast<int32_t>(gen() % 3 == 0 ? gen() : gen() % 1000) - 20;
        std::memcpy(&bad[at], &v, 4);
        write_bytes(file.path(), bad.data(), bad.size());
        // A changed word may still describe a valid graph, so acceptance is allowed; the search
        // then only has to run, its result is not compared.
        if (back.load(file.path(), *ix).empty()) {  // a sound graph: searching it is safe
            std::vector<float> q(rows.begin(), rows.begin() + kDim);
            back.search(*ix, q.data(), 5, 20, nullptr);
        }
    }
}

}  // namespace
