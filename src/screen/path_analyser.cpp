#include "screen/path_analyser.h"

#include <array>
#include <cctype>
#include <cstdint>

namespace kova {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One round of %XX and %uXXXX; true when something was decoded.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  bool changed = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 5 < in.size() && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
        int a = hexValue(in[i + 2]), b = hexValue(in[i + 3]), d = hexValue(in[i + 4]), e = hexValue(in[i + 5]);
        if (a >= 0 && b >= 0 && d >= 0 && e >= 0) {
          appendUtf8(out, static_cast<uint32_t>((a << 12) | (b << 8) | (d << 4) | e));
          i += 5;
          changed = true;
          continue;
        }
      }
      if (i + 2 < in.size()) {
        int a = hexValue(in[i + 1]), b = hexValue(in[i + 2]);
        if (a >= 0 && b >= 0) {
          out.push_back(static_cast<char>((a << 4) | b));
          i += 2;
          changed = true;
          continue;
        }
      }
    }
    out.push_back(c);
  }
  return changed;
}

// The ASCII byte a code point stands for in a path, or 0.
char asciiTwin(uint32_t cp) {
  if (cp < 0x80) return static_cast<char>(cp);
  if (cp >= 0xFF01 && cp <= 0xFF5E) return static_cast<char>(cp - 0xFEE0);
  switch (cp) {
    case 0x2215:  // division slash
    case 0x2044:  // fraction slash
      return '/';
    case 0x2216:  // set minus
    case 0xFE68:  // small reverse solidus
      return '\\';
    default:
      return 0;
  }
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Lenient UTF-8: see NormalisePath. Stops at the first NUL it produces or
// meets.
void readUtf8(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    // A run of ASCII other than NUL stays as it is, in one copy.
    if (b != 0 && b < 0x80) {
      size_t end = i + 1;
      while (end < in.size() && static_cast<unsigned char>(in[end]) - 1u < 0x7Fu) ++end;
      out.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    size_t len = b >= 0xC0 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF7 ? 4 : 1;
    bool valid = len > 1 && i + len <= in.size();
    for (size_t k = 1; valid && k < len; ++k) valid = isContinuation(static_cast<unsigned char>(in[i + k]));
    if (len > 1 && valid) {
      uint32_t cp = b & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      if (cp == 0x2026) {
        // The ellipsis is three dots to NFKC, which frameworks apply to
        // names before they open them.
        out.append("...");
      } else if (char twin = asciiTwin(cp); twin || cp == 0) {
        if (twin == 0) return;  // an overlong NUL
        out.push_back(twin);
      } else {
        out.append(in.substr(i, len));
      }
      i += len;
      continue;
    }
    if (b == 0) return;
    if (b != 0xC0 && b != 0xC1) out.push_back(static_cast<char>(b));
    ++i;
  }
}

// Appends one segment (steps 5 and 6 of NormalisePath) to out, which holds
// the segments so far joined by "/".
void pushSegment(std::string_view seg, std::string& out, size_t rootLen) {
  if (size_t semi = seg.find(';'); semi != std::string_view::npos) seg = seg.substr(0, semi);
  if (size_t stream = seg.find("::$"); stream != std::string_view::npos) seg = seg.substr(0, stream);
  size_t dots = 0;
  bool dotsOnly = true;
  for (char c : seg) {
    dots += c == '.';
    dotsOnly = dotsOnly && (c == '.' || c == ' ');
  }
  if (dotsOnly) {
    if (dots < 2) return;  // "", ".", " "
    // "..": away with the last segment, unless there is none or it is "..".
    std::string_view kept = std::string_view(out).substr(rootLen);
    size_t slash = kept.rfind('/');
    std::string_view last = slash == std::string_view::npos ? kept : kept.substr(slash + 1);
    if (!kept.empty() && last != "..") {
      out.resize(slash == std::string_view::npos ? rootLen : rootLen + slash);
      return;
    }
    seg = "..";
  } else {
    while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
  }
  if (out.size() > rootLen) out.push_back('/');
  out.append(seg);
}

void normaliseInto(std::string_view value, std::string& a, std::string& b, std::string& out) {
  // 1. Percent-decoding, bounded.
  std::string_view cur = value;
  std::string* bufs[2] = {&a, &b};
  int which = 0;
  for (int round = 0; round < kPathDecodeRounds; ++round) {
    if (cur.find('%') == std::string_view::npos) break;
    std::string& next = *bufs[which];
    if (!percentDecode(cur, next)) break;
    cur = next;
    which ^= 1;
  }
  // 2, 3. UTF-8 and NUL.
  std::string& text = *bufs[which];
  readUtf8(cur, text);
  // 4-6. Segments.
  out.clear();
  bool absolute = !text.empty() && (text[0] == '/' || text[0] == '\\');
  if (absolute) out.push_back('/');
  const size_t rootLen = out.size();
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      pushSegment(std::string_view(text).substr(start, i - start), out, rootLen);
      start = i + 1;
    }
  }
  bool trailing = !text.empty() && (text.back() == '/' || text.back() == '\\');
  if (trailing && out.size() > rootLen) out.push_back('/');
}

