// The partitioned layer checked by brute force: every group bound below the true distance of
// every member, every excluded vector truly worse than the k-th result, certified searches equal
// to the exhaustive search, budgets reporting what they left unchecked, files round-tripping.
#include <map>
#include <memory>
#include <set>

#include "index/kmeans.hpp"
#include "index_test_util.hpp"
#include "ostrel_tavrina/partitioned.hpp"

using namespace index_test;
using ostrel_tavrina::PartitionBudget;
using ostrel_tavrina::PartitionConfig;
using ostrel_tavrina::PartitionedLayer;
using ostrel_tavrina::PartitionedResult;

namespace {

constexpr int32_t kDim = 16;

// Rows of kDim bytes, each cluster's rows stored together.
std::vector<uint8_t> cluster_order(int64_t n, int clusters, int spread, uint32_t seed) {
    return clustered_u8(n, kDim, clusters, spread, seed, true);
}

struct Case {
    int metric;
    int float_codes;
    int learned;
    int m1;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    return std::string(c.metric == 1 ? "L2" : "Cosine") + (c.float_codes ? "Float" : "Int8") +
           (c.learned ? "Learned" : "Random") + "M" + std::to_string(c.m1);
}

constexpr int64_t kCount = 6000;

// Exact score of a row in double: squared distance under L2, else the cosine.
double true_score(bool l2, const uint8_t* row, const float* q) {
    return index_test::true_score(l2, row, q, kDim);
}

// Squared distance in the space of the group bounds: raw rows under L2, unit rows and unit
// query under cosine.
double bound_space_d2(bool l2, const uint8_t* row, const float* q) {
    if (l2) return true_score(true, row, q);
    return 2.0 - 2.0 * true_score(false, row, q);
}

// The k best ids by the index's exact scores: ascending (score, id) under L2, descending score
// with equal scores by ascending id under cosine.
std::vector<int> exhaustive(const TavrinaL2& ix, const float* q, int32_t k) {
    std::vector<std::pair<float, int>> all;
    for (int32_t i = 0; i < ix.count; ++i) all.emplace_back(ix.exact_score(i, q), i);
    const bool l2 = ix.cfg.metric == 1;
    std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return l2 ? a.first < b.first : a.first > b.first;
        return a.second < b.second;
    });
    std::vector<int> ids;
    for (int32_t j = 0; j < k && j < static_cast<int32_t>(all.size()); ++j)
        ids.push_back(all[static_cast<size_t>(j)].second);
    return ids;
}

class Partitioned : public ::testing::TestWithParam<Case> {
  protected:
    struct Built {
        std::vector<uint8_t> data;
        std::unique_ptr<TavrinaL2> ix;
        PartitionedLayer layer;
    };
    static const Built& built_for(const Case& c) {
        static std::map<std::string, std::unique_ptr<Built>> cache;
        auto& slot = cache[std::to_string(c.metric) + std::to_string(c.float_codes) +
                           std::to_string(c.learned) + std::to_string(c.m1)];
        if (!slot) {
            slot = std::make_unique<Built>();
            slot->data = cluster_order(kCount, 12, 20, 3);
            Config cfg;
            cfg.dim = kDim;
            cfg.m1 = c.m1;
            cfg.m2 = 0;
            cfg.metric = c.metric;
            cfg.float_codes = c.float_codes;
            cfg.learned_basis = c.learned;
            slot->ix = std::make_unique<TavrinaL2>(cfg);
            slot->ix->build(slot->data.data(), static_cast<int32_t>(kCount));
            PartitionConfig pc;
            pc.groups = 40;
            pc.sample = 2000;
            slot->layer.build(*slot->ix, pc);
        }
        return *slot;
    }
    static std::vector<std::vector<float>> queries(const Built& b) {
        std::vector<std::vector<float>> qs;
        for (int64_t row : {int64_t{5}, kCount / 2 + 3, kCount - 1}) {
            qs.emplace_back(b.data.begin() + row * kDim, b.data.begin() + (row + 1) * kDim);
            qs.push_back(query_near(b.data, kDim, std::max<int64_t>(row - 1, 0), static_cast<uint32_t>(row)));
        }
        std::mt19937 gen(9);  // far from every cluster
        std::vector<float> far(kDim);
        for (float& v : far) v = static_cast<float>(gen() % 256);
        qs.push_back(far);
        return qs;
    }
};

