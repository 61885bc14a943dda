// Recall, nDCG and the ground-truth file reader.
#include "ostrel_tavrina/evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/input_file.hpp"

namespace ostrel_tavrina {
namespace {

// Membership in `truth` by binary search over a sorted copy.
class IdSet {
  public:
    explicit IdSet(const std::vector<int>& ids) : sorted_(ids) {
        std::sort(sorted_.begin(), sorted_.end());
    }
    bool contains(int id) const { return std::binary_search(sorted_.begin(), sorted_.end(), id); }

  private:
    std::vector<int> sorted_;
};

}  // namespace

double recall_at_k(const std::vector<int>& retrieved, const std::vector<int>& truth, int32_t k) {
    const int64_t d = std::min<int64_t>(static_cast<int64_t>(truth.size()), k);
    if (d < 1) return 0.0;
    const IdSet set(truth);
    int64_t hits = 0;
    for (int id : retrieved) hits += set.contains(id);
    return static_cast<double>(hits) / static_cast<double>(d);
}

double ndcg_at_k(const std::vector<int>& retrieved, const std::vector<int>& truth, int32_t k) {
    const int64_t a = std::min<int64_t>(static_cast<int64_t>(truth.size()), k);
    if (a < 1) return 0.0;
    const IdSet set(truth);
    double dcg = 0.0, idcg = 0.0;
    const int64_t scored = std::min<int64_t>(a, static_cast<int64_t>(retrieved.size()));
    for (int64_t i = 0; i < scored; ++i) {
        const double rel = set.contains(retrieved[i]) ? 1.0 : 0.0;
        dcg += (std::pow(2.0, rel) - 1.0) / std::log2(static_cast<double>(i) + 2.0);
    }
    for (int64_t i = 0; i < a; ++i) idcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
    return idcg > 0.0 ? dcg / idcg : 0.0;
}

namespace {

// The two int32 header values (a value that cannot be read counts as 0) and the number of lists
// the result gets. Throws the standard length error for a negative count or K, and for more
// lists than the file has bytes: every list costs memory, so the file must back each one.
struct GroundTruthHeader {
    int32_t nq = 0, k = 0, rows = 0;
};

GroundTruthHeader read_header(ostrel_common::InputFile& in, int32_t max_queries, const char* who) {
    GroundTruthHeader h;
    int32_t values[2];
    for (int32_t& v : values)
        if (in.read(&v, sizeof v) != sizeof v) v = 0;
    h.nq = values[0];
    h.k = values[1];
    h.rows = max_queries > 0 ? std::min(h.nq, max_queries) : h.nq;
    if (h.k < 0 || h.rows < 0) throw std::length_error(std::string(who) + ": negative size");
    if (static_cast<uint64_t>(h.rows) > in.size())
        throw std::length_error(std::string(who) + ": more queries than the file has bytes");
    return h;
}

// Whether the file opened as a regular file; false for one that cannot be read (missing, a
// directory, a FIFO, ...). A path holding a NUL character is refused as Python's open does.
bool open_ground_truth(const ostrel_common::InputFile& in, const char* who) {
    using Status = ostrel_common::InputFile::Status;
    if (in.status() == Status::embedded_nul)
        throw std::invalid_argument(std::string(who) + ": embedded null byte in path");
    return in.status() == Status::ok;
}

}  // namespace

std::vector<std::vector<int>> read_bigann_groundtruth(const std::string& path,
                                                      int32_t max_queries) {
    constexpr const char* kWho = "read_bigann_groundtruth";
    std::vector<std::vector<int>> out;
    ostrel_common::InputFile in(path);
    if (!open_ground_truth(in, kWho)) return out;
    const GroundTruthHeader h = read_header(in, max_queries, kWho);
    out.resize(static_cast<size_t>(h.rows));

    // A record is read only when the rest of the file holds it whole, so nothing is allocated
    // for records the file does not back.
    const uint64_t record = 8 * static_cast<uint64_t>(h.k);
    uint64_t left = in.size() - std::min<uint64_t>(in.size(), 8);
    std::vector<float> distances;
    for (int32_t i = 0; i < h.rows && left >= record; ++i, left -= record) {
        std::vector<int> ids(static_cast<size_t>(h.k));
        distances.resize(static_cast<size_t>(h.k));
        const std::size_t bytes = record / 2;
        if (in.read(ids.data(), bytes) != bytes || in.read(distances.data(), bytes) != bytes) break;
        out[i] = std::move(ids);
    }
    return out;
}

std::vector<std::vector<int>> read_groundtruth_ibin(const std::string& path, int32_t max_queries) {
    constexpr const char* kWho = "read_groundtruth_ibin";
    std::vector<std::vector<int>> out;
    ostrel_common::InputFile in(path);
    if (!open_ground_truth(in, kWho)) return out;
    const GroundTruthHeader h = read_header(in, max_queries, kWho);
    out.resize(static_cast<size_t>(h.rows));

    // Query i's ids end at 8 + 4k(i + 1) and its distances at 8 + 4nk + 4k(i + 1); it is read
    // when both are inside the file. 128-bit arithmetic: 4nk alone approaches 2^64.
    using u128 = unsigned __int128;
    const u128 size = in.size();
    const u128 row_bytes = 4 * static_cast<u128>(h.k);
    const u128 ids_bytes = row_bytes * static_cast<uint64_t>(std::max(h.nq, 0));
    for (int32_t i = 0; i < h.rows; ++i) {
        const u128 end = 8 + row_bytes * (static_cast<u128>(i) + 1);
        if (end > size || ids_bytes + end > size) break;
        std::vector<int> ids(static_cast<size_t>(h.k));
        const std::size_t bytes = static_cast<std::size_t>(row_bytes);
        if (in.read(ids.data(), bytes) != bytes) break;
        out[i] = std::move(ids);
    }
    return out;
}

}  // namespace ostrel_tavrina
