// Scratch directories and files for tests.
//
// A scratch_dir is a fresh directory under /tmp, made with mkdtemp so that
// tests running side by side never share one, and removed with everything in
// it when the object goes, also when the test fails half way.
#pragma once

#include <string>

namespace Tarn { namespace Testing {

class scratch_dir {
 public:
  // Makes /tmp/<aPrefix>-XXXXXX; throws std::runtime_error when it cannot.
  explicit scratch_dir(const std::string& aPrefix = "tarn-test");
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return path_; }
  // aName inside the directory (nothing is made).
  std::string file(const std::string& aName) const;
  // Writes aContent byte for byte to the file aName inside the directory and
  // returns its path; throws std::runtime_error when it cannot.
  std::string write(const std::string& aName, const std::string& aContent) const;
  // Removes everything in the directory and keeps the directory.
  void empty() const;

 private:
  std::string path_;
};

// The whole content of a file, byte for byte; empty when it cannot be read.
std::string Scratch__ReadFile(const std::string& aPath);

}}  // namespace Tarn::Testing
