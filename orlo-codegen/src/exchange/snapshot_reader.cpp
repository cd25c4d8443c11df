/*
 * Loads a snapshot document into a zero-padded buffer and parses it into an
 * ExchangeScheduleSnapshot. load reads a file or stream into a growing buffer, and from_string
 * copies text; both place padding_bytes zeros after the content, so the scanners can test the byte
 * past the end instead of checking bounds. DocumentReader makes one forward pass. Records may be
 * written as objects or as arrays, lists and unsigned fields are decoded in place, and unknown
 * fields are syntax-checked and skipped. The first error stops the pass and is reported with its
 * line and column.
 */
#include "orlo/codegen/exchange/snapshot_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace orlo::codegen {

namespace {

// Zeroed bytes after the document: the scanners below may look a few bytes
// ahead without bounds checks, and a zero byte never continues a token.
constexpr std::size_t padding_bytes = 64;

// Null when the memory cannot be had (a sparse file of terabytes, a device
// without end), so that the loader can report it instead of throwing.
std::unique_ptr<char[]> try_allocate_padded(std::size_t size) {
  // Keeps size + padding_bytes from wrapping around to a small allocation.
  if (size > std::numeric_limits<std::size_t>::max() - padding_bytes) return nullptr;
  // The nothrow form of new yields null on failure instead of throwing bad_alloc.
  return std::unique_ptr<char[]>(new (std::nothrow) char[size + padding_bytes]);
}

// Used both for load failures and for the out-of-memory result of read_snapshot.
std::string os_error_text(int error) { return std::strerror(error); }

}  // namespace

std::expected<SnapshotBytes, SnapshotLoadError> SnapshotBytes::load(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // opened = false tells the caller that the open itself failed, as opposed to a later read or
  // allocation.
  if (fd < 0) return std::unexpected(SnapshotLoadError{.opened = false, .text = os_error_text(errno)});
  // Every failure after a successful open goes through fail, which closes the descriptor and
  // reports the errno value it was given.
  const auto fail = [fd](int error) {
    ::close(fd);
    return std::unexpected(SnapshotLoadError{.opened = true, .text = os_error_text(error)});
  };

  struct stat status {};
  std::size_t capacity = 0;
  // Only a regular file with a positive size gives a size hint; pipes, devices, empty files and a
  // failed fstat start from zero.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    capacity = static_cast<std::size_t>(status.st_size);
  }
  // One extra byte lets a regular file be read to its end in one pass; other
  // files (pipes, devices) grow the buffer as they deliver.
  capacity = std::max<std::size_t>(capacity + 1, 4096);
  auto data = try_allocate_padded(capacity);
  if (!data) return fail(ENOMEM);
  std::size_t size = 0;
  for (;;) {
    // A full buffer is doubled before the next read; a pipe delivering 5000 bytes fills 4096,
    // grows to 8192, then reads to its end.
    if (size == capacity) {
      // Doubling past the size_t range is refused and reported as out of memory.
      if (capacity > std::numeric_limits<std::size_t>::max() / 2) return fail(ENOMEM);
      const std::size_t grown = capacity * 2;
      auto larger = try_allocate_padded(grown);
      if (!larger) return fail(ENOMEM);
      // Only the bytes read so far are copied; the old buffer is freed when data is replaced.
      std::memcpy(larger.get(), data.get(), size);
      data = std::move(larger);
      capacity = grown;
    }
    const ssize_t count = ::read(fd, data.get() + size, capacity - size);
    if (count < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A zero-byte read is end of input.
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
  }
  ::close(fd);
  // size never exceeds capacity, so the padding_bytes zeros fit in the allocation directly after
  // the last byte read.
  std::memset(data.get() + size, 0, padding_bytes);
  return SnapshotBytes(std::move(data), size);
}

