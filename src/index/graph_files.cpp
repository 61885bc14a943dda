// Proximity graph, files: "OTAVGRF1"; int32 dim, count, M, ef_construction, seed, int_rows,
// max_level, entry; int64 insertions; the levels (count bytes); the level-0 lists (count x
// (2M + 1) int32); the upper lists of every node with a level above 0, in node order (level x
// (M + 1) int32 each); for float rows the code ranges (lo, step: dim floats each). The codes are
// not stored: load makes them again from the index's rows.
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "index/file_blocks.hpp"
#include "index/graph_impl.hpp"

namespace ostrel_tavrina {

namespace {

// Writes a built proximity graph to a single binary file and reads it back against the index whose
// rows it links. Saving and loading follow the same field order, so a change to one needs the same
// change in the other. Loading fills a fresh Impl: the header is matched to the index, the file
// length to what the header and levels demand, and the lists are then checked level by level. The
// fresh Impl takes the graph's place only as the last step, so a refused load leaves an empty
// graph.
constexpr char kMagic[8] = {'O', 'T', 'A', 'V', 'G', 'R', 'F', '1'};
constexpr int32_t kHeadInts = 8;
// With levels up to 30 and M up to 256, the byte counts worked out in load stay far inside int64.
constexpr int32_t kMaxLevel = 30;

using detail::read_block;
using detail::write_block;

// "" when the lists of level l are sound: lengths within capacity, neighbours other nodes that
// reach level l.
std::string check_lists(const ProximityGraph::Impl& g, int32_t l) {
    for (int32_t i = 0; i < g.count; ++i) {
        // A node below l has no list there; list() would point into another node's lists or past
        // the end.
        if (g.level[static_cast<size_t>(i)] < l) continue;
        const int32_t* lst = g.list(i, l);
        // The length bounds the loop below, so it is checked first. With M = 16 it may be 0 to 32
        // on level 0 and 0 to 16 above.
        if (lst[0] < 0 || lst[0] > g.capacity(l))
            return "node " + std::to_string(i) + " has " + std::to_string(lst[0]) +
                   " neighbours on level " + std::to_string(l) + ", at most " +
                   std::to_string(g.capacity(l)) + " fit";
        for (int32_t j = 1; j <= lst[0]; ++j) {
            const int32_t v = lst[j];
            // The range tests come first because v then indexes level. A neighbour listed twice is
            // accepted.
            if (v < 0 || v >= g.count || v == i || g.level[static_cast<size_t>(v)] < l)
                return "node " + std::to_string(i) + " lists neighbour " + std::to_string(v) +
                       " on level " + std::to_string(l) + ", not a node of that level";
        }
    }
    return "";
}

}  // namespace

bool ProximityGraph::save(const std::string& path) const {
    const Impl& g = *impl_;
    // Refused before the open, because trunc would already have emptied an existing file.
    if (!built() || g.count < 1) return false;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(kMagic, sizeof kMagic);
    // load picks these out by position, so their order is part of the format.
    const int32_t head[kHeadInts] = {g.dim, g.count, g.M, g.ef_construction,
                                     g.seed, g.int_rows ? 1 : 0, g.max_level, g.entry};
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    f.write(reinterpret_cast<const char*>(&g.inserted), sizeof g.inserted);
    write_block(f, g.level);
    write_block(f, g.links0);
    write_block(f, g.upper);
    if (!g.int_rows) {
        write_block(f, g.lo);
        write_block(f, g.step);
    }
    // Pushes out buffered bytes, so that a late write error still shows in the returned state.
    f.flush();
    return static_cast<bool>(f);
}

std::string ProximityGraph::load(const std::string& path, const TavrinaL2& ix) {
    impl_ = std::make_unique<Impl>();
    if (!ix.built || !ix.has_rows() || ix.count < 1) return "the index holds no vectors";
    // Opened at the end so that tellg gives the length; the seek then returns to the magic.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return "cannot be read";
    const int64_t length = static_cast<int64_t>(f.tellg());
    f.seekg(0);
    char magic[8];
    f.read(magic, sizeof magic);
    if (f.gcount() != 8 || std::memcmp(magic, kMagic, 8) != 0) return "not a graph file";
    int32_t head[kHeadInts];
    int64_t inserted = 0;
    f.read(reinterpret_cast<char*>(head), sizeof head);
    if (f.gcount() != sizeof head) return "shorter than its header";
    f.read(reinterpret_cast<char*>(&inserted), sizeof inserted);
    if (f.gcount() != sizeof inserted) return "shorter than its header";
    auto next = std::make_unique<Impl>();
    Impl& g = *next;
    g.dim = head[0];
    g.count = head[1];
    g.M = head[2];
    g.ef_construction = head[3];
    g.seed = head[4];
    g.max_level = head[6];
    g.entry = head[7];
    g.inserted = inserted;
    const bool int_rows = ix.float_rows() == nullptr;
    if (g.dim != ix.cfg.dim)
        return "dim is " + std::to_string(g.dim) + ", the index has " + std::to_string(ix.cfg.dim);
    if (g.count != ix.count)
        return "count is " + std::to_string(g.count) + ", the index has " + std::to_string(ix.count);
    if (head[5] != (int_rows ? 1 : 0)) return "made for the other kind of rows (uint8 / float32)";
    if (g.M < 2 || g.M > 256) return "M is " + std::to_string(g.M) + ", not in [2, 256]";
    if (g.ef_construction < 1) return "ef_construction is below 1";
    if (g.max_level < 0 || g.max_level > kMaxLevel) return "max_level is out of range";
    if (g.entry < 0 || g.entry >= g.count) return "the entry point is out of range";
    if (g.inserted < g.count) return "fewer insertions than nodes";
    // Not stored, but needed for the length that follows.
    g.M0 = 2 * g.M;
    g.int_rows = int_rows;
    const int64_t n = g.count;
    // For 10 uint8 nodes with M = 16: 8 + 32 + 8 + 10 + 4 * 10 * 33 = 1378 bytes. Testing this
    // before the levels are read keeps a wrong count from asking for more than the file holds.
    const int64_t fixed = 8 + 4 * kHeadInts + 8 + n + 4 * n * (g.M0 + 1) +
                          (int_rows ? 0 : 8 * static_cast<int64_t>(g.dim));
    if (length < fixed) return "shorter than its lists";
    if (!read_block(f, g.level, static_cast<size_t>(n))) return "shorter than its levels";
    int64_t upper_lists = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (g.level[static_cast<size_t>(i)] > g.max_level)
            return "node " + std::to_string(i) + " is above max_level";
        upper_lists += g.level[static_cast<size_t>(i)];
    }
    // list(entry, max_level) exists only if the entry node reaches that level.
    if (g.level[static_cast<size_t>(g.entry)] != g.max_level)
        return "the entry point is not on the top level";
    // Continuing the example, levels that sum to 3 add 4 * 3 * 17 = 204 bytes, so the length must
    // be exactly 1582.
    if (length != fixed + 4 * upper_lists * (g.M + 1))
        return "length is " + std::to_string(length) + " bytes, its header needs " +
               std::to_string(fixed + 4 * upper_lists * (g.M + 1));
    g.grow(g.count);  // sized from the levels, as the file's lists
    std::vector<int32_t> upper;
    // The upper lists go to a separate vector so that their size can be compared with the one grow
    // derived from the levels.
    if (!read_block(f, g.links0, static_cast<size_t>(n * (g.M0 + 1))) ||
        !read_block(f, upper, static_cast<size_t>(upper_lists * (g.M + 1))) ||
        upper.size() != g.upper.size())
        return "shorter than its lists";
    g.upper = std::move(upper);
    for (int32_t l = 0; l <= g.max_level; ++l) {
        const std::string why = check_lists(g, l);
        if (!why.empty()) return why;
    }
    g.unit.assign(static_cast<size_t>(g.dim), 1.0f);
    if (!int_rows) {
        const size_t d = static_cast<size_t>(g.dim);
        if (!read_block(f, g.lo, d) || !read_block(f, g.step, d)) return "shorter than its ranges";
        g.weight.resize(d);
        for (size_t j = 0; j < d; ++j) {
            if (!std::isfinite(g.lo[j]) || !std::isfinite(g.step[j]) || !(g.step[j] > 0.0f))
                return "code range " + std::to_string(j) + " is not finite and positive";
            // A step of 0.5 gives weight 0.25: codes 2 apart count 4 * 0.25 = 1, the square of the
            // real difference 2 * 0.5.
            g.weight[j] = g.step[j] * g.step[j];
        }
        // Has to follow the reading of lo and step, which define the codes.
        g.encode(ix.float_rows(), 0, g.count);
    }
    impl_ = std::move(next);
    return "";
}

}  // namespace ostrel_tavrina