// --- Judging -------------------------------------------------------------

// Top directories of a Unix file system that no web route is named after;
// a path that starts there (absolute, or after climbing) names a file of the
// system, with at least one more segment.
// (macOS's /Library, /System and /Applications share their names with web
// routes, and the URL path is judged here too: they are left out.)
constexpr std::string_view kUnixRoots[] = {"etc", "proc", "boot", "root", "bin", "sbin", "usr", "var", "opt", "srv"};
// Two-segment starts for the roots that web routes may share.
constexpr std::string_view kUnixRootPairs[] = {
    "dev/null",    "dev/tcp",    "dev/udp",     "dev/shm",      "dev/fd",      "dev/stdin",   "dev/stdout",
    "dev/zero",    "dev/random", "dev/urandom", "dev/mem",      "dev/kmem",    "sys/class",   "sys/kernel",
    "sys/devices", "sys/block",  "sys/module",  "sys/firmware", "private/etc", "private/var",
};
// First segments of a Windows path (after a drive, or after climbing) that
// hold the system, servers or their logs.
constexpr std::string_view kWindowsRoots[] = {
    "windows",       "winnt",
    "inetpub",       "system32",
    "program files", "program files (x86)",
    "programdata",   "xampp",
    "wamp",          "wamp64",
    "appserv",       "apache",
    "apache2",       "apache group",
    "php",           "php5",
    "mysql",         "log",
    "logs",          "boot",
    "recovery",      "system volume information",
    "$recycle.bin",  "perl",
    "nginx",
};
// Files and directories that hold secrets or configuration wherever they
// lie. A trailing "/" marks a directory: any path into it.
constexpr std::string_view kSensitiveNames[] = {
    ".htaccess",
    ".htpasswd",
    ".htdigest",
    ".env",
    ".git/",
    ".svn/",
    ".hg/",
    ".bzr/",
    ".ssh/",
    ".aws/",
    ".docker/",
    ".kube/",
    ".gnupg/",
    ".bash_history",
    ".zsh_history",
    ".sh_history",
    ".mysql_history",
    ".psql_history",
    ".bashrc",
    ".profile",
    ".netrc",
    ".npmrc",
    ".pgpass",
    ".passwd",
    ".my.cnf",
    "id_rsa",
    "id_dsa",
    "id_ecdsa",
    "id_ed25519",
    "authorized_keys",
    "known_hosts",
    "web.config",
    "web-inf/",
    "meta-inf/",
    "boot.ini",
    "win.ini",
    "system.ini",
    "php.ini",
    "my.cnf",
    "my.ini",
    "httpd.conf",
    "wp-config.php",
    "global.asa",
    "global.asax",
    "ntuser.dat",
    "pagefile.sys",
    "hiberfil.sys",
    "metabase.xml",
    "applicationhost.config",
    "access.log",
    "error.log",
    "access_log",
    "error_log",
    "environ",
    "localsettings.php",
    "config.inc.php",
    "ws_ftp.ini",
    "autoexec.bat",
    "config.sys",
    "sam",
    ".forward",
    ".rhosts",
    ".shosts",
    "master.passwd",
};

