// Differential fuzz target for the weight-file header parser: every input is also read by
// nlohmann::json's SAX parser (an independent, well-tested JSON reader), and both must agree on
// whether the text is accepted, on every entry (name, dtype, shape, data_offsets), on the
// metadata, and on whether the strict check passes.
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "ostrel_nano/safetensors.hpp"

namespace st = ostrel_nano::safetensors_detail;
using json = nlohmann::json;

namespace {

// What the header means, as the reference reads it.
struct Reading {
    bool refused = false;  // invalid JSON, or a text the parser refuses
    // Set when the reference gives up on a number that JSON allows. The two verdicts are then not
    // compared, and parse_header may accept or refuse.
    bool undecidable = false;
    st::ParsedHeader header;
    // Deepest nesting of objects and arrays, with the outermost container counted as 1.
    int max_depth = 0;
};

// Rebuilds the header from SAX events. Each container pushes a Context and its end event pops it;
// value() decides from the innermost Context what a scalar or a newly opened container means. A
// callback that returns false stops the parse, so whatever led to it must already be recorded in
// r.
class Reference : public nlohmann::json_sax<json> {
  public:
    Reading r;

    bool null() override { return value(Value::null); }
    bool boolean(bool) override { return value(Value::other); }
    bool number_integer(number_integer_t v) override {
        // Only tokens with a minus sign arrive here ("-0" included).
        st::HeaderInt n;
        n.negative = true;
        // Adding 1 before negating keeps the smallest int64 from overflowing: -2^63 becomes 2^63 -
        // 1, then 2^63 after the unsigned addition. For "-0" the cast gives UINT64_MAX and the
        // addition wraps to 0.
        n.magnitude = static_cast<uint64_t>(-(v + 1)) + 1;
        return value(Value::integer, n);
    }
    bool number_unsigned(number_unsigned_t v) override {
        st::HeaderInt n;
        n.magnitude = v;
        return value(Value::integer, n);
    }
    bool number_float(number_float_t, const string_t& text) override {
        // A fraction or exponent makes the token a non-integer even if its value is whole, so 1.0
        // and 1e2 are both refused inside a shape.
        if (text.find_first_of(".eE") != std::string::npos) return value(Value::other);
        // An integer beyond 64 bits: its magnitude from the digits, saturated.
        st::HeaderInt n;
        n.negative = text[0] == '-';
        for (char c : text) {
            if (c < '0' || c > '9') continue;
            const uint64_t d = static_cast<uint64_t>(c - '0');
            // Tests whether magnitude * 10 + d would pass UINT64_MAX without computing it. After
            // the digits 1844674407370955161, a 5 still fits exactly, while a 6 lowers the limit
            // to 1844674407370955160 and saturates.
            if (n.magnitude > (UINT64_MAX - d) / 10) {
                n.magnitude = UINT64_MAX;
                n.overflow = true;
                break;
            }
            n.magnitude = n.magnitude * 10 + d;
        }
        return value(Value::integer, n);
    }
    bool string(string_t& s) override { return value(Value::string, {}, &s); }
    bool binary(binary_t&) override { return value(Value::other); }
    bool start_object(std::size_t) override { return value(Value::object); }
    bool start_array(std::size_t) override { return value(Value::array); }
    bool end_object() override { return pop(); }
    bool end_array() override { return pop(); }
    bool key(string_t& k) override {
        // The value event that follows reads the key from here. A container opened for that value
        // gets its own Context, so the keys inside it don't overwrite this one.
        stack_.back().key = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // nlohmann refuses numbers beyond the double range (1e400), which JSON allows and the
        // header ignores outside shapes and offsets: such texts are not compared.
        if (e.id == 406) r.undecidable = true;
        r.refused = true;
        return false;
    }

  private:
    enum class Value { null, other, integer, string, object, array };
    // The role of an open container: the outermost object, a tensor's object, the metadata object,
    // a shape or data_offsets array, or anything whose contents are ignored.
    enum class Kind { top, entry, metadata, field, other };
    struct Context {
        Kind kind;
        std::string key;
        // Points into the last element of r.header.entries. It stays valid because entries grows
        // only at the top level, after this array has been closed.
        std::vector<st::HeaderInt>* field = nullptr;
        // Kept apart from has_dtype, which stays false for a dtype that isn't a string, so that a
        // repeated dtype is noticed in that case too.
        bool seen_dtype = false;
    };
    std::vector<Context> stack_;
    std::set<std::string> names_;

    bool refuse() {
        r.refused = true;
        return false;
    }

    bool push(Kind kind, std::vector<st::HeaderInt>* field = nullptr) {
        stack_.push_back({kind, {}, field});
        r.max_depth = std::max<int>(r.max_depth, static_cast<int>(stack_.size()));
        return true;
    }
    bool pop() {
        stack_.pop_back();
        return true;
    }
    // Containers under anything the header does not interpret.
    bool nested(Value v) {
        if (v == Value::object || v == Value::array) return push(Kind::other);
        return true;
    }

