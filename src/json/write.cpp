/*
 * Turns a Value into JSON text, either compact or indented, and formats doubles for both writers
 * and for error messages. Writer walks the value recursively into a single output string, and
 * write_string escapes each string and reports whether its bytes were valid UTF-8. An error does
 * not stop the walk: the first message is kept in error_, and run then drops the text and returns
 * that error. format_double lays out the decimal form from the shortest scientific digits that
 * std::to_chars produces.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/text.hpp"

namespace mrvn::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need no escape are copied in runs: run marks the first byte not yet appended, and
// each escaped byte flushes the run before it. Example: for a"b, "a" is appended, then \", and b
// after the loop.
bool write_string(std::string& out, std::string_view s) {
  bool ascii = true;
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up are never escaped; they only mark the string as non-ASCII, which calls
    // for validation at the end.
    if (c >= 0x80) {
      ascii = false;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  // Validation runs only if a non-ASCII byte was seen, since ASCII alone is always valid UTF-8.
  return ascii || text::is_valid_utf8(s);
}

template <class I>
void write_integer(std::string& out, I n) {
  // 24 bytes hold the longest 64-bit integer text: 20 digits plus a sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  Result<std::string> run(const Value& v) {
    write(v, 0);
    // Text written after an error is discarded, and only the first message is returned.
    if (error_) return std::unexpected(Error(*error_));
    return std::move(out_);
  }

 private:
  // Two spaces per level, where level counts the containers enclosing the current one.
  void newline_indent(std::size_t level) {
    out_ += '\n';
    out_.append(level * 2, ' ');
  }

  void string(std::string_view s) {
    // Only the first error is kept; later strings are still written so the walk can finish.
    if (!write_string(out_, s) && !error_) error_ = "invalid UTF-8 in string";
  }

  void write(const Value& v, std::size_t level) {
    switch (v.type()) {
      case Value::value_t::null:
        out_ += "null";
        break;
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_integer:
        write_integer(out_, v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned:
        write_integer(out_, v.get<std::uint64_t>());
        break;
      case Value::value_t::number_float:
        out_ += format_double(v.get<double>());
        break;
      case Value::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case Value::value_t::object: {
        const auto& object = v.get_ref<const Object&>();
        // Empty containers stay {} and [] even in pretty mode, with no newline between the
        // brackets.
        if (object.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : object) {
          if (!first) out_ += ',';
          first = false;
          // The comma comes before the next member's newline, so every line but the last ends in a
          // comma.
          if (pretty_) newline_indent(level + 1);
          string(key);
          out_ += pretty_ ? ": " : ":";
          write(member, level + 1);
        }
        if (pretty_) newline_indent(level);
        out_ += '}';
        break;
      }
      case Value::value_t::array: {
        const auto& array = v.get_ref<const Array&>();
        if (array.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : array) {
          if (!first) out_ += ',';
          first = false;
          if (pretty_) newline_indent(level + 1);
          write(element, level + 1);
        }
        if (pretty_) newline_indent(level);
        out_ += ']';
        break;
      }
      case Value::value_t::binary:
      case Value::value_t::discarded:
        if (!error_) error_ = "cannot write a binary or discarded value";
        // Writing null keeps the text well formed, though run discards it because error_ is set.
        out_ += "null";
        break;
    }
  }

  bool pretty_;
  std::string out_;
  std::optional<std::string> error_;
};

}  // namespace

std::string format_double(double d) {
  // Zero is handled before to_chars, so negative zero keeps its sign as -0.0.
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

  // Shortest round-trip digits and decimal exponent: d = D.DDD x 10^e.
  char buf[40];
  // Example: 15.6 gives "1.56e+01", so the digits are 156 and exp10 is 1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // Worked: for 15.6, length 3, kk 2 and k -1 select the second branch, giving 15.6; 100 gives
  // "1e+02", so digits 1, kk 3 and k 2 select the first branch, giving 100.0.
  const int kk = exp10 + 1;   // position of the decimal point within the digits
  const int k = kk - length;  // d = digits x 10^k

  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Example: 1.5e-7 has digits 15 and kk -6, giving 1.5e-7; 1e300 has a single digit, so it is
    // written 1e300 with no fraction.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Each call uses a new Writer, so no output or error carries over between writes.
Result<std::string> write_compact(const Value& value) { return Writer(false).run(value); }

Result<std::string> write_pretty(const Value& value) { return Writer(true).run(value); }

}  // namespace mrvn::json