// Segments of a normalised path, at most kMaxSegments of them.
constexpr size_t kMaxSegments = 64;
struct Segments {
  std::string_view Item[kMaxSegments];
  size_t Size = 0;
};

// A path of more segments keeps its first kHeadSegments and its last ones:
// where it starts and the file it names.
constexpr size_t kHeadSegments = 16;
void split(std::string_view path, Segments& s) {
  size_t total = 0;
  for (size_t i = 0; i < path.size(); ++i) total += path[i] != '/' && (i + 1 == path.size() || path[i + 1] == '/');
  const size_t skip = total > kMaxSegments ? total - kMaxSegments : 0;
  size_t start = 0, seen = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) {
        if (seen < kHeadSegments || seen >= kHeadSegments + skip) s.Item[s.Size++] = path.substr(start, i - start);
        ++seen;
      }
      start = i + 1;
    }
  }
}

bool isDrive(std::string_view seg) {
  return seg.size() == 2 && seg[1] == ':' && ((seg[0] >= 'a' && seg[0] <= 'z') || (seg[0] >= 'A' && seg[0] <= 'Z'));
}

// Whether segments [from, Size) start at a system root: `roots` for one
// segment (with something after it), or a pair such as "dev/null".
bool atUnixRoot(const Segments& s, size_t from) {
  if (from + 1 >= s.Size) return false;
  for (std::string_view r : kUnixRoots)
    if (equalFold(s.Item[from], r)) return true;
  for (std::string_view pair : kUnixRootPairs) {
    size_t slash = pair.find('/');
    if (!equalFold(s.Item[from], pair.substr(0, slash))) continue;
    std::string_view second = pair.substr(slash + 1);
    if (equalFold(s.Item[from + 1], second)) return true;
  }
  return false;
}

// After a drive the directory alone is enough (`C:\Program Files\`).
// Whether seg is name or its 8.3 short form (PROGRA~1 for Program Files:
// the first letters without spaces, "~" and a digit).
bool sameWindowsName(std::string_view seg, std::string_view name) {
  if (equalFold(seg, name)) return true;
  size_t tilde = seg.find('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde > 6 || tilde + 2 != seg.size() || seg[tilde + 1] < '1' ||
      seg[tilde + 1] > '9')
    return false;
  size_t k = 0;
  for (char c : name) {
    if (c == ' ') continue;
    if (k == tilde) return true;
    if (lower(seg[k]) != c) return false;
    ++k;
  }
  return k == tilde;
}

bool atWindowsRoot(const Segments& s, size_t from, bool drive) {
  if (from >= s.Size) return false;
  for (std::string_view r : kWindowsRoots)
    if (sameWindowsName(s.Item[from], r)) return drive || from + 1 < s.Size || r == "windows" || r == "winnt";
  return false;
}

// A path from "/" with no drive is a Unix one or a URL's: of the Windows
// names only the system directory with its own contents counts
// (`/windows/system32/`, `/winnt/repair/`), not `/logs/today`.
bool atWindowsSystem(const Segments& s, size_t from) {
  if (from + 1 >= s.Size || !(equalFold(s.Item[from], "windows") || equalFold(s.Item[from], "winnt"))) return false;
  for (std::string_view d : {"system32", "syswow64", "repair", "system", "win.ini", "system.ini", "panther", "debug"})
    if (equalFold(s.Item[from + 1], d)) return true;
  return false;
}

// The first segment that names a sensitive file, or Size.
// kSensitiveNames by length (a directory's without its "/"), so that a
// segment is compared with the few names of its own length only.
constexpr size_t kNameCount = sizeof kSensitiveNames / sizeof kSensitiveNames[0];
constexpr size_t kMaxNameLength = 32;
struct NameIndex {
  uint8_t First[kMaxNameLength + 2] = {};  // Order[First[n] .. First[n + 1]) have length n
  uint8_t Order[kNameCount] = {};
};
constexpr NameIndex kNamesByLength = [] {
  NameIndex x{};
  size_t k = 0;
  for (size_t len = 0; len <= kMaxNameLength; ++len) {
    x.First[len] = static_cast<uint8_t>(k);
    for (size_t i = 0; i < kNameCount; ++i) {
      std::string_view n = kSensitiveNames[i];
      if (n.size() - (n.back() == '/') == len) x.Order[k++] = static_cast<uint8_t>(i);
    }
  }
  x.First[kMaxNameLength + 1] = static_cast<uint8_t>(k);
  return x;
}();
static_assert(kNameCount < 256);

