// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

// Stops the run with a message: libFuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(condition)                \
  do {                                       \
    if (!(condition)) ::fuzz::fail(#condition); \
  } while (0)

// The input as the process runner hands a child's output over: its first
// byte picks the chunk size (1 to max_line), the rest is the output, each
// line handed to reader in chunks of at most that size, the line end flag
// set on the chunk that ends at a line feed.  after_line(line, ended) runs
// after each line; reader.finish() after the last.
template <typename Reader, typename AfterLine>
void feed_as_runner(const std::uint8_t* data, std::size_t size, std::size_t max_line,
                    Reader& reader, AfterLine after_line) {
  if (size == 0) return;
  std::size_t chunk = 1 + (data[0] * std::size_t{97}) % max_line;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view whole = rest.substr(0, end);
    std::string_view line = whole;
    for (; line.size() > chunk; line.remove_prefix(chunk)) reader(line.substr(0, chunk), false);
    bool ended = end != std::string_view::npos;
    reader(line, ended);
    if (!ended) reader.finish();
    after_line(whole, ended);
    if (!ended) return;
    rest.remove_prefix(end + 1);
  }
  reader.finish();
}

// A file in memory whose content is the input, under a path that the
// parsers open by name (/proc/self/fd/N).  Made once per process.
class memory_file {
 public:
  memory_file() : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~memory_file() { close(fd_); }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;

  const char* set(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0) fail("ftruncate");
    std::size_t done = 0;
    while (done < size) {
      ssize_t put = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (put <= 0) fail("pwrite");
      done += static_cast<std::size_t>(put);
    }
    return path_.c_str();
  }

 private:
  int fd_;
  std::string path_;
};

// The same in a real file in /tmp, for a reader that resolves its path
// (a memory file's link names no file).  Removed when the process ends.
class temp_file {
 public:
  temp_file() : path_("/tmp/fuzz-input-XXXXXX"), fd_(mkstemp(path_.data())) {
    if (fd_ < 0) fail("mkstemp");
  }
  ~temp_file() {
    close(fd_);
    unlink(path_.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  const char* set(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0) fail("ftruncate");
    if (size > 0 && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) fail("pwrite");
    return path_.c_str();
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace fuzz