TEST_P(Partitioned, GroupsCoverEveryVectorOnce) {
    const Built& b = built_for(GetParam());
    std::vector<int> seen(kCount, 0);
    for (int32_t g = 0; g < b.layer.groups(); ++g) {
        const std::vector<int32_t> mem = b.layer.members(g);
        ASSERT_TRUE(std::is_sorted(mem.begin(), mem.end()));
        for (int32_t id : mem) ++seen[id];
    }
    for (int64_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], 1) << i;
}

TEST_P(Partitioned, GroupBoundsHoldForEveryMember) {
    const Built& b = built_for(GetParam());
    const bool l2 = GetParam().metric == 1;
    for (const auto& q : queries(b)) {
        const std::vector<float> lb = b.layer.group_bounds(q.data());
        ASSERT_EQ(lb.size(), static_cast<size_t>(b.layer.groups()));
        int tight = 0;
        for (int32_t g = 0; g < b.layer.groups(); ++g) {
            double best = 1e300;
            for (int32_t id : b.layer.members(g))
                best = std::min(best, bound_space_d2(l2, b.data.data() + id * kDim, q.data()));
            const double scale = l2 ? 2.0 * (255.0 * 255.0 * kDim) : 2.0;
            ASSERT_LE(lb[g], best + 3e-5 * scale) << "group " << g;
            tight += lb[g] > 0.0f;
        }
        if (&q == &queries(b).back()) EXPECT_GT(tight, 0);  // the bounds are not all zero
    }
}

TEST_P(Partitioned, CertifiedSearchIsTheExhaustiveSearch) {
    const Built& b = built_for(GetParam());
    const bool l2 = GetParam().metric == 1;
    int64_t groups_skipped = 0, vectors_skipped = 0;
    for (int32_t k : {1, 7, 50}) {
        for (const auto& q : queries(b)) {
            std::vector<float> scores;
            const PartitionedResult pr = b.layer.search(q.data(), k, PartitionBudget{}, &scores, true);
            const SearchResult& r = pr.result;
            ASSERT_EQ(r.ids, exhaustive(*b.ix, q.data(), k)) << "k " << k;
            ASSERT_EQ(scores.size(), r.ids.size());
            for (size_t j = 0; j < r.ids.size(); ++j)
                ASSERT_EQ(scores[j], b.ix->exact_score(r.ids[j], q.data()));
            EXPECT_EQ(r.uncertified, 0);
            EXPECT_EQ(r.exact_evaluated + r.excluded_count, kCount);
            EXPECT_EQ(r.bound_violations, 0);
            EXPECT_EQ(r.kth_score, scores.back());
            groups_skipped += pr.groups_excluded;
            vectors_skipped += r.excluded_count;
            ASSERT_EQ(r.excluded_ids.size(), static_cast<size_t>(r.excluded_count));
            const double kth = true_score(l2, b.data.data() + r.ids.back() * kDim, q.data());
            const std::set<int> results(r.ids.begin(), r.ids.end());
            for (int64_t id : r.excluded_ids) {
                ASSERT_EQ(results.count(static_cast<int>(id)), 0u);
                const double s = true_score(l2, b.data.data() + id * kDim, q.data());
                if (l2)
                    ASSERT_GT(s, kth) << id;
                else
                    ASSERT_LT(s, kth) << id;
            }
        }
    }
    // The layer does skip work: whole groups by their bound, vectors by theirs.
    EXPECT_GT(groups_skipped, 0);
    EXPECT_GT(vectors_skipped, 0);
}