size_t sensitiveName(const Segments& s) {
  for (size_t i = 0; i < s.Size; ++i) {
    const size_t len = s.Item[i].size();
    const char first = lower(s.Item[i][0]);
    for (size_t k = len <= kMaxNameLength ? kNamesByLength.First[len] : 0;
         len <= kMaxNameLength && k < kNamesByLength.First[len + 1]; ++k) {
      std::string_view n = kSensitiveNames[kNamesByLength.Order[k]];
      if (n[0] != first) continue;
      bool dir = n.back() == '/';
      if (dir ? i + 1 < s.Size && equalFold(s.Item[i], n.substr(0, n.size() - 1)) : equalFold(s.Item[i], n)) {
        // SAM holds the Windows passwords; the word alone is a name.
        if (n == "sam" && (i == 0 || !(equalFold(s.Item[i - 1], "repair") || equalFold(s.Item[i - 1], "config"))))
          continue;
        return i;
      }
    }
    // etc/passwd, etc/shadow, proc/self/..., wherever they sit.
    if (i + 1 < s.Size && equalFold(s.Item[i], "etc")) {
      for (std::string_view f : {"passwd", "shadow", "group", "hosts", "sudoers", "master.passwd", "crontab", "issue",
                                 "fstab", "hostname", "resolv.conf"})
        if (equalFold(s.Item[i + 1], f)) return i;
    }
    if (i + 1 < s.Size && equalFold(s.Item[i], "proc") &&
        (equalFold(s.Item[i + 1], "self") || equalFold(s.Item[i + 1], "version") ||
         (s.Item[i + 1][0] >= '0' && s.Item[i + 1][0] <= '9')))
      return i;
  }
  return s.Size;
}

// Whether the last segment is a name and then words after a blank
// ("hosts windows"), rather than a name that holds a blank.
bool proseTail(const Segments& s) {
  if (s.Size == 0) return false;
  std::string_view last = s.Item[s.Size - 1];
  size_t blank = last.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  for (size_t i = blank + 1; i < last.size(); ++i)
    if ((last[i] >= 'a' && last[i] <= 'z') || (last[i] >= 'A' && last[i] <= 'Z')) return true;
  return false;
}

// Whether a file name says the file holds an application's settings or
// passwords: "config.php", "_config.js", "settings.py", "users.db.php",
// ".pass". The name before its first dot (a leading dot or underscore
// aside) and a dot after it.
bool settingsFile(std::string_view name) {
  const bool hidden = name.starts_with(".");
  if (hidden || name.starts_with("_")) name.remove_prefix(1);
  size_t dot = name.find('.');
  if (dot == std::string_view::npos && !hidden) return false;
  std::string_view stem = name.substr(0, dot);
  for (std::string_view s : {"config", "configuration", "settings", "database", "db", "users", "passwd", "pass",
                             "password", "passwords", "credentials", "secrets", "secret", "wp-config", "env"})
    if (equalFold(stem, s)) return true;
  return false;
}

// Whether seg starts with "..X..X" for a separator X of one to four bytes,
// none of them a letter, digit, dot or blank.
bool unknownSeparatorClimb(std::string_view seg) {
  if (!seg.starts_with("..")) return false;
  size_t len = 0;
  while (2 + len < seg.size() && len <= 4) {
    unsigned char c = static_cast<unsigned char>(seg[2 + len]);
    if (c == '.' || c == ' ' || (c < 0x80 && std::isalnum(c))) break;
    ++len;
  }
  if (len == 0 || len > 4) return false;
  std::string_view unit = seg.substr(0, 2 + len);
  return seg.substr(unit.size()).starts_with(unit);
}

