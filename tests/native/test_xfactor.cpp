/*
 * Holds the XFactor build, its kernels and the embedding helpers to exact or nearly exact expected
 * results. Kernel outputs are compared bit by bit with plain loops written here, once per
 * instruction set the processor supports, so the order of float additions is part of what is
 * tested. The factor tests then check rank, captured variance and projection, partly on tables
 * with known spectra. The last group writes a small weight file, opens it and compares sampled
 * rows with the table it came from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_nano/safetensors.hpp"
#include "ostrel_nano/xfactor.hpp"
#include "test_tmp.hpp"
#include "xfactor/kernels.hpp"

using ostrel_nano::XFactor;
using ostrel_nano::xfactor_detail::Isa;
namespace xd = ostrel_nano::xfactor_detail;

namespace {

// Every kernel set this processor can run (the vector ones are skipped where it lacks them).
std::vector<Isa> isas() {
    std::vector<Isa> v;
    // Unsupported sets must not be run at all: an instruction the processor lacks would end the
    // whole test program.
    for (const Isa isa : {Isa::Scalar, Isa::Plain32, Isa::Avx2, Isa::Avx512})
        if (xd::isa_supported(isa)) v.push_back(isa);
    return v;
}

// Labels failure messages; Scalar takes the default branch.
const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::Avx512:
            return "avx512";
        case Isa::Avx2:
            return "avx2";
        case Isa::Plain32:
            return "plain32";
        default:
            return "scalar";
    }
}

// Normal values from a fixed seed: equal arguments give the same table again within one build, so
// a failure can be repeated. scale multiplies the standard deviation of 1.
std::vector<float> random_floats(std::size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(n);
    for (float& f : v) f = normal(gen) * scale;
    return v;
}

// Bitwise equality, so that -0.0 against 0.0 or a differently rounded last bit both fail.
::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Sizes must agree first, because the loop indexes b by the length of a.
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

// The covariance step's formula, written out: rows in order, one element at a time.
std::vector<float> naive_gram(const std::vector<float>& X, int64_t rows, int64_t n,
                              const float* mu) {
    std::vector<float> C(n * n, 0.0f);
    // With r outermost, each C[a, b] starts at 0 and takes its products from row 0 upwards. Float
    // addition is not associative, so another order could change the last bits. A null mu leaves
    // the values uncentred.
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t a = 0; a < n; ++a)
            for (int64_t b = 0; b < n; ++b) {
                const float xa = mu ? X[r * n + a] - mu[a] : X[r * n + a];
                const float xb = mu ? X[r * n + b] - mu[b] : X[r * n + b];
                C[a * n + b] = xb * xa + C[a * n + b];
            }
    return C;
}

// Joins the rows end to end into one row-major table. No variance is computed here: the callers
// pick entries whose column variances are known.
std::vector<float> table_with_variances(const std::vector<std::vector<float>>& rows) {
    std::vector<float> e;
    for (const auto& r : rows) e.insert(e.end(), r.begin(), r.end());
    return e;
}

}  // namespace

TEST(XFactorKernels, GramMatchesRowOrderFormula) {
    // Row counts cross the 128-row blocks; column counts hit the tails of the 4 x 16 and 8 x 32
    // tiles. Large enough products run on the team: 14000 x 17 splits a handful of tile rows.
    std::vector<std::pair<int64_t, int64_t>> shapes{{14000, 17}, {3000, 40}};
    // 129 rows leave one row after a full block, and 97 columns leave one after tiles of either
    // width: 97 = 6 x 16 + 1 = 3 x 32 + 1.
    for (const int64_t rows : {1, 3, 17, 129, 300})
        for (const int64_t n : {1, 3, 17, 97, 256}) shapes.emplace_back(rows, n);
    for (const auto& [rows, n] : shapes) {
        const auto X = random_floats(rows * n, static_cast<uint32_t>(rows * 1000 + n));
        const auto mu = random_floats(n, 7, 0.1f);
        for (const float* m : {static_cast<const float*>(nullptr), mu.data()}) {
            const auto want = naive_gram(X, rows, n, m);
            for (const Isa isa : isas()) {
                // The -1 fill reveals a gram that adds to its output instead of overwriting it.
                std::vector<float> got(n * n, -1.0f);
                xd::gram(X.data(), rows, static_cast<int32_t>(n), m, got.data(), isa);
                EXPECT_TRUE(same_bits(got, want))
                    << rows << "x" << n << " " << isa_name(isa) << (m ? " centred" : "");
            }
        }
    }
}

TEST(XFactorKernels, CovarianceIsRowOrderMeanThenGram) {
    const int64_t rows = 41, n = 13;
    const auto E = random_floats(rows * n, 3, 2.0f);
    std::vector<float> mu(n, 0.0f);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < n; ++c) mu[c] = mu[c] + E[r * n + c];
    // The mean and the covariance are both divided after the whole sum, and by rows, not rows - 1.
    // Multiplying by a rounded 1/41 instead could change a last bit, which same_bits would report.
    for (float& m : mu) m = m / static_cast<float>(rows);
    auto want = naive_gram(E, rows, n, mu.data());
    for (float& s : want) s = s / static_cast<float>(rows);
    for (const Isa isa : isas())
        EXPECT_TRUE(same_bits(xd::covariance(E.data(), rows, n, isa), want)) << isa_name(isa);
}

TEST(XFactorKernels, MatvecFormsMatchSequentialSums) {
    // The lengths fall below, on and above multiples of 8, 16 and 64, so full vectors and
    // leftovers both occur.
    for (const int32_t n : {1, 3, 8, 17, 63, 64, 65, 97, 256, 300}) {
        const auto M = random_floats(static_cast<std::size_t>(n) * n, n);
        const auto x = random_floats(n, n + 1);
        std::vector<float> rows_want(n), t_want(n);
        for (int32_t a = 0; a < n; ++a) {
            float sr = 0.0f, st = 0.0f;
            for (int32_t b = 0; b < n; ++b) {
                // sr walks row a and st walks column a, both with b rising. M is random and not
                // symmetric, so for n above 1 a kernel that mixed up the two forms would give
                // other sums.
                sr = sr + M[a * n + b] * x[b];
                st = st + M[b * n + a] * x[b];
            }
            rows_want[a] = sr;
            t_want[a] = st;
        }
        for (const Isa isa : isas()) {
            std::vector<float> y(n, -1.0f);
            xd::matvec_rows(M.data(), n, x.data(), y.data(), isa);
            EXPECT_TRUE(same_bits(y, rows_want)) << "rows n=" << n << " " << isa_name(isa);
            // Refilled so that results left by matvec_rows cannot pass for those of matvec_t.
            std::fill(y.begin(), y.end(), -1.0f);
            xd::matvec_t(M.data(), n, x.data(), y.data(), isa);
            EXPECT_TRUE(same_bits(y, t_want)) << "t n=" << n << " " << isa_name(isa);
        }
    }
}

TEST(XFactor, InstructionSetsGiveIdenticalFactors) {
    struct Case {
        int32_t V, D;
        double tau;
    };
    // A tau of 2.0 lies above any fraction of the variance that can be reached, so the second case
    // runs to the full rank of 17.
    for (const Case c : {Case{37, 7, 0.95}, Case{60, 17, 2.0}, Case{200, 97, 0.9}}) {
        auto E = random_floats(static_cast<std::size_t>(c.V) * c.D, c.D);
        // Column c is divided by c + 1, which scales its variance by 1 / (c + 1)^2: column 0 stays
        // near 1, column 3 ends near 1/16.
        for (int64_t i = 0; i < static_cast<int64_t>(E.size()); ++i)
            E[i] = E[i] / static_cast<float>(1 + i % c.D);  // a decaying spectrum
        XFactor ref(E.data(), c.V, c.D, c.tau);
        for (const Isa isa : isas()) {
            XFactor f = ref;
            // The constructor's result is the reference; build works from the same table with a
            // chosen instruction set. Rank and captured variance are compared exactly too, since
            // they follow from the same arithmetic.
            xd::build(f, E.data(), c.V, c.D, isa);
            EXPECT_EQ(f.rank(), ref.rank());
            EXPECT_EQ(f.variance_captured, ref.variance_captured);
            EXPECT_TRUE(same_bits(f.basis, ref.basis)) << isa_name(isa);
            EXPECT_TRUE(same_bits(f.projector, ref.projector)) << isa_name(isa);
        }
    }
}

TEST(XFactor, RefusesInvalidTables) {
    const std::vector<float> e(12, 1.0f);
    struct Case {
        const float* E;
        int32_t V, D;
    };
    // The 12 floats make a valid 4 x 3 table, so each case spoils just one argument. A null table
    // shares the message for bad sizes.
    for (const Case c : {Case{e.data(), 0, 3}, Case{e.data(), -4, 3}, Case{e.data(), 4, 0},
                         Case{e.data(), 4, -3}, Case{nullptr, 4, 3}}) {
        try {
            XFactor f(c.E, c.V, c.D, 0.95);
            // Reached only when the constructor did not throw. The try block is there because
            // EXPECT_THROW checks the type but not the message text.
            ADD_FAILURE() << "accepted V=" << c.V << " D=" << c.D;
        } catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "XFactor: invalid embed_tokens (V or D <= 0)");
        }
    }
    // equal rows, and a single row: nothing varies
    for (const int32_t V : {4, 1}) {
        // Centring leaves exact zeros in both cases: four rows of 1 have the mean 4 / 4 = 1, and a
        // single row is its own mean.
        try {
            XFactor f(e.data(), V, 3, 0.95);
            ADD_FAILURE() << "accepted a constant table";
        } catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "XFactor: covariance has zero variance");
        }
    }
}

TEST(XFactor, ReadsOnlyTheFirst20000Rows) {
    const int32_t V = 30000, D = 3;
    auto E = random_floats(static_cast<std::size_t>(V) * D, 5);
    const XFactor a(E.data(), V, D, 0.9);
    const XFactor head(E.data(), 20000, D, 0.9);
    // Row 25000 lies past the limit, so an outlier there must change nothing, down to the last
    // bit. b has to be built before the next edit, which reaches a row that is read.
    for (int c = 0; c < D; ++c) E[25000 * D + c] = 1e6f;
    const XFactor b(E.data(), V, D, 0.9);
    EXPECT_TRUE(same_bits(a.projector, b.projector));
    EXPECT_TRUE(same_bits(a.projector, head.projector));
    EXPECT_EQ(a.variance_captured, b.variance_captured);
    // Row 19999 is the last one read. Its 1e6 adds about 1e12 / 20000 = 5e7 to each covariance
    // entry, against variances near 1, so the main direction turns towards (1, 1, 1).
    for (int c = 0; c < D; ++c) E[19999 * D + c] = 1e6f;
    const XFactor last_read(E.data(), V, D, 0.9);
    EXPECT_FALSE(same_bits(a.projector, last_read.projector));
}

TEST(XFactor, SpectraOfTwoAndThreeDimensions) {
    // rows along the first axis only: one eigenvector captures everything
    const auto flat = table_with_variances({{1, 0}, {-1, 0}, {3, 0}, {-3, 0}});
    // The mean is 0, the first variance is (1 + 1 + 9 + 9) / 4 = 5 and the second is 0.
    const XFactor f2(flat.data(), 4, 2, 0.95);
    EXPECT_EQ(f2.rank(), 1);
    EXPECT_NEAR(f2.variance_captured, 1.0, 1e-6);
    const std::vector<float> p_want{1, 0, 0, 0};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(f2.projector[i], p_want[i], 1e-6) << i;
    const float v[2] = {3, 4};
    float out[2];
    // Projecting onto the first axis keeps the 3 and drops the 4.
    f2.project(v, out);
    EXPECT_NEAR(out[0], 3.0f, 1e-5);
    EXPECT_NEAR(out[1], 0.0f, 1e-5);

    // covariance diag(5, 3, 2): fractions 0.5 and 0.8 stop nothing, the third brings 1.0
    const float a = std::sqrt(15.0f), b = 3.0f, c = std::sqrt(6.0f);
    // Two of the six rows lie on each axis with opposite signs, so the means are 0 and a variance
    // is 2 * x^2 / 6: 2 * 15 / 6 = 5, 2 * 9 / 6 = 3, 2 * 6 / 6 = 2.
    const auto e3 =
        table_with_variances({{a, 0, 0}, {-a, 0, 0}, {0, b, 0}, {0, -b, 0}, {0, 0, c}, {0, 0, -c}});
    const XFactor f3(e3.data(), 6, 3, 0.95);
    EXPECT_EQ(f3.rank(), 3);
    // D values per kept direction, 3 x 3 here. An eigenvector's sign is arbitrary, which is why
    // absolute values are compared further down.
    EXPECT_EQ(f3.basis.size(), 9u);
    EXPECT_NEAR(f3.variance_captured, 1.0, 1e-5);
    // With all three directions kept, projecting changes nothing and the matrix is the identity.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(f3.projector[i * 3 + j], i == j ? 1.0 : 0.0, 1e-5);
    // the eigenvectors come out in decreasing order of their eigenvalues: the axes 0, 1, 2
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(std::fabs(f3.basis[j * 3 + j]), 1.0, 1e-5) << j;
}

TEST(XFactor, TauBoundsTheRank) {
    const int32_t V = 50, D = 9;
    const auto E = random_floats(static_cast<std::size_t>(V) * D, 11);
    struct Case {
        double tau;
        int32_t min_rank, max_rank;
    };
    // tau = 0 still keeps one direction, while 2.0 is out of reach for a fraction that ends near 1
    // and so keeps all nine.
    for (const Case c : {Case{0.0, 1, 1}, Case{0.5, 1, D}, Case{0.95, 1, D}, Case{2.0, D, D}}) {
        const XFactor f(E.data(), V, D, c.tau);
        EXPECT_GE(f.rank(), c.min_rank) << c.tau;
        EXPECT_LE(f.rank(), c.max_rank) << c.tau;
        // basis grows with the rank, but projector stays D x D whatever the rank.
        EXPECT_EQ(f.basis.size(), static_cast<std::size_t>(D) * f.rank());
        EXPECT_EQ(f.projector.size(), static_cast<std::size_t>(D) * D);
        // Left out for tau = 2.0, where the directions run out before the target is met.
        if (c.tau <= 1.0) EXPECT_GE(f.variance_captured, c.tau);
    }
    // Eigenvalues converge to a relative 1e-6, the vectors only to about its square root.
    const XFactor full(E.data(), V, D, 2.0);
    EXPECT_NEAR(full.variance_captured, 1.0, 1e-5);
    for (int i = 0; i < D; ++i)
        for (int j = 0; j < D; ++j)
            EXPECT_NEAR(full.projector[i * D + j], i == j ? 1.0 : 0.0, 1e-2);
}

TEST(XFactor, ProjectIsRowOrderProduct) {
    const int32_t V = 40, D = 17;
    const auto E = random_floats(static_cast<std::size_t>(V) * D, 21);
    const XFactor f(E.data(), V, D, 0.8);
    const int32_t n = 5;
    const auto in = random_floats(static_cast<std::size_t>(n) * D, 22);
    std::vector<float> want(in.size());
    for (int32_t i = 0; i < n; ++i)
        for (int32_t a = 0; a < D; ++a) {
            float s = 0.0f;
            // Products are added from b = 0 upwards, the order project_batch has to keep for its
            // bits to match.
            for (int32_t b = 0; b < D; ++b) s = s + f.projector[a * D + b] * in[i * D + b];
            want[i * D + a] = s;
        }
    std::vector<float> out(in.size(), -1.0f);
    f.project_batch(in.data(), out.data(), n);
    EXPECT_TRUE(same_bits(out, want));
    std::vector<float> one(D, -1.0f);
    // Row 2 starts at offset 2 x 17 = 34. Projected alone, it must give the same bits as it did
    // inside the batch.
    f.project(in.data() + 2 * D, one.data());
    EXPECT_TRUE(same_bits(one, std::vector<float>(want.begin() + 2 * D, want.begin() + 3 * D)));

    // null pointers and n <= 0 write nothing
    std::vector<float> untouched(D, 7.0f);
    f.project(nullptr, untouched.data());
    f.project(in.data(), nullptr);
    f.project_batch(in.data(), untouched.data(), 0);
    f.project_batch(in.data(), untouched.data(), -1);
    EXPECT_EQ(untouched, std::vector<float>(D, 7.0f));
    // Only dim is cleared, so the copy still has a filled projector; dim = 0 alone must stop the
    // write.
    XFactor empty = f;
    empty.dim = 0;
    empty.project(in.data(), untouched.data());
    EXPECT_EQ(untouched, std::vector<float>(D, 7.0f));
}

TEST(ExpandSpectral, Cases) {
    // d is the number of source values offered, D the number of values written to dst; want has D
    // entries.
    struct Case {
        std::vector<float> src;
        int32_t d, D;
        std::vector<float> want;
    };
    // The norm covers the copied values only. With D = 1 the 3 is divided by 3 and gives 1.0,
    // where the norm of the whole source, 5, would give 0.6.
    const Case cases[] = {
        {{3, 4}, 2, 4, {0.6f, 0.8f, 0, 0}},  // zero fill
        {{3, 4}, 2, 1, {1.0f}},              // truncation
        {{3, 4}, 2, 0, {}},
        {{0, 0, 0}, 3, 3, {0, 0, 0}},  // 0 / 1e-9 stays 0
        {{3, 4}, 0, 2, {0, 0}},
        {{3, 4}, -5, 2, {0, 0}},  // nothing copied
    };
    for (const auto& c : cases) {
        std::vector<float> dst(c.want.size() + 1, 9.0f);  // one guard value past D
        ostrel_nano::expand_spectral(c.src.data(), c.d, dst.data(), c.D);
        for (std::size_t i = 0; i < c.want.size(); ++i)
            EXPECT_NEAR(dst[i], c.want[i], 1e-6) << "d=" << c.d << " D=" << c.D << " i=" << i;
        // This also covers D = 0, where dst consists of the guard alone and must stay untouched.
        EXPECT_EQ(dst.back(), 9.0f);
    }
    // exact arithmetic: the divisor is sqrt(sum of squares, index order) + 1e-9
    const std::vector<float> src{0.3f, -1.7f, 2.9f};
    // The squares 0.09, 2.89 and 8.41 sum to about 11.39, a norm near 3.375. The comparison is
    // exact, so the order of the sum matters, and so does dividing rather than multiplying by a
    // rounded reciprocal.
    std::vector<float> dst(3);
    ostrel_nano::expand_spectral(src.data(), 3, dst.data(), 3);
    const float den = std::sqrt(0.3f * 0.3f + -1.7f * -1.7f + 2.9f * 2.9f) + 1e-9f;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dst[i], src[i] / den);

    // With a null source the call must return before it even zero-fills dst, so guard keeps its 9.
    float guard[2] = {9.0f, 9.0f};
    ostrel_nano::expand_spectral(nullptr, 2, guard, 2);
    ostrel_nano::expand_spectral(src.data(), 2, nullptr, 2);
    EXPECT_EQ(guard[0], 9.0f);
}

namespace {

// A weight file with the given header and data region.
std::string weights_file(const std::string& name, const std::string& header,
                         const std::string& data) {
    // The header length is left to its default, so the length field matches the header.
    return write_weights_file(test_tmp_path("xfactor_", name), header, data);
}

// One tensor's header entry as JSON text. begin and end are byte offsets into the data region,
// with end exclusive. The strings go in unescaped, so shape must already be valid JSON such as [7,
// 3].
std::string entry(const std::string& name, const std::string& dtype, const std::string& shape,
                  std::size_t begin, std::size_t end) {
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape +
           ",\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
}

// Supplies a random 7 x 3 table and a file that describes its bytes in several ways, so that a
// tensor can be refused for its type or shape alone while the data stays the same.
class SampleEmbeddings : public ::testing::Test {
  protected:
    static constexpr int V = 7, D = 3;
    std::vector<float> table = random_floats(V * D, 99);

    // Writes the file anew on each call. Seven rows of three 4-byte floats make the 84 bytes that
    // embed spans. lying claims 100 x 3 floats, or 1200 bytes, over the same 84; bf takes the
    // first 8 bytes as four 2-byte values; none has no rows and no bytes.
    std::string path() {
        const std::string data(reinterpret_cast<const char*>(table.data()), table.size() * 4);
        const std::string header =
            "{" + entry("embed", "F32", "[7, 3]", 0, 84) + "," +
            entry("flat", "F32", "[21]", 0, 84) + "," + entry("cube", "F32", "[7, 3, 1]", 0, 84) +
            "," + entry("ints", "I32", "[7, 3]", 0, 84) + "," +
            entry("none", "F32", "[0, 3]", 0, 0) + "," + entry("lying", "F32", "[100, 3]", 0, 84) +
            "," + entry("bf", "BF16", "[2, 2]", 0, 8) + "}";
        return weights_file("sample.st", header, data);
    }
};

}  // namespace

TEST_F(SampleEmbeddings, DrawsMt19937RowsModV) {
    const ostrel_nano::Safetensors st(path());
    // Seeds are taken modulo 2^32, so -1 acts as 4294967295.
    for (const int32_t seed : {42, 5489, -1, 0}) {
        const auto s = ostrel_nano::sample_embeddings(st, "embed", 40, seed);
        ASSERT_EQ(s.rows, 40);
        ASSERT_EQ(s.cols, D);
        ASSERT_EQ(s.values.size(), 40u * D);
        std::mt19937 gen(static_cast<uint32_t>(seed));
        for (int j = 0; j < 40; ++j) {
            // One draw per output row, so rows repeat: 40 are taken from only 7. An extra draw or
            // a restart in between would shift the rows that follow.
            const uint32_t row = gen() % V;
            for (int c = 0; c < D; ++c) EXPECT_EQ(s.values[j * D + c], table[row * D + c]) << seed;
        }
    }
    const auto first = ostrel_nano::sample_embeddings(st, "embed", 1, 5489);
    // 5489 is the default seed of std::mt19937 and 3499211612 its first output. 3499211612 % 7 =
    // 1, so the sample is row 1, which starts at table[3].
    EXPECT_EQ(first.values[0], table[(3499211612u % V) * D]);
    const auto bf = ostrel_nano::sample_embeddings(st, "bf", 3, 1);
    EXPECT_EQ(bf.cols, 2);
    // Asking for zero rows of a table without rows is allowed, and cols still reports the 3 from
    // its shape.
    const auto none = ostrel_nano::sample_embeddings(st, "none", 0, 1);
    EXPECT_EQ(none.rows, 0);
    EXPECT_EQ(none.cols, 3);
    EXPECT_TRUE(none.values.empty());
}

TEST_F(SampleEmbeddings, Refusals) {
    const ostrel_nano::Safetensors st(path());
    struct Case {
        const char* name;
        int32_t n;
        const char* message;
    };
    // ints is refused even for n = 0, so the type check does not depend on the row count. none
    // fails at n = 1 because a draw modulo 0 rows is undefined.
    const Case cases[] = {
        {"missing", 1, "Safetensors: tensor not found: missing"},
        {"ints", 0, "Safetensors: to_float on non-float tensor ints"},
        {"flat", 1, "read_rows: tensor must be 2D"},
        {"cube", 1, "read_rows: tensor must be 2D"},
        {"none", 1, "sample_embeddings: tensor has no rows"},
        {"lying", 1, "Safetensors: data size mismatch for tensor lying"},  // no read past the data
    };
    for (const auto& c : cases) {
        try {
            ostrel_nano::sample_embeddings(st, c.name, c.n, 42);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // std::invalid_argument derives from std::logic_error, not std::runtime_error, so the catch
    // above would not take it.
    EXPECT_THROW(ostrel_nano::sample_embeddings(st, "embed", -1, 42), std::invalid_argument);
}
