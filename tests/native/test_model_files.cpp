#include <gtest/gtest.h>

#include "test_tmp.hpp"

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

template <class T>
std::string bytes_of(const std::vector<T>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(ModelFiles, ParseIntList) {
    struct Case {
        const char* text;
        std::vector<int64_t> values;
    };
    const Case cases[] = {
        {"", {}},
        {"[]", {}},
        {"[ ]", {}},
        {"[3, 4]", {3, 4}},
        {"[ 3 ,4 ]", {3, 4}},
        {"[-7,0,12]", {-7, 0, 12}},
        {"[-]", {0}},
        {"[1 2]", {1}},
        {"x[5]", {5}},
        {"[3,]", {3}},
        {"[9223372036854775807]", {INT64_MAX}},
        {"[-9223372036854775808]", {INT64_MIN}},
        {"[99999999999999999999999, -99999999999999999999]", {INT64_MAX, INT64_MIN}},
        {"[9223372036854775808]", {INT64_MAX}},
    };
    for (const auto& c : cases) EXPECT_EQ(st::parse_int_list(c.text), c.values) << c.text;
}

TEST(ModelFiles, JsonValue) {
    const std::string text =
        "{\"shape\" :\n\t [1, 2], \"dtype\":  \"BF16\", \"x\":\r\"no\", \"y\": 5, \"z\": [1";
    EXPECT_EQ(st::json_value(text, "shape"), "[1, 2]");
    EXPECT_EQ(st::json_value(text, "dtype"), "BF16");
    EXPECT_EQ(st::json_value(text, "x"), "");  // carriage return is not skipped
    EXPECT_EQ(st::json_value(text, "y"), "");
    EXPECT_EQ(st::json_value(text, "z"), "[1]");
    EXPECT_EQ(st::json_value(text, "w"), "");
    EXPECT_EQ(st::json_value("\"a\":\"open", "a"), "open");
    EXPECT_EQ(st::json_value("\"a\"", "a"), "");
}

TEST(ModelFiles, HalfAndBf16Conversions) {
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
    for (uint32_t h = 0x0400; h < 0x7C00; ++h) {
        const float expected =
            std::ldexp(1.0f + (h & 0x3FF) / 1024.0f, static_cast<int>(h >> 10) - 15);
        ASSERT_EQ(st::half_to_float(static_cast<uint16_t>(h)), expected) << h;
    }
    EXPECT_EQ(st::bf16_to_float(0x3F80), 1.0f);
    EXPECT_EQ(bits_of(st::bf16_to_float(0xFF81)), 0xFF810000u);
}

TEST(ModelFiles, ReadsEveryType) {
    const std::vector<float> f32 = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, -0.5f};
    const std::vector<uint16_t> f16 = {0x3C00, 0xC000, 0x0001};
    const std::vector<uint16_t> bf16 = {0x3F80, 0xC040};
    const std::vector<int32_t> i32 = {INT32_MIN, -1, 0, INT32_MAX};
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
    EXPECT_EQ(s.to_float(s.get("b")), (std::vector<float>{1.0f, -3.0f}));
    EXPECT_EQ(s.to_int32(s.get("i")), i32);
    EXPECT_EQ(s.read_rows(s.get("f"), 1, 1), (std::vector<float>{0.0f, 7.0f, -0.5f}));
    EXPECT_EQ(message_of([&] { s.to_float(s.get("i")); }),
              "Safetensors: to_float on non-float tensor i");
    EXPECT_EQ(message_of([&] { s.to_float(s.get("u")); }),
              "Safetensors: to_float on non-float tensor u");
    EXPECT_EQ(message_of([&] { s.to_int32(s.get("f")); }),
              "Safetensors: to_int32 on non-I32 tensor f");
    EXPECT_EQ(message_of([&] { s.get("nope"); }), "Safetensors: tensor not found: nope");
    EXPECT_TRUE(s.has("b"));
    EXPECT_FALSE(s.has("__metadata__"));
}

TEST(ModelFiles, CannotOpen) {
    const std::string path = temp_path("does_not_exist.st");
    EXPECT_EQ(message_of([&] { Safetensors s(path); }), "Safetensors: cannot open " + path);
    EXPECT_EQ(message_of([&] { ostrel_nano::load_config(path); }),
              "load_config: cannot open " + path);
}