// Whether a segment is words of a sentence: three words or more, with
// blanks between them.
bool proseHead(std::string_view seg) {
  int words = 0;
  bool inWord = false;
  for (char c : seg) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && !inWord) ++words;
    if (c == ' ') {
      inWord = false;
    } else if (letter) {
      inWord = true;
    }
  }
  return words >= 3 && seg.find(' ') != std::string_view::npos;
}

struct Buffers {
  std::string A, B, Out;
};
constexpr size_t kKeptBufferBytes = 64 * 1024;

// Bytes that make a value more than one plain name.
constexpr std::array<bool, 256> kPathByte = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("/\\%")) t[c] = true;
  for (int c = 0xC0; c < 0x100; ++c) t[c] = true;
  return t;
}();

// Whether the value is base64 text (standard or URL alphabet, padded or
// not) that decodes to printable bytes; the decoded bytes in out.
bool base64Text(std::string_view v, std::string& out) {
  if (v.size() < 8 || v.size() > 4096) return false;
  out.clear();
  uint32_t bits = 0;
  int count = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] != '='; ++i) {
    char c = v[i];
    int x = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' || c == '-' ? 62
            : c == '/' || c == '_' ? 63
                                   : -1;
    if (x < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(x);
    count += 6;
    if (count >= 8) {
      count -= 8;
      unsigned char b = static_cast<unsigned char>(bits >> count);
      if (b < 0x20 || b >= 0x7F) return false;
      out.push_back(static_cast<char>(b));
    }
  }
  for (; i < v.size(); ++i)
    if (v[i] != '=') return false;
  return true;
}

std::optional<Finding> judge(std::string_view value, int depth, bool encoded = false);
std::optional<Finding> base64Path(std::string_view value, int depth);

