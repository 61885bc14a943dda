/*
 * Checks the safetensors reader and the model config reader against small texts and files built by
 * hand. Header cases run as a table through parse_header and, where that accepts, through
 * check_header_strictly. The Safetensors class is held to a laxer rule: it loads files with odd
 * entries and refuses those entries when they are read. Helpers turn exceptions into text, so the
 * tests compare exact messages and rewording one in the library breaks them. The file tests write
 * a file, load it and then read from it, and some rewrite one path in a loop, so each write has to
 * be complete before the load.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ostrel_nano/model_config.hpp"
#include "ostrel_nano/safetensors.hpp"
#include "test_tmp.hpp"

using ostrel_nano::DType;
using ostrel_nano::ModelConfig;
using ostrel_nano::Safetensors;
namespace st = ostrel_nano::safetensors_detail;
namespace mc = ostrel_nano::model_config_detail;

namespace {

std::string temp_path(const std::string& name) { return test_tmp_path("model_files_", name); }

// A weight file in the test directory (see write_weights_file).
std::string write_file(const std::string& name, const std::string& header, const std::string& data,
                       uint64_t header_len = UINT64_MAX) {
    return write_weights_file(temp_path(name), header, data, header_len);
}

// Copies the values as they lie in memory, so the bytes have the host's order. Safetensors data is
// little-endian, so the expected values hold on a little-endian host.
template <class T>
std::string bytes_of(const std::vector<T>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Comparing bits tells apart what float comparison cannot: a NaN is unequal even to itself, and
// -0.0 equals 0.0.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Catches std::runtime_error and its subclasses; another exception type escapes and fails the
// test. The fixed text for "nothing thrown" matches no expected message, so a missing refusal
// shows up as a readable mismatch.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// Unsigned 64-bit fields, because one valid header below states a dimension and an end offset of
// UINT64_MAX, which int64_t could not hold.
struct ExpectedEntry {
    std::string name, dtype;
    std::vector<uint64_t> shape;
    uint64_t begin, end;
};

// Says which stage has to object: no means both accept, always means parse_header throws, strictly
// means parse_header accepts and check_header_strictly throws on its result.
enum class Refused { no, always, strictly };

struct HeaderCase {
    const char* label;
    std::string text;
    std::vector<ExpectedEntry> entries;  // valid headers: every entry in header order
    Refused refused = Refused::no;       // by parse_header, or only by check_header_strictly
    // The message after the common "invalid header: " prefix; it stays null for headers that are
    // accepted.
    const char* reason = nullptr;
};

class HeaderParse : public ::testing::TestWithParam<HeaderCase> {};

// Narrower than message_of: it takes st::InvalidHeader alone, so a header refused with another
// exception type fails the test even if the text is right.
std::string refusal_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const st::InvalidHeader& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST_P(HeaderParse, ReadsOrRefuses) {
    const HeaderCase& c = GetParam();
    // The null test is needed because adding a null const char* to a std::string is undefined, and
    // the valid cases have no reason.
    const std::string expected =
        std::string("Safetensors: invalid header: ") + (c.reason ? c.reason : "");
    if (c.refused == Refused::always) {
        EXPECT_EQ(refusal_of([&] { st::parse_header(c.text); }), expected);
        return;
    }
    // Called outside refusal_of on purpose of the strict cases: if parse_header itself threw here,
    // the exception would fail the test instead of passing for the later refusal.
    const st::ParsedHeader h = st::parse_header(c.text);
    if (c.refused == Refused::strictly) {
        EXPECT_EQ(refusal_of([&] { st::check_header_strictly(h); }), expected);
        return;
    }
    st::check_header_strictly(h);
    // Fatal, because the loop indexes h.entries by the expected count.
    ASSERT_EQ(h.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const st::HeaderEntry& got = h.entries[i];
        EXPECT_EQ(got.name, c.entries[i].name);
        EXPECT_EQ(got.dtype, c.entries[i].dtype);
        std::vector<uint64_t> shape;
        // Comparing the magnitude alone is enough here: check_header_strictly has already run, and
        // it refuses signed numbers, even -0.
        for (const auto& d : got.shape) shape.push_back(d.magnitude);
        EXPECT_EQ(shape, c.entries[i].shape);
        ASSERT_EQ(got.data_offsets.size(), 2u);
        EXPECT_EQ(got.data_offsets[0].magnitude, c.entries[i].begin);
        EXPECT_EQ(got.data_offsets[1].magnitude, c.entries[i].end);
    }
}

// Six F32 values take 6 * 4 = 24 bytes, which the offsets match. The text is 51 bytes long and the
// "trailing_comma" case counts on that: 5 bytes of prefix, 51 of kA and the comma put the
// offending brace at byte 57.
const std::string kA = R"({"dtype":"F32","shape":[2,3],"data_offsets":[0,24]})";
const ExpectedEntry kEntryA{"a", "F32", {2, 3}, 0, 24};
constexpr Refused kAlways = Refused::always;
constexpr Refused kStrictly = Refused::strictly;

INSTANTIATE_TEST_SUITE_P(
    ModelFiles, HeaderParse,
    ::testing::Values(
        HeaderCase{
            "nested_copies",
            R"({"a":{"x":{"dtype":"F16","shape":[12],"data_offsets":[9,9]},"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})",
            {kEntryA}},
        HeaderCase{
            "metadata_braces", R"({"__metadata__":{"t":"{\"a\": [}"},"a":)" + kA + "}", {kEntryA}},
        HeaderCase{"metadata_null", R"({"__metadata__":null,"a":)" + kA + "}", {kEntryA}},
        HeaderCase{
            "escaped_names",
            R"({"a\"b":)" + kA + R"(,"\u00e9\ud83d\ude00":)" + kA + "}",
            {{"a\"b", "F32", {2, 3}, 0, 24}, {"\xc3\xa9\xf0\x9f\x98\x80", "F32", {2, 3}, 0, 24}}},
        HeaderCase{"all_whitespace",
                   " \r\n\t{\r\"a\"\r:\r{\"dtype\":\r\"BF16\",\"shape\":\r[ "
                   "],\"data_offsets\":[\r7 ,\n8]}}\r\n ",
                   {{"a", "BF16", {}, 7, 8}}},
        HeaderCase{
            "header_order_and_big",
            R"({"z":{"data_offsets":[0,18446744073709551615],"shape":[0,18446744073709551615],"dtype":"X"},"a":)" +
                kA + "}",
            {{"z", "X", {0, UINT64_MAX}, 0, UINT64_MAX}, kEntryA}},
        HeaderCase{"empty_object", "{}", {}},
        HeaderCase{"empty_text", "", {}, kAlways, "not valid JSON at byte 0: invalid value"},
        HeaderCase{"not_object", "[1]", {}, kAlways, "the top level is not an object"},
        HeaderCase{"twice",
                   R"({"a":)" + kA + R"(,"\u0061":)" + kA + "}",
                   {},
                   kAlways,
                   "tensor \"a\" named twice"},
        HeaderCase{"dtype_twice",
                   R"({"a":{"dtype":"F32","dtype":"F32","shape":[],"data_offsets":[0,4]}})",
                   {},
                   kAlways,
                   "entry \"a\" gives \"dtype\" twice"},
        HeaderCase{"shape_float",
                   R"({"a":{"dtype":"F32","shape":[1.0],"data_offsets":[0,4]}})",
                   {},
                   kAlways,
                   "entry \"a\": \"shape\" is not a list of integers"},
        HeaderCase{"shape_text",
                   R"({"a":{"dtype":"F32","shape":"[1]","data_offsets":[0,4]}})",
                   {},
                   kAlways,
                   "entry \"a\": \"shape\" is not a list of integers"},
        HeaderCase{"offsets_null",
                   R"({"a":{"dtype":"F32","shape":[1],"data_offsets":null}})",
                   {},
                   kAlways,
                   "entry \"a\": \"data_offsets\" is not a list of integers"},
        HeaderCase{"trailing_nul",
                   "{}" + std::string(1, '\0'),
                   {},
                   kAlways,
                   "not valid JSON at byte 2: trailing characters"},
        HeaderCase{"trailing_comma",
                   R"({"a":)" + kA + ",}",
                   {},
                   kAlways,
                   "not valid JSON at byte 57: expected a string key"},
        HeaderCase{"bad_utf8", "{\"\xff\":1}", {}, kAlways, "not valid UTF-8 at byte 2"},
        HeaderCase{
            "encoded_surrogate", "{\"\xed\xa0\x80\":1}", {}, kAlways, "not valid UTF-8 at byte 2"},
        HeaderCase{"lone_surrogate",
                   R"({"\ud800":1})",
                   {},
                   kAlways,
                   "not valid JSON at byte 8: high surrogate escape without its low half"},
        HeaderCase{"control_char",
                   "{\"a\x01\":1}",
                   {},
                   kAlways,
                   "not valid JSON at byte 3: control character in a string"},
        HeaderCase{"leading_zero",
                   R"({"a":{"x":01}})",
                   {},
                   kAlways,
                   "not valid JSON at byte 10: leading zero in a number"},
        HeaderCase{"too_deep",
                   "{\"a\":{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}}",
                   {},
                   kAlways,
                   "not valid JSON at byte 137: nested deeper than 128"},
        HeaderCase{"metadata_twice",
                   R"({"__metadata__":null,"__metadata__":{}})",
                   {},
                   kStrictly,
                   "\"__metadata__\" given twice"},
        HeaderCase{"metadata_nested",
                   R"({"__metadata__":{"n":{"dtype":"F32"}}})",
                   {},
                   kStrictly,
                   "\"__metadata__\" is not an object of strings"},
        HeaderCase{"metadata_text",
                   R"({"__metadata__":"x"})",
                   {},
                   kStrictly,
                   "\"__metadata__\" is not an object of strings"},
        HeaderCase{"entry_number", R"({"a":5})", {}, kStrictly, "entry \"a\" is not an object"},
        HeaderCase{"no_dtype",
                   R"({"a":{"shape":[],"data_offsets":[0,0]}})",
                   {},
                   kStrictly,
                   "entry \"a\" has no \"dtype\""},
        HeaderCase{"dtype_number",
                   R"({"a":{"dtype":1,"shape":[],"data_offsets":[0,4]}})",
                   {},
                   kStrictly,
                   "entry \"a\": \"dtype\" is not a string"},
        HeaderCase{"no_shape",
                   R"({"a":{"dtype":"F32","data_offsets":[0,4]}})",
                   {},
                   kStrictly,
                   "entry \"a\" has no \"shape\""},
        HeaderCase{"shape_negative",
                   R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})",
                   {},
                   kStrictly,
                   "entry \"a\": \"shape\" is not a list of non-negative integers"},
        HeaderCase{"shape_minus_zero",
                   R"({"a":{"dtype":"F32","shape":[-0],"data_offsets":[0,0]}})",
                   {},
                   kStrictly,
                   "entry \"a\": \"shape\" is not a list of non-negative integers"},
        HeaderCase{"shape_too_big",
                   R"({"a":{"dtype":"F32","shape":[18446744073709551616],"data_offsets":[0,4]}})",
                   {},
                   kStrictly,
                   "entry \"a\": \"shape\" is not a list of non-negative integers"},
        HeaderCase{"offsets_three",
                   R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,4]}})",
                   {},
                   kStrictly,
                   "entry \"a\": \"data_offsets\" is not two non-negative integers"},
        HeaderCase{"no_offsets",
                   R"({"a":{"dtype":"F32","shape":[1]}})",
                   {},
                   kStrictly,
                   "entry \"a\" has no \"data_offsets\""}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.label); });

TEST(ModelFiles, HeaderDepthLimit) {
    // 128 containers in all (object, entry, 126 arrays) are read; one more is refused above.
    const std::string text =
        "{\"a\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,0],\"x\":" +
        std::string(126, '[') + std::string(126, ']') + "}}";
    // The arrays hang under "x", a key that entries do not use, so they are walked and count
    // towards the depth without harming the entry.
    EXPECT_EQ(st::parse_header(text).entries.size(), 1u);
}

TEST(ModelFiles, HeaderMetadataMembers) {
    const st::ParsedHeader h =
        st::parse_header(R"({"__metadata__":{"k":"v","j":"{\"x\":1}"},"a":)" + kA + "}");
    // Members come back in header order with their escapes decoded, so "j" holds the text of a
    // JSON object as a plain string and is not parsed further.
    EXPECT_EQ(h.metadata_kind, st::MetadataKind::object);
    EXPECT_EQ(h.metadata,
              (std::vector<std::pair<std::string, std::string>>{{"k", "v"}, {"j", "{\"x\":1}"}}));
    // An explicit null and a missing key are different kinds, so a caller can tell them apart
    // although neither has members.
    EXPECT_EQ(st::parse_header(R"({"__metadata__":null})").metadata_kind, st::MetadataKind::null);
    EXPECT_EQ(st::parse_header("{}").metadata_kind, st::MetadataKind::absent);
}

// The reader keeps what valid JSON states as the lenient reading does: nested metadata is
// skipped, an entry without "dtype" (or a non-object entry) has the code Other, extra offsets
// are ignored and signed values are kept for the reads to refuse.
TEST(ModelFiles, ReaderKeepsLenientEntries) {
    const Safetensors s(write_file(
        "lenient.st",
        R"({"__metadata__":{"m":{"dtype":"F32"}},"__metadata__":5,"n":{"shape":[2],"data_offsets":[0,8]},)"
        R"("o":7,"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8,99]},)"
        R"("u":{"dtype":"F32","shape":[-2,99999999999999999999],"data_offsets":[-1]}})",
        std::string(8, '\0')));
    // The four are n, o, t and u. Neither "__metadata__" is counted, and giving it twice, which
    // the strict check refuses, does not stop the load.
    ASSERT_EQ(s.count(), 4u);
    EXPECT_EQ(s.get("n").dtype, DType::Other);
    EXPECT_EQ(s.get("o").dtype, DType::Other);
    EXPECT_TRUE(s.get("o").shape.empty() && s.get("o").data_offsets.empty());
    // The third offset, 99, is dropped on loading, so the read below succeeds although 99 lies
    // beyond the 8 data bytes.
    EXPECT_EQ(s.get("t").data_offsets, (std::vector<int64_t>{0, 8}));
    EXPECT_EQ(s.to_float(s.get("t")), (std::vector<float>{0.0f, 0.0f}));
    // The sign survives and a number too large for int64_t is clamped to INT64_MAX instead of
    // wrapping, which leaves both for the read to refuse.
    EXPECT_EQ(s.get("u").shape, (std::vector<int64_t>{-2, INT64_MAX}));
    // One offset is not a pair, so none is kept; a read then reports the offsets as missing.
    EXPECT_TRUE(s.get("u").data_offsets.empty());
}

TEST(ModelFiles, HalfAndBf16Conversions) {
    // Pairs of half bits and expected float bits, covering both infinities, NaNs, negative zero
    // and the ends of the subnormal range. For 0x7C01 the mantissa 1 moves up 13 bits to 0x2000,
    // and the quiet bit stays clear. The smallest subnormal, 0x0001, is 2^-24, so its float
    // exponent field is 127 - 24 = 103, giving 0x33800000.
    const std::pair<uint16_t, uint32_t> halves[] = {
        {0x3C00, 0x3F800000}, {0xC000, 0xC0000000},
        {0x0001, 0x33800000}, {0x03FF, bits_of(1023.0f / 16777216.0f)},
        {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000},
        {0x7E00, 0x7FC00000}, {0x8000, 0x80000000},
        {0x7C01, 0x7F802000}, {0x0200, bits_of(512.0f / 16777216.0f)},
        {0x8001, 0xB3800000}};
    for (const auto& [h, b] : halves) EXPECT_EQ(bits_of(st::half_to_float(h)), b) << std::hex << h;
    // Every subnormal is m * 2^-24, every normal (1 + m/1024) * 2^(e-15).
    for (uint32_t m = 1; m < 1024; ++m)
        EXPECT_EQ(st::half_to_float(static_cast<uint16_t>(m)), m / 16777216.0f);
    // Covers the positive normals, from exponent field 1 up to just below 0x7C00, which is
    // infinity. For h = 0x3C00 the field is 15 and the mantissa 0, so the expected value is 1.0 *
    // 2^0 = 1.
    for (uint32_t h = 0x0400; h < 0x7C00; ++h) {
        const float expected =
            std::ldexp(1.0f + (h & 0x3FF) / 1024.0f, static_cast<int>(h >> 10) - 15);
        // Fatal, so a broken conversion stops at the first wrong value instead of reporting up to
        // 30,720 of them.
        ASSERT_EQ(st::half_to_float(static_cast<uint16_t>(h)), expected) << h;
    }
    EXPECT_EQ(st::bf16_to_float(0x3F80), 1.0f);
    // A BF16 value is the upper half of a float, so its bits move up by 16. This one is a NaN,
    // hence the comparison of bits.
    EXPECT_EQ(bits_of(st::bf16_to_float(0xFF81)), 0xFF810000u);
}

TEST(ModelFiles, ReadsEveryType) {
    const std::vector<float> f32 = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, -0.5f};
    const std::vector<uint16_t> f16 = {0x3C00, 0xC000, 0x0001};
    const std::vector<uint16_t> bf16 = {0x3F80, 0xC040};
    const std::vector<int32_t> i32 = {INT32_MIN, -1, 0, INT32_MAX};
    // The pieces take 24, 6, 4, 16 and 2 bytes, so they start at 0, 24, 30, 34 and 50 and end at
    // 52. The offsets in the header have to follow any change to these vectors. The I32 data
    // starts at 34, not a multiple of 4, so reading from an unaligned offset is covered too.
    const std::string data =
        bytes_of(f32) + bytes_of(f16) + bytes_of(bf16) + bytes_of(i32) + "\x01\x02";
    const std::string header =
        "{\"__metadata__\":{\"format\":\"pt\"},"
        "\"f\":{\"dtype\":\"F32\",\"shape\":[2,3],\"data_offsets\":[0,24]},"
        "\"h\":{\"dtype\":\"F16\",\"shape\":[3],\"data_offsets\":[24,30]},"
        "\"b\":{\"dtype\":\"BF16\",\"shape\":[1,2],\"data_offsets\":[30,34]},"
        "\"i\":{\"dtype\":\"I32\",\"shape\":[4],\"data_offsets\":[34,50]},"
        "\"u\":{\"dtype\":\"U8\",\"shape\":[2],\"data_offsets\":[50,52]}}";
    const Safetensors s(write_file("types.st", header, data));
    ASSERT_EQ(s.count(), 5u);
    EXPECT_EQ(s.data.size(), data.size());
    EXPECT_EQ(s.get("f").dtype, DType::F32);
    EXPECT_EQ(s.get("u").dtype, DType::U8);
    EXPECT_EQ(s.get("f").shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(s.get("i").data_offsets, (std::vector<int64_t>{34, 50}));
    EXPECT_EQ(s.to_float(s.get("f")), f32);
    EXPECT_EQ(s.to_float(s.get("h")), (std::vector<float>{1.0f, -2.0f, 1.0f / 16777216.0f}));
    // 0x3F80 widens to 0x3F800000, which is 1, and 0xC040 to 0xC0400000, which is -3.
    EXPECT_EQ(s.to_float(s.get("b")), (std::vector<float>{1.0f, -3.0f}));
    EXPECT_EQ(s.to_int32(s.get("i")), i32);
    // The arguments are the first row and the number of rows, so this is the second row of the 2
    // by 3 tensor.
    EXPECT_EQ(s.read_rows(s.get("f"), 1, 1), (std::vector<float>{0.0f, 7.0f, -0.5f}));
    // The conversions refuse by dtype rather than converting between kinds. U8 has its own code
    // and loads, but to_float does not take it.
    EXPECT_EQ(message_of([&] { s.to_float(s.get("i")); }),
              "Safetensors: to_float on non-float tensor i");
    EXPECT_EQ(message_of([&] { s.to_float(s.get("u")); }),
              "Safetensors: to_float on non-float tensor u");
    EXPECT_EQ(message_of([&] { s.to_int32(s.get("f")); }),
              "Safetensors: to_int32 on non-I32 tensor f");
    EXPECT_EQ(message_of([&] { s.get("nope"); }), "Safetensors: tensor not found: nope");
    EXPECT_TRUE(s.has("b"));
    // Metadata shares the header object with the tensors but must not show up as one.
    EXPECT_FALSE(s.has("__metadata__"));
}

TEST(ModelFiles, CannotOpen) {
    // temp_path only forms a name here; no test may create a file under it.
    const std::string path = temp_path("does_not_exist.st");
    EXPECT_EQ(message_of([&] { Safetensors s(path); }), "Safetensors: cannot open " + path);
    EXPECT_EQ(message_of([&] { ostrel_nano::load_config(path); }),
              "load_config: cannot open " + path);
}

TEST(ModelFiles, ConfigReaders) {
    // The odd spacing and broken values are deliberate: these readers take single values out of
    // text that need not be valid JSON. The last key ends the text right after its colon, to show
    // that the scan stops there.
    const std::string text =
        "{\"a\": -12, \"b\":\t\n 2048.0, \"c\": true, \"d\":-, \"e\": \"x y\", \"f\": 1e-06, "
        "\"g\": 99999999999, \"h\": -99999999999, \"i\": -2147483648, \"j\":\r5, \"end\":";
    EXPECT_EQ(mc::json_int(text, "a", 7), -12);
    EXPECT_EQ(mc::json_int(text, "b", 7), 2048);
    // The default is for a missing key only. A key that is present without a readable number gives
    // 0, so true and a lone minus sign both yield 0 and not 7.
    EXPECT_EQ(mc::json_int(text, "c", 7), 0);
    EXPECT_EQ(mc::json_int(text, "d", 7), 0);
    EXPECT_EQ(mc::json_int(text, "missing", 7), 7);
    // Out of range values are clamped: 99999999999 becomes INT32_MAX and its negative INT32_MIN,
    // while -2147483648 below fits exactly.
    EXPECT_EQ(mc::json_int(text, "g", 7), INT32_MAX);
    EXPECT_EQ(mc::json_int(text, "h", 7), INT32_MIN);
    EXPECT_EQ(mc::json_int(text, "i", 7), INT32_MIN);
    // Space, tab and newline before a value are skipped, as "b" shows, but a carriage return is
    // not, so the 5 behind it goes unread. The header parser differs and takes \r as whitespace.
    EXPECT_EQ(mc::json_int(text, "j", 7), 0);
    EXPECT_EQ(mc::json_int(text, "end", 7), 0);
    EXPECT_EQ(mc::json_int("\"k\": -", "k", 7), 0);
    EXPECT_EQ(mc::json_float(text, "f", 3.0f), 1e-6f);
    EXPECT_EQ(mc::json_float(text, "e", 3.0f), 0.0f);
    EXPECT_EQ(mc::json_float(text, "end", 3.0f), 0.0f);
    EXPECT_EQ(mc::json_float(text, "missing", 3.0f), 3.0f);
    EXPECT_EQ(mc::json_string(text, "e", "d"), "x y");
    // The value of "a" has no opening quote, so the result runs from the number to the next quote
    // in the text, the one that opens "b".
    EXPECT_EQ(mc::json_string(text, "a", "d"), "-12, ");
    // As with numbers, a present key without a value gives the empty result and not the default.
    EXPECT_EQ(mc::json_string(text, "end", "d"), "");
    EXPECT_EQ(mc::json_string(text, "missing", "d"), "d");
}

TEST(ModelFiles, ConfigRecord) {
    // A default record and a parsed one differ: max_position_embeddings is 0 here, but
    // parse_config fills in 2048 when the key is missing.
    const ModelConfig d;
    EXPECT_EQ(d.arch, "qwen2");
    EXPECT_EQ(d.max_position_embeddings, 0);
    EXPECT_EQ(d.group_size, 128);
    EXPECT_TRUE(d.tie_word_embeddings);

    ModelConfig c = mc::parse_config("{\"hidden_size\": 1024, \"num_attention_heads\": 16}");
    // Derived, as the text gives no head_dim: 1024 / 16 = 64. The key/value head count likewise
    // falls back to the 16 attention heads.
    EXPECT_EQ(c.head_dim, 64);
    EXPECT_EQ(c.num_key_value_heads, 16);
    EXPECT_EQ(c.max_position_embeddings, 2048);
    EXPECT_EQ(c.group_size, 128);
    EXPECT_FALSE(c.gptq);
    c = mc::parse_config(
        "{\"quantization_config\": {\"group_size\": 64}, \"max_position_embeddings\": 32768}");
    // The presence of quantization_config is enough to set gptq here, with no method named inside
    // it, and the nested group_size replaces the default of 128.
    EXPECT_TRUE(c.gptq);
    EXPECT_EQ(c.group_size, 64);
    EXPECT_EQ(c.max_position_embeddings, 32768);
}

// ------------------------------------------------------------------ hostile files
// These run under ASan/UBSan too: an access outside a buffer, a signed overflow or an
// allocation of a claimed size would be reported there.

TEST(ModelFilesHostile, ShortFilesAndHeaderLengths) {
    struct Case {
        std::string raw;
        const char* message;
    };
    // The first 8 bytes are the header length, little-endian. A length of 3 with 2 bytes left is
    // one too many. Eight 0xff bytes give UINT64_MAX, where 8 + length would wrap round to 7 and
    // look small; a top byte of 0x80 gives 2^63, negative as a signed number. Strings with zero
    // bytes need an explicit size, or they would end at the first zero.
    const Case cases[] = {
        {"", "file shorter than 8 bytes: "},
        {std::string("\x01\0\0\0\0\0\0", 7), "file shorter than 8 bytes: "},
        {std::string("\x03\0\0\0\0\0\0\0{}", 10), "header length exceeds the file size: "},
        {std::string(8, '\xff') + "{}", "header length exceeds the file size: "},
        {std::string("\0\0\0\0\0\0\0\x80", 8), "header length exceeds the file size: "},
    };
    const std::string path = temp_path("short.st");
    for (const auto& c : cases) {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the reader opens it. Truncating removes what the case before
        // wrote.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.raw;
        EXPECT_EQ(message_of([&] { Safetensors s(path); }),
                  std::string("Safetensors: ") + c.message + path);
    }
    // A zero-length header is no JSON object; an empty object has no entries, the rest is data.
    EXPECT_EQ(message_of([&] { Safetensors s(write_file("empty_header.st", "", "abc")); }),
              "Safetensors: invalid header: not valid JSON at byte 0: invalid value");
    // No entry covers the 3 data bytes, and the reader accepts that and keeps them.
    const Safetensors s(write_file("empty_object.st", "{}", "abc"));
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.data.size(), 3u);
}

// The cases pin which check answers first. Shape [-2,-2] multiplies to 4 elements and matches the
// 16 bytes, so the sign has to be tested per dimension. 4294967296 squared is 2^64 and overflows
// the count, while 4611686018427387904 * 2 = 2^63 still counts and fails on size instead. A start
// of 9223372036854775808 is clamped to INT64_MAX, which is above 16 and so reads as reversed.
TEST(ModelFilesHostile, EntriesCheckedWhenRead) {
    struct Case {
        std::string entry;
        std::string message;
    };
    // Entries that do not fit the data are kept and refused when read.
    const Case cases[] = {
        {R"({"dtype":"F32","shape":[2,2]})", "missing data_offsets for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[4]})",
         "missing data_offsets for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[-16,0]})",
         "data_offsets outside the data region for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,99999999999999999999]})",
         "data_offsets outside the data region for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[-99999999999999999999,16]})",
         "data_offsets outside the data region for tensor t"},
        {R"({"dtype":"F32","shape":[2,-2],"data_offsets":[0,16]})",
         "negative dimension in tensor t"},
        {R"({"dtype":"F32","shape":[-2,-2],"data_offsets":[0,16]})",
         "negative dimension in tensor t"},
        {R"({"dtype":"I32","shape":[99999999999999999999,1],"data_offsets":[0,16]})",
         "data size mismatch for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[16,0]})",
         "reversed data_offsets for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[8,24]})",
         "data_offsets outside the data region for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,18446744073709551615]})",
         "data_offsets outside the data region for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[9223372036854775808,16]})",
         "reversed data_offsets for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,12]})",
         "data size mismatch for tensor t"},
        {R"({"dtype":"F16","shape":[2,2],"data_offsets":[0,16]})",
         "data size mismatch for tensor t"},
        {R"({"dtype":"I32","shape":[2,2],"data_offsets":[4,16]})",
         "data size mismatch for tensor t"},
        {R"({"dtype":"BF16","shape":[4294967296,4294967296],"data_offsets":[0,16]})",
         "element count overflows in tensor t"},
        {R"({"dtype":"F32","shape":[4611686018427387904,2],"data_offsets":[0,16]})",
         "data size mismatch for tensor t"},
        {R"({"dtype":"I32","shape":[18446744073709551615,1],"data_offsets":[0,16]})",
         "data size mismatch for tensor t"},
    };
    // Exactly the size of a 2 by 2 tensor of F32 or I32, so an entry with that shape and offsets 0
    // to 16 would be valid and each case differs from it by its own defect.
    const std::string data(16, '\x01');
    for (const auto& c : cases) {
        const Safetensors s(write_file("entry.st", "{\"t\":" + c.entry + "}", data));
        // Loading must succeed and keep the entry; the refusal belongs to the reads below.
        ASSERT_TRUE(s.has("t")) << c.entry;
        const auto& t = s.get("t");
        const std::string expected = "Safetensors: " + c.message;
        // I32 entries go through to_int32, since to_float would refuse them for their type before
        // the defect under test came up.
        if (t.dtype == DType::I32) {
            EXPECT_EQ(message_of([&] { s.to_int32(t); }), expected) << c.entry;
            continue;
        }
        EXPECT_EQ(message_of([&] { s.to_float(t); }), expected) << c.entry;
        // With a negative row count the row range may be refused before the entry is, so the row
        // reads are tried only when there is a first row. Every shape in the table has at least
        // one dimension, which makes shape[0] valid.
        if (t.shape[0] >= 1) {
            EXPECT_EQ(message_of([&] { s.read_rows(t, 0, 1); }), expected) << c.entry;
            // Asks for no rows at all, and the entry is still checked in full.
            EXPECT_EQ(message_of([&] { s.read_rows_cols(t, 0, 0); }), expected) << c.entry;
        }
    }
}

TEST(ModelFilesHostile, EveryReadRechecksTheRegion) {
    Safetensors s(write_file("recheck.st",
                             R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})",
                             std::string(16, '\0')));
    EXPECT_EQ(s.to_float(s.get("t")).size(), 4u);
    // Cuts the data after loading, so offsets 0 to 16 that were good a moment ago now pass its
    // end. A read that relied on a check made earlier would run over the buffer.
    s.data.resize(8);
    const std::string expected = "Safetensors: data_offsets outside the data region for tensor t";
    EXPECT_EQ(message_of([&] { s.to_float(s.get("t")); }), expected);
    EXPECT_EQ(message_of([&] { s.read_rows(s.get("t"), 0, 1); }), expected);
    // An entry built by the caller has not been through the loader, which drops extra offsets.
    // With three of them it does not count as having a pair and is refused.
    ostrel_nano::SafeTensor foreign{"f", DType::F32, {}, {0, 4, 8}};
    EXPECT_EQ(message_of([&] { s.to_float(foreign); }),
              "Safetensors: missing data_offsets for tensor f");
}

TEST(ModelFilesHostile, ReadRowsBounds) {
    Safetensors s(
        write_file("rows.st", R"({"t":{"dtype":"F32","shape":[3,0],"data_offsets":[0,0]}})", ""));
    // No header gives a negative dimension; a native caller's entry can.
    s.tensors["n"] = {"n", DType::F32, {INT64_MIN, 0}, {0, 0}};
    const auto& t = s.get("t");
    // Starting at row 3 of 3 is allowed as long as no rows are asked for. The result is the number
    // of columns, 0 for this shape.
    EXPECT_EQ(s.read_rows_cols(t, 3, 0), 0);
    // Rows 1 and 2 exist but have no columns, so an empty result is right and not an error.
    EXPECT_TRUE(s.read_rows(t, 1, 2).empty());
    // Pairs of first row and row count for a tensor of 3 rows. {4, 0} is refused although it asks
    // for nothing, because the start lies past the end. For {1, INT64_MAX} the sum start + n
    // overflows int64_t, so the range has to be checked without forming it.
    for (auto [start, n] : {std::pair<int64_t, int64_t>{4, 0},
                            {0, 4},
                            {-1, 1},
                            {1, -1},
                            {INT64_MAX, INT64_MAX},
                            {1, INT64_MAX},
                            {INT64_MIN, 1}}) {
        EXPECT_EQ(message_of([&] { s.read_rows(t, start, n); }), "read_rows: out of range")
            << start << " " << n;
    }
    // A negative row count is refused even for an empty range at 0.
    EXPECT_EQ(message_of([&] { s.read_rows(s.get("n"), 0, 0); }), "read_rows: out of range");
}

TEST(ModelFilesHostile, MalformedHeadersRefused) {
    struct Case {
        std::string header;
        std::string reason;
    };
    // Nesting is cut off at 128 containers whatever the length: one object and 127 arrays are
    // allowed, the next bracket is byte 132 and the error says 133. The 20000 braces fail earlier,
    // at byte 1, because an object must begin with a key. 1e3 is a valid JSON number but not an
    // integer, so it is refused by type and not as bad syntax.
    const Case cases[] = {
        {"{", "not valid JSON at byte 1: expected a string key"},
        {"}", "not valid JSON at byte 0: invalid value"},
        {"{\"a\"", "not valid JSON at byte 4: expected ':'"},
        {"{\"a", "not valid JSON at byte 3: unterminated string"},
        {"{\"a\":{\"dtype\":\"F32\"", "not valid JSON at byte 19: expected '}'"},
        {"{\"__metadata__\":{{", "not valid JSON at byte 17: expected a string key"},
        {"{\"a\":{\"shape\":\"[1\"}}", "entry \"a\": \"shape\" is not a list of integers"},
        {std::string(20000, '{') + std::string(20000, '}'),
         "not valid JSON at byte 1: expected a string key"},
        {"{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
         "not valid JSON at byte 133: nested deeper than 128"},
        {std::string("\0{\"a\":{}}", 9), "not valid JSON at byte 0: invalid value"},
        {"{\"a\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,4]},\"a\":{}}",
         "tensor \"a\" named twice"},
        {"{\"a\":{\"dtype\":\"F32\",\"shape\":[-],\"data_offsets\":[,]}}",
         "not valid JSON at byte 30: invalid number"},
        {R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,1e3]}})",
         "entry \"t\": \"data_offsets\" is not a list of integers"},
    };
    for (const auto& c : cases) {
        // The data part is empty, so the header alone decides the outcome.
        const std::string path = write_file("malformed.st", c.header, "");
        EXPECT_EQ(message_of([&] { Safetensors s(path); }),
                  "Safetensors: invalid header: " + c.reason)
            << c.header.substr(0, 60);
    }
}

TEST(ModelFilesHostile, ConfigHeadDim) {
    struct Case {
        const char* text;
        int32_t hidden, heads, head_dim;
    };
    // head_dim is hidden_size / num_attention_heads with the cases that cannot be divided set to
    // 0. That covers no heads, whether missing, 0 or false, and INT32_MIN / -1, whose result does
    // not fit int32_t. Other division truncates towards zero, so -7 / 2 gives -3, and 99999999999
    // is clamped to INT32_MAX before it is divided by -1.
    const Case cases[] = {
        {"{\"hidden_size\": 1024}", 1024, 0, 0},
        {"{\"hidden_size\": 1024, \"num_attention_heads\": 0}", 1024, 0, 0},
        {"{\"hidden_size\": 1024, \"num_attention_heads\": false}", 1024, 0, 0},
        {"{\"hidden_size\": -2147483648, \"num_attention_heads\": -1}", INT32_MIN, -1, 0},
        {"{\"hidden_size\": -7, \"num_attention_heads\": 2}", -7, 2, -3},
        {"{\"hidden_size\": 99999999999, \"num_attention_heads\": -1}", INT32_MAX, -1, -INT32_MAX},
    };
    for (const auto& c : cases) {
        const ModelConfig m = mc::parse_config(c.text);
        // The inputs are compared as well, so a wrong head_dim can be told from a value that was
        // misread or clamped differently.
        EXPECT_EQ(m.hidden_size, c.hidden) << c.text;
        EXPECT_EQ(m.num_attention_heads, c.heads) << c.text;
        EXPECT_EQ(m.head_dim, c.head_dim) << c.text;
    }
}
