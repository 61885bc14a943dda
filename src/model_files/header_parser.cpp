// The JSON header of a weight file, read by a strict parser: every valid header yields exactly
// its entries (names decoded, nested copies of the entry keys ignored), every other text is
// refused with the reason.
#include <cstring>
#include <string>
#include <unordered_set>

#include "ostrel_nano/safetensors.hpp"

namespace ostrel_nano::safetensors_detail {

namespace {

// Containers nested deeper than this are refused (also bounds the parser's recursion).
constexpr int kMaxDepth = 128;

// Length of the well-formed UTF-8 sequence at p (1 to 4 bytes), 0 when it is not one: overlong
// forms, UTF-16 surrogates and code points above U+10FFFF are refused.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    // Reads p[0] unchecked, so the caller must pass p < end.
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    // Tests the bound before reading, so a sequence cut off by the end of the text yields 0 rather
    // than a read past it.
    const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    // 0xC0 and 0xC1 could only begin overlong forms of values below 0x80, so two-byte leads start
    // at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    // The second byte starts at 0xA0 because E0 A0 80 is U+0800, the first code point that needs
    // three bytes.
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // ED 9F BF is U+D7FF; a second byte of 0xA0 or more would encode a surrogate.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // F4 8F BF BF is U+10FFFF, the last code point, hence the cap of 0x8F on the second byte.
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Does no checking of its own: string() passes only code points up to 0x10FFFF with the surrogates
// already paired or refused.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // For U+20AC the three bytes come out as E2 82 AC: the top 4 bits, the middle 6, then the
        // low 6.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Recursive descent over text it does not own, so the text must outlive the parser. All methods
// share the cursor p_: one that reads a value starts at its first character and leaves p_ just
// past its last, and the spaces around values are skipped by the callers. Errors leave as
// InvalidHeader, so no method returns with the text half read.
class Parser {
  public:
    explicit Parser(const std::string& text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Checks the encoding of the whole text before parsing, which is what lets string() copy bytes
    // without looking at them again.
    ParsedHeader header() {
        const auto* b = reinterpret_cast<const unsigned char*>(begin_);
        const auto* e = reinterpret_cast<const unsigned char*>(end_);
        for (const unsigned char* q = b; q < e;) {
            const std::size_t n = utf8_sequence(q, e);
            if (n == 0) throw InvalidHeader("not valid UTF-8 at byte " + std::to_string(q - b));
            q += n;
        }
        ParsedHeader out;
        skip_space();
        // Any other top-level value is still read to the end, so broken text gets its syntax error
        // and only valid JSON gets this message: "[1]" is "not an object", "[1," is "not valid
        // JSON".
        if (peek() != '{') {
            skip_value(0);
            finish();
            throw InvalidHeader("the top level is not an object");
        }
        ++p_;
        std::unordered_set<std::string> names;
        // Keys are compared after decoding, so a name spelled with escapes equals its plain
        // spelling. A repeated "__metadata__" is not refused here; metadata() counts it and
        // check_header_strictly() rejects it.
        members(1, [&](std::string key) {
            if (key == "__metadata__") {
                metadata(out);
                return;
            }
            // insert() copies the key, which is still needed for the message and is moved into the
            // entry afterwards.
            if (!names.insert(key).second)
                throw InvalidHeader("tensor \"" + key + "\" named twice");
            out.entries.push_back(entry(std::move(key)));
        });
        finish();
        return out;
    }

  private:
    const char* begin_;
    const char* p_;
    const char* end_;

    [[noreturn]] void syntax(const std::string& what) const {
        throw InvalidHeader("not valid JSON at byte " + std::to_string(p_ - begin_) + ": " + what);
    }

    // '\0' stands for the end, but a NUL byte in the text looks the same. No token starts with
    // NUL, so comparisons against expected characters fail either way; where the end itself
    // matters, at_end() is used.
    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    bool at_end() const { return p_ >= end_; }

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    void expect(char c) {
        if (at_end() || *p_ != c) syntax(std::string("expected '") + c + "'");
        ++p_;
    }

    void finish() {
        skip_space();
        if (!at_end()) syntax("trailing characters");
    }

    // The members of an object whose '{' has been consumed: each key is handed to on_member
    // with the position at its value, which on_member must consume.
    template <typename F>
    void members(int depth, F&& on_member) {
        // The outermost container has depth 1, so 128 nested ones pass and the 129th is refused,
        // even when it is empty.
        if (depth > kMaxDepth) syntax("nested deeper than " + std::to_string(kMaxDepth));
        skip_space();
        if (peek() == '}') {
            ++p_;
            return;
        }
        // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is an
        // error; only the check above accepts an empty object.
        for (;;) {
            skip_space();
            if (peek() != '"') syntax("expected a string key");
            std::string key = string();
            skip_space();
            expect(':');
            skip_space();
            on_member(std::move(key));
            skip_space();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            expect('}');
            return;
        }
    }

    // The array counterpart of members(): '[' is already consumed and on_element must consume
    // exactly one value. A trailing comma fails because on_element then finds ']' where a value
    // should start.
    template <typename F>
    void elements(int depth, F&& on_element) {
        if (depth > kMaxDepth) syntax("nested deeper than " + std::to_string(kMaxDepth));
        skip_space();
        if (peek() == ']') {
            ++p_;
            return;
        }
        for (;;) {
            skip_space();
            on_element();
            skip_space();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            expect(']');
            return;
        }
    }

    uint32_t hex4() {
        // Checking the length once lets the loop read four characters without further tests. p_
        // moves along with the loop, so an error names the offending digit.
        if (end_ - p_ < 4) syntax("short \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const char c = *p_;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                syntax("invalid \\u escape");
        }
        return v;
    }

    // A string at '"', decoded; the text is valid UTF-8 already.
    std::string string() {
        ++p_;
        std::string out;
        for (;;) {
            if (at_end()) syntax("unterminated string");
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return out;
            }
            // The cast matters where char is signed: bytes of multi-byte characters would be
            // negative there and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) syntax("control character in a string");
            if (c != '\\') {
                // Copying byte by byte keeps multi-byte characters intact, since none of their
                // bytes can equal a quote or a backslash.
                out += c;
                ++p_;
                continue;
            }
            ++p_;
            if (at_end()) syntax("unterminated string");
            const char e = *p_++;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = hex4();
                    // A low surrogate is valid only right after a high one, and that case is
                    // consumed below, so one met here stands alone.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) syntax("lone low surrogate escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                            syntax("high surrogate escape without its low half");
                        p_ += 2;
                        const uint32_t low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF)
                            syntax("high surrogate escape without its low half");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // Steps back onto the escape letter so that the reported byte is the one at
                    // fault.
                    --p_;
                    syntax("invalid escape");
            }
        }
    }