// encoded: the value is a reading of one written otherwise, so no "../" in
// it was written plainly.
std::optional<Finding> analysePathOnce(std::string_view value, bool encoded) {
  bool pathy = false;
  for (unsigned char c : value) {
    if (kPathByte[c]) {
      pathy = true;
      break;
    }
  }
  // One name alone: only a sensitive one matters (`.htaccess`, `web.config`).
  if (!pathy) {
    std::string_view v = value;
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '.')) v.remove_suffix(1);
    // Every such name but "environ" holds a dot or an underscore.
    if (v.size() > 32 || (v.find('.') == std::string_view::npos && v.find('_') == std::string_view::npos))
      return std::nullopt;
    for (std::string_view n : kSensitiveNames)
      if (n.back() != '/' && n != "sam" && equalFold(v, n))
        return Finding{"PATH", "sensitive file", 7, FragmentOf(value, 0, value.size())};
    return std::nullopt;
  }

  // A URL: only its path is a path, and climbing within a URL is the
  // URL's own business; `file:` names the local file system.
  std::string_view path = value;
  bool url = false;
  {
    size_t i = 0;
    while (i < value.size() && i < 32 &&
           ((value[i] >= 'a' && value[i] <= 'z') || (value[i] >= 'A' && value[i] <= 'Z') ||
            (i > 0 && ((value[i] >= '0' && value[i] <= '9') || value[i] == '+' || value[i] == '-' || value[i] == '.'))))
      ++i;
    if (i >= 2 && value.substr(i, 3) == "://") {
      std::string_view scheme = value.substr(0, i);
      std::string_view rest = value.substr(i + 3);
      size_t slash = rest.find('/');
      path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      url = !equalFold(scheme, "file");
    }
  }

  // Each thread keeps its buffers for the common short value; a large one
  // gets buffers of its own that go with it.
  thread_local Buffers kept;
  Buffers large;
  Buffers& buf = path.size() <= kKeptBufferBytes ? kept : large;
  normaliseInto(path, buf.A, buf.B, buf.Out);
  std::string_view n = buf.Out;
  Segments segs;
  split(n, segs);

  size_t climbs = 0;
  while (climbs < segs.Size && segs.Item[climbs] == "..") ++climbs;
  // A drive-relative name (`c:windows\win.ini`) is the drive and the rest.
  if (climbs < segs.Size) {
    std::string_view first = segs.Item[climbs];
    if (first.size() > 2 && isDrive(first.substr(0, 2)) && segs.Size < kMaxSegments) {
      for (size_t k = segs.Size; k > climbs + 1; --k) segs.Item[k] = segs.Item[k - 1];
      ++segs.Size;
      segs.Item[climbs] = first.substr(0, 2);
      segs.Item[climbs + 1] = first.substr(2);
    }
  }
  // Above its start: a relative path's leading "..", or an absolute one's
  // (which resolvers clamp at the root, the sign of a probe all the same).
  bool traversal = !url && climbs > 0 && (n.size() > 2 || n.front() == '/');
  // "..X..X" with a separator X that no decoding here knows (an IIS %u form
  // of a private code point, a best-fit character): a climb repeated with
  // the same separator is a traversal in whatever way the server reads X.
  if (!traversal && !url && climbs < segs.Size && unknownSeparatorClimb(segs.Item[climbs])) traversal = true;
  bool absolute = !n.empty() && n.front() == '/';
  size_t from = climbs;
  // Win32 device paths (`\\?\C:\`, `\\.\C:\`; "." is gone already) and
  // administrative shares (`\\host\c$\`) lead to a drive.
  if (absolute && from == 0 && segs.Size > 1) {
    std::string_view first = segs.Item[0], second = segs.Item[1];
    if (first == "?" && isDrive(second)) {
      from = 1;
    } else if (second.size() == 2 && second[1] == '$' && lower(second[0]) >= 'a' && lower(second[0]) <= 'z') {
      segs.Item[1] = "c:";  // any drive reads the same here
      from = 1;
    }
  }
  bool drive = from < segs.Size && isDrive(segs.Item[from]);
  if (drive) ++from;
  bool system = false;
  if (!url) {
    if (climbs > 0 || drive)
      system = atUnixRoot(segs, from) || atWindowsRoot(segs, from, drive);
    else if (absolute)
      system = atUnixRoot(segs, from) || atWindowsSystem(segs, from);
  }
  size_t named = sensitiveName(segs);
  bool sensitive = system || named < segs.Size;
  // One level up to an ordinary file, written plainly, is what every
  // relative link does; a detour (`a/../../x`) or an encoding is not, and
  // neither is a file that its name says holds settings or passwords.
  if (traversal && climbs == 1 && segs.Size > 1 && !absolute && !sensitive && !encoded && path.starts_with("../") &&
      !settingsFile(segs.Item[segs.Size - 1]) && path.find("..", 3) == std::string_view::npos &&
      path.find_first_of("%\\") == std::string_view::npos)
    traversal = false;
  // A system directory mentioned in prose ("/etc/hosts windows"): the last
  // segment runs on past a blank into words, so no file of that name is
  // meant. A drive's directories hold blanks of their own.
  if (sensitive && named >= segs.Size && !traversal && !drive && proseTail(segs)) sensitive = false;
  // A relative path whose first name is words of a sentence ("My config is
  // in /etc/nginx/... and the logs in /var/log/error.log") starts in a
  // directory no application has: prose that mentions files.
  if (sensitive && !traversal && !absolute && !drive && climbs == 0 && segs.Size > 0 && proseHead(segs.Item[0]))
    sensitive = false;
  if (!traversal && !sensitive) return std::nullopt;

  std::string_view rule = traversal ? (sensitive ? "traversal to a sensitive file" : "traversal") : "sensitive file";
  int score = traversal && sensitive ? 10 : traversal ? 8 : 7;
  // A long value: its start shows the climbing, its end the file named.
  size_t at = traversal || value.size() <= kMaxFragmentBytes ? 0 : value.size() - kMaxFragmentBytes;
  return Finding{"PATH", rule, score, FragmentOf(value, at, value.size() - at)};
}

