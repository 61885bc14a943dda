// Index files: round trips, the header checks, every truncation point, write failures, and
// searches of a loaded index before and after its vectors are attached.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <vector>

#include "index_test_util.hpp"

using namespace index_test;

namespace {

// A tiny index, so its files are a few hundred bytes and can be cut or patched at known offsets. A
// float_codes of 1 stores codes as 4-byte floats, 0 as single bytes.
Config small_config(int32_t float_codes, int32_t metric) {
    Config cfg;
    cfg.dim = 3;
    cfg.m1 = 2;
    cfg.m2 = 3;
    cfg.metric = metric;
    cfg.float_codes = float_codes;
    cfg.k = 2;
    cfg.stage1_keep_min = 2;
    cfg.stage2_keep_min = 2;
    return cfg;
}

// Lays out the 24-byte header: the magic at 0, then dim at 8, count at 12, m1 at 16 and m2 at 20,
// in the machine's byte order.
std::vector<char> header_bytes(int32_t dim, int32_t count, int32_t m1, int32_t m2) {
    std::vector<char> b(24);
    // Copies exactly 8 characters, leaving out the literal's terminating zero, which would
    // otherwise spill into dim.
    std::memcpy(b.data(), "OTAVRIN1", 8);
    const int32_t h[4] = {dim, count, m1, m2};
    std::memcpy(b.data() + 8, h, 16);
    return b;
}

// Bytes of a complete file for this header, code width c, all arrays filled with 0x3f.
std::vector<char> full_file(int32_t dim, int32_t n, int32_t m1, int32_t m2, int c) {
    std::vector<char> b = header_bytes(dim, n, m1, m2);
    // A negative m2 stays in the header but adds no arrays, just like 0.
    const int64_t m2p = m2 > 0 ? m2 : 0;
    // Sums the bases, codes, scales and per-vector floats, of which there are four with a second
    // stage and three without. For dim 3, n 5, m1 2, m2 3 and c 1 that is 60 + 25 + 20 + 80 = 185
    // bytes, a file of 209.
    const int64_t body = 4 * (m1 + m2p) * int64_t(dim) + c * n * (m1 + m2p) + 4 * (m1 + m2p) +
                         4 * int64_t(n) * (m2 > 0 ? 4 : 3);
    // The fill touches only the bytes after the header. Read as a float, four of them give about
    // 0.747, which is finite and positive, so the arrays hold usable numbers.
    b.resize(b.size() + body, 0x3f);
    return b;
}

// Every array of the index file, through the one list that save and load use.
void expect_same_arrays(const TavrinaL2& a, const TavrinaL2& b) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with its next
    // check.
    ASSERT_EQ(a.cfg.dim, b.cfg.dim);
    ASSERT_EQ(a.count, b.count);
    ASSERT_EQ(a.cfg.m1, b.cfg.m1);
    ASSERT_EQ(a.cfg.m2, b.cfg.m2);
    const auto la = a.index_file_arrays(), lb = b.index_file_arrays();
    ASSERT_EQ(la.size(), lb.size());
    for (size_t i = 0; i < la.size(); ++i) {
        SCOPED_TRACE(la[i].name);
        // Sizes and null pointers are checked first, because the comparison below reads la's
        // length from both sides.
        ASSERT_EQ(la[i].bytes(), lb[i].bytes());
        ASSERT_NE(la[i].data(), nullptr);
        ASSERT_NE(lb[i].data(), nullptr);
        // Compares bits rather than floats: a NaN would never equal itself, and -0 would pass for
        // 0.
        EXPECT_TRUE(same_bits(la[i].data(), lb[i].data(), la[i].bytes()));
    }
}