    // A number token; true when it is an integer (no fraction or exponent), whose sign and
    // magnitude then land in *value.
    bool number(HeaderInt* value) {
        const auto digits = [&] {
            const char* d = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ - d;
        };
        const bool negative = peek() == '-';
        if (negative) ++p_;
        const char* int_start = p_;
        const auto int_digits = digits();
        if (int_digits == 0) syntax("invalid number");
        // "0", "-0" and "0.5" pass, "01" does not. The cursor returns to the zero for the error
        // position.
        if (*int_start == '0' && int_digits > 1) {
            p_ = int_start;
            syntax("leading zero in a number");
        }
        const char* int_end = p_;
        bool integer = true;
        if (peek() == '.') {
            ++p_;
            if (digits() == 0) syntax("invalid number");
            integer = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++p_;
            if (peek() == '+' || peek() == '-') ++p_;
            if (digits() == 0) syntax("invalid number");
            integer = false;
        }
        // The token is consumed but *value is left untouched, so callers must look at the result
        // first.
        if (!integer) return false;
        HeaderInt v;
        v.negative = negative;
        for (const char* d = int_start; d < int_end; ++d) {
            const uint64_t digit = static_cast<uint64_t>(*d - '0');
            // Tests before multiplying, so the arithmetic cannot wrap. With magnitude
            // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6
            // lowers the limit to 1844674407370955160 and overflows. The value then saturates, and
            // the call still returns true because the token is a valid integer; p_ is already past
            // all digits, so breaking off is fine.
            if (v.magnitude > (UINT64_MAX - digit) / 10) {
                v.magnitude = UINT64_MAX;
                v.overflow = true;
                break;
            }
            v.magnitude = v.magnitude * 10 + digit;
        }
        *value = v;
        return true;
    }