// Path bytes written as hex, which fuzzers send and filters produce: "0x2e"
// for ".", "0x2f" and "0x5c" for the separators (C's notation, which
// decoders of "hex-escaped" input read), and "2f" or "5c" right after ".."
// (a "%" a filter removed once: "..2f..2fetc"). The rewritten text in out;
// false when there is none of these.
bool hexWritten(std::string_view v, std::string& out) {
  // Most values hold neither form: no copy for them.
  auto separator = [v](size_t i) {
    return i + 2 <= v.size() && ((v[i] == '2' && lower(v[i + 1]) == 'f') || (v[i] == '5' && lower(v[i + 1]) == 'c'));
  };
  bool any = false;
  for (size_t p = v.find('0'); !any && p != std::string_view::npos; p = v.find('0', p + 1))
    any = p + 1 < v.size() && lower(v[p + 1]) == 'x' && (separator(p + 2) || v.substr(p + 2, 2) == "2e");
  for (size_t p = v.find(".."); !any && p != std::string_view::npos; p = v.find("..", p + 2)) any = separator(p + 2);
  if (!any) return false;
  out.clear();
  bool changed = false;
  auto sepAt = [&](size_t i) -> char {
    if (i + 2 > v.size()) return 0;
    if (v[i] == '2' && lower(v[i + 1]) == 'f') return '/';
    if (v[i] == '5' && lower(v[i + 1]) == 'c') return '\\';
    if (v[i] == '2' && lower(v[i + 1]) == 'e') return '.';
    return 0;
  };
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '0' && i + 4 <= v.size() && lower(v[i + 1]) == 'x') {
      if (char c = sepAt(i + 2)) {
        out.push_back(c);
        i += 3;
        changed = true;
        continue;
      }
    }
    if (v[i] == '.' && i > 0 && v[i - 1] == '.' && (i < 2 || v[i - 2] != '.')) {
      out.push_back('.');
      if (char c = sepAt(i + 1); c == '/' || c == '\\') {
        out.push_back(c);
        i += 2;
        changed = true;
      }
      continue;
    }
    out.push_back(v[i]);
  }
  return changed;
}

std::optional<Finding> judge(std::string_view value, int depth, bool encoded) {
  if (auto f = analysePathOnce(value, encoded)) return f;
  if (depth > 0) return std::nullopt;
  // The other readings are of a value of a name's size, not a document (a
  // NUL stops or is stripped at any size).
  if (value.size() > 4096) {
    if (value.find('\0') == std::string_view::npos && value.find("%00") == std::string_view::npos) return std::nullopt;
  }
  // Which readings can differ from the value: one pass over its bytes.
  bool nul = false, percent = false, hexy = false;
  for (const char c : value) {
    nul |= c == '\0';
    percent |= c == '%';
    hexy |= c == '0' || c == '.';
  }
  if (hexy && value.size() <= 4096) {
    thread_local std::string hex;
    if (hexWritten(value, hex)) {
      if (auto f = judge(hex, depth + 1, true)) {
        f->Fragment = FragmentOf(value, 0, value.size());
        return f;
      }
    }
  }
  // A filter that strips NUL bytes, rather than a C library that stops at
  // one, hands on what surrounds them.
  if (nul || (percent && value.find("%00") != std::string_view::npos)) {
    std::string rest;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\0') continue;
      if (value.substr(i, 3) == "%00") {
        i += 2;
        continue;
      }
      rest.push_back(value[i]);
    }
    if (auto f = judge(rest, depth + 1)) return f;
  }
  return base64Path(value, depth);
}

// A path sent base64-encoded, for the application (or php://filter) to
// decode.
std::optional<Finding> base64Path(std::string_view value, int depth) {
  thread_local std::string decoded;
  if (base64Text(value, decoded)) {
    if (auto f = judge(decoded, depth + 1, true)) {
      f->Rule = "base64 path";
      f->Fragment = FragmentOf(value, 0, value.size());
      return f;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string NormalisePath(std::string_view value) {
  Buffers b;
  normaliseInto(value, b.A, b.B, b.Out);
  return std::move(b.Out);
}

std::optional<Finding> analysePath(std::string_view value) { return judge(value, 0); }

std::optional<Finding> analysePathBase64(std::string_view value) { return base64Path(value, 0); }

}  // namespace kova