// The list names every array of the file in file order; its lengths add up to the file size.
TEST(IndexFile, ArrayListMatchesTheLayout) {
    for (int float_codes : {0, 1}) {
        for (int m2 : {0, 3}) {
            Config cfg = small_config(float_codes, 1);
            cfg.m2 = m2;
            // The index is never built here: the configuration alone decides which arrays are
            // listed.
            TavrinaL2 ix(cfg);
            std::vector<std::string> names;
            for (const auto& a : ix.index_file_arrays()) names.push_back(a.name);
            // Without a second stage basis2, codes2, scale2 and resid2 drop out, taking the list
            // from ten names to six.
            const std::vector<std::string> want =
                m2 > 0
                    ? std::vector<std::string>{"basis1", "basis2", "codes1", "codes2",    "scale1",
                                               "scale2", "resid1", "resid2", "raw_norms", "norms"}
                    : std::vector<std::string>{"basis1", "codes1",    "scale1",
                                               "resid1", "raw_norms", "norms"};
            EXPECT_EQ(names, want);
        }
    }
}

}  // namespace

// A path with a NUL must not name the file before the NUL; a FIFO must not block the load.
TEST(IndexFile, PathsThatAreNotPlainFiles) {
    const auto data = clustered_u8(50, 3, 2, 30, 8);
    TavrinaL2 ix(small_config(0, 1));
    ix.build(data.data(), 50);
    TempFile f("nul");
    // The NUL is built with a count because the literal "\0" would convert to an empty string.
    // Passed on as a C string, this path would end at the NUL and name f itself.
    EXPECT_FALSE(ix.save_index(f.path() + std::string(1, '\0') + "x"));
    EXPECT_FALSE(std::filesystem::exists(f.path()));
    ASSERT_TRUE(ix.save_index(f.path()));
    TavrinaL2 other(small_config(0, 1));
    // The file before the NUL now exists and is valid, so a load that cut the path short would
    // succeed.
    EXPECT_FALSE(other.load_index(f.path() + std::string(1, '\0') + "x"));
    TempFile fifo("fifo");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(fifo.path().c_str(), 0600), 0);
    EXPECT_FALSE(other.load_index(fifo.path()));
    // The two refusals above must leave the object able to load a good file.
    EXPECT_TRUE(other.load_index(f.path()));
}

TEST(IndexFile, SavingAnUnbuiltIndexWritesNothing) {
    TempFile f("unbuilt");
    TavrinaL2 ix(small_config(0, 1));
    EXPECT_FALSE(ix.save_index(f.path()));
    // Checking the return value is not enough: a save that opened its target before noticing would
    // leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(f.path()));
}

