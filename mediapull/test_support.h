// Helpers shared by the unit tests: scratch directories and argv vectors.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mediapull_test {

// A fresh directory under the system's temporary directory, removed at the end.
struct scratch_dir {
  std::filesystem::path path;
  scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mediapull-XXXXXX").string();
    path = mkdtemp(pattern.data());
    path = std::filesystem::canonical(path);
  }
  ~scratch_dir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// argv for a parser that may permute it: owned strings and a null end.
struct arguments {
  std::vector<std::string> words;
  std::vector<char*> pointers;
  explicit arguments(std::vector<std::string> given) : words(std::move(given)) {
    words.insert(words.begin(), "mediapull");
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return pointers.data(); }
};

}  // namespace mediapull_test
