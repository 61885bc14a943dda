// Model configuration loader: each key is looked up by plain text search, not by a JSON parser.
#include "ostrel_nano/model_config.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "common/input_file.hpp"

namespace ostrel_nano {

namespace model_config_detail {

namespace {

// Position after the ':' that follows the first "key" in text, and after any tab, line feed
// and space; npos when the key or the colon is missing.
std::size_t value_start(const std::string& text, const std::string& key) {
    const std::size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return std::string::npos;
    const std::size_t colon = text.find(':', at);
    if (colon == std::string::npos) return std::string::npos;
    std::size_t i = colon + 1;
    while (i < text.size() && (text[i] == '\t' || text[i] == '\n' || text[i] == ' ')) ++i;
    return i;
}

}  // namespace

int32_t json_int(const std::string& text, const std::string& key, int32_t def) {
    std::size_t i = value_start(text, key);
    if (i == std::string::npos) return def;
    const std::size_t n = text.size();
    if (i >= n) return 0;
    bool negative = false;
    if (text[i] == '-') {
        negative = true;
        if (++i >= n) return 0;
    }
    // Digits past the 32-bit range saturate (a magnitude never grows beyond 2^31).
    constexpr uint32_t cap = uint32_t{1} << 31;
    uint32_t magnitude = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint32_t digit = static_cast<uint32_t>(text[i] - '0');
        magnitude = magnitude > (cap - digit) / 10 ? cap : magnitude * 10 + digit;
    }
    if (negative)
        return magnitude >= cap ? std::numeric_limits<int32_t>::min()
                                : -static_cast<int32_t>(magnitude);
    return magnitude >= cap ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(magnitude);
}

float json_float(const std::string& text, const std::string& key, float def) {
    const std::size_t i = value_start(text, key);
    if (i == std::string::npos) return def;
    if (i >= text.size()) return 0.0f;
    // c_str() is NUL-terminated, so strtod stops at the end of the text at the latest.
    return static_cast<float>(std::strtod(text.c_str() + i, nullptr));
}

std::string json_string(const std::string& text, const std::string& key, const std::string& def) {
    std::size_t i = value_start(text, key);
    if (i == std::string::npos) return def;
    if (i >= text.size()) return {};
    if (text[i] == '"') ++i;
    const std::size_t end = text.find('"', i);
    return text.substr(i, (end == std::string::npos ? text.size() : end) - i);
}

ModelConfig parse_config(const std::string& text) {
    ModelConfig c;
    c.arch = json_string(text, "model_type", "qwen2");
    c.vocab_size = json_int(text, "vocab_size", 0);
    c.hidden_size = json_int(text, "hidden_size", 0);
    c.intermediate_size = json_int(text, "intermediate_size", 0);
    c.num_hidden_layers = json_int(text, "num_hidden_layers", 0);
    c.num_attention_heads = json_int(text, "num_attention_heads", 0);
    c.num_key_value_heads = json_int(text, "num_key_value_heads", c.num_attention_heads);
    c.max_position_embeddings = json_int(text, "max_position_embeddings", 2048);
    c.rope_theta = json_float(text, "rope_theta", 10000.0f);
    c.rms_norm_eps = json_float(text, "rms_norm_eps", 1e-6f);
    c.tie_word_embeddings = json_int(text, "tie_word_embeddings", 1) == 1;
    // No heads (or the one quotient that leaves int32) leaves head_dim 0, which the engine
    // rejects as an invalid configuration.
    const bool defined =
        c.num_attention_heads != 0 &&
        !(c.hidden_size == std::numeric_limits<int32_t>::min() && c.num_attention_heads == -1);
    c.head_dim = defined ? c.hidden_size / c.num_attention_heads : 0;
    c.group_size = json_int(text, "group_size", 128);
    c.gptq = text.find("quantization_config") != std::string::npos;
    return c;
}

}  // namespace model_config_detail

ModelConfig load_config(const std::string& path) {
    ostrel_common::InputFile file(path);
    file.require_open("load_config", path);
    std::string text;
    char chunk[1 << 16];
    for (;;) {
        const std::size_t n = file.read(chunk, sizeof chunk);
        text.append(chunk, n);
        if (n < sizeof chunk) break;
    }
    if (file.failed()) throw std::runtime_error("load_config: cannot read " + path);
    return model_config_detail::parse_config(text);
}

}  // namespace ostrel_nano
