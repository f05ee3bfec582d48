#include "mediapull/copy_record.h"

#include <cerrno>
#include <charconv>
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

// One line of the record, parsed; its texts point into the line.
struct record_line {
  std::string_view serial;
  std::uint64_t size = 0;
  char name[media_text_size];
  std::string_view relative;  // escaped, as in the file
};

// A whole line, without its line feed: false for anything not of the
// record's form (a cut line, junk, a name holding a "/" that would lead out
// of the folder, a size that overflows).
bool parse_line(std::string_view line, record_line& parsed) {
  std::string_view fields[4];
  std::size_t start = 0;
  for (int f = 0; f < 3; ++f) {
    std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return false;
    fields[f] = std::string_view(line.data() + start, tab - start);
    start = tab + 1;
  }
  fields[3] = std::string_view(line.data() + start, line.size() - start);
  if (!serial_text(fields[0]) || !digits(fields[1]) || fields[3].find('\t') != fields[3].npos)
    return false;
  const char* end = fields[1].data() + fields[1].size();
  auto [stop, error] = std::from_chars(fields[1].data(), end, parsed.size);
  if (error != std::errc() || stop != end) return false;
  if (!unescape(fields[2], parsed.name) || parsed.name[0] == '\0' ||
      std::strchr(parsed.name, '/') != nullptr)
    return false;
  parsed.serial = fields[0];
  parsed.relative = fields[3];
  return true;
}

// Reads the file from its start, handing each line of the record's form to
// take; a line too long to be one, or holding a zero (where a crash cut the
// file), is passed over whole.  0, take's error, or the errno of a read.
template <typename Take>
int each_line(int file, bool& ends_cut, Take take) {
  if (lseek(file, 0, SEEK_SET) != 0) return errno;
  char block[16 << 10];
  char line[line_size];
  std::size_t length = 0;
  bool overlong = false;
  char last = '\n';
  record_line parsed;
  for (;;) {
    ssize_t got = read(file, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = block[i];
      last = c;
      if (c == '\n') {
        if (!overlong && parse_line(std::string_view(line, length), parsed)) {
          int error = take(parsed);
          if (error != 0) return error;
        }
        length = 0;
        overlong = false;
      } else if (c == '\0' || length == sizeof line) {
        overlong = true;
      } else {
        line[length++] = c;
      }
    }
  }
  ends_cut = last != '\n';
  return 0;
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
  if (!record.given.start()) return ENOMEM;
  common::unique_fd file;
  int opened = open_file_beneath(directory, record_file, O_RDONLY, 0, file);
  if (opened != 0 && opened != ENOENT) return opened;
  // First which names there the record gives, and how often: only a name
  // that one line alone gives is that line's copy.
  name_set once;
  name_set more;
  if (file) {
    int error = each_line(file.get(), record.needs_line_feed, [&](const record_line& line) {
      record.given.add(line.name);
      if (!present.contains(line.name) || more.contains(line.name)) return 0;
      bool added = once.contains(line.name) ? more.add(line.name) : once.add(line.name);
      return added ? 0 : ENOMEM;
    });
    // Then the copies of this device under those names.
    if (error == 0)
      error = each_line(file.get(), record.needs_line_feed, [&](const record_line& line) {
        if (line.serial != serial || !once.contains(line.name) || more.contains(line.name))
          return 0;
        char key[line_size];
        int length = std::snprintf(key, sizeof key, "%llu\t%.*s",
                                   static_cast<unsigned long long>(line.size),
                                   static_cast<int>(line.relative.size()), line.relative.data());
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof key) return 0;
        return record.copied.add(std::string_view(key, static_cast<std::size_t>(length))) ? 0
                                                                                          : ENOMEM;
      });
    if (error != 0) return error;
  }
  const char* text = present.text.get();
  for (std::size_t at = 0; at < present.size;) {
    std::string_view name(text + at);
    if ((!once.contains(name) || more.contains(name)) && !record.unrecorded.add(name))
      return ENOMEM;
    at += name.size() + 1;
  }
  return 0;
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