// Runs byte and float codes, each with and without a second stage, since both choices change the
// file's length and its set of arrays.
TEST(IndexFile, RoundTripAndLayout) {
    const auto data = clustered_u8(500, 16, 5, 30, 8);
    for (int float_codes : {0, 1}) {
        for (int m2 : {0, 24}) {
            SCOPED_TRACE(::testing::Message() << "float " << float_codes << " m2 " << m2);
            Config cfg;
            cfg.dim = 16;
            cfg.m1 = 8;
            cfg.m2 = m2;
            cfg.metric = 1;
            cfg.float_codes = float_codes;
            TavrinaL2 a(cfg);
            a.build(data.data(), 500);
            TempFile f("rt");
            ASSERT_TRUE(a.save_index(f.path()));
            const auto bytes = read_bytes(f.path());
            const int c = float_codes ? 4 : 1;
            // With byte codes and m2 0 this is 24 + 512 + 4000 + 32 + 6000 = 10568 bytes. With
            // float codes and m2 24 it is 24 + 2048 + 64000 + 128 + 8000 = 74200.
            const size_t want = 24 + 4 * (8 + m2) * 16 + c * 500 * (8 + m2) + 4 * (8 + m2) +
                                4 * 500 * (m2 > 0 ? 4 : 3);
            ASSERT_EQ(bytes.size(), want);
            EXPECT_EQ(std::memcmp(bytes.data(), "OTAVRIN1", 8), 0);
            int32_t h[4];
            std::memcpy(h, bytes.data() + 8, 16);
            EXPECT_EQ(h[0], 16);
            EXPECT_EQ(h[1], 500);
            EXPECT_EQ(h[2], 8);
            EXPECT_EQ(h[3], m2);
            // basis1 right after the header, the norms at the very end.
            EXPECT_EQ(std::memcmp(bytes.data() + 24, a.basis1.get(), 4 * 8 * 16), 0);
            EXPECT_EQ(std::memcmp(bytes.data() + want - 4 * 500, a.norms.get(), 4 * 500), 0);

            // Loaded into an index of other dimensions: the file's dim, m1 and m2 win, while
            // metric, code kind, k and the search parameters stay the loader's.
            Config other = cfg;
            other.dim = 5;
            other.m1 = 2;
            other.m2 = 3;
            other.k = 7;
            other.stage1_keep_min = 33;
            TavrinaL2 b(other);
            ASSERT_TRUE(b.load_index(f.path()));
            EXPECT_TRUE(b.built);
            expect_same_arrays(a, b);
            EXPECT_EQ(b.cfg.k, 7);
            EXPECT_EQ(b.cfg.stage1_keep_min, 33);
            EXPECT_EQ(b.cfg.metric, 1);
            // The loader was configured with m2 3, so null pointers here show that the file's 0
            // replaced it.
            if (m2 == 0) {
                EXPECT_EQ(b.basis2, nullptr);
                EXPECT_EQ(b.resid2, nullptr);
            }
            // Extra bytes after the last block are ignored.
            auto longer = bytes;
            longer.insert(longer.end(), 100, '\x7f');
            TempFile g("long");
            write_bytes(g.path(), longer.data(), longer.size());
            TavrinaL2 c2(cfg);
            // load_index accepts the longer file, whereas load_index_checked, tested further down,
            // refuses extra bytes.
            ASSERT_TRUE(c2.load_index(g.path()));
            expect_same_arrays(a, c2);
        }
    }
}

// Five vectors keep the file at 209 bytes with byte codes and 284 with float codes, so each
// possible cut can be tried.
TEST(IndexFile, EveryTruncationFails) {
    for (int float_codes : {0, 1}) {
        const auto data = clustered_u8(5, 3, 2, 10, 4);
        TavrinaL2 a(small_config(float_codes, 1));
        a.build(data.data(), 5);
        TempFile f("full");
        ASSERT_TRUE(a.save_index(f.path()));
        const auto bytes = read_bytes(f.path());
        TempFile cut("cut");
        for (size_t len = 0; len < bytes.size(); ++len) {
            write_bytes(cut.path(), bytes.data(), len);
            TavrinaL2 b(small_config(float_codes, 1));
            EXPECT_FALSE(b.load_index(cut.path())) << len;
            // After a failed load the index must act as one never built: searches return nothing
            // and saving is refused.
            EXPECT_FALSE(b.built) << len;
            const float q[3] = {1, 2, 3};
            EXPECT_TRUE(b.search(q).ids.empty());
            EXPECT_FALSE(b.save_index(cut.path() + ".again"));
        }
        // The uncut bytes load through the same path, which shows that the failures above come
        // from the missing bytes and not from how the test writes files.
        TavrinaL2 b(small_config(float_codes, 1));
        write_bytes(cut.path(), bytes.data(), bytes.size());
        EXPECT_TRUE(b.load_index(cut.path()));
    }
}