SnapshotBytes SnapshotBytes::from_string(std::string_view text) {
  // Empty text still gets a buffer holding padding_bytes zeros.
  auto data = try_allocate_padded(text.size());
  if (!data) throw std::bad_alloc();  // as copying into a std::string would
  // The copy is skipped for empty text, whose data pointer may be null.
  if (!text.empty()) std::memcpy(data.get(), text.data(), text.size());
  std::memset(data.get() + text.size(), 0, padding_bytes);
  return SnapshotBytes(std::move(data), text.size());
}

namespace {

using target::PhysicalTransfer;
using target::TransferEndpoint;
using target::TransferWidth;

// Character classes for the scanners.
constexpr bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Built at compile time, so scan_string can pass ordinary string bytes with one table lookup each.
struct ByteTable {
  // String bytes that end the fast scan: '"', '\\', controls and non-ASCII.
  bool string_special[256] = {};
  constexpr ByteTable() {
    for (int c = 0; c < 0x20; ++c) string_special[c] = true;
    for (int c = 0x80; c < 0x100; ++c) string_special[c] = true;
    string_special[static_cast<unsigned char>('"')] = true;
    string_special[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr ByteTable byte_table;

// The value of one hexadecimal digit in either case, or -1 for any other byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point in 1 to 4 bytes chosen by its size; for example U+00E9 is below 0x800 and
// becomes 0xC3 0xA9. Callers pass only values up to U+10FFFF that are not surrogates.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence at `p` (2 to 4), or 0.
// Overlong forms, encoded surrogates and values above U+10FFFF are rejected.
int utf8_sequence_length(const unsigned char* p) {
  // p[1] to p[3] are read without bounds checks. The zero padding makes those bytes exist, and a
  // zero byte is never a continuation byte.
  const unsigned char lead = p[0];
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(p[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(p[1]) || !continuation(p[2])) return 0;
    // After E0 the second byte must be at least A0; smaller values would encode below U+0800 in
    // three bytes.
    if (lead == 0xE0 && p[1] < 0xA0) return 0;
    // After ED a second byte of A0 or more would encode U+D800 to U+DFFF.
    if (lead == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    // F0 needs a second byte of at least 90 to reach U+10000; F4 needs one below 90 to stay at or
    // under U+10FFFF.
    if (lead == 0xF0 && p[1] < 0x90) return 0;
    if (lead == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  // Continuation bytes, C0, C1 and F5 to FF are not valid lead bytes.
  return 0;
}

// `string "..."` as shown in type errors, with quotes, backslashes and
// control characters escaped.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// A record as it may appear in the document: an object keyed by field name or
// an array of the field values in this order.
struct RecordShape {
  std::string_view name;  // "struct PhysicalTransfer"
  // Field names in declaration order. A name's index is the index passed to the field callback,
  // and it is also the name's bit in read_record_object's seen mask.
  const std::string_view* fields;
  std::size_t field_count;
};

constexpr std::string_view snapshot_fields[] = {"schema_version", "tile_count", "phases"};
constexpr std::string_view phase_fields[] = {"phase", "transfers"};
constexpr std::string_view transfer_fields[] = {"source", "source_addresses", "destinations", "words", "width"};

// Each count must equal the length of its fields array; the seen mask is 32 bits wide, so a shape
// holds at most 32 fields.
constexpr RecordShape snapshot_shape{"struct ExchangeScheduleSnapshot", snapshot_fields, 3};
constexpr RecordShape phase_shape{"struct ExchangeScheduleProblem", phase_fields, 2};
constexpr RecordShape transfer_shape{"struct PhysicalTransfer", transfer_fields, 5};
constexpr std::string_view endpoint_name = "tuple struct TransferEndpoint";
// An endpoint has only the array form; its field names are never shown.
constexpr std::string_view endpoint_fields[] = {"tile", "address"};
constexpr RecordShape endpoint_shape{endpoint_name, endpoint_fields, 2};

// A single forward pass over the document that fills the records as it goes.
// Every function returns false after recording the first error; the caller
// then returns false at once, so nothing after the error is looked at.
class DocumentReader {
 public:
  // The text must be followed by zero padding, as SnapshotBytes provides, because the scanners
  // read the byte at end_ without checks.
  explicit DocumentReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Exactly one top-level record is read; anything but whitespace after it is an error at its
  // first byte.
  std::expected<ExchangeScheduleSnapshot, std::string> read() {
    ExchangeScheduleSnapshot snapshot;
    if (!read_snapshot_record(snapshot)) return std::unexpected(error_message());
    skip_whitespace();
    if (p_ != end_) {
      fail(p_, "trailing characters");
      return std::unexpected(error_message());
    }
    return snapshot;
  }

 private:
  // ---- errors -------------------------------------------------------------

  bool fail(const char* at, std::string message) {
    // Returning false lets callers write return fail(...); every caller then unwinds at once, so
    // the recorded error is the first one.
    error_at_ = at;
    message_ = std::move(message);
    return false;
  }

  std::string error_message() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* scan = begin_; scan < error_at_;) {
      const void* newline = std::memchr(scan, '\n', static_cast<std::size_t>(error_at_ - scan));
      if (newline == nullptr) break;
      ++line;
      scan = static_cast<const char*>(newline) + 1;
      line_start = scan;
    }
    const auto column = static_cast<std::size_t>(error_at_ - line_start) + 1;
    return fmt::format("{} at line {} column {}", message_, line, column);
  }

  bool at_end() const { return p_ == end_; }

  // End-of-input errors point at end_, one past the last byte.
  bool fail_eof(std::string_view what) { return fail(end_, fmt::format("EOF while parsing {}", what)); }

  // ---- tokens ---------------------------------------------------------------

  void skip_whitespace() {
    // The zero padding stops the loop at the end of the document.
    while (is_whitespace(*p_)) ++p_;
  }

  // Scans the string whose opening quote is at p_. With `decoded`, its value
  // is stored there: a view of the document when it has no escapes, else the
  // text decoded into `scratch`.
  bool scan_string(std::string_view* decoded, std::string& scratch) {
    // On entry p_ is at the opening quote; on success it ends just past the closing one.
    ++p_;  // opening quote
    const char* run_start = p_;
    bool escaped = false;
    for (;;) {
      while (!byte_table.string_special[static_cast<unsigned char>(*p_)]) ++p_;
      // The zero padding counts as a control byte, so the fast loop stops at end_ at the latest.
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (decoded != nullptr) {
          // After an escape, the value is built in scratch from the unescaped runs and each
          // escape's decoded bytes. The view is valid only until scratch changes.
          if (escaped) {
            scratch.append(run_start, p_);
            *decoded = scratch;
          } else {
            *decoded = std::string_view(run_start, static_cast<std::size_t>(p_ - run_start));
          }
        }
        ++p_;
        return true;
      }
      // A non-ASCII byte must start a well-formed UTF-8 sequence lying wholly before end_.
      if (c >= 0x80) {
        const int length = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_));
        if (length == 0 || p_ + length > end_) return fail(p_, "invalid unicode code point");
        p_ += length;
        continue;
      }
      if (c == '\\') {
        // scratch is cleared only at the first escape of this string, so text left there by an
        // earlier string is dropped.
        if (decoded != nullptr && !escaped) {
          scratch.clear();
          escaped = true;
        }
        // The unescaped run before the backslash is copied first, then scan_escape appends the
        // escape's value.
        if (decoded != nullptr) scratch.append(run_start, p_);
        if (!scan_escape(decoded != nullptr ? &scratch : nullptr)) return false;
        // The next run starts after the escape.
        run_start = p_;
        continue;
      }
      // A control byte, or the end of the document.
      if (at_end()) return fail_eof("a string");
      // Only the zero at end_ counts as end of input, so a zero byte inside the document is
      // reported as a control character.
      return fail(p_, "control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // The escape whose backslash is at p_; appends its value to `out` when given.
  bool scan_escape(std::string* out) {
    // Steps over the backslash.
    ++p_;
    if (at_end()) return fail_eof("a string");
    char value = 0;
    switch (*p_) {
      case '"':
        value = '"';
        break;
      case '\\':
        value = '\\';
        break;
      case '/':
        value = '/';
        break;
      case 'b':
        value = '\b';
        break;
      case 'f':
        value = '\f';
        break;
      case 'n':
        value = '\n';
        break;
      case 'r':
        value = '\r';
        break;
      case 't':
        value = '\t';
        break;
      case 'u': {
        ++p_;
        std::uint32_t unit = 0;
        if (!scan_hex4(unit)) return false;
        if (out == nullptr) return true;  // skipped strings keep any code unit
        std::uint32_t code_point = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const char* pair_at = p_;
          // p_[1] may be read at end_, where the zero padding fails the test.
          if (p_[0] != '\\' || p_[1] != 'u') {
            // Fewer than two bytes left is reported as end of input rather than as a bad code
            // point.
            if (end_ - p_ < 2) return fail_eof("a string");
            return fail(pair_at, "invalid unicode code point");
          }
          p_ += 2;
          std::uint32_t low = 0;
          if (!scan_hex4(low)) return false;
          // Errors in the pair point at the second escape's backslash.
          if (low < 0xDC00 || low > 0xDFFF) return fail(pair_at, "invalid unicode code point");
          code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          // A low surrogate with no high one before it; p_ - 6 is the backslash of this escape.
          return fail(p_ - 6, "invalid unicode code point");
        }
        append_utf8(*out, code_point);
        return true;
      }
      default:
        return fail(p_, "invalid escape");
    }
    // A single-character escape uses one byte after the backslash.
    ++p_;
    if (out != nullptr) out->push_back(value);
    return true;
  }

  // Shifts four hex digits into unit, most significant first; unit must start at 0, so "00e9"
  // gives 0xE9.
  bool scan_hex4(std::uint32_t& unit) {
    for (int i = 0; i < 4; ++i, ++p_) {
      if (at_end()) return fail_eof("a string");
      const int digit = hex_value(*p_);
      if (digit < 0) return fail(p_, "invalid escape");
      unit = (unit << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // The literal `word` ("true", "false", "null") at p_.
  bool scan_literal(std::string_view word) {
    for (const char expected : word) {
      if (at_end()) return fail_eof("a value");
      // A mismatch is reported at the first differing byte.
      if (*p_ != expected) return fail(p_, "expected ident");
      ++p_;
    }
    return true;
  }

  // A number token at p_, which starts with '-' or a digit.
  struct NumberToken {
    // The token's exact bytes, including sign, fraction and exponent, as quoted in error messages.
    std::string_view text;
    bool negative = false;
    // Becomes false once a fraction or exponent appears, even for 1.0 or 1e2.
    bool integral = true;
    // The magnitude of an integral token, when it fits 64 bits.
    std::optional<std::uint64_t> magnitude;
  };

  // Checks the number grammar and records the magnitude of integral tokens; fractions are never
  // converted here.
  bool scan_number(NumberToken& token) {
    const char* start = p_;
    token.negative = *p_ == '-';
    if (token.negative) ++p_;
    if (!is_digit(*p_)) {
      if (at_end()) return fail_eof("a value");
      return fail(p_, "invalid number");
    }
    std::uint64_t magnitude = 0;
    bool fits = true;
    // A leading zero must stand alone, so 01 is rejected at its second digit.
    if (*p_ == '0') {
      ++p_;
      if (is_digit(*p_)) return fail(p_, "invalid number");
    } else {
      while (is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        // fits turns false once magnitude * 10 + digit would pass 2^64 - 1. Example:
        // 18446744073709551615 fits and 18446744073709551616 does not; the wrapped magnitude is
        // then discarded.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
        magnitude = magnitude * 10 + digit;
        ++p_;
      }
    }
    if (*p_ == '.') {
      token.integral = false;
      ++p_;
      // A dot must be followed by a digit, so 1. is invalid.
      if (!is_digit(*p_)) return at_end() ? fail_eof("a value") : fail(p_, "invalid number");
      while (is_digit(*p_)) ++p_;
    }
    if (*p_ == 'e' || *p_ == 'E') {
      token.integral = false;
      ++p_;
      if (*p_ == '+' || *p_ == '-') ++p_;
      // An exponent needs a digit after its optional sign.
      if (!is_digit(*p_)) return at_end() ? fail_eof("a value") : fail(p_, "invalid number");
      while (is_digit(*p_)) ++p_;
    }
    token.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    // magnitude stays empty for fractional or overflowing tokens, and read_unsigned reports both
    // as errors.
    if (token.integral && fits) token.magnitude = magnitude;
    return true;
  }

  static std::string describe_number(const NumberToken& token) {
    // Integers are shown as written, even when too large. Other numbers are shown as the double
    // they parse to, with .0 added when the formatted text is only sign and digits, so 1e2 shows
    // as 100.0.
    if (token.integral) return fmt::format("integer `{}`", token.text);
    // strtod saturates to infinity where the exponent is out of range.
    const std::string text(token.text);
    const double value = std::strtod(text.c_str(), nullptr);
    std::string shown = fmt::format("{}", value);
    if (shown.find_first_not_of("-0123456789") == std::string::npos) shown += ".0";
    return fmt::format("floating point `{}`", shown);
  }

  // Reads the value at p_ only to name it in "invalid type: {}, expected {}".
  bool fail_invalid_type(std::string_view expected) {
    // The error points at the value's first byte and is recorded after the whole token has been
    // scanned. A malformed token reports its own error instead.
    const char* start = p_;
    std::string found;
    switch (*p_) {
      case '{':
        found = "map";
        break;
      case '[':
        found = "sequence";
        break;
      case '"': {
        std::string scratch;
        std::string_view text;
        if (!scan_string(&text, scratch)) return false;
        found = describe_string(text);
        break;
      }
      case 't':
        if (!scan_literal("true")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        found = "boolean `false`";
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        found = "null";
        break;
      default: {
        // A byte that starts no value gives expected value, or an end-of-input error at end_.
        if (*p_ != '-' && !is_digit(*p_)) return fail_expected_value();
        NumberToken token;
        if (!scan_number(token)) return false;
        found = describe_number(token);
      }
    }
    return fail(start, fmt::format("invalid type: {}, expected {}", found, expected));
  }

  bool fail_expected_value() {
    if (at_end()) return fail_eof("a value");
    return fail(p_, "expected value");
  }

  // ---- skipping -------------------------------------------------------------

  // Checks and passes over one value of any type. Nesting is tracked on an
  // explicit stack, so depth costs memory, not native stack.
  bool skip_value() {
    std::string open;  // '[' or '{' per nesting level
    std::string scratch;
    for (;;) {
      skip_whitespace();
      // complete becomes false after a non-empty container is opened; the next pass of the loop
      // reads its first element.
      bool complete = true;
      switch (*p_) {
        case '[':
          ++p_;
          skip_whitespace();
          // An empty container is complete at once.
          if (*p_ == ']') {
            ++p_;
          } else {
            open.push_back('[');
            complete = false;
          }
          break;
        case '{':
          ++p_;
          skip_whitespace();
          if (*p_ == '}') {
            ++p_;
          } else {
            open.push_back('{');
            // The first key of a non-empty object and its colon are consumed here, so the next
            // pass reads that key's value.
            if (!skip_key_and_colon(scratch)) return false;
            complete = false;
          }
          break;
        case '"':
          if (!scan_string(nullptr, scratch)) return false;
          break;
        case 't':
          if (!scan_literal("true")) return false;
          break;
        case 'f':
          if (!scan_literal("false")) return false;
          break;
        case 'n':
          if (!scan_literal("null")) return false;
          break;
        default: {
          if (*p_ != '-' && !is_digit(*p_)) return fail_expected_value();
          NumberToken token;
          if (!scan_number(token)) return false;
        }
      }
      if (!complete) continue;
      // A value is complete: close containers until one expects another value.
      for (;;) {
        if (open.empty()) return true;
        skip_whitespace();
        const bool list = open.back() == '[';
        if (*p_ == ',') {
          ++p_;
          skip_whitespace();
          // A comma directly before the closer is rejected, as in read_list and the record
          // readers.
          if (*p_ == (list ? ']' : '}')) return fail(p_, "trailing comma");
          // In an object, each comma must be followed by a key and a colon before the next value.
          if (!list && !skip_key_and_colon(scratch)) return false;
          // Leaves the closing loop to read the next element of the innermost container.
          break;
        }
        if (*p_ == (list ? ']' : '}')) {
          ++p_;
          open.pop_back();
          continue;
        }
        // Anything else after an element is a separator error for the innermost container.
        return fail_separator(list);
      }
    }
  }

  bool fail_separator(bool list) {
    if (at_end()) return fail_eof(list ? "a list" : "an object");
    return fail(p_, list ? "expected `,` or `]`" : "expected `,` or `}`");
  }

  // At the first byte of an object key (whitespace skipped).
  bool expect_key_start() {
    if (*p_ == '"') return true;
    if (at_end()) return fail_eof("an object");
    return fail(p_, "key must be a string");
  }

  bool expect_colon() {
    skip_whitespace();
    if (*p_ == ':') {
      ++p_;
      return true;
    }
    if (at_end()) return fail_eof("an object");
    return fail(p_, "expected `:`");
  }

  // Keys are only syntax-checked, so skipped objects may repeat keys.
  bool skip_key_and_colon(std::string& scratch) {
    if (!expect_key_start()) return false;
    if (!scan_string(nullptr, scratch)) return false;
    return expect_colon();
  }

  // ---- typed values ---------------------------------------------------------

  template <class T>
  bool read_unsigned(T& out, std::string_view expected) {
    // Reads an integer into T. A fraction, a negative value and a value above T's maximum each get
    // their own message.
    skip_whitespace();
    if (is_digit(*p_)) {
      // Fast path: a plain non-negative integer that fits.
      const char* start = p_;
      std::uint64_t value = static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
      // A leading 0 takes no more digits, so 0 followed by a digit falls to the slow path, where
      // scan_number rejects it.
      if (value != 0) {
        int digits = 1;
        // At most 10 digits are taken, so value stays below 10^10 and cannot overflow. 4294967295
        // fits u32 and is accepted; an eleventh digit sends the token to the slow path.
        while (is_digit(*p_) && digits < 10) {
          value = value * 10 + static_cast<std::uint64_t>(*p_ - '0');
          ++p_;
          ++digits;
        }
      }
      const char next = *p_;
      // A following digit, dot or exponent, or a value above T's maximum, rescans from the start.
      // For u16, 70000 then gives invalid value: integer `70000`, expected u16.
      if (!is_digit(next) && next != '.' && next != 'e' && next != 'E' && value <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(value);
        return true;
      }
      p_ = start;
    } else if (*p_ != '-') {
      return fail_invalid_type(expected);
    }
    const char* start = p_;
    NumberToken token;
    if (!scan_number(token)) return false;
    if (!token.integral) return fail(start, fmt::format("invalid type: {}, expected {}", describe_number(token), expected));
    // Negative values, -0 included, and integers beyond 64 bits are rejected as invalid values.
    if (token.negative || !token.magnitude || *token.magnitude > std::numeric_limits<T>::max()) {
      return fail(start, fmt::format("invalid value: integer `{}`, expected {}", token.text, expected));
    }
    out = static_cast<T>(*token.magnitude);
    return true;
  }

  // A list whose elements `element` reads one at a time.
  template <class Element>
  bool read_list(Element&& element) {
    // element is called once per item and must read exactly one value; an empty list never calls
    // it.
    skip_whitespace();
    if (*p_ != '[') return fail_invalid_type("a sequence");
    ++p_;
    skip_whitespace();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      skip_whitespace();
      if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        if (*p_ == ']') return fail(p_, "trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return fail_separator(true);
    }
  }

  // A record in object or array form; `field(i)` reads the value of field i.
  template <class Field>
  bool read_record(const RecordShape& shape, Field&& field) {
    // Anything other than an object or an array is a type error naming the record.
    skip_whitespace();
    if (*p_ == '{') return read_record_object(shape, field);
    if (*p_ == '[') return read_record_array(shape, field);
    return fail_invalid_type(shape.name);
  }

  // True when the string at p_ is exactly `name`, written without escapes.
  bool raw_key_is(std::string_view name) const {
    // Only an unescaped spelling matches; an escaped one falls to scan_string. The size check
    // keeps memcmp and the closing-quote test inside the document.
    return static_cast<std::size_t>(end_ - p_) >= name.size() + 2 && std::memcmp(p_ + 1, name.data(), name.size()) == 0 &&
           p_[name.size() + 1] == '"';
  }

  template <class Field>
  bool read_record_object(const RecordShape& shape, Field& field) {
    ++p_;
    // Bit i is set once field i has been read.
    std::uint32_t seen = 0;
    // Keys that name no field; made only when an object has one.
    std::optional<std::unordered_set<std::string>> unknown_keys;
    // Writers list the fields in declaration order, so the field after the
    // last one read is tried first, straight on the raw bytes.
    std::size_t predicted = 0;
    skip_whitespace();
    if (*p_ != '}') {
      for (;;) {
        if (!expect_key_start()) return false;
        const char* key_at = p_;
        std::string_view key;
        std::size_t index = 0;
        // A predicted match steps over the key and both quotes without decoding it.
        if (predicted < shape.field_count && raw_key_is(shape.fields[predicted])) {
          index = predicted;
          key = shape.fields[index];
          p_ += key.size() + 2;
        } else {
          if (!scan_string(&key, key_scratch_)) return false;
          while (index < shape.field_count && shape.fields[index] != key) ++index;
        }
        // After an unknown key, index equals field_count, so no prediction is tried for the next
        // key. Keys written in declaration order all take the fast path.
        predicted = index + 1;
        if (index < shape.field_count) {
          // A repeated field is reported at its key.
          if ((seen >> index) & 1U) return fail(key_at, fmt::format("duplicate field `{}`", key));
          seen |= 1U << index;
          if (!expect_colon()) return false;
          if (!field(index)) return false;
        } else {
          // Unknown keys are stored decoded, so two spellings of one key count as duplicates;
          // their values are checked and skipped.
          if (!unknown_keys) unknown_keys.emplace();
          if (!unknown_keys->emplace(key).second) return fail(key_at, fmt::format("duplicate field `{}`", key));
          if (!expect_colon()) return false;
          if (!skip_value()) return false;
        }
        skip_whitespace();
        if (*p_ == ',') {
          ++p_;
          skip_whitespace();
          if (*p_ == '}') return fail(p_, "trailing comma");
          continue;
        }
        if (*p_ == '}') break;
        return fail_separator(false);
      }
    }
    // Missing fields are reported at the closing brace in field order, so an object holding only
    // phases reports schema_version.
    const char* close_at = p_;
    ++p_;
    for (std::size_t index = 0; index < shape.field_count; ++index) {
      if (((seen >> index) & 1U) == 0) return fail(close_at, fmt::format("missing field `{}`", shape.fields[index]));
    }
    return true;
  }

  template <class Field>
  bool read_record_array(const RecordShape& shape, Field& field) {
    ++p_;
    std::size_t count = 0;
    skip_whitespace();
    if (*p_ != ']') {
      for (;;) {
        // Extra elements are still checked and counted, so a 6-element transfer array reports
        // invalid length 6, expected struct PhysicalTransfer with 5 elements.
        if (count < shape.field_count) {
          if (!field(count)) return false;
        } else if (!skip_value()) {
          return false;
        }
        ++count;
        skip_whitespace();
        if (*p_ == ',') {
          ++p_;
          skip_whitespace();
          if (*p_ == ']') return fail(p_, "trailing comma");
          continue;
        }
        if (*p_ == ']') break;
        return fail_separator(true);
      }
    }
    const char* close_at = p_;
    ++p_;
    if (count != shape.field_count) {
      return fail(close_at,
                  fmt::format("invalid length {}, expected {} with {} elements", count, shape.name, shape.field_count));
    }
    return true;
  }

  // ---- records --------------------------------------------------------------

  bool read_snapshot_record(ExchangeScheduleSnapshot& snapshot) {
    // Field indexes follow snapshot_fields; phases is the default case.
    return read_record(snapshot_shape, [&](std::size_t field) {
      switch (field) {
        case 0:
          return read_unsigned(snapshot.schema_version, "u32");
        case 1:
          return read_unsigned(snapshot.tile_count, "u16");
        default:
          // Each phase is appended first and then read in place, so a failure leaves a partial
          // element in a snapshot that read then drops.
          snapshot.phases.clear();
          return read_list([&] {
            snapshot.phases.emplace_back();
            return read_phase(snapshot.phases.back());
          });
      }
    });
  }

  bool read_phase(ExchangeScheduleProblem& phase) {
    return read_record(phase_shape, [&](std::size_t field) {
      if (field == 0) return read_unsigned(phase.phase, "u32");
      phase.transfers.clear();
      return read_list([&] {
        phase.transfers.emplace_back();
        return read_transfer(phase.transfers.back());
      });
    });
  }

  // Field indexes follow transfer_fields; width is the default case.
  bool read_transfer(PhysicalTransfer& transfer) {
    return read_record(transfer_shape, [&](std::size_t field) {
      switch (field) {
        case 0:
          return read_unsigned(transfer.source, "u16");
        case 1:
          transfer.source_addresses.clear();
          return read_list([&] {
            std::uint32_t address = 0;
            if (!read_unsigned(address, "u32")) return false;
            transfer.source_addresses.push_back(address);
            return true;
          });
        case 2:
          transfer.destinations.clear();
          return read_list([&] {
            TransferEndpoint endpoint;
            if (!read_endpoint(endpoint)) return false;
            transfer.destinations.push_back(endpoint);
            return true;
          });
        case 3:
          return read_unsigned(transfer.words, "u32");
        default:
          return read_width(transfer.width);
      }
    });
  }

  bool read_endpoint(TransferEndpoint& endpoint) {
    skip_whitespace();
    // Endpoints accept only the array form of tile then address; an object is reported as a map.
    if (*p_ != '[') return fail_invalid_type(endpoint_name);
    auto field = [&](std::size_t index) {
      return index == 0 ? read_unsigned(endpoint.tile, "u16") : read_unsigned(endpoint.address, "u32");
    };
    return read_record_array(endpoint_shape, field);
  }

  // The width is a string naming a variant; escaped spellings are decoded before the comparison.
  bool read_width(TransferWidth& width) {
    skip_whitespace();
    if (*p_ != '"') return fail_invalid_type("a string");
    const char* start = p_;
    std::string_view text;
    if (!scan_string(&text, key_scratch_)) return false;
    if (text == "Word32") {
      width = TransferWidth::Word32;
    } else if (text == "Paired64") {
      width = TransferWidth::Paired64;
    } else {
      // The error points at the opening quote.
      return fail(start, fmt::format("unknown variant `{}`, expected `Word32` or `Paired64`", text));
    }
    return true;
  }

  // The start that line and column counting begins from.
  const char* begin_;
  // The current position; it may equal end_, where the padding is read.
  const char* p_;
  const char* end_;
  // Decode buffer shared by object keys and width strings.
  std::string key_scratch_;
  // Set by fail and read only after a false return.
  const char* error_at_ = nullptr;
  std::string message_;
};

}  // namespace

std::expected<ExchangeScheduleSnapshot, std::string> read_snapshot(const SnapshotBytes& bytes) {
  // The records of a document of gigabytes may not fit in memory; that ends
  // the reading like any other error rather than as an exception.
  try {
    return DocumentReader(bytes.view()).read();
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_text(ENOMEM));
  }
}

}  // namespace orlo::codegen
