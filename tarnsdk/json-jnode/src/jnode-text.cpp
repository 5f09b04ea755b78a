#include <tarn/support/jnode-text.h>

#include <tarn/support/log.h>
#include <tarn/types/exceptions.h>

#include <cstddef>
#include <string>

namespace Tarn { namespace Support {

namespace {

// Throw not_found_error for an absent parameter (the public forms decide
// whether that is a failure) and params_error, after logging, for one that
// is not a string.
void _T_jnode__get_text(const jnode_map& aMap, const char* aParamName, std::string& aValue) {
  const auto member = aMap.find(std::string(aParamName));
  if (member == aMap.end()) throw not_found_error();
  if (member->second.get_type() != jnode_type::kSTRING) {
    LOG(1, "fail: param #/%s has invalid type", aParamName);
    throw params_error();
  }
  aValue = member->second.asStringRef();
}

void _T_jnode__get_text(const jnode_vector& aVector, size_t aParamIndex, std::string& aValue) {
  if (aParamIndex >= aVector.size()) throw not_found_error();
  const jnode& item = aVector[aParamIndex];
  if (item.get_type() != jnode_type::kSTRING) {
    LOG(1, "fail: param #/%zu has invalid type", aParamIndex);
    throw params_error();
  }
  aValue = item.asStringRef();
}

// The parameter as it follows "#/" in messages.
std::string _T_label(const char* aParamName) { return aParamName; }
std::string _T_label(size_t aParamIndex) { return std::to_string(aParamIndex); }

// A member or item: absent gives the default when there is one, else a
// failure logged under the public form's name, aFunc.
template <typename TContainer, typename TKey>
bool _T_get_text(const char* aFunc, const TContainer& aContainer, TKey aKey, std::string& aValue,
                 const std::string* aDefValue) {
  try {
    _T_jnode__get_text(aContainer, aKey, aValue);
    return true;
  } catch (const not_found_error&) {
    if (aDefValue != nullptr) {
      aValue = *aDefValue;
      return true;
    }
    ::LogWrite(__FILE__, __LINE__, aFunc, 1, "fail: param #/%s is absent", _T_label(aKey).c_str());
    return false;
  } catch (const generic_error&) {
    return false;
  }
}

}  // namespace

bool Jnode__GetText(const jnode* aJnode, std::string& aValue) {
  if (aJnode->get_type() != jnode_type::kSTRING) {
    LOG(1, "fail: param #/ has invalid type");
    return false;
  }
  aValue = aJnode->asStringRef();
  return true;
}

bool Jnode__GetText(const jnode_map& aMap, const char* aParamName, std::string& aValue) {
  return _T_get_text(__func__, aMap, aParamName, aValue, nullptr);
}

bool Jnode__GetText(const jnode_map& aMap, const char* aParamName, std::string& aValue,
                    const std::string& aDefValue) {
  return _T_get_text(__func__, aMap, aParamName, aValue, &aDefValue);
}

bool Jnode__GetText(const jnode_vector& aVector, size_t aParamIndex, std::string& aValue) {
  return _T_get_text(__func__, aVector, aParamIndex, aValue, nullptr);
}

bool Jnode__GetText(const jnode_vector& aVector, size_t aParamIndex, std::string& aValue,
                    const std::string& aDefValue) {
  return _T_get_text(__func__, aVector, aParamIndex, aValue, &aDefValue);
}

}}  // namespace Tarn::Support