    // Matches only the word itself; extra letters, as in "truex", are caught by the caller, which
    // expects a separator, a closing bracket or the end.
    void literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
            syntax("invalid value");
        p_ += n;
    }

    // Any value, checked and dropped; `depth` counts the containers around it.
    void skip_value(int depth) {
        switch (peek()) {
            case '{':
                ++p_;
                members(depth + 1, [&](std::string) { skip_value(depth + 1); });
                return;
            case '[':
                ++p_;
                elements(depth + 1, [&] { skip_value(depth + 1); });
                return;
            case '"':
                // Decoded even though the result is dropped, so bad escapes are refused in ignored
                // values too.
                string();
                return;
            case 't':
                literal("true");
                return;
            case 'f':
                literal("false");
                return;
            case 'n':
                literal("null");
                return;
            default: {
                // The end of the text also lands here, as peek() gives '\0', and is reported as an
                // invalid value.
                if (peek() != '-' && (peek() < '0' || peek() > '9')) syntax("invalid value");
                HeaderInt unused;
                number(&unused);
            }
        }
    }

    // A list of integers; false (value consumed) for any other value.
    bool int_list(std::vector<HeaderInt>& out) {
        if (peek() != '[') {
            skip_value(2);
            return false;
        }
        ++p_;
        bool ok = true;
        // Reading goes on after a wrong element so that the rest is still checked and p_ ends past
        // the list. [1, 2.5, 3] returns false with 1 and 3 in out. Negative and overflowing
        // integers count as integers here; check_header_strictly() refuses them.
        elements(3, [&] {
            HeaderInt v;
            const char c = peek();
            if (c == '-' || (c >= '0' && c <= '9')) {
                if (number(&v))
                    out.push_back(v);
                else
                    ok = false;
            } else {
                skip_value(3);
                ok = false;
            }
        });
        return ok;
    }

    // Malformed lists and repeated known keys throw at once. A value that is no object, a missing
    // key or a "dtype" of the wrong type is only recorded in the entry, for
    // check_header_strictly() to judge.
    HeaderEntry entry(std::string name) {
        HeaderEntry e;
        e.name = std::move(name);
        if (peek() != '{') {
            skip_value(1);
            e.is_object = false;
            return e;
        }
        ++p_;
        const std::string what = "entry \"" + e.name + "\"";
        bool dtype_seen = false;
        const auto once = [&](bool& seen, const char* key) {
            if (seen) throw InvalidHeader(what + " gives \"" + key + "\" twice");
            seen = true;
        };
        members(2, [&](std::string key) {
            if (key == "dtype") {
                once(dtype_seen, "dtype");
                if (peek() == '"') {
                    e.dtype = string();
                    e.has_dtype = true;
                } else {
                    skip_value(2);
                }
            } else if (key == "shape") {
                // has_shape doubles as the "seen" flag and is set before the value is read; that
                // holds because a bad list throws.
                once(e.has_shape, "shape");
                if (!int_list(e.shape))
                    throw InvalidHeader(what + ": \"shape\" is not a list of integers");
            } else if (key == "data_offsets") {
                once(e.has_offsets, "data_offsets");
                if (!int_list(e.data_offsets))
                    throw InvalidHeader(what + ": \"data_offsets\" is not a list of integers");
            } else {
                // Unknown keys may hold any valid JSON and may repeat; they leave no trace in the
                // entry.
                skip_value(2);
            }
        });
        // Separates a "dtype" that is present but not a string from one that is absent, as
        // has_dtype is false in both cases.
        e.dtype_ill_typed = dtype_seen && !e.has_dtype;
        return e;
    }

    // Each occurrence overwrites what the previous one left, so the last one wins and only
    // metadata_count shows that there were several.
    void metadata(ParsedHeader& out) {
        ++out.metadata_count;
        out.metadata.clear();
        out.metadata_strings = true;
        if (peek() == 'n') {
            literal("null");
            out.metadata_kind = MetadataKind::null;
            return;
        }
        if (peek() != '{') {
            skip_value(1);
            out.metadata_kind = MetadataKind::other;
            return;
        }
        ++p_;
        out.metadata_kind = MetadataKind::object;
        members(2, [&](std::string key) {
            if (peek() != '"') {
                // The member is dropped but the remaining ones are still collected; the cleared
                // flag records that the object was not all strings.
                skip_value(2);
                out.metadata_strings = false;
                return;
            }
            // std::move is only a cast here: the key is taken when the element is built, after
            // string() has read the value. Repeated keys are all kept.
            out.metadata.emplace_back(std::move(key), string());
        });
    }
};

}  // namespace

InvalidHeader::InvalidHeader(const std::string& reason)
    : std::runtime_error("Safetensors: invalid header: " + reason) {}

// Settles syntax and gathers the entries; the rules on required keys and their types are applied
// only by a separate call to check_header_strictly().
ParsedHeader parse_header(const std::string& text) { return Parser(text).header(); }

// Throws on the first broken rule, metadata first and then the entries in stored order. A null
// "__metadata__" is accepted.
void check_header_strictly(const ParsedHeader& h) {
    if (h.metadata_count > 1) throw InvalidHeader("\"__metadata__\" given twice");
    if (h.metadata_kind == MetadataKind::other ||
        (h.metadata_kind == MetadataKind::object && !h.metadata_strings))
        throw InvalidHeader("\"__metadata__\" is not an object of strings");
    // An empty list passes, so a shape of [] is valid; the count of two offsets is tested
    // separately below.
    const auto sizes = [](const std::vector<HeaderInt>& list) {
        for (const HeaderInt& v : list)
            if (v.negative || v.overflow) return false;
        return true;
    };
    for (const HeaderEntry& e : h.entries) {
        const std::string what = "entry \"" + e.name + "\"";
        // The order of these tests picks the message: an entry that is no object also lacks every
        // key, and an ill-typed "dtype" also leaves has_dtype false, so the more precise reason
        // comes first.
        if (!e.is_object) throw InvalidHeader(what + " is not an object");
        if (e.dtype_ill_typed) throw InvalidHeader(what + ": \"dtype\" is not a string");
        if (!e.has_dtype) throw InvalidHeader(what + " has no \"dtype\"");
        if (!e.has_shape) throw InvalidHeader(what + " has no \"shape\"");
        if (!e.has_offsets) throw InvalidHeader(what + " has no \"data_offsets\"");
        if (!sizes(e.shape))
            throw InvalidHeader(what + ": \"shape\" is not a list of non-negative integers");
        if (e.data_offsets.size() != 2 || !sizes(e.data_offsets))
            throw InvalidHeader(what + ": \"data_offsets\" is not two non-negative integers");
    }
}

}  // namespace ostrel_nano::safetensors_detail
