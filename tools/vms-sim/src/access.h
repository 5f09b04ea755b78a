// Who may fetch an export from the simulated VMS (Basic credentials, a query
// token), and the text helpers its redirects and its log line need. Plain
// string work, kept apart from the Asio translation unit.
#pragma once

#include <string>
#include <vector>

namespace Tarn::Tools::VmsSim {

// What an export request must carry. Both empty: nothing (the default).
struct access_rules {
  std::string basic_;  // base64 of "user:password", as the Authorization field carries it
  std::string token_;  // the value of the query parameter "token", percent-decoded
};

// Takes "user:password" (the user up to the first ':', the password may hold
// more). False when there is no ':'.
bool Access__SetUser(access_rules& aRules, const std::string& aUserPassword);

enum class access_verdict { kAllowed, kNoCredentials, kNoToken };

// Checks a request head (request line and fields, raw) and the query of its
// target against the rules. Credentials are checked first: a request lacking
// both is answered as lacking credentials.
access_verdict Access__Check(const access_rules& aRules, const std::string& aHead, const std::string& aQuery);

// The request target as the log line shows it: the values of every query
// parameter other than the export's own four are "***", whatever the rules,
// so that neither the token nor a wrong one a client sends is printed.
std::string Access__LogTarget(const std::string& aTarget);

// RFC 4648 base64 with padding.
std::string Access__Base64(const std::string& aBytes);

// The values of every field named aName (case-insensitive) in a request
// head, without surrounding blanks, in order.
std::vector<std::string> Access__Fields(const std::string& aHead, const std::string& aName);

// Decodes %XX escapes ('+' stays '+'). False on a broken escape.
bool Access__PercentDecode(const std::string& aText, std::string& aOut);

// The host of a Host field value (a name, an IPv4 address, or an IPv6
// address in brackets, which are kept), without its port. Empty when the
// value is not such a host: it goes into a Location field, so nothing else
// is let through.
std::string Access__HostOf(const std::string& aHostField);

}  // namespace Tarn::Tools::VmsSim