TEST(ModelFiles, ConfigReaders) {
    const std::string text =
        "{\"a\": -12, \"b\":\t\n 2048.0, \"c\": true, \"d\":-, \"e\": \"x y\", \"f\": 1e-06, "
        "\"g\": 99999999999, \"h\": -99999999999, \"i\": -2147483648, \"j\":\r5, \"end\":";
    EXPECT_EQ(mc::json_int(text, "a", 7), -12);
    EXPECT_EQ(mc::json_int(text, "b", 7), 2048);
    EXPECT_EQ(mc::json_int(text, "c", 7), 0);
    EXPECT_EQ(mc::json_int(text, "d", 7), 0);
    EXPECT_EQ(mc::json_int(text, "missing", 7), 7);
    EXPECT_EQ(mc::json_int(text, "g", 7), INT32_MAX);
    EXPECT_EQ(mc::json_int(text, "h", 7), INT32_MIN);
    EXPECT_EQ(mc::json_int(text, "i", 7), INT32_MIN);
    EXPECT_EQ(mc::json_int(text, "j", 7), 0);
    EXPECT_EQ(mc::json_int(text, "end", 7), 0);
    EXPECT_EQ(mc::json_int("\"k\": -", "k", 7), 0);
    EXPECT_EQ(mc::json_float(text, "f", 3.0f), 1e-6f);
    EXPECT_EQ(mc::json_float(text, "e", 3.0f), 0.0f);
    EXPECT_EQ(mc::json_float(text, "end", 3.0f), 0.0f);
    EXPECT_EQ(mc::json_float(text, "missing", 3.0f), 3.0f);
    EXPECT_EQ(mc::json_string(text, "e", "d"), "x y");
    EXPECT_EQ(mc::json_string(text, "a", "d"), "-12, ");
    EXPECT_EQ(mc::json_string(text, "end", "d"), "");
    EXPECT_EQ(mc::json_string(text, "missing", "d"), "d");
}

TEST(ModelFiles, ConfigRecord) {
    const ModelConfig d;
    EXPECT_EQ(d.arch, "qwen2");
    EXPECT_EQ(d.max_position_embeddings, 0);
    EXPECT_EQ(d.group_size, 128);
    EXPECT_TRUE(d.tie_word_embeddings);

    ModelConfig c = mc::parse_config("{\"hidden_size\": 1024, \"num_attention_heads\": 16}");
    EXPECT_EQ(c.head_dim, 64);
    EXPECT_EQ(c.num_key_value_heads, 16);
    EXPECT_EQ(c.max_position_embeddings, 2048);
    EXPECT_EQ(c.group_size, 128);
    EXPECT_FALSE(c.gptq);
    c = mc::parse_config(
        "{\"quantization_config\": {\"group_size\": 64}, \"max_position_embeddings\": 32768}");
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
    const Case cases[] = {
        {"", "file shorter than 8 bytes: "},
        {std::string("\x01\0\0\0\0\0\0", 7), "file shorter than 8 bytes: "},
        {std::string("\x03\0\0\0\0\0\0\0{}", 10), "header length exceeds the file size: "},
        {std::string(8, '\xff') + "{}", "header length exceeds the file size: "},
        {std::string("\0\0\0\0\0\0\0\x80", 8), "header length exceeds the file size: "},
    };
    const std::string path = temp_path("short.st");
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.raw;
        EXPECT_EQ(message_of([&] { Safetensors s(path); }),
                  std::string("Safetensors: ") + c.message + path);
    }
    // A zero-length header: no entries, the rest is data.
    const Safetensors s(write_file("empty_header.st", "", "abc"));
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.data.size(), 3u);
}

TEST(ModelFilesHostile, EntriesCheckedWhenRead) {
    struct Case {
        std::string entry;
        std::string message;
    };
    const Case cases[] = {
        {R"({"dtype":"F32","shape":[2,2]})", "missing data_offsets for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[4]})",
         "missing data_offsets for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[16,0]})",
         "reversed data_offsets for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[-16,0]})",
         "data_offsets outside the data region for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[8,24]})",
         "data_offsets outside the data region for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,99999999999999999999]})",
         "data_offsets outside the data region for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[-99999999999999999999,16]})",
         "data_offsets outside the data region for tensor t"},
        {R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,12]})",
         "data size mismatch for tensor t"},
        {R"({"dtype":"F16","shape":[2,2],"data_offsets":[0,16]})",
         "data size mismatch for tensor t"},
        {R"({"dtype":"I32","shape":[2,2],"data_offsets":[4,16]})",
         "data size mismatch for tensor t"},
        {R"({"dtype":"F32","shape":[2,-2],"data_offsets":[0,16]})",
         "negative dimension in tensor t"},
        {R"({"dtype":"F32","shape":[-2,-2],"data_offsets":[0,16]})",
         "negative dimension in tensor t"},
        {R"({"dtype":"BF16","shape":[4294967296,4294967296],"data_offsets":[0,16]})",
         "element count overflows in tensor t"},
        {R"({"dtype":"F32","shape":[4611686018427387904,2],"data_offsets":[0,16]})",
         "data size mismatch for tensor t"},
        {R"({"dtype":"I32","shape":[99999999999999999999,1],"data_offsets":[0,16]})",
         "data size mismatch for tensor t"},
    };
    const std::string data(16, '\x01');
    for (const auto& c : cases) {
        const Safetensors s(write_file("entry.st", "{\"t\":" + c.entry + "}", data));
        ASSERT_TRUE(s.has("t")) << c.entry;
        const auto& t = s.get("t");
        const std::string expected = "Safetensors: " + c.message;
        if (t.dtype == DType::I32) {
            EXPECT_EQ(message_of([&] { s.to_int32(t); }), expected) << c.entry;
            continue;
        }
        EXPECT_EQ(message_of([&] { s.to_float(t); }), expected) << c.entry;
        if (t.shape[0] >= 1) {
            EXPECT_EQ(message_of([&] { s.read_rows(t, 0, 1); }), expected) << c.entry;
            EXPECT_EQ(message_of([&] { s.read_rows_cols(t, 0, 0); }), expected) << c.entry;
        }
    }
}