    bool value(Value v, st::HeaderInt number = {}, const std::string* text = nullptr) {
        if (stack_.empty()) {
            if (v != Value::object) {
                // The parse goes on after this refusal, so a later syntax error or out-of-range
                // number is still reported through parse_error.
                r.refused = true;  // the top level is not an object
                return nested(v);
            }
            return push(Kind::top);
        }
        // A push may reallocate stack_ and leave this reference dangling, so each branch finishes
        // with c before it pushes.
        Context& c = stack_.back();
        switch (c.kind) {
            case Kind::top: {
                if (c.key == "__metadata__") {
                    st::ParsedHeader& h = r.header;
                    // A repeated __metadata__ isn't refused here: the count rises, and the kind,
                    // strings and flag start afresh, so they describe the last occurrence.
                    ++h.metadata_count;
                    h.metadata.clear();
                    h.metadata_strings = true;
                    if (v == Value::null) {
                        h.metadata_kind = st::MetadataKind::null;
                        return true;
                    }
                    if (v == Value::object) {
                        h.metadata_kind = st::MetadataKind::object;
                        return push(Kind::metadata);
                    }
                    h.metadata_kind = st::MetadataKind::other;
                    return nested(v);
                }
                // A second tensor of the same name is refused as soon as its value starts,
                // whatever type that value has.
                if (!names_.insert(c.key).second) return refuse();
                st::HeaderEntry e;
                e.name = c.key;
                // An entry whose value isn't an object is still recorded, with is_object false,
                // and its contents are skipped.
                e.is_object = v == Value::object;
                r.header.entries.push_back(e);
                return e.is_object ? push(Kind::entry) : nested(v);
            }
            case Kind::entry: {
                st::HeaderEntry& e = r.header.entries.back();
                if (c.key == "dtype") {
                    if (c.seen_dtype) return refuse();
                    c.seen_dtype = true;
                    if (v == Value::string) {
                        e.has_dtype = true;
                        e.dtype = *text;
                        return true;
                    }
                    e.dtype_ill_typed = true;
                    return nested(v);
                }
                if (c.key == "shape" || c.key == "data_offsets") {
                    const bool shape = c.key == "shape";
                    bool& seen = shape ? e.has_shape : e.has_offsets;
                    // Unlike an ill-typed dtype, which is only flagged, a shape or data_offsets
                    // that is repeated or isn't an array refuses the whole header.
                    if (seen || v != Value::array) return refuse();
                    seen = true;
                    return push(Kind::field, shape ? &e.shape : &e.data_offsets);
                }
                return nested(v);
            }
            case Kind::metadata:
                if (v == Value::string) {
                    r.header.metadata.emplace_back(c.key, *text);
                    return true;
                }
                // One value that isn't a string clears the flag for the whole object, but the
                // string pairs around it are still collected.
                r.header.metadata_strings = false;
                return nested(v);
            case Kind::field:
                // Strings, null, booleans, fractions and nested containers all end here. Negative
                // or overflowing integers are kept with their flags.
                if (v != Value::integer) return refuse();
                c.field->push_back(number);
                return true;
            default:
                return nested(v);
        }
    }
};

// Compares the sign and overflow flags as well as the magnitude, so 0 and -0 differ, and a
// saturated value differs from a genuine UINT64_MAX.
bool same_ints(const std::vector<st::HeaderInt>& a, const std::vector<st::HeaderInt>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].negative != b[i].negative || a[i].magnitude != b[i].magnitude ||
            a[i].overflow != b[i].overflow)
            return false;
    return true;
}

// Only InvalidHeader counts as a failed check; another exception type would escape and end the
// fuzz run as a crash.
bool strict_ok(const st::ParsedHeader& h) {
    try {
        st::check_header_strictly(h);
        return true;
    } catch (const st::InvalidHeader&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Reference ref;
    // The final true makes text after the JSON value an error. The returned bool isn't needed,
    // since the callbacks leave the verdict in ref.r.
    json::sax_parse(text.begin(), text.end(), &ref, nlohmann::detail::input_format_t::json, true);
    // nlohmann skips a byte-order mark and stops at a NUL byte as at the end of the input; a
    // JSON text holds neither (a NUL is a control character even inside a string).
    const bool bom =
        text.compare(0, 3, "\xEF\xBB\xBF") == 0 || text.find('\0') != std::string::npos;
    if (ref.r.undecidable) {
        try {
            st::parse_header(text);
        } catch (const st::InvalidHeader&) {
        }
        return 0;
    }
    // Nesting of exactly 128 containers is accepted and 129 is refused, even where the reference
    // itself reads the deeper text without complaint.
    const bool expect_refusal = ref.r.refused || bom || ref.r.max_depth > 128;

    st::ParsedHeader got;
    bool refused = false;
    try {
        got = st::parse_header(text);
    } catch (const st::InvalidHeader& e) {
        refused = true;
        FUZZ_CHECK(std::strncmp(e.what(), "Safetensors: invalid header: ", 29) == 0);
    }
    FUZZ_CHECK(refused == expect_refusal);
    if (refused) return 0;

    const st::ParsedHeader& want = ref.r.header;
    FUZZ_CHECK(got.entries.size() == want.entries.size());
    // Entries are compared by position, so the parser must also keep them in the order of the
    // text.
    for (std::size_t i = 0; i < got.entries.size(); ++i) {
        const st::HeaderEntry& a = got.entries[i];
        const st::HeaderEntry& b = want.entries[i];
        FUZZ_CHECK(a.name == b.name && a.is_object == b.is_object);
        FUZZ_CHECK(a.has_dtype == b.has_dtype && a.dtype_ill_typed == b.dtype_ill_typed);
        FUZZ_CHECK(a.dtype == b.dtype);
        FUZZ_CHECK(a.has_shape == b.has_shape && same_ints(a.shape, b.shape));
        FUZZ_CHECK(a.has_offsets == b.has_offsets && same_ints(a.data_offsets, b.data_offsets));
    }
    FUZZ_CHECK(got.metadata_count == want.metadata_count);
    FUZZ_CHECK(got.metadata_kind == want.metadata_kind);
    FUZZ_CHECK(got.metadata_strings == want.metadata_strings);
    FUZZ_CHECK(got.metadata == want.metadata);
    FUZZ_CHECK(strict_ok(got) == strict_ok(want));
    return 0;
}
