// Weights by name where they lie in memory, in float or block-quantized element types: the
// tensors of a GGUF file mapped read-only, or of safetensors files quantized at load. A
// ForwardEngine built on a WeightSet reads every tensor from it in place.
//
// Conventions of namespace ostrel_nano: matrices are row-major, x[i * d + j], one row per
// output; a matrix's shape is {rows, columns}. Block-quantized types cut every row into blocks
// of consecutive elements, laid out exactly as GGUF stores them:
//   Q8_0: 34 bytes per 32 elements: half d, then 32 int8 q;       x[i] = q[i] * d
//   Q4_0: 18 bytes per 32 elements: half d, then 16 bytes;        x[i] = (nibble(i) - 8) * d,
//         nibble(i) the low 4 bits of byte i for i < 16, the high 4 bits of byte i - 16 after.
//   Q5_0: 22 bytes per 32 elements: half d, 4 bytes qh, 16 bytes; x[i] = (code(i) - 16) * d,
//         code(i) = nibble(i) as in Q4_0 (in the 16 bytes) | (bit i of qh, little-endian) << 4.
//   Q5_1: 24 bytes per 32 elements: half d, half m, then qh and 16 bytes as Q5_0;
//         x[i] = code(i) * d + m.
//   Q4_K: 144 bytes per 256 elements: half d, half dmin, 12 bytes of eight 6-bit scales and
//         mins, 128 bytes of 4-bit codes; x = (d * scale_j) * q - dmin * min_j in sub-block j
//         of 32 elements.
//   Q6_K: 210 bytes per 256 elements: 128 bytes of low 4 bits, 64 bytes of high 2 bits, 16
//         int8 scales (one per 16 elements), half d; x = (d * scale) * (q - 32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrel_nano {

class Safetensors;
enum class DType : int32_t;

// Element types, numbered as GGUF numbers them (ggml_type).
enum class WeightType : int32_t {
    F32 = 0,
    F16 = 1,
    Q4_0 = 2,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
    Q4_K = 12,
    Q6_K = 14,
    BF16 = 30,
};

// Elements per block (1 for float types) and bytes per block; 0 for a code that is none of the
// above.
std::size_t weight_block_elements(WeightType type);
std::size_t weight_block_bytes(WeightType type);
inline bool weight_type_quantized(WeightType type) { return weight_block_elements(type) > 1; }
// The type of a GGUF type code, or false for a code this system does not read.
bool weight_type_from_code(int32_t code, WeightType* type);
// "F32", "F16", "BF16", "Q8_0", "Q4_0", "Q5_0", "Q5_1", "Q4_K", "Q6_K".
const char* weight_type_name(WeightType type);
// The weight type of a safetensors element type F32, F16 or BF16; false for the others.
bool float_weight_type(DType dtype, WeightType* type);

// One tensor of a set.
struct WeightTensor {
    WeightType type = WeightType::F32;
    std::vector<int64_t> shape;     // {rows, columns} for a matrix, {n} for a vector
    const uint8_t* data = nullptr;  // nbytes bytes, valid while the set lives
    uint64_t count = 0;             // elements
    uint64_t nbytes = 0;
};

class WeightSet {
  public:
    // Adds a tensor whose bytes stay valid while `keep` lives (the set holds `keep`). Throws
    // std::invalid_argument "WeightSet: ..." naming the tensor for a name given twice, a
    // negative dimension, an element count or byte size that overflows, a quantized tensor whose
    // last dimension is not a whole number of blocks, and nbytes other than the shape needs.
    void add(const std::string& name, WeightType type, std::vector<int64_t> shape,
             const uint8_t* data, uint64_t nbytes, std::shared_ptr<const void> keep);
    // The tensor of that name, or null.
    const WeightTensor* find(const std::string& name) const;
    bool has(const std::string& name) const { return find(name) != nullptr; }
    std::size_t size() const { return tensors_.size(); }
    // Bytes of all tensors.
    uint64_t nbytes() const;
    const std::map<std::string, WeightTensor>& tensors() const { return tensors_; }

  private:
    std::map<std::string, WeightTensor> tensors_;
    std::vector<std::shared_ptr<const void>> keep_;
};

// Bytes of `count` elements of `type` (count a whole number of blocks), false on overflow or a
// partial block.
bool weight_bytes(WeightType type, uint64_t count, uint64_t* bytes);

// The tensors of safetensors files as one set (a name held by several files comes from the
// first), every two-dimensional tensor whose name ends in ".weight" and whose rows are whole
// blocks quantized to `type` (Q8_0, Q4_0 or Q5_0) as GGUF's reference quantizer rounds, the
// others copied in their stored type (F32, F16 or BF16); tensors of other element types are left out.
// The set keeps no reference to the files. Throws std::invalid_argument for another type, the
// files' errors for entries outside their data, and std::runtime_error "WeightSet: ..." for a
// matrix holding a value that is not finite.
std::shared_ptr<WeightSet> quantize_safetensors(
    const std::vector<std::shared_ptr<const Safetensors>>& files, WeightType type);

// A tensor of a file to map: its type, its shape in the set's convention and where its bytes
// lie in the file.
struct MappedTensor {
    std::string name;
    WeightType type = WeightType::F32;
    std::vector<int64_t> shape;
    uint64_t offset = 0;  // from the start of the file
    uint64_t nbytes = 0;
};

// The file at `path` mapped read-only, with the tensors listed. Throws std::runtime_error
// "<who>: cannot open <path>" (and the other open errors of a regular-file input), and
// "<who>: tensor <name> ..." when a tensor's bytes do not lie inside the file, plus the
// errors of WeightSet::add.
std::shared_ptr<WeightSet> map_weight_file(const std::string& path,
                                           const std::vector<MappedTensor>& tensors,
                                           const char* who);

}  // namespace ostrel_nano