TEST(ModelFilesHostile, EveryReadRechecksTheRegion) {
    Safetensors s(write_file("recheck.st",
                             R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})",
                             std::string(16, '\0')));
    EXPECT_EQ(s.to_float(s.get("t")).size(), 4u);
    s.data.resize(8);
    const std::string expected = "Safetensors: data_offsets outside the data region for tensor t";
    EXPECT_EQ(message_of([&] { s.to_float(s.get("t")); }), expected);
    EXPECT_EQ(message_of([&] { s.read_rows(s.get("t"), 0, 1); }), expected);
    ostrel_nano::SafeTensor foreign{"f", DType::F32, {}, {0, 4, 8}};
    EXPECT_EQ(message_of([&] { s.to_float(foreign); }),
              "Safetensors: missing data_offsets for tensor f");
}

TEST(ModelFilesHostile, ReadRowsBounds) {
    const Safetensors s(
        write_file("rows.st",
                   R"({"t":{"dtype":"F32","shape":[3,0],"data_offsets":[0,0]},)"
                   R"("n":{"dtype":"F32","shape":[-9223372036854775808,0],"data_offsets":[0,0]}})",
                   ""));
    const auto& t = s.get("t");
    EXPECT_EQ(s.read_rows_cols(t, 3, 0), 0);
    EXPECT_TRUE(s.read_rows(t, 1, 2).empty());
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
    EXPECT_EQ(message_of([&] { s.read_rows(s.get("n"), 0, 0); }), "read_rows: out of range");
}

TEST(ModelFilesHostile, MalformedHeadersScanLeniently) {
    struct Case {
        std::string header;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"", {}},
        {"{", {}},
        {"}", {}},
        {"{\"a\"", {}},
        {"{\"a", {}},
        {"{\"a\":", {"a"}},
        {"{\"a\":{\"dtype\":\"F32\"", {"a"}},
        {"{\"__metadata__\":{{", {}},
        {"{\"__metadata__\":}", {}},
        {"{\"a\":{\"shape\":[1,", {"a"}},
        {"{\"a\":{\"shape\":\"[1\"}}", {"a"}},
        {"{\"a\":5,\"b\":{}}", {"a"}},
        {std::string(20000, '{') + std::string(20000, '}'), {}},
        {"{\"\":{}}", {""}},
        {std::string("\0{\"a\":{}}", 9), {"a"}},
        {"{\"a\":{},\"a\":{\"dtype\":\"U8\"}}", {"a"}},
        {"{\"a\":{\"dtype\":\"F32\",\"shape\":[-],\"data_offsets\":[,]}}", {"a"}},
    };
    for (const auto& c : cases) {
        const Safetensors s(write_file("malformed.st", c.header, ""));
        std::vector<std::string> names;
        for (const auto& e : s.tensors) {
            names.push_back(e.first);
            EXPECT_EQ(e.second.name, e.first);
            EXPECT_LE(e.second.data_offsets.size(), 2u);
            EXPECT_THROW(s.to_float(e.second), std::runtime_error);
        }
        EXPECT_EQ(names, c.names) << c.header.substr(0, 40);
    }
    const Safetensors last(write_file("dup.st", "{\"a\":{},\"a\":{\"dtype\":\"U8\"}}", ""));
    EXPECT_EQ(last.get("a").dtype, DType::U8);
}

TEST(ModelFilesHostile, ConfigHeadDim) {
    struct Case {
        const char* text;
        int32_t hidden, heads, head_dim;
    };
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
        EXPECT_EQ(m.hidden_size, c.hidden) << c.text;
        EXPECT_EQ(m.num_attention_heads, c.heads) << c.text;
        EXPECT_EQ(m.head_dim, c.head_dim) << c.text;
    }
}
