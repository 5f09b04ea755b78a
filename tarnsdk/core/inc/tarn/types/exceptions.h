// The SDK's exception tree. The classes carry no data and no message: a
// failure is logged where it is detected, then thrown as one of these.
//
//   std::exception
//   └─ generic_error
//      ├─ internal_error ── unsupported_error
//      └─ external_error ─┬ params_error
//                         └ not_found_error
//
// The classes have default visibility although the libraries are built with
// hidden visibility: a host that loads the plug-in catches what a unit throws
// by these types, and their type information must stay that of one class on
// both sides of the boundary. What a library exports is still decided by its
// version script.
#pragma once

#include <exception>

#include <tarn/support/export.h>

namespace Tarn {

class TARN_EXPORT generic_error : public std::exception {
 public:
  const char* what() const noexcept override { return "Tarn::generic_error"; }
};

class TARN_EXPORT internal_error : public generic_error {
 public:
  const char* what() const noexcept override { return "Tarn::internal_error"; }
};

class TARN_EXPORT external_error : public generic_error {
 public:
  const char* what() const noexcept override { return "Tarn::external_error"; }
};

class TARN_EXPORT unsupported_error : public internal_error {
 public:
  const char* what() const noexcept override { return "Tarn::unsupported_error"; }
};

class TARN_EXPORT params_error : public external_error {
 public:
  const char* what() const noexcept override { return "Tarn::params_error"; }
};

class TARN_EXPORT not_found_error : public external_error {
 public:
  const char* what() const noexcept override { return "Tarn::not_found_error"; }
};

}  // namespace Tarn
