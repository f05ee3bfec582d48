#include "mediapull/copy_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mediapull/beneath.h"
#include "mediapull/media_list.h"

namespace mediapull {

namespace {

constexpr std::size_t line_size = 44 + 24 + 4 * media_text_size + 8;

bool unescape(std::string_view text, std::span<char> field) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (++i == text.size()) return false;
      c = text[i] == 't' ? '\t' : text[i] == 'n' ? '\n' : text[i] == '\\' ? '\\' : '\0';
      if (c == '\0') return false;
    }
    if (at + 1 >= field.size()) return false;
    field[at++] = c;
  }
  field[at] = '\0';
  return true;
}

bool serial_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return true;
}

bool digits(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// One whole line, without its line feed.
int take_line(std::string_view line, std::string_view serial, const name_set& present,
              copy_record& record) {
  std::string_view fields[4];
  std::size_t start = 0;
  for (int f = 0; f < 3; ++f) {
    std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return 0;
    fields[f] = std::string_view(line.data() + start, tab - start);
    start = tab + 1;
  }
  fields[3] = std::string_view(line.data() + start, line.size() - start);
  if (!serial_text(fields[0]) || !digits(fields[1]) || fields[3].find('\t') != fields[3].npos)
    return 0;
  char name[media_text_size];
  if (!unescape(fields[2], name) || name[0] == '\0' || std::strchr(name, '/') != nullptr)
    return 0;
  if (!record.given.add(name)) return ENOMEM;
  if (fields[0] != serial || !present.contains(name)) return 0;
  char key[line_size];
  int length = std::snprintf(key, sizeof key, "%.*s\t%.*s", static_cast<int>(fields[1].size()),
                             fields[1].data(), static_cast<int>(fields[3].size()),
                             fields[3].data());
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof key) return 0;
  return record.copied.add(std::string_view(key, static_cast<std::size_t>(length))) ? 0 : ENOMEM;
}

bool make_key(std::uint64_t size, std::string_view relative, std::span<char> key) {
  int length = std::snprintf(key.data(), key.size(), "%llu\t",
                             static_cast<unsigned long long>(size));
  if (length < 0) return false;
  return escape_field(relative, key.subspan(static_cast<std::size_t>(length)));
}

}  // namespace

bool escape_field(std::string_view text, std::span<char> field) {
  std::size_t at = 0;
  for (char c : text) {
    const char* put = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : nullptr;
    std::size_t length = put != nullptr ? 2 : 1;
    if (at + length >= field.size()) return false;
    if (put != nullptr) {
      field[at++] = put[0];
      field[at++] = put[1];
    } else {
      field[at++] = c;
    }
  }
  if (at >= field.size()) return false;
  field[at] = '\0';
  return true;
}

int load_record(int directory, std::string_view serial, const name_set& present,
                copy_record& record) {
  record.directory = directory;
  common::unique_fd file;
  int opened = open_file_beneath(directory, record_file, O_RDONLY, 0, file);
  if (opened != 0) return opened == ENOENT ? 0 : opened;
  char block[16 << 10];
  char line[line_size];
  std::size_t length = 0;
  bool overlong = false;
  char last = '\n';
  for (;;) {
    ssize_t got = read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = block[i];
      last = c;
      if (c == '\n') {
        if (!overlong) {
          int error = take_line(std::string_view(line, length), serial, present, record);
          if (error != 0) return error;
        }
        length = 0;
        overlong = false;
      } else if (c == '\0' || length == sizeof line) {
        overlong = true;  // zeros where a crash cut the file: no line of ours
      } else {
        line[length++] = c;
      }
    }
  }
  record.needs_line_feed = last != '\n';
  return 0;
}

bool note_unrecorded(copy_record& record, const name_set& present) {
  const char* text = present.text.get();
  for (std::size_t at = 0; at < present.size;) {
    std::string_view name(text + at);
    if (!record.given.contains(name) && !record.unrecorded.add(name)) return false;
    at += name.size() + 1;
  }
  return true;
}

bool record_has(const copy_record& record, std::uint64_t size, std::string_view relative) {
  char key[line_size];
  return make_key(size, relative, key) && record.copied.contains(key);
}

int record_copy(copy_record& record, std::string_view serial, std::uint64_t size,
                std::string_view name, std::string_view relative) {
  if (!record.file) {
    int opened = open_file_beneath(record.directory, record_file, O_WRONLY | O_APPEND | O_CREAT,
                                   0644, record.file);
    if (opened != 0) return opened;
  }
  char escaped_name[2 * media_text_size];
  char escaped_path[2 * media_text_size];
  if (!escape_field(name, escaped_name) || !escape_field(relative, escaped_path))
    return ENAMETOOLONG;
  char line[line_size];
  int length = std::snprintf(line, sizeof line, "%s%.*s\t%llu\t%s\t%s\n",
                             record.needs_line_feed ? "\n" : "", static_cast<int>(serial.size()),
                             serial.data(), static_cast<unsigned long long>(size), escaped_name,
                             escaped_path);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) return ENAMETOOLONG;
  // One write for the line, so that no other line ever lands inside it.
  ssize_t written = write(record.file.get(), line, static_cast<std::size_t>(length));
  if (written != length) {
    if (written > 0) record.needs_line_feed = true;  // a cut line of ours
    return written < 0 ? errno : EIO;
  }
  record.needs_line_feed = false;
  return 0;
}

}  // namespace mediapull
