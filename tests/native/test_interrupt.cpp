// Long operations take a pending interrupt: each calls the installed check between blocks, lets
// its exception through, and runs normally again afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "ostrel_nano/balancer.hpp"
#include "ostrel_nano/safetensors.hpp"
#include "ostrel_nano/tokenizer.hpp"
#include "ostrel_nano/xfactor.hpp"
#include "ostrel_tavrina/partitioned.hpp"
#include "ostrel_tavrina/query.hpp"
#include "test_tmp.hpp"

namespace {

// An empty type outside the std::exception hierarchy, so a handler for std::exception cannot catch
// it on its way out.
struct Interrupted {};

int checks = 0;
int throw_at = 0;  // the check throws on this call (0: never)

void counting_check() {
    // Counting comes before the comparison, so the first call is number 1 and a throw_at of 0
    // never matches. On a throw, checks is left equal to throw_at.
    if (++checks == throw_at) throw Interrupted{};
}

struct Operation {
    const char* name;
    std::function<void()> run;
};

std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 1000);
    return v;
}

const ostrel_nano::WeightMap& big_model() {
    // Built once, on first use. Tensor "a" has 3 << 20 = 3,145,728 floats, while "b" has only 10.
    static const ostrel_nano::WeightMap m = {{"a", ramp(3 << 20, 0.5f)}, {"b", ramp(10, 1.0f)}};
    return m;
}

std::vector<ostrel_nano::BlendWeight> halves() {
    std::vector<ostrel_nano::BlendWeight> w(2);
    // The two alphas sum to 1; only the second entry gets a theta here.
    w[0].alpha = w[1].alpha = 0.5;
    w[1].theta = 0.5;
    return w;
}

const std::vector<float>& table() {
    static const std::vector<float> t = [] {
        std::vector<float> v(3000 * 96);
        // The remainder is 0 to 100, so values run from -50 to 50; for i = 1, 7919 % 101 = 41
        // gives -9.
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>((i * 7919) % 101) - 50.0f;
        return v;
    }();
    return t;
}

const std::string& weights_path() {
    // Written once per process. The header's one F32 tensor of shape [2] takes 8 bytes, matching
    // data_offsets and the 8 bytes of data.
    static const std::string path = write_weights_file(
        test_tmp_path("interrupt_", "w.st"),
        R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0'));
    return path;
}

// An index large enough for single searches to pass several interrupt points, with its layer.
struct BigIndex {
    std::vector<float> rows;
    std::unique_ptr<ostrel_tavrina::TavrinaL2> ix;
    ostrel_tavrina::PartitionedLayer layer;
    std::vector<float> queries;
};

const BigIndex& big_index() {
    // Built on the first call and never deleted, so the reference stays valid until exit. That
    // call falls inside the first counted run: checks made while building would raise that count
    // above those of later runs.
    static const BigIndex* b = [] {
        auto* out = new BigIndex;
        constexpr int32_t n = 600000, dim = 8;
        out->rows.resize(static_cast<size_t>(n) * dim);
        for (size_t i = 0; i < out->rows.size(); ++i)
            out->rows[i] = static_cast<float>((i * 2654435761u) % 1009) * 0.01f;
        ostrel_tavrina::Config cfg;
        cfg.dim = dim;
        cfg.metric = 1;
        cfg.m1 = 4;
        cfg.m2 = 0;
        out->ix = std::make_unique<ostrel_tavrina::TavrinaL2>(cfg);
        out->ix->build_rows(out->rows.data(), n);
        ostrel_tavrina::PartitionConfig pc;
        pc.groups = 8;
        pc.sample = 4096;
        pc.iterations = 2;
        out->layer.build(*out->ix, pc);
        // The first 200 rows double as queries, so nq in search_big must not exceed 200;
        // index_batch uses them all.
        out->queries.assign(out->rows.begin(), out->rows.begin() + 200 * dim);
        return out;
    }();
    return *b;
}

void search_big(ostrel_tavrina::SearchMode mode, int64_t nq, int32_t k = 5) {
    ostrel_tavrina::QueryOptions opt;
    opt.k = k;
    opt.mode = mode;
    const BigIndex& b = big_index();
    ostrel_tavrina::search_queries(*b.ix, &b.layer, b.queries.data(), nq, opt);
}

// The lambdas delay all work until run() is called, so listing an operation builds no index and
// writes no file.
const Operation kOperations[] = {
    {"index_certified", [] { search_big(ostrel_tavrina::SearchMode::certified, 1); }},
    {"index_staged", [] { search_big(ostrel_tavrina::SearchMode::staged, 1); }},
    // So many results that no group can be skipped: every member is held.
    {"index_partitioned",
     [] { search_big(ostrel_tavrina::SearchMode::partitioned, 1, 400000); }},
    {"index_batch", [] { search_big(ostrel_tavrina::SearchMode::certified, 200); }},
    {"blend",
     [] {
         ostrel_nano::WeightBalancer().blend({big_model(), big_model()}, halves());
     }},
    {"blend_with_rotation",
     [] {
         ostrel_nano::WeightBalancer().blend_with_rotation({big_model(), big_model()}, halves());
     }},
    {"xfactor", [] { ostrel_nano::XFactor(table().data(), 3000, 96, 0.95); }},
    {"encode", [] { ostrel_nano::SpectralTokenizer(64).encode(std::string(100000, 'x')); }},
    {"safetensors", [] { ostrel_nano::Safetensors{weights_path()}; }},
};

class Interrupt : public ::testing::TestWithParam<Operation> {
  protected:
    // The counters are globals shared by every test in the process, so each test starts by
    // clearing them.
    void SetUp() override {
        checks = 0;
        throw_at = 0;
        ostrel_common::set_interrupt_check(&counting_check);
    }
    void TearDown() override { ostrel_common::set_interrupt_check(nullptr); }
};

TEST_P(Interrupt, EveryCheckPointStopsTheCallAndTheNextCallRuns) {
    const Operation& op = GetParam();
    op.run();
    const int points = checks;
    // With no check points, the loop below would get at = 0, which never throws, so the test ends
    // here instead.
    ASSERT_GT(points, 0);
    // Stopping at the first, a middle and the last check point: the exception passes through.
    for (int at : {1, (points + 1) / 2, points}) {
        // With points = 5 the stops are 1, 3 and 5; with points = 1 all three are 1.
        checks = 0;
        throw_at = at;
        EXPECT_THROW(op.run(), Interrupted) << at;
        // Equality shows that no further check ran after the throw, so the operation really
        // stopped there.
        EXPECT_EQ(checks, at);
    }
    throw_at = 0;
    checks = 0;
    op.run();
    // The same count as the first run shows that the three aborted runs left nothing behind that
    // shortens or lengthens the work.
    EXPECT_EQ(checks, points);
}

INSTANTIATE_TEST_SUITE_P(LongOperations, Interrupt, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                             // The name becomes part of the test's name, so entries in kOperations
                             // need unique names of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(InterruptCheck, NothingInstalledDoesNothing) {
    ostrel_common::set_interrupt_check(nullptr);
    EXPECT_NO_THROW(ostrel_common::check_interrupt());
}

}  // namespace