TEST(IndexFile, HeaderChecks) {
    struct Case {
        int32_t dim, count, m1, m2;
        bool ok;
    };
    // The accepted range of m1 ends at 256, with 257 refused, and m2 has the same upper limit.
    // Only m2 may be zero or negative.
    const Case cases[] = {
        {3, 0, 2, 3, false},    {0, 5, 2, 3, false},   {-1, 5, 2, 3, false},
        {3, -5, 2, 3, false},   {3, 5, 0, 3, false},   {3, 5, 4097, 3, false},
        {3, 5, 2, 4097, false}, {3, 5, 257, 3, false},  // above the working buffers of the search
        {3, 5, 2, 257, false},  {3, 5, 256, 3, true},  {3, 5, 2, 256, true},
        {3, 5, 2, 0, true},     {3, 5, 2, -7, true},  // no stage 2
        {3, 5, 4, 2, true},                           // m2 <= m1 is taken as it stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dim << " " << c.count << " " << c.m1 << " " << c.m2);
        // An accepted header needs its complete body, because short files are refused. The code
        // width of 1 matches the byte codes of the index that loads it.
        const auto bytes = c.ok ? full_file(c.dim, c.count, c.m1, c.m2, 1)
                                : header_bytes(c.dim, c.count, c.m1, c.m2);
        TempFile f("hdr");
        write_bytes(f.path(), bytes.data(), bytes.size());
        TavrinaL2 ix(small_config(0, 1));
        EXPECT_EQ(ix.load_index(f.path()), c.ok);
        EXPECT_EQ(ix.built, c.ok);
        if (c.ok) {
            EXPECT_EQ(ix.cfg.m1, c.m1);
            // The stored m2 is kept unchanged, so -7 stays -7. Code that asks whether there is a
            // second stage has to test for m2 > 0, not for m2 != 0.
            EXPECT_EQ(ix.cfg.m2, c.m2);
            EXPECT_EQ(ix.basis2 == nullptr, c.m2 <= 0);
            const float q[3] = {1, 2, 3};
            ix.search(q);  // arbitrary stored values: must simply not fail
        } else {
            // A rejected header leaves the configuration as it was.
            EXPECT_EQ(ix.cfg.dim, 3);
            EXPECT_EQ(ix.cfg.m1, 2);
        }
    }
}

TEST(IndexFile, HugeHeaderOnAShortFileAllocatesNothing) {
    // Sizes far beyond memory: the length check must refuse them before any allocation (the
    // sanitizer build aborts on an allocation this large).
    const int32_t cases[][4] = {
        {2147483647, 2147483647, 256, 256},
        {1, 2147483647, 1, 0},
        {2147483647, 1, 256, -1},
        {65536, 65536, 256, 256},
    };
    for (const auto& c : cases) {
        auto bytes = header_bytes(c[0], c[1], c[2], c[3]);
        // Pads the file so the header reads completely and some body follows. In the first case
        // the float codes alone would need about 4.4 trillion bytes, so the expected length must
        // be computed in 64 bits; in 32 bits it would wrap.
        bytes.resize(4096, 1);
        TempFile f("huge");
        write_bytes(f.path(), bytes.data(), bytes.size());
        TavrinaL2 ix(small_config(1, 1));
        EXPECT_FALSE(ix.load_index(f.path()));
        EXPECT_FALSE(ix.built);
    }
}

TEST(IndexFile, MissingFileAndBadMagic) {
    TavrinaL2 ix(small_config(0, 1));
    EXPECT_FALSE(ix.load_index((tmp_dir() / "tavrina_no_such_file.bin").string()));
    // Everything but the magic is valid, so the changed last character is the only ground for
    // refusal.
    auto bytes = full_file(3, 5, 2, 3, 1);
    bytes[7] = '2';
    TempFile f("magic");
    write_bytes(f.path(), bytes.data(), bytes.size());
    EXPECT_FALSE(ix.load_index(f.path()));
    // On Linux a directory can be opened for reading although reads from it fail, so a successful
    // open proves nothing.
    EXPECT_FALSE(ix.load_index(tmp_dir().string()));  // a directory
}