// A budget stops early: the answer may miss vectors, and exactly the vectors neither rescored
// nor excluded are reported unchecked; the exclusions still hold.
TEST_P(Partitioned, BudgetsReportWhatStayedUnchecked) {
    const Built& b = built_for(GetParam());
    const bool l2 = GetParam().metric == 1;
    struct Budget {
        int64_t groups, vectors;
    };
    for (const Budget bud : {Budget{1, 0}, Budget{3, 0}, Budget{0, 400}, Budget{2, 100}}) {
        for (const auto& q : queries(b)) {
            PartitionBudget budget;
            budget.max_groups = bud.groups;
            budget.max_vectors = bud.vectors;
            const PartitionedResult pr = b.layer.search(q.data(), 10, budget, nullptr, true);
            const SearchResult& r = pr.result;
            if (bud.groups > 0) EXPECT_LE(pr.groups_visited, bud.groups);
            EXPECT_EQ(r.exact_evaluated + r.excluded_count + r.uncertified, kCount);
            ASSERT_EQ(r.excluded_ids.size(), static_cast<size_t>(r.excluded_count));
            ASSERT_EQ(r.ids.size(), 10u);
            const double kth = true_score(l2, b.data.data() + r.ids.back() * kDim, q.data());
            for (int64_t id : r.excluded_ids) {
                const double s = true_score(l2, b.data.data() + id * kDim, q.data());
                if (l2)
                    ASSERT_GT(s, kth) << id;
                else
                    ASSERT_LT(s, kth) << id;
            }
            // A result with nothing unchecked is the exhaustive one.
            if (r.uncertified == 0) {
                EXPECT_EQ(r.ids, exhaustive(*b.ix, q.data(), 10));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, Partitioned,
                         ::testing::Values(Case{1, 0, 0, 6}, Case{1, 0, 1, 6}, Case{1, 1, 1, 8},
                                           Case{0, 0, 0, 6}, Case{0, 0, 1, 6}, Case{0, 1, 1, 8},
                                           // int8 codes read in two steps (head and rest)
                                           Case{1, 0, 1, 16}, Case{0, 0, 0, 16},
                                           Case{1, 0, 0, 15}),
                         case_name);

Config small_config(int metric) {
    Config cfg;
    cfg.dim = kDim;
    cfg.m1 = 8;
    cfg.m2 = 0;
    cfg.metric = metric;
    cfg.learned_basis = 1;
    return cfg;
}

TEST(PartitionedLayerBuild, SameSeedSameGroupsOtherSeedOtherGroups) {
    const auto data = cluster_order(3000, 6, 25, 4);
    TavrinaL2 ix(small_config(1));
    ix.build(data.data(), 3000);
    PartitionConfig pc;
    pc.groups = 16;
    pc.sample = 700;
    PartitionedLayer a, b, c;
    a.build(ix, pc);
    b.build(ix, pc);
    pc.seed = 7;
    c.build(ix, pc);
    bool differ = false;
    for (int32_t g = 0; g < 16; ++g) {
        EXPECT_EQ(a.members(g), b.members(g));
        differ = differ || a.members(g) != c.members(g);
    }
    EXPECT_TRUE(differ);
}

TEST(PartitionedLayerBuild, Refusals) {
    const auto data = cluster_order(200, 3, 10, 5);
    PartitionConfig pc;
    pc.groups = 8;
    {
        TavrinaL2 ix(small_config(1));
        PartitionedLayer layer;
        EXPECT_THROW(layer.build(ix, pc), std::invalid_argument);  // unbuilt
        ix.build(data.data(), 200);
        pc.groups = 0;
        EXPECT_THROW(layer.build(ix, pc), std::invalid_argument);
        pc.groups = 500;  // more groups than vectors: one vector per group at most
        layer.build(ix, pc);
        EXPECT_EQ(layer.groups(), 200);
        const std::vector<float> q(data.begin(), data.begin() + kDim);
        EXPECT_EQ(layer.search(q.data(), 3, PartitionBudget{}, nullptr).result.ids,
                  exhaustive(ix, q.data(), 3));
    }
    {
        Config cfg = small_config(0);
        cfg.normalize = false;
        TavrinaL2 ix(cfg);
        ix.build(data.data(), 200);
        PartitionedLayer layer;
        pc.groups = 8;
        EXPECT_THROW(layer.build(ix, pc), std::invalid_argument);
    }
}

TEST(PartitionedLayerBuild, StaleLayerAnswersNothing) {
    const auto data = cluster_order(500, 4, 10, 6);
    const auto other = cluster_order(400, 4, 10, 7);
    TavrinaL2 ix(small_config(1));
    ix.build(data.data(), 500);
    PartitionedLayer layer;
    PartitionConfig pc;
    pc.groups = 5;
    layer.build(ix, pc);
    const std::vector<float> q(data.begin(), data.begin() + kDim);
    EXPECT_EQ(layer.search(q.data(), 3, PartitionBudget{}, nullptr).result.ids.size(), 3u);
    EXPECT_TRUE(layer.search(q.data(), 0, PartitionBudget{}, nullptr).result.ids.empty());
    ix.build(other.data(), 400);
    EXPECT_TRUE(layer.search(q.data(), 3, PartitionBudget{}, nullptr).result.ids.empty());
}

// Vectors whose int8 codes clip (stored after the vectors that decide the steps) are rescored
// whenever their group is visited, so certified searches stay exhaustive.
TEST(PartitionedLayerBuild, ClippedCodesStayExact) {
    constexpr int64_t n = 100000 + 1500;
    std::vector<uint8_t> data(static_cast<size_t>(n) * kDim);
    std::mt19937 gen(11);
    for (int64_t i = 0; i < n; ++i)
        for (int j = 0; j < kDim; ++j) {
            const bool late = i >= 100000;
            const bool hot = late ? j < 8 : j >= 8;
            data[i * kDim + j] = static_cast<uint8_t>(hot ? 180 + gen() % 60 : gen() % 10);
        }
    Config cfg = small_config(1);
    cfg.learned_basis = 0;
    TavrinaL2 ix(cfg);
    ix.build(data.data(), static_cast<int32_t>(n));
    ASSERT_FALSE(ix.clipped(1).empty());
    PartitionedLayer layer;
    PartitionConfig pc;
    pc.groups = 64;
    pc.sample = 5000;
    layer.build(ix, pc);
    for (int64_t row : {ix.clipped(1).front().first, ix.clipped(1).back().first, 100000 + 3, 17}) {
        const std::vector<float> q(data.begin() + row * kDim, data.begin() + (row + 1) * kDim);
        const SearchResult r = layer.search(q.data(), 10, PartitionBudget{}, nullptr).result;
        EXPECT_EQ(r.ids, exhaustive(ix, q.data(), 10)) << row;
        EXPECT_EQ(r.uncertified, 0);
    }
}

TEST(PartitionedLayerFiles, RoundTripAndRejections) {
    const auto data = cluster_order(2000, 5, 15, 8);
    TavrinaL2 ix(small_config(1));
    ix.build(data.data(), 2000);
    PartitionedLayer layer;
    PartitionConfig pc;
    pc.groups = 12;
    layer.build(ix, pc);
    TempFile f("layer");
    ASSERT_TRUE(layer.save(f.path()));
    PartitionedLayer back;
    ASSERT_TRUE(back.load(f.path(), ix));
    ASSERT_EQ(back.groups(), 12);
    for (int32_t g = 0; g < 12; ++g) EXPECT_EQ(back.members(g), layer.members(g));
    for (int64_t row : {3, 1500}) {
        const std::vector<float> q = query_near(data, kDim, row, 2);
        const PartitionedResult a = layer.search(q.data(), 5, PartitionBudget{2, 0}, nullptr);
        const PartitionedResult b = back.search(q.data(), 5, PartitionBudget{2, 0}, nullptr);
        EXPECT_EQ(a.result.ids, b.result.ids);
        EXPECT_EQ(a.result.uncertified, b.result.uncertified);
        EXPECT_EQ(a.result.excluded_count, b.result.excluded_count);
    }
    const std::vector<char> bytes = read_bytes(f.path());
    TempFile g("bad");
    const auto rejects = [&](const std::vector<char>& content) {
        write_bytes(g.path(), content.data(), content.size());
        PartitionedLayer x;
        const bool ok = x.load(g.path(), ix);
        return !ok && !x.built();
    };
    // Truncated anywhere, a wrong magic, a header of another index, ids that repeat.
    for (size_t cut : {size_t{4}, size_t{20}, size_t{30}, bytes.size() / 2, bytes.size() - 1})
        EXPECT_TRUE(rejects(std::vector<char>(bytes.begin(), bytes.begin() + cut))) << cut;
    std::vector<char> bad = bytes;
    bad[0] = 'X';
    EXPECT_TRUE(rejects(bad));
    bad = bytes;
    int32_t wrong_count = 1999;
    std::memcpy(bad.data() + 12, &wrong_count, 4);
    EXPECT_TRUE(rejects(bad));
    bad = bytes;
    std::memcpy(bad.data() + 24 + 4, bad.data() + 24, 4);  // id 1 becomes a copy of id 0
    EXPECT_TRUE(rejects(bad));
    bad = bytes;
    int32_t big = 5000;  // a member id beyond the index
    std::memcpy(bad.data() + 24, &big, 4);
    EXPECT_TRUE(rejects(bad));
    // Another index (other count) refuses the file.
    TavrinaL2 other(small_config(1));
    other.build(data.data(), 1000);
    PartitionedLayer x;
    EXPECT_FALSE(x.load(f.path(), other));
}

// The order of the members within a group in a file does not matter: a file listing them by
// id (as files were written before members were kept by distance to their centroid) loads to a
// layer that answers exactly as the one saved, with the same counts.
TEST(PartitionedLayerFiles, MembersInIdOrderLoadTheSameLayer) {
    const auto data = cluster_order(3000, 6, 25, 12);
    Config cfg = small_config(1);
    cfg.m1 = 16;  // int8 codes read in two steps
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 3000);
    PartitionedLayer layer;
    PartitionConfig pc;
    pc.groups = 15;
    layer.build(ix, pc);
    TempFile f("layer");
    ASSERT_TRUE(layer.save(f.path()));
    std::vector<char> bytes = read_bytes(f.path());
    // Header: magic, dim, count, m, groups; then the ids and the group offsets.
    int32_t count = 0, groups = 0;
    std::memcpy(&count, bytes.data() + 12, 4);
    std::memcpy(&groups, bytes.data() + 20, 4);
    std::vector<int32_t> ids(static_cast<size_t>(count)), offsets(static_cast<size_t>(groups) + 1);
    std::memcpy(ids.data(), bytes.data() + 24, ids.size() * 4);
    std::memcpy(offsets.data(), bytes.data() + 24 + ids.size() * 4, offsets.size() * 4);
    bool reordered = false;
    for (int32_t g = 0; g < groups; ++g) {
        const auto first = ids.begin() + offsets[static_cast<size_t>(g)];
        const auto last = ids.begin() + offsets[static_cast<size_t>(g) + 1];
        reordered = reordered || !std::is_sorted(first, last);
        std::sort(first, last);
    }
    EXPECT_TRUE(reordered);  // the saved order was not the id order
    std::memcpy(bytes.data() + 24, ids.data(), ids.size() * 4);
    TempFile g("by_id");
    write_bytes(g.path(), bytes.data(), bytes.size());
    PartitionedLayer back;
    ASSERT_TRUE(back.load(g.path(), ix));
    for (int64_t row : {7, 1200, 2999}) {
        const std::vector<float> q = query_near(data, kDim, row, 4);
        for (const PartitionBudget budget : {PartitionBudget{}, PartitionBudget{3, 0}}) {
            std::vector<float> sa, sb;
            const PartitionedResult a = layer.search(q.data(), 9, budget, &sa, true);
            const PartitionedResult b = back.search(q.data(), 9, budget, &sb, true);
            EXPECT_EQ(a.result.ids, b.result.ids);
            EXPECT_EQ(sa, sb);
            EXPECT_EQ(a.result.excluded_ids, b.result.excluded_ids);
            EXPECT_EQ(a.result.exact_evaluated, b.result.exact_evaluated);
            EXPECT_EQ(a.result.scanned, b.result.scanned);
            EXPECT_EQ(a.result.uncertified, b.result.uncertified);
            EXPECT_EQ(a.groups_visited, b.groups_visited);
        }
    }
}

}  // namespace

namespace {

// The AVX2 nearest-centroid kernel and its scalar twin give the same assignment, ties to the
// smaller centroid number included.
TEST(PartitionedKmeans, KernelsAgreeAndTiesGoToTheSmallerCentroid) {
    for (int32_t m : {1, 5, 8, 13}) {
        for (int32_t groups : {1, 7, 8, 19}) {
            const std::vector<float> c = uniform_f32(groups, m, 1 + m);
            std::vector<float> rows = uniform_f32(103, m, 2 + groups);
            std::copy_n(c.begin(), m, rows.begin());  // a row on centroid 0
            ostrel_tavrina::detail::CentroidPanels cp;
            cp.set(c.data(), groups, m);
            std::vector<int32_t> a(103), b(103);
            ostrel_tavrina::detail::nearest_centroids(cp, rows.data(), 103, a.data());
            ostrel_tavrina::detail::nearest_centroids_scalar(cp, rows.data(), 103, b.data());
            EXPECT_EQ(a, b) << m << " " << groups;
            EXPECT_EQ(a[0], 0);
        }
    }
    // Two equal centroids: the first wins.
    const std::vector<float> c = {1, 2, 1, 2, 5, 5};
    const std::vector<float> row = {1, 2};
    ostrel_tavrina::detail::CentroidPanels cp;
    cp.set(c.data(), 3, 2);
    int32_t g = -1;
    ostrel_tavrina::detail::nearest_centroids(cp, row.data(), 1, &g);
    EXPECT_EQ(g, 0);
}

}  // namespace

namespace {

// Small budgets order only the nearest groups first; skipping many excluded groups reaches the
// rest of the order, which must then be ordered too. The accounting stays exact either way.
TEST(PartitionedLayerBudget, ManyExcludedGroupsBeforeTheBudgetIsSpent) {
    const auto data = cluster_order(9000, 30, 6, 12);
    TavrinaL2 ix(small_config(1));
    ix.build(data.data(), 9000);
    PartitionedLayer layer;
    PartitionConfig pc;
    pc.groups = 400;
    layer.build(ix, pc);
    int32_t most_passed = 0;
    for (int64_t row : {0, 4000, 8999}) {
        const std::vector<float> q(data.begin() + row * kDim, data.begin() + (row + 1) * kDim);
        for (int64_t budget : {1, 2, 5}) {
            const PartitionedResult pr =
                layer.search(q.data(), 5, PartitionBudget{budget, 0}, nullptr, true);
            const SearchResult& r = pr.result;
            EXPECT_LE(pr.groups_visited, budget);
            EXPECT_EQ(r.exact_evaluated + r.excluded_count + r.uncertified, 9000);
            const double kth = true_score(true, data.data() + r.ids.back() * kDim, q.data());
            for (int64_t id : r.excluded_ids)
                ASSERT_GT(true_score(true, data.data() + id * kDim, q.data()), kth) << id;
            most_passed = std::max(most_passed, pr.groups_visited + pr.groups_excluded);
            if (r.uncertified == 0) EXPECT_EQ(r.ids, exhaustive(ix, q.data(), 5));
        }
    }
    EXPECT_GT(most_passed, 2 * 5 + 64);
}

}  // namespace
