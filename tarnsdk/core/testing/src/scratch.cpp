/*
 * Backs the scratch_dir test helper: a private directory under /tmp that lives as long as the
 * object, with helpers to name, write, empty and read files in it. mkdtemp picks a unique name in
 * the constructor; the destructor and empty() remove content through std::filesystem with error
 * codes, so cleanup never throws.
 */
#include <tarn/testing/scratch.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace Tarn { namespace Testing {

scratch_dir::scratch_dir(const std::string& aPrefix) {
  const std::string pattern = "/tmp/" + aPrefix + "-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it gets a writable NUL-terminated copy of the
  // pattern.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = name.data();
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string scratch_dir::file(const std::string& aName) const { return path_ + "/" + aName; }

std::string scratch_dir::write(const std::string& aName, const std::string& aContent) const {
  const std::string path = file(aName);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << aContent;
  out.close();
  // The stream is checked after close, so a failed final flush also counts as a failed write.
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

void scratch_dir::empty() const {
  std::error_code ignored;
  // If the directory cannot be opened the iterator starts at the end and the loop does nothing.
  for (auto it = std::filesystem::directory_iterator(path_, ignored); it != std::filesystem::directory_iterator();
       it.increment(ignored)) {
    std::filesystem::remove_all(it->path(), ignored);
  }
}

std::string Scratch__ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  // A file that cannot be opened gives an empty stream and so an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}}  // namespace Tarn::Testing
