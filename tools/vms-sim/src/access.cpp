/*
 * Decides whether an export request carries the configured Basic credentials and query token,
 * masks query values for the log line, and checks Host values before they go into a Location
 * field. Access__Check runs the two match helpers: the Basic check reads the head through
 * Access__Fields, and the token check splits the query with _T_Params and decodes it with
 * Access__PercentDecode. _T_Params also drives the log masking. Access__SetUser stores the
 * credentials already base64-encoded, so the check compares encoded text and never decodes what
 * the client sent.
 */
#include "access.h"

#include <algorithm>
#include <cctype>

namespace Tarn::Tools::VmsSim {
namespace {

// The unsigned char cast keeps tolower defined for bytes above 127.
std::string _T_Lower(std::string aText) {
  for (char& c : aText) c = char(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

// Strips only spaces and tabs; a value made entirely of blanks becomes empty.
std::string _T_Trim(const std::string& aText) {
  const size_t b = aText.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return aText.substr(b, aText.find_last_not_of(" \t") - b + 1);
}

// The query split at '&' into (name, value, has '=').
struct param_t {
  std::string name_;
  std::string value_;
  bool hasValue_;
};

// An empty query gives no entries, but a trailing '&' gives one entry with an empty name:
// "token=x&y&" yields (token, x, true), (y, "", false), ("", "", false).
std::vector<param_t> _T_Params(const std::string& aQuery) {
  std::vector<param_t> out;
  if (aQuery.empty()) return out;
  size_t pos = 0;
  for (;;) {
    const size_t amp = aQuery.find('&', pos);
    const std::string kv = aQuery.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) out.push_back({kv, std::string(), false});
    else out.push_back({kv.substr(0, eq), kv.substr(eq + 1), true});
    if (amp == std::string::npos) return out;
    pos = amp + 1;
  }
}

// RFC 9110 11.4: the scheme is case-insensitive and one or more spaces
// separate it from the token68, which is compared as sent: the canonical
// encoding of the expected bytes is the only one a client produces.
bool _T_BasicMatches(const std::string& aExpected, const std::string& aHead) {
  // aName must be lowercase, as Access__Fields lowercases only the field's own name.
  const auto values = Access__Fields(aHead, "authorization");
  // Two Authorization fields are a malformed request, not a choice.
  if (values.size() != 1) return false;
  const std::string& v = values[0];
  // The first space ends the scheme, and any run of spaces may follow it: for "Basic   YQ==" cred
  // points at 'Y'. A tab as the separator does not match.
  const size_t sp = v.find(' ');
  if (sp == std::string::npos || _T_Lower(v.substr(0, sp)) != "basic") return false;
  const size_t cred = v.find_first_not_of(' ', sp);
  // The comparison runs to the end of the value, so any trailing text fails it; trailing blanks
  // were already trimmed by Access__Fields.
  return cred != std::string::npos && v.compare(cred, std::string::npos, aExpected) == 0;
}

// Exactly one "token" parameter, equal to the expected token once decoded:
// a repeated one leaves open which a server would take.
bool _T_TokenMatches(const std::string& aExpected, const std::string& aQuery) {
  unsigned seen = 0;
  bool match = false;
  // The loop does not stop at a match, so a second "token" parameter raises seen to 2 and fails,
  // whichever one matched.
  for (const auto& p : _T_Params(aQuery)) {
    if (p.name_ != "token") continue;
    ++seen;
    std::string decoded;
    match = p.hasValue_ && Access__PercentDecode(p.value_, decoded) && decoded == aExpected;
  }
  return seen == 1 && match;
}

}  // namespace

bool Access__SetUser(access_rules& aRules, const std::string& aUserPassword) {
  // The whole string is encoded as given, so "a:b:c" keeps "b:c" as the password.
  if (aUserPassword.find(':') == std::string::npos) return false;
  aRules.basic_ = Access__Base64(aUserPassword);
  return true;
}

access_verdict Access__Check(const access_rules& aRules, const std::string& aHead, const std::string& aQuery) {
  // Credentials are checked before the token, which fixes the verdict when both are wrong.
  if (!aRules.basic_.empty() && !_T_BasicMatches(aRules.basic_, aHead)) return access_verdict::kNoCredentials;
  if (!aRules.token_.empty() && !_T_TokenMatches(aRules.token_, aQuery)) return access_verdict::kNoToken;
  return access_verdict::kAllowed;
}

std::string Access__LogTarget(const std::string& aTarget) {
  const size_t q = aTarget.find('?');
  if (q == std::string::npos) return aTarget;
  static const char* const kOwn[] = {"format", "begin", "end", "summary"};
  std::string out = aTarget.substr(0, q + 1);
  bool first = true;
  for (const auto& p : _T_Params(aTarget.substr(q + 1))) {
    out += first ? "" : "&";
    first = false;
    // Only the export's own four names keep their values; every other name keeps its name only.
    const bool own = std::find(std::begin(kOwn), std::end(kOwn), p.name_) != std::end(kOwn);
    // A bare word may itself be the secret, sent without its name.
    if (!p.hasValue_) out += own ? p.name_ : "***";
    else out += p.name_ + "=" + (own ? p.value_ : "***");
  }
  return out;
}

std::string Access__Base64(const std::string& aBytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each group of three bytes gives four characters. A remainder of one byte 0x61 gives v =
  // 0x610000, indices 24 and 16, then two '=' signs: "YQ==".
  for (; i + 3 <= aBytes.size(); i += 3) {
    const unsigned v = unsigned(static_cast<unsigned char>(aBytes[i])) << 16 |
                       unsigned(static_cast<unsigned char>(aBytes[i + 1])) << 8 |
                       unsigned(static_cast<unsigned char>(aBytes[i + 2]));
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = aBytes.size() - i;
  if (rest) {
    unsigned v = unsigned(static_cast<unsigned char>(aBytes[i])) << 16;
    if (rest == 2) v |= unsigned(static_cast<unsigned char>(aBytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<std::string> Access__Fields(const std::string& aHead, const std::string& aName) {
  std::vector<std::string> out;
  // Starting at the first CRLF skips the request line. A head without CRLF yields nothing, and the
  // blank line that ends the head stops the loop.
  size_t pos = aHead.find("\r\n");  // past the request line
  while (pos != std::string::npos) {
    pos += 2;
    const size_t end = aHead.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string line = aHead.substr(pos, end - pos);
    // Lines without a colon are skipped; only the first colon splits, so a value may hold more
    // colons.
    const size_t colon = line.find(':');
    if (colon != std::string::npos && _T_Lower(line.substr(0, colon)) == aName)
      out.push_back(_T_Trim(line.substr(colon + 1)));
    pos = end;
  }
  return out;
}

bool Access__PercentDecode(const std::string& aText, std::string& aOut) {
  aOut.clear();
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] != '%') {
      aOut += aText[i];
      continue;
    }
    // Needs two hex digits after '%': "%41" gives 'A', while "%4" at the end returns false and
    // leaves aOut holding the part decoded so far.
    if (i + 2 >= aText.size() || !std::isxdigit(static_cast<unsigned char>(aText[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(aText[i + 2])))
      return false;
    // stoi cannot throw here, as both digits were checked.
    aOut += char(std::stoi(aText.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

std::string Access__HostOf(const std::string& aHostField) {
  std::string host;
  std::string rest;
  // The brackets are kept. Inside them only hex digits, ':' and '.' pass, and "[]" fails the size
  // check.
  if (!aHostField.empty() && aHostField[0] == '[') {
    const size_t close = aHostField.find(']');
    if (close == std::string::npos) return std::string();
    host = aHostField.substr(0, close + 1);
    rest = aHostField.substr(close + 1);
    const bool ok = host.size() > 2 && std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
                      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
                    });
    if (!ok) return std::string();
  } else {
    // Splits at the first colon, so an unbracketed IPv6 address fails: "a:1:2" leaves ":1:2",
    // which is not a port.
    const size_t colon = aHostField.find(':');
    host = aHostField.substr(0, colon);
    rest = colon == std::string::npos ? std::string() : aHostField.substr(colon);
    const bool ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
                    });
    if (!ok) return std::string();
  }
  // What follows the host may only be a port.
  if (!rest.empty() && (rest[0] != ':' || !std::all_of(rest.begin() + 1, rest.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        })))
    return std::string();
  return host;
}

}  // namespace Tarn::Tools::VmsSim
