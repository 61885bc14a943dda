// Model configuration: the dimensions and constants of a decoder model, read from its JSON
// configuration file by plain text search.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel_nano {

struct ModelConfig {
    std::string arch = "qwen2";
    int32_t vocab_size = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t num_hidden_layers = 0;
    int32_t num_attention_heads = 0;
    int32_t num_key_value_heads = 0;
    int32_t head_dim = 0;  // hidden_size / num_attention_heads, never read
    int32_t max_position_embeddings = 0;
    float rope_theta = 10000.0f;
    float rms_norm_eps = 1e-6f;
    bool tie_word_embeddings = true;
    int32_t group_size = 128;
    bool gptq = false;
};

// Reads the configuration file at `path`. Each key is found at its first occurrence anywhere
// in the text (nested objects and string contents included); missing keys take defaults
// (max_position_embeddings 2048, num_key_value_heads = num_attention_heads, ...). Integers
// read the digits after the colon ("2048.0" is 2048, true/false/null are 0, digits beyond the
// 32-bit range saturate); so "tie_word_embeddings": true reads as false and only a missing key
// or 1 gives true. head_dim is always hidden_size / num_attention_heads (0 when that is
// undefined: no heads, or INT32_MIN / -1). gptq is set when "quantization_config" occurs
// anywhere. Throws "load_config: cannot open " + path, "load_config: not a regular file: " +
// path (a FIFO, device or socket), "load_config: cannot read " + path when reading fails (a
// directory included), and std::invalid_argument for a path holding a NUL character.
ModelConfig load_config(const std::string& path);

// The value readers of load_config over a text, exposed for tests and fuzzing.
namespace model_config_detail {
int32_t json_int(const std::string& text, const std::string& key, int32_t def);
float json_float(const std::string& text, const std::string& key, float def);
std::string json_string(const std::string& text, const std::string& key, const std::string& def);
ModelConfig parse_config(const std::string& text);
}  // namespace model_config_detail

}  // namespace ostrel_nano