TEST(IndexFile, FailedWritesAreReported) {
    const auto data = clustered_u8(50, 3, 2, 10, 4);
    TavrinaL2 ix(small_config(0, 1));
    ix.build(data.data(), 50);
    EXPECT_FALSE(ix.save_index((tmp_dir() / "no_such_dir" / "x.bin").string()));
    // This device opens normally but fails writes as if the disk were full. The file is only 1154
    // bytes, so with buffered output the error may not show until the flush or close, and
    // save_index has to catch it there too.
    if (std::filesystem::exists("/dev/full")) EXPECT_FALSE(ix.save_index("/dev/full"));
}

// The three variants are byte vectors under metric 1, byte vectors under metric 0, and float
// vectors with float codes under metric 0.
TEST(IndexFile, LoadedIndexSearchesBeforeAndAfterAttachingVectors) {
    const int32_t n = 2000, dim = 24;
    const auto data = clustered_u8(n, dim, 20, 15, 31);
    const auto floats = uniform_f32(n, dim, 32);
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        Config cfg;
        cfg.dim = dim;
        cfg.m1 = 8;
        cfg.m2 = 16;
        cfg.k = 5;
        cfg.metric = variant == 0 ? 1 : 0;
        cfg.float_codes = variant == 2 ? 1 : 0;
        TavrinaL2 a(cfg);
        if (variant == 2) {
            a.build_float32(floats.data(), n);
        } else {
            a.build(data.data(), n);
        }
        TempFile f("idx");
        ASSERT_TRUE(a.save_index(f.path()));
        const auto q = query_near(data, dim, 17, 5);
        std::vector<float> qf(floats.begin() + 17 * dim, floats.begin() + 18 * dim);
        const float* query = variant == 2 ? qf.data() : q.data();
        // The original index still has its vectors, so this is the reference for the loaded index
        // once vectors are attached.
        const SearchResult want = a.search(query);

        // The loading index had vectors of its own build: they are detached by the load.
        const auto other = clustered_u8(10, dim, 2, 5, 99);
        TavrinaL2 b(cfg);
        // Gives b ten rows of its own before the load. If their pointer survived, exact scoring
        // would index 2000 loaded ids into a 10-row buffer.
        b.build(other.data(), 10);
        ASSERT_TRUE(b.load_index(f.path()));
        EXPECT_EQ(b.vectors, nullptr);
        EXPECT_EQ(b.vectors_f32, nullptr);
        EXPECT_FALSE(b.has_vectors());
        // Without vectors the exact score is 0, a placeholder that must not be mistaken for a
        // perfect match.
        EXPECT_EQ(b.exact_score(0, query), 0.0f);
        // With codes alone the search still returns k ids, but scores none exactly and excludes
        // none, so all 2000 vectors count as uncertified.
        const SearchResult bounds_only = b.search(query);
        EXPECT_EQ(bounds_only.ids.size(), 5u);
        EXPECT_EQ(bounds_only.exact_count, 0);
        EXPECT_EQ(bounds_only.kth_score, 0.0);
        EXPECT_EQ(bounds_only.excluded_count, 0);
        EXPECT_TRUE(bounds_only.excluded_ids.empty());
        EXPECT_EQ(bounds_only.uncertified, n);
        // The second stage works the same without vectors, so its count already matches the
        // original's.
        EXPECT_EQ(bounds_only.stage2_count, want.stage2_count);

        // The count must equal the index's 2000: 1999, 2001 and a null pointer are all refused.
        // The comparison at the end shows that these attempts left nothing behind.
        EXPECT_FALSE(b.attach_vectors(data.data(), n - 1));
        EXPECT_FALSE(b.attach_vectors(nullptr, n));
        EXPECT_FALSE(b.attach_vectors_float32(floats.data(), n + 1));
        // The element type follows the variant, floats for the index built from floats and bytes
        // for the others.
        ASSERT_TRUE(variant == 2 ? b.attach_vectors_float32(floats.data(), n)
                                 : b.attach_vectors(data.data(), n));
        expect_same_result(b.search(query), want);
    }
    TavrinaL2 unbuilt(small_config(0, 1));
    const uint8_t row[3] = {1, 2, 3};
    // A count of 0 must not pass as matching an index that holds nothing yet.
    EXPECT_FALSE(unbuilt.attach_vectors(row, 0));
    EXPECT_FALSE(unbuilt.attach_vectors(row, 1));
}

