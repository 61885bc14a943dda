// Updates of a built index: rows appended under the build's steps (some far outside their
// range, so their codes saturate) and rows dropped, with and without the partitioned layer;
// certified searches and range searches must equal a double-precision exhaustive search over
// the rows the index holds after each update.
#include <algorithm>
#include <memory>

#include "index_test_util.hpp"
#include "ostrel_tavrina/partitioned.hpp"
#include "ostrel_tavrina/query.hpp"

using namespace index_test;
using ostrel_tavrina::PartitionConfig;
using ostrel_tavrina::PartitionedLayer;

namespace {

constexpr int32_t kDim = 16;

struct Case {
    int metric;
    int float_codes;
};

class Updates : public ::testing::TestWithParam<Case> {};

// Best k row numbers of rows (n x kDim) by the double-precision score, equal scores by row.
std::vector<int> reference(bool l2, const std::vector<uint8_t>& rows, const float* q, int k) {
    const int64_t n = static_cast<int64_t>(rows.size()) / kDim;
    std::vector<std::pair<double, int>> all;
    for (int64_t i = 0; i < n; ++i)
        all.emplace_back(index_test::true_score(l2, rows.data() + i * kDim, q, kDim),
                         static_cast<int>(i));
    std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return l2 ? a.first < b.first : a.first > b.first;
        return a.second < b.second;
    });
    std::vector<int> ids;
    for (int j = 0; j < k && j < static_cast<int>(all.size()); ++j) ids.push_back(all[j].second);
    return ids;
}

void expect_exact(const TavrinaL2& ix, const PartitionedLayer& layer,
                  const std::vector<uint8_t>& rows, const std::vector<float>& queries) {
    const bool l2 = ix.cfg.metric == 1;
    for (size_t at = 0; at < queries.size(); at += kDim) {
        const float* q = queries.data() + at;
        const std::vector<int> want = reference(l2, rows, q, 9);
        const SearchResult flat = ix.search_certified(q, 9, false, nullptr);
        EXPECT_EQ(flat.ids, want);
        EXPECT_EQ(flat.bound_violations, 0);
        EXPECT_EQ(flat.exact_evaluated + flat.excluded_count, ix.count);
        const ostrel_tavrina::PartitionedResult pr = layer.search(q, 9, {}, nullptr);
        EXPECT_EQ(pr.result.ids, want);
        EXPECT_EQ(pr.result.uncertified, 0);
        EXPECT_EQ(pr.result.exact_evaluated + pr.result.excluded_count, ix.count);
        // Range search halfway between the 8th and 9th scores takes exactly the 8 best.
        if (want.size() < 9) continue;
        const auto score = [&](int id) {
            return index_test::true_score(l2, rows.data() + int64_t{id} * kDim, q, kDim);
        };
        const double s8 = score(want[7]), s9 = score(want[8]);
        if (std::fabs(s8 - s9) < 1e-3 * (1.0 + std::fabs(s9))) continue;  // too close for floats
        const ostrel_tavrina::RangeAnswers a =
            ostrel_tavrina::range_search_queries(ix, q, 1, static_cast<float>((s8 + s9) / 2), 1);
        EXPECT_EQ(a.ids, std::vector<int64_t>(want.begin(), want.begin() + 8));
        EXPECT_EQ(a.lims, (std::vector<int64_t>{0, 8}));
        EXPECT_LE(a.rescored[0], ix.count);
    }
}

}  // namespace

TEST_P(Updates, AppendedAndDroppedRowsKeepSearchesExact) {
    Config c;
    c.dim = kDim;
    c.metric = GetParam().metric;
    c.float_codes = GetParam().float_codes;
    c.m1 = 8;
    c.m2 = 0;
    c.learned_basis = 1;
    // Built from rows in a narrow range; half of the appended rows span every byte value.
    std::vector<uint8_t> rows = clustered_u8(600, kDim, 5, 10, 7);
    for (uint8_t& v : rows) v = static_cast<uint8_t>(100 + v / 8);
    TavrinaL2 ix(c);
    ix.build(rows.data(), 600);
    PartitionedLayer layer;
    PartitionConfig pc;
    pc.groups = 12;
    layer.build(ix, pc);
    std::vector<float> queries;
    const std::vector<uint8_t> qs = clustered_u8(6, kDim, 3, 40, 11);
    for (uint8_t v : qs) queries.push_back(static_cast<float>(v));

    const std::vector<uint8_t> wide = clustered_u8(300, kDim, 4, 30, 9);
    std::vector<uint8_t> grown = rows;
    grown.insert(grown.end(), wide.begin(), wide.end());
    ix.append_rows(grown.data(), nullptr, 900);
    layer.add_vectors(ix, 600);
    if (c.float_codes == 0) EXPECT_FALSE(ix.clipped(1).empty());
    expect_exact(ix, layer, grown, queries);

    // Drop every third row and all of one cluster's appended rows.
    std::vector<int32_t> keep;
    std::vector<uint8_t> kept;
    for (int32_t i = 0; i < 900; ++i) {
        if (i % 3 == 0 || (i >= 600 && i < 700)) continue;
        keep.push_back(i);
        kept.insert(kept.end(), grown.begin() + int64_t{i} * kDim, grown.begin() + int64_t{i + 1} * kDim);
    }
    const int32_t n = static_cast<int32_t>(keep.size());
    ix.keep_rows(keep.data(), n, kept.data(), nullptr);
    layer.keep_vectors(ix, keep.data(), n);
    EXPECT_EQ(ix.count, n);
    for (const auto& e : ix.clipped(1)) EXPECT_LT(e.first, n);
    expect_exact(ix, layer, kept, queries);
}

INSTANTIATE_TEST_SUITE_P(Index, Updates,
                         ::testing::Values(Case{1, 0}, Case{0, 0}, Case{1, 1}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.metric == 1 ? "L2" : "Cosine") +
                                    (i.param.float_codes ? "Float" : "Int8");
                         });

TEST(IndexUpdates, RefusedUpdatesLeaveTheIndexAsItWas) {
    Config c;
    c.dim = kDim;
    c.metric = 1;
    c.m1 = 8;
    c.m2 = 0;
    const std::vector<uint8_t> rows = clustered_u8(50, kDim, 3, 20, 3);
    TavrinaL2 ix(c);
    EXPECT_THROW(ix.append_rows(rows.data(), nullptr, 50), std::invalid_argument);  // unbuilt
    ix.build(rows.data(), 40);
    const std::vector<float> f(50 * kDim, 1.0f);
    EXPECT_THROW(ix.append_rows(nullptr, f.data(), 50), std::invalid_argument);  // other kind
    EXPECT_THROW(ix.append_rows(rows.data(), nullptr, 30), std::invalid_argument);  // fewer
    const int32_t unordered[2] = {5, 3};
    EXPECT_THROW(ix.keep_rows(unordered, 2, rows.data(), nullptr), std::invalid_argument);
    const int32_t outside[1] = {40};
    EXPECT_THROW(ix.keep_rows(outside, 1, rows.data(), nullptr), std::invalid_argument);
    EXPECT_EQ(ix.count, 40);
    const SearchResult r = ix.search_certified(f.data(), 3, false, nullptr);
    EXPECT_EQ(r.ids.size(), 3u);
}
