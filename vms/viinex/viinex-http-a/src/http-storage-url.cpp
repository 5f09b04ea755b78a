// Stream references as they may be written into a log line.
#include <tarn/support/viinex/http/storage.h>

#include <string_view>

namespace Tarn { namespace Support { namespace Viinex {

namespace {

constexpr char _T_kMask[] = "***";

// "a=1&b&c=3" as "a=***&***&c=***": every value goes, and a bare item, which
// may be a token on its own, goes whole.
std::string _T_MaskQuery(std::string_view aQuery) {
  std::string masked;
  size_t at = 0;
  while (at <= aQuery.size()) {
    size_t end = aQuery.find('&', at);
    if (end == std::string_view::npos) end = aQuery.size();
    const std::string_view item = aQuery.substr(at, end - at);
    const size_t equals = item.find('=');
    if (at > 0) masked += '&';
    if (!item.empty()) {
      masked += equals == std::string_view::npos ? std::string(_T_kMask)
                                                 : std::string(item.substr(0, equals + 1)) + _T_kMask;
    }
    at = end + 1;
  }
  return masked;
}

}  // namespace

std::string StorageClient__MaskUrl(const std::string& aUrl) {
  // Read as text, not parsed: a reference that is no valid URL may hold a
  // secret all the same, and it is logged when it is refused.
  std::string masked;
  size_t at = 0;
  const size_t schemeEnd = aUrl.find("://");
  const size_t queryOrFragment = aUrl.find_first_of("?#");
  if (schemeEnd != std::string::npos && schemeEnd < queryOrFragment) {
    const size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = aUrl.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = aUrl.size();
    masked = aUrl.substr(0, authorityStart);
    const std::string_view authority(aUrl.data() + authorityStart, authorityEnd - authorityStart);
    const size_t userEnd = authority.rfind('@');
    if (userEnd != std::string_view::npos) {
      // The user name stays, so that a reader can tell who was asked for.
      const std::string_view userInfo = authority.substr(0, userEnd);
      const size_t colon = userInfo.find(':');
      masked += colon == std::string_view::npos ? std::string(userInfo)
                                                : std::string(userInfo.substr(0, colon + 1)) + _T_kMask;
      masked += authority.substr(userEnd);
    } else {
      masked += authority;
    }
    at = authorityEnd;
  }
  const size_t query = aUrl.find('?', at);
  const size_t fragment = aUrl.find('#', at);
  if (query == std::string::npos || (fragment != std::string::npos && fragment < query)) {
    masked.append(aUrl, at, std::string::npos);
    return masked;
  }
  masked.append(aUrl, at, query + 1 - at);
  const size_t queryEnd = fragment == std::string::npos ? aUrl.size() : fragment;
  masked += _T_MaskQuery(std::string_view(aUrl).substr(query + 1, queryEnd - query - 1));
  masked.append(aUrl, queryEnd, std::string::npos);
  return masked;
}

}}}  // namespace Tarn::Support::Viinex