// The checked load refuses, with a reason naming the field, every file that does not fit the
// loading index as configured, and loads those that do exactly as load_index does.
TEST(IndexFile, CheckedLoadSaysWhyItRefuses) {
    const auto data = clustered_u8(50, 3, 2, 30, 8);
    TavrinaL2 ix(small_config(0, 1));
    ix.build(data.data(), 50);
    TempFile f("checked");
    ASSERT_TRUE(ix.save_index(f.path()));

    TavrinaL2 same(small_config(0, 1));
    // Here an empty string is success, unlike the bool returned by load_index.
    EXPECT_EQ(same.load_index_checked(f.path()), "");
    expect_same_arrays(ix, same);

    struct Case {
        const char* what;
        Config cfg;
        const char* reason;
    };
    // Each configuration fails on a different point. The last has the right dimensions but wants
    // 4-byte codes, so it needs 1904 bytes where the file has 1154, and the refusal is about
    // length.
    Config wider = small_config(0, 1), more = small_config(0, 1), other_kind = small_config(1, 1);
    wider.dim = 4;
    more.m1 = 1;
    more.m2 = 0;
    for (const Case& c : {Case{"dim", wider, "dim is 3, the index has 4"},
                          Case{"m1", more, "m1 is 2, the index has 1"},
                          Case{"code kind", other_kind, "float32 codes) needs"}}) {
        SCOPED_TRACE(c.what);
        TavrinaL2 t(c.cfg);
        const std::string why = t.load_index_checked(f.path());
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_FALSE(t.built);
        // load_index would adopt the file's dim; the checked load keeps the loader's configuration
        // as the yardstick and leaves it unchanged on refusal.
        EXPECT_EQ(t.cfg.dim, c.cfg.dim);
    }

    // Extra bytes, a NaN step, a negative norm: load_index takes the first two, the checked
    // load none.
    const auto bytes_of = [&] {
        std::ifstream in(f.path(), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<char> good = bytes_of();
    const auto rewrite = [&](const std::vector<char>& b) {
        // The temporary stream is flushed and closed at the end of this statement, so the load
        // that follows sees the complete file.
        std::ofstream(f.path(), std::ios::binary | std::ios::trunc).write(b.data(), b.size());
    };
    // Skips the header, both bases and both code arrays: 24 + 60 + 250 = 334. The 50 norms are the
    // last 200 bytes, so norms_at is 954 and entry 7 starts at 982.
    const int64_t scale1_at = 24 + 4 * (2 + 3) * 3 + 50 * (2 + 3);
    const int64_t norms_at = static_cast<int64_t>(good.size()) - 4 * 50;
    std::vector<char> longer = good, nan_step = good, negative = good;
    longer.push_back(0);
    const float nan = std::numeric_limits<float>::quiet_NaN(), minus = -1.0f;
    std::memcpy(nan_step.data() + scale1_at, &nan, 4);
    std::memcpy(negative.data() + norms_at + 4 * 7, &minus, 4);
    // Each copy carries a single defect, and the two array cases must name both the array and the
    // entry, which ties the reason to the patched offset.
    for (const auto& [b, reason] : {std::pair{longer, "length is"},
                                    std::pair{nan_step, "array scale1 entry 0 is not finite"},
                                    std::pair{negative, "array norms entry 7 is negative"}}) {
        rewrite(b);
        TavrinaL2 t(small_config(0, 1));
        const std::string why = t.load_index_checked(f.path());
        EXPECT_NE(why.find(reason), std::string::npos) << why;
        EXPECT_FALSE(t.built);
    }
    rewrite(good);
}
