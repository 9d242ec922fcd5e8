#include "screen/shell_analyser.h"

#include <array>
#include <cstdint>

#include "util/ascii.h"

namespace kova {
namespace {

// How much a command word needs around it before it counts as a command.
enum class Kind : uint8_t {
  Distinct,  // a word nobody writes in prose: whoami, ifconfig, wget
  Wordy,     // also an English word or abbreviation (cat, type, find):
             // needs a shell-shaped argument after it
  Numeric,   // sleep, ping, timeout: a number or a flag
  Sub,       // net, reg: one of its subcommands (kSubcommands)
  For,       // cmd's `for /f`, `for %i in`
  If,        // cmd's `if exist`, `if defined`, `if not`
};

// Which shell reads the name: Unix names are case-sensitive, cmd's are not.
// PowerShell's own names are Windows names that ";" also separates.
enum Shell : uint8_t {
  kUnix = 1,
  kWindows = 2,
  kBoth = 3,
  kPowerShellBit = 4,
  kPowerShell = kWindows | kPowerShellBit
};

struct Command {
  std::string_view Name;
  Kind K;
  uint8_t Shells;
  bool Alone = false;  // counts even as the whole value, with no argument
};

constexpr Command kCommands[] = {
    // Identity and system facts: what a probe runs first.
    {"id", Kind::Distinct, kUnix},
    {"whoami", Kind::Distinct, kBoth, true},
    {"uname", Kind::Distinct, kUnix},
    {"ifconfig", Kind::Distinct, kUnix, true},
    {"ipconfig", Kind::Distinct, kWindows, true},
    {"systeminfo", Kind::Distinct, kWindows, true},
    {"sysinfo", Kind::Distinct, kBoth},
    {"hostname", Kind::Wordy, kBoth},
    {"uptime", Kind::Wordy, kUnix},
    {"pwd", Kind::Distinct, kUnix},
    {"ls", Kind::Distinct, kUnix},
    {"dir", Kind::Distinct, kBoth},
    {"ps", Kind::Wordy, kUnix},
    {"env", Kind::Wordy, kUnix},
    {"printenv", Kind::Distinct, kUnix},
    {"getent", Kind::Distinct, kUnix},
    {"lsb_release", Kind::Distinct, kUnix},
    {"tasklist", Kind::Distinct, kWindows, true},
    {"taskkill", Kind::Distinct, kWindows},
    {"netstat", Kind::Distinct, kBoth, true},
    {"ver", Kind::Wordy, kWindows},
    {"set", Kind::Wordy, kBoth},
    {"which", Kind::Wordy, kUnix},
    {"whereis", Kind::Wordy, kUnix},
    // Files.
    {"cat", Kind::Wordy, kUnix},
    {"tac", Kind::Wordy, kUnix},
    {"head", Kind::Wordy, kUnix},
    {"tail", Kind::Wordy, kUnix},
    {"more", Kind::Wordy, kBoth},
    {"less", Kind::Wordy, kUnix},
    {"type", Kind::Wordy, kBoth},
    {"find", Kind::Wordy, kBoth},
    {"findstr", Kind::Distinct, kWindows},
    {"grep", Kind::Distinct, kUnix},
    {"egrep", Kind::Distinct, kUnix},
    {"awk", Kind::Distinct, kUnix},
    {"gawk", Kind::Distinct, kUnix},
    {"sed", Kind::Wordy, kUnix},
    {"xargs", Kind::Distinct, kUnix},
    {"tee", Kind::Wordy, kUnix},
    {"echo", Kind::Wordy, kBoth},
    {"printf", Kind::Wordy, kUnix},
    {"touch", Kind::Wordy, kUnix},
    {"rm", Kind::Distinct, kUnix},
    {"del", Kind::Wordy, kWindows},
    {"cp", Kind::Wordy, kUnix},
    {"mv", Kind::Wordy, kUnix},
    {"copy", Kind::Wordy, kWindows},
    {"xcopy", Kind::Distinct, kWindows},
    {"mkdir", Kind::Distinct, kBoth},
    {"chmod", Kind::Distinct, kUnix},
    {"chown", Kind::Distinct, kUnix},
    {"attrib", Kind::Wordy, kWindows},
    {"icacls", Kind::Distinct, kWindows},
    {"tar", Kind::Wordy, kUnix},
    {"base64", Kind::Distinct, kUnix},
    {"xxd", Kind::Distinct, kUnix},
    {"dd", Kind::Wordy, kUnix},
    {"mkfifo", Kind::Distinct, kUnix},
    {"mknod", Kind::Distinct, kUnix},
    {"ln", Kind::Wordy, kUnix},
    // Network.
    {"nc", Kind::Distinct, kUnix},
    {"ncat", Kind::Distinct, kUnix},
    {"netcat", Kind::Distinct, kUnix},
    {"socat", Kind::Distinct, kUnix},
    {"telnet", Kind::Wordy, kBoth},
    {"wget", Kind::Distinct, kBoth},
    {"curl", Kind::Wordy, kBoth},
    {"ftp", Kind::Wordy, kBoth},
    {"tftp", Kind::Distinct, kBoth},
    {"ssh", Kind::Wordy, kUnix},
    {"scp", Kind::Wordy, kUnix},
    {"nslookup", Kind::Distinct, kBoth},
    {"dig", Kind::Wordy, kUnix},
    {"host", Kind::Wordy, kUnix},
    {"traceroute", Kind::Distinct, kUnix},
    {"tracert", Kind::Distinct, kWindows},
    {"nmap", Kind::Distinct, kUnix},
    {"netsh", Kind::Distinct, kWindows},
    {"net", Kind::Sub, kWindows},
    {"certutil", Kind::Distinct, kWindows},
    {"bitsadmin", Kind::Distinct, kWindows},
    {"ping", Kind::Numeric, kBoth},
    // Time.
    {"sleep", Kind::Numeric, kUnix},
    {"usleep", Kind::Numeric, kUnix},
    {"timeout", Kind::Numeric, kBoth},
    // Users, processes, the system.
    {"sudo", Kind::Distinct, kUnix},
    {"su", Kind::Wordy, kUnix},
    {"passwd", Kind::Wordy, kUnix},
    {"useradd", Kind::Distinct, kUnix},
    {"usermod", Kind::Distinct, kUnix},
    {"crontab", Kind::Distinct, kUnix},
    {"kill", Kind::Wordy, kUnix},
    {"killall", Kind::Distinct, kUnix},
    {"pkill", Kind::Distinct, kUnix},
    {"nohup", Kind::Distinct, kUnix},
    {"reg", Kind::Sub, kWindows},
    {"regsvr32", Kind::Distinct, kWindows},
    {"rundll32", Kind::Distinct, kWindows},
    {"schtasks", Kind::Distinct, kWindows},
    {"wmic", Kind::Distinct, kWindows},
    {"mshta", Kind::Distinct, kWindows},
    {"cscript", Kind::Distinct, kWindows},
    {"wscript", Kind::Distinct, kWindows},
    {"start", Kind::Wordy, kWindows},
    {"call", Kind::Wordy, kWindows},
    {"for", Kind::For, kWindows},
    {"if", Kind::If, kWindows},
    {"eval", Kind::Wordy, kUnix},
    {"exec", Kind::Wordy, kUnix},
    {"source", Kind::Wordy, kUnix},
    {"export", Kind::Wordy, kUnix},
    {"true", Kind::Wordy, kUnix},
    {"false", Kind::Wordy, kUnix},
    // Shells and interpreters.
    {"sh", Kind::Wordy, kUnix},
    {"bash", Kind::Wordy, kUnix},
    {"dash", Kind::Wordy, kUnix},
    {"zsh", Kind::Wordy, kUnix},
    {"ksh", Kind::Wordy, kUnix},
    {"csh", Kind::Wordy, kUnix},
    {"tcsh", Kind::Wordy, kUnix},
    {"busybox", Kind::Distinct, kUnix},
    {"cmd", Kind::Wordy, kWindows},
    {"powershell", Kind::Distinct, kWindows, true},
    {"pwsh", Kind::Distinct, kBoth},
    // PowerShell's cmdlets and aliases that fetch and run code.
    {"iex", Kind::Distinct, kPowerShell},
    {"iwr", Kind::Distinct, kPowerShell},
    {"irm", Kind::Distinct, kPowerShell},
    {"invoke-expression", Kind::Distinct, kPowerShell},
    {"invoke-webrequest", Kind::Distinct, kPowerShell},
    {"invoke-restmethod", Kind::Distinct, kPowerShell},
    {"start-process", Kind::Distinct, kPowerShell},
    {"new-object", Kind::Wordy, kPowerShell},
    {"get-content", Kind::Wordy, kPowerShell},
    {"python", Kind::Wordy, kBoth},
    {"python2", Kind::Wordy, kBoth},
    {"python3", Kind::Wordy, kBoth},
    {"perl", Kind::Wordy, kBoth},
    {"ruby", Kind::Wordy, kBoth},
    {"php", Kind::Wordy, kBoth},
    {"node", Kind::Wordy, kBoth},
    {"lua", Kind::Wordy, kBoth},
    {"java", Kind::Wordy, kBoth},
    {"openssl", Kind::Distinct, kBoth},
    {"xterm", Kind::Distinct, kUnix},
    {"gcc", Kind::Distinct, kUnix},
};

struct Subcommands {
  std::string_view Command;
  std::string_view Names[12];
};
constexpr Subcommands kSubcommands[] = {
    {"net",
     {"user", "users", "view", "localgroup", "group", "share", "use", "session", "start", "stop", "accounts",
      "config"}},
    {"reg", {"add", "query", "delete", "save", "export", "import", "load", "copy"}},
};

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : kShellSpecialBytes) t[c] = true;
  return t;
}();

// s.find(c, from), looking no further than kWindow bytes: what a word or
// an argument may span, so that each command position costs a bounded time.
constexpr size_t kWindow = 512;
size_t findWithin(std::string_view s, char c, size_t from) {
  size_t end = from + kWindow < s.size() ? from + kWindow : s.size();
  for (size_t i = from; i < end; ++i)
    if (s[i] == c) return i;
  return std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isNameChar(char c) { return isAlnum(c) || c == '_'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexDigit(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// Ends a word in both shells.
constexpr std::array<bool, 256> kOperator = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(";|&<>()\n\r`")) t[c] = true;
  return t;
}();
bool isOperator(char c) { return kOperator[static_cast<unsigned char>(c)]; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The table's entries by first letter and length, so that a word that names
// nothing (the common case) costs one look.
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];
constexpr size_t kMaxName = 24;
struct CommandIndex {
  uint32_t LengthsByLetter[26] = {};  // bit n: a name of n bytes starts with the letter
  uint8_t First[26] = {};             // first entry of the letter in kCommands order
  uint8_t Count[26] = {};
  uint8_t Order[kCommandCount] = {};  // kCommands indexes grouped by letter
};
constexpr CommandIndex kIndex = [] {
  CommandIndex x{};
  size_t n = 0;
  for (int letter = 0; letter < 26; ++letter) {
    x.First[letter] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < kCommandCount; ++i) {
      if (kCommands[i].Name[0] - 'a' != letter) continue;
      x.Order[n++] = static_cast<uint8_t>(i);
      x.LengthsByLetter[letter] |= 1u << kCommands[i].Name.size();
      ++x.Count[letter];
    }
  }
  return x;
}();
static_assert(kCommandCount < 256);
static_assert(kMaxName < 32);
// The index and lookup read names as lower case, starting with a letter,
// shorter than kMaxName.
static_assert([] {
  for (const Command& c : kCommands) {
    if (c.Name.empty() || c.Name.size() >= kMaxName || c.Name[0] < 'a' || c.Name[0] > 'z') return false;
    for (char ch : c.Name)
      if (ch >= 'A' && ch <= 'Z') return false;
  }
  return true;
}());

const Command* lookup(std::string_view name, Shell shell) {
  if (name.empty() || name.size() >= kMaxName) return nullptr;
  char first = lower(name[0]);
  if (first < 'a' || first > 'z') return nullptr;
  int letter = first - 'a';
  if (!(kIndex.LengthsByLetter[letter] & (1u << name.size()))) return nullptr;
  for (size_t k = 0; k < kIndex.Count[letter]; ++k) {
    const Command& c = kCommands[kIndex.Order[kIndex.First[letter] + k]];
    if (!(c.Shells & shell) || c.Name.size() != name.size()) continue;
    if (shell == kUnix ? c.Name == name : equalFold(c.Name, name)) return &c;
  }
  return nullptr;
}

// A word longer than this names no program we know.
constexpr size_t kMaxWord = 160;

// A word after the shell's unquoting, in a fixed buffer.
struct Word {
  char Text[kMaxWord];
  size_t Size = 0;
  bool Overflow = false;
  bool Glob = false;    // holds an unquoted ?, * or [
  bool Closed = false;  // ended before the other shell's word did
  void push(char c) {
    if (Closed) return;
    if (Size < kMaxWord)
      Text[Size++] = c;
    else
      Overflow = true;
  }
  void append(std::string_view s) {
    for (char c : s) push(c);
  }
  std::string_view view() const { return {Text, Size}; }
};

// Glob match of ?, * and [...] (no nesting, no classes): enough for
// `/???/c?t` and `/bin/c[a]t`. Inputs are at most kMaxWord bytes.
bool globMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, starP = std::string_view::npos, starI = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starI = i;
      continue;
    }
    if (p < pat.size()) {
      if (pat[p] == '?') {
        ++p, ++i;
        continue;
      }
      if (pat[p] == '[') {
        size_t close = pat.find(']', p + 2);
        if (close != std::string_view::npos) {
          std::string_view set = pat.substr(p + 1, close - p - 1);
          bool neg = !set.empty() && (set[0] == '!' || set[0] == '^');
          if (neg) set.remove_prefix(1);
          bool in = false;
          for (size_t k = 0; k < set.size(); ++k) {
            if (k + 2 < set.size() && set[k + 1] == '-') {
              in = in || (s[i] >= set[k] && s[i] <= set[k + 2]);
              k += 2;
            } else {
              in = in || s[i] == set[k];
            }
          }
          if (in != neg) {
            p = close + 1, ++i;
            continue;
          }
        } else if (s[i] == '[') {
          ++p, ++i;
          continue;
        }
      } else if (pat[p] == s[i]) {
        ++p, ++i;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP + 1;
    i = ++starI;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

constexpr std::string_view kUnixBinDirs[] = {
    "/bin", "/usr/bin", "/usr/local/bin", "/sbin",   "/usr/sbin", "/usr/local/sbin",
    "bin",  "usr/bin",  "sbin",           "usr/sbin"};

// The command a POSIX word names, or null: a name from the table, a path in
// a directory of programs, or a glob that matches one of those.
const Command* unixCommand(const Word& w, bool* programPath, bool relativeDirs) {
  static constexpr Command kAnyProgram{"", Kind::Distinct, kUnix};
  std::string_view s = w.view();
  *programPath = false;
  if (s.empty() || w.Overflow) return nullptr;
  if (w.Glob) {
    // A glob needs something literal to aim at, or "???" alone would match
    // every three-letter name.
    size_t literal = 0;
    for (char c : s) literal += isAlpha(c) || c == '/';
    if (literal < 2) return nullptr;
    for (const Command& c : kCommands) {
      if (!(c.Shells & kUnix)) continue;
      if (globMatch(s, c.Name)) return &c;
      for (std::string_view dir : kUnixBinDirs) {
        if (dir[0] != '/' || s[0] != '/') continue;
        char buf[kMaxWord + 32];
        if (dir.size() + 1 + c.Name.size() > sizeof buf) continue;
        size_t n = 0;
        for (char ch : dir) buf[n++] = ch;
        buf[n++] = '/';
        for (char ch : c.Name) buf[n++] = ch;
        if (globMatch(s, std::string_view(buf, n))) {
          *programPath = true;
          return &c;
        }
      }
    }
    return nullptr;
  }
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return lookup(s, kUnix);
  std::string_view dir = s.substr(0, slash), base = s.substr(slash + 1);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (base.empty()) return nullptr;
  for (std::string_view d : kUnixBinDirs) {
    if (dir == d && (relativeDirs || d[0] == '/')) {
      *programPath = true;
      const Command* c = lookup(base, kUnix);
      return c ? c : &kAnyProgram;
    }
  }
  return nullptr;
}

// The command a cmd.exe word names: a name from the table, with or without
// .exe, alone or at the end of a path.
const Command* windowsCommand(const Word& w, bool* programPath) {
  std::string_view s = w.view();
  *programPath = false;
  if (s.empty() || w.Overflow) return nullptr;
  size_t sep = s.find_last_of("\\/");
  std::string_view base = sep == std::string_view::npos ? s : s.substr(sep + 1);
  for (std::string_view ext : {".exe", ".com", ".bat", ".cmd"}) {
    if (base.size() > ext.size() && equalFold(base.substr(base.size() - ext.size()), ext)) {
      base.remove_suffix(ext.size());
      *programPath = true;  // a program file named as such
      break;
    }
  }
  if (sep != std::string_view::npos) {
    // A path counts only when it is one to a program: a drive or a
    // system directory, and a name we know.
    std::string_view dir = s.substr(0, sep);
    bool system = dir.size() >= 2 && dir[1] == ':';
    for (size_t i = 0; !system && i + 8 <= dir.size(); ++i)
      system = equalFold(dir.substr(i, 8), "system32") || equalFold(dir.substr(i, 7), "windows");
    if (!system) return nullptr;
    *programPath = true;
  }
  return lookup(base, kWindows);
}

// What follows a command word, as far as the verdict cares.
enum class Arg : uint8_t {
  End,        // the value ends
  Operator,   // another separator, pipe or redirection
  Flag,       // -x, --long, /x for cmd
  Path,       // /etc/passwd, ./x, ~/x, C:\x, \\host
  Url,        // scheme://
  Number,     // 5, 127.0.0.1
  Expansion,  // $x, `...`, %VAR%
  Quote,      // a quoted argument
  Word,       // anything else: prose
};

struct ArgInfo {
  Arg A = Arg::End;
  size_t Pos = 0;  // where it starts
  size_t End = 0;  // where its word ends
};

size_t skipBlanks(std::string_view s, size_t i) {
  for (;;) {
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i >= s.size() || s[i] != '$') return i;
    // $IFS and ${IFS} expand to blanks, $9 and other unset positional
    // parameters to nothing.
    if (s.substr(i, 6) == "${IFS}") {
      i += 6;
    } else if (s.substr(i, 4) == "$IFS") {
      i += 4;
      if (i + 1 < s.size() && s[i] == '$' && isDigit(s[i + 1])) i += 2;
    } else {
      return i;
    }
  }
}

ArgInfo argAt(std::string_view s, size_t i) {
  ArgInfo a;
  i = skipBlanks(s, i);
  a.Pos = i;
  size_t end = i;
  while (end < s.size() && end < i + kWindow && !isBlank(s[end]) && !isOperator(s[end])) ++end;
  a.End = end;
  if (i >= s.size()) return a.A = Arg::End, a;
  std::string_view w = s.substr(i, end - i);
  char c = s[i];
  if (isOperator(c)) return a.A = Arg::Operator, a;
  if (w.find("://") != std::string_view::npos) return a.A = Arg::Url, a;
  if (c == '-' && w.size() >= 2 && (isAlnum(w[1]) || w[1] == '-')) return a.A = Arg::Flag, a;
  if (c == '/' && w.size() >= 2) {
    // cmd's switches are one or two letters (`/c`, `/all`, `/ADD`); a longer
    // word after a slash is a path.
    return a.A = w.find('/', 1) == std::string_view::npos && w.size() <= 5 ? Arg::Flag : Arg::Path, a;
  }
  if (c == '.' || c == '~') {
    if (w.size() >= 2 && (w[1] == '/' || w[1] == '\\' || w[1] == '.')) return a.A = Arg::Path, a;
  }
  if (c == '\\' && w.size() >= 2) return a.A = Arg::Path, a;
  if (isAlpha(c) && w.size() >= 3 && w[1] == ':' && (w[2] == '\\' || w[2] == '/')) return a.A = Arg::Path, a;
  if (c == '$' || c == '%' || c == '!') {
    if (w.size() >= 2 && (isNameChar(w[1]) || w[1] == '{' || w[1] == '(' || w[1] == '@'))
      return a.A = Arg::Expansion, a;
  }
  if (c == '\'' || c == '"') return a.A = Arg::Quote, a;
  bool number = isDigit(c);
  for (char ch : w) number = number && (isDigit(ch) || ch == '.');
  if (number) return a.A = Arg::Number, a;
  // A relative path into a directory (etc/passwd) reads as one.
  if (w.find('/') != std::string_view::npos && w.back() != '/' && w.find("//") == std::string_view::npos &&
      w.size() > 3)
    return a.A = Arg::Path, a;
  return a.A = Arg::Word, a;
}

// Whether the simple command from s[i] on writes its output to a file
// (`echo "<?php ...?>" > x.php`): an unquoted > or >> before the command
// ends, then a name with a dot or a slash.
bool redirectsToFile(std::string_view s, size_t i) {
  char quote = 0;
  for (size_t end = std::min(s.size(), i + kWindow); i < end; ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';' || c == '|' || c == '&' || c == '\n' || c == '\r' || c == '`') {
      return false;
    } else if (c == '>') {
      size_t j = i + 1 < s.size() && s[i + 1] == '>' ? i + 2 : i + 1;
      j = skipBlanks(s, j);
      size_t k = j;
      while (k < s.size() && k < j + kMaxWord && !isBlank(s[k]) && !isOperator(s[k])) ++k;
      std::string_view name = s.substr(j, k - j);
      return name.size() >= 3 && (name.find('.') != std::string_view::npos || name.find('/') != std::string_view::npos);
    }
  }
  return false;
}

// A DNS name of two or more labels ending in a letter: evil.example.
bool hostName(std::string_view w) {
  size_t labels = 0, len = 0;
  for (char c : w) {
    if (c == '.') {
      if (len == 0) return false;
      ++labels, len = 0;
    } else if (isAlnum(c) || c == '-') {
      ++len;
    } else {
      return false;
    }
  }
  return labels >= 1 && len > 0 && isAlpha(w.back());
}

bool isNetworkTool(std::string_view name) {
  for (std::string_view t : {"ping", "nslookup", "curl", "wget", "nc", "ncat", "netcat", "socat", "telnet", "ssh",
                             "scp", "ftp", "tftp", "dig", "host", "traceroute", "tracert"})
    if (equalFold(name, t)) return true;
  return false;
}

// How a command position was reached.
enum class Start : uint8_t {
  ValueStart,    // the value itself is the command line
  Separator,     // ; & | newline
  Substitution,  // $( ` <( >(
  Call,          // system('...') and its kin
};

struct Hit {
  std::string_view Rule;
  int Score;
  size_t Pos;
  size_t End;
  bool CmdRuns = false;  // cmd.exe would run it too: sh's syntax does not bind it
};

// Variables the value itself sets (`x=whoami;$x`), for the words that
// expand them later.
struct Vars {
  static constexpr size_t kMax = 8;
  std::string_view Name[kMax], Value[kMax];
  size_t Size = 0;
  void set(std::string_view name, std::string_view value) {
    for (size_t i = 0; i < Size; ++i)
      if (Name[i] == name) return void(Value[i] = value);
    if (Size < kMax) Name[Size] = name, Value[Size++] = value;
  }
  std::string_view get(std::string_view name) const {
    for (size_t i = 0; i < Size; ++i)
      if (Name[i] == name) return Value[i];
    return {};
  }
};

// Reads the word at s[i]: once as POSIX sh unquotes it, once as cmd.exe
// does. Returns the index after the word.
size_t readWord(std::string_view s, size_t i, Word& posix, Word& cmd, size_t* braceArg, const Vars* vars = nullptr) {
  *braceArg = std::string_view::npos;
  // {cat,/etc/passwd}: brace expansion makes the first element the command
  // and the rest its arguments.
  if (i < s.size() && s[i] == '{') {
    size_t comma = std::string_view::npos, k = i + 1;
    for (; k < s.size() && k < i + kMaxWord && s[k] != '}' && !isBlank(s[k]); ++k)
      if (s[k] == ',' && comma == std::string_view::npos) comma = k;
    if (k < s.size() && s[k] == '}' && comma != std::string_view::npos) {
      for (size_t j = i + 1; j < comma; ++j) {
        posix.push(s[j]);
        cmd.push(s[j]);
      }
      *braceArg = comma + 1;
      return k + 1;
    }
  }
  const size_t limit = i + kWindow;
  while (i < s.size()) {
    if (i >= limit) {
      posix.Overflow = cmd.Overflow = true;
      break;
    }
    char c = s[i];
    // Empty substitutions leave nothing: who$()ami, who``ami.
    if (s.substr(i, 3) == "$()" || s.substr(i, 2) == "``") {
      i += c == '$' ? 3 : 2;
      continue;
    }
    if (isBlank(c) || isOperator(c)) break;
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
      // bash's $'...': C escapes, \xHH and \NNN among them.
      size_t j = i + 2;
      for (; j < s.size() && j < limit && s[j] != '\''; ++j) {
        if (s[j] != '\\' || j + 1 >= s.size()) {
          posix.push(s[j]);
          continue;
        }
        char e = s[++j];
        int value = -1;
        if (e == 'x') {
          value = 0;
          size_t k = 0;
          for (; k < 2 && j + 1 < s.size() && isHexDigit(s[j + 1]); ++k) value = value * 16 + hexDigit(s[++j]);
          if (k == 0) value = 'x';
        } else if (e >= '0' && e <= '7') {
          value = e - '0';
          for (size_t k = 1; k < 3 && j + 1 < s.size() && s[j + 1] >= '0' && s[j + 1] <= '7'; ++k)
            value = value * 8 + (s[++j] - '0');
        } else {
          value = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
        posix.push(static_cast<char>(value));
      }
      cmd.push(c);
      i = j < s.size() && s[j] == '\'' ? j + 1 : j;
      continue;
    }
    if (c == '\'') {
      size_t close = findWithin(s, '\'', i + 1);
      if (close == std::string_view::npos) close = std::min(s.size(), i + 1 + kWindow);
      posix.append(s.substr(i + 1, close - i - 1));
      cmd.push(c);
      i = close < s.size() ? close + 1 : close;
      continue;
    }
    if (c == '"') {
      // cmd drops the quotes too; inside, POSIX keeps all but \ before $ ` " \.
      size_t j = i + 1;
      for (; j < s.size() && j < limit && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size() &&
            (s[j + 1] == '$' || s[j + 1] == '`' || s[j + 1] == '"' || s[j + 1] == '\\')) {
          posix.push(s[++j]);
          continue;
        }
        if (s[j] == '$' && j + 1 < s.size() && (s[j + 1] == '@' || s[j + 1] == '*' || isDigit(s[j + 1]))) {
          ++j;
          continue;
        }
        posix.push(s[j]);
        cmd.push(s[j]);
      }
      i = j < s.size() && s[j] == '"' ? j + 1 : j;
      continue;
    }
    if (c == '\\') {
      cmd.push(c);  // a path separator to cmd
      if (i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
        // A C escape for a line end: a layer before the shell (echo -e,
        // printf, a JSON or PHP string) makes it one.
        posix.Closed = true;
        ++i;
        continue;
      }
      if (i + 1 < s.size()) {
        if (s[i + 1] != '\n') posix.push(s[i + 1]);
        if (s[i + 1] != '\\') cmd.push(s[i + 1]);
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '^') {
      // cmd's escape: the next byte stands for itself.
      posix.push(c);
      if (i + 1 < s.size()) cmd.push(s[i + 1]);
      i = i + 1 < s.size() ? i + 2 : i + 1;
      continue;
    }
    if (c == '$') {
      // Expansions that leave nothing or a known byte in a word: $@, $*,
      // $1, $u (unset), ${x}, and ${VAR:0:1} for its first byte ("/"
      // from $PATH, $HOME, $PWD, $SHELL).
      if (i + 1 < s.size() && (s[i + 1] == '@' || s[i + 1] == '*' || isDigit(s[i + 1]))) {
        i += 2;
        continue;
      }
      if (s.substr(i, 6) == "${IFS}" || s.substr(i, 4) == "$IFS") break;
      if (i + 1 < s.size() && s[i + 1] == '{') {
        size_t close = findWithin(s, '}', i + 2);
        if (close == std::string_view::npos || close - i > kMaxWord) {
          posix.Overflow = true;
          break;
        }
        std::string_view inner = s.substr(i + 2, close - i - 2);
        if (inner.ends_with(":0:1"))
          posix.push('/');
        else if (vars)
          posix.append(vars->get(inner));
        i = close + 1;
        continue;
      }
      if (i + 1 < s.size() && isAlpha(s[i + 1])) {
        size_t j = i + 1;
        while (j < s.size() && isNameChar(s[j])) ++j;
        if (vars) posix.append(vars->get(s.substr(i + 1, j - i - 1)));
        i = j;
        continue;
      }
      posix.push(c);
      cmd.push(c);
      ++i;
      continue;
    }
    if (c == '%') {
      // cmd: %VAR% and %VAR:~a,b% expand to the variable; ours are unknown.
      size_t close = findWithin(s, '%', i + 1);
      if (close != std::string_view::npos && close > i + 1 && close - i < 64) {
        std::string_view name = s.substr(i + 1, close - i - 1);
        bool plain = true;
        for (char ch : name) plain = plain && (isNameChar(ch) || ch == ':' || ch == '~' || ch == ',' || ch == '-');
        if (plain) {
          if (equalFold(name, "comspec"))
            cmd.append("cmd");
          else if (equalFold(name, "systemroot") || equalFold(name, "windir"))
            cmd.append("C:\\Windows");
          posix.append(s.substr(i, close + 1 - i));
          i = close + 1;
          continue;
        }
      }
    }
    if (c == '!' && !posix.Size) {
      // `!VAR!` delayed expansion in cmd.
      size_t close = findWithin(s, '!', i + 1);
      if (close != std::string_view::npos && close > i + 1 && close - i < 64) {
        posix.append(s.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
    }
    if (c == '?' || c == '*' || c == '[') posix.Glob = true;
    posix.push(c);
    cmd.push(c);
    ++i;
  }
  return i;
}

// Separators prose hardly uses: `&&`, `||` and the C escape `\n`. A real
// newline is not one: text areas are full of lines that start with a word.
bool strongSeparator(std::string_view sep) { return sep == "||" || sep == "&&" || sep == "\\n"; }

// Judges the command position at s[i], reached by `how` through `sep`.
std::optional<Hit> commandAt(std::string_view s, size_t i, Start how, std::string_view sep, size_t sepPos,
                             int depth = 0, Vars* vars = nullptr) {
  size_t begin = skipBlanks(s, i);
  bool attached = begin == i;  // no blank between the separator and the word
  // Prefixes after which a command still starts: `@` (cmd echo off), `(`,
  // `!`, `{ ` (a group), assignments `X=1 `.
  for (int guard = 0; guard < 8 && begin < s.size(); ++guard) {
    char c = s[begin];
    if (c == '@' || c == '(' || (c == '{' && begin + 1 < s.size() && isBlank(s[begin + 1])) ||
        (c == '!' && begin + 1 < s.size() && isBlank(s[begin + 1]))) {
      begin = skipBlanks(s, begin + 1);
      continue;
    }
    size_t j = begin;
    while (j < s.size() && isNameChar(s[j])) ++j;
    if (j > begin && j < s.size() && s[j] == '=' && !isDigit(s[begin])) {
      size_t k = j + 1;
      while (k < s.size() && k - j < kMaxWord && !isBlank(s[k]) && !isOperator(s[k])) ++k;
      if (vars) vars->set(s.substr(begin, j - begin), s.substr(j + 1, k - j - 1));
      if (k < s.size() && isBlank(s[k])) {
        begin = skipBlanks(s, k);
        continue;
      }
    }
    break;
  }
  // Bytes no command word can start with (digits, most punctuation).
  if (begin >= s.size()) return std::nullopt;
  if (char f = s[begin]; !isAlpha(f) && std::string_view("/\\.{'\"$%^?*[~!_").find(f) == std::string_view::npos)
    return std::nullopt;
  // A plain word (the common case after a separator in prose) unquotes to
  // itself in both shells: one look in the table decides.
  {
    size_t e = begin;
    while (e < s.size() && e - begin < kMaxName && (isNameChar(s[e]) || s[e] == '-')) ++e;
    if (e > begin && (e == s.size() || isBlank(s[e]) || (isOperator(s[e]) && s[e] != '`')) &&
        !lookup(s.substr(begin, e - begin), kWindows) && !lookup(s.substr(begin, e - begin), kUnix))
      return std::nullopt;
  }
  Word posix, cmd;
  size_t braceArg;
  size_t after = readWord(s, begin, posix, cmd, &braceArg, vars);
  if (after == begin) return std::nullopt;
  bool unixPath = false, winPath = false;
  // `bin/x` at the start of a value is a file in a source tree; after a
  // separator, a program the shell finds from its working directory.
  const Command* c = unixCommand(posix, &unixPath, how != Start::ValueStart);
  const Command* w = windowsCommand(cmd, &winPath);
  if (!c && !w) return std::nullopt;
  bool programPath = c ? unixPath : winPath;
  const Command* found = c ? c : w;
  if (c && w && !unixPath && winPath) found = w, programPath = true;
  ArgInfo arg = braceArg != std::string_view::npos ? argAt(s, braceArg) : argAt(s, after);
  if (braceArg != std::string_view::npos && arg.A == Arg::Word) arg.A = Arg::Path;  // {ls,-la} {cat,x}
  // cmd's switches start with "/": "More -Wshadow" is no cmd.exe line.
  if (!c && arg.A == Arg::Flag && s[arg.Pos] == '-' && found->Name != "powershell" && found->Name != "pwsh")
    arg.A = Arg::Word;
  bool shellArg = arg.A == Arg::Flag || arg.A == Arg::Path || arg.A == Arg::Url || arg.A == Arg::Expansion;
  bool endsHere = arg.A == Arg::End || arg.A == Arg::Operator;
  bool strong = how == Start::Substitution || how == Start::Call || strongSeparator(sep) || attached;

  // sudo, nohup, exec, call, start, cmd /c, powershell -c: the command they
  // run is the next word.
  if (depth == 0 && (found->Name == "sudo" || found->Name == "nohup" || found->Name == "exec" ||
                     found->Name == "call" || found->Name == "start")) {
    // cmd's call and start run what cmd.exe can.
    bool cmdPrefix = found->Name == "call" || found->Name == "start";
    auto next = commandAt(s, after, how, sep, sepPos, 1, vars);
    if (next && (!cmdPrefix || next->CmdRuns)) return next;
    if (cmdPrefix) return std::nullopt;
  }

  bool yes = false;
  // A host name after a network tool (`nc evil.example 4444`, `ping
  // x.oast.me`) is the argument it takes.
  if (arg.A == Arg::Word && isNetworkTool(found->Name) && hostName(s.substr(arg.Pos, arg.End - arg.Pos)))
    arg.A = Arg::Url, shellArg = true;
  if ((found->Name == "which" || found->Name == "whereis") && arg.A == Arg::Word) {
    // `which curl`: a probe for the tools at hand.
    Word pw, cw;
    size_t ignored;
    readWord(s, arg.Pos, pw, cw, &ignored);
    bool path;
    if (unixCommand(pw, &path, false)) arg.A = Arg::Path, shellArg = true;
  }
  switch (found->K) {
    case Kind::Distinct:
      if (how == Start::ValueStart) {
        // `mkdir(...)` is a call in code, not a command line. A number or a
        // quote that prose words follow ("ls 460 lexus", a model in a search
        // box) is a query, not an argument list.
        bool proseAfter = false;
        if (arg.A == Arg::Number || arg.A == Arg::Quote) {
          size_t end = arg.End;
          if (arg.A == Arg::Quote) {
            size_t close = findWithin(s, s[arg.Pos], arg.Pos + 1);
            end = close == std::string_view::npos ? s.size() : close + 1;
          }
          proseAfter = argAt(s, end).A == Arg::Word;
        }
        yes = programPath || shellArg || ((arg.A == Arg::Number || arg.A == Arg::Quote) && !proseAfter) ||
              (arg.A == Arg::Operator && s[arg.Pos] != '(' && s[arg.Pos] != ')') || (arg.A == Arg::End && found->Alone);
      } else
        // After a line break in a text area, a word of prose may follow
        // ("grep to find them"); the other separators leave prose behind.
        yes = arg.A != Arg::Word || (sep != "\n" && sep != "\r");
      break;
    case Kind::Wordy:
      if (how == Start::ValueStart)
        yes = programPath || shellArg || redirectsToFile(s, after);
      else
        // `cat|x`, `cat</etc/x`, `echo x>y`: a pipe or redirection on the
        // word; "Perl | PHP" and "Ruby; Perl" are lists in prose.
        // A backtick pair around one such word is Markdown's code span
        // (`true`, `bash`) as often as a substitution.
        yes = programPath || shellArg || arg.A == Arg::Quote || (endsHere && strong && sep != "`") ||
              strongSeparator(sep) ||
              (arg.A == Arg::Operator &&
               ((s[arg.Pos] == '|' && arg.Pos == after) || s[arg.Pos] == '<' || s[arg.Pos] == '>'));
      break;
    case Kind::Numeric: {
      bool number = arg.A == Arg::Number || (braceArg != std::string_view::npos && arg.A != Arg::End);
      if (number) {
        ArgInfo next = argAt(s, arg.End);
        number = next.A == Arg::End || next.A == Arg::Operator || (next.Pos < s.size() && s[next.Pos] == '#') ||
                 next.A == Arg::Number || next.A == Arg::Quote;
      }
      yes = number || arg.A == Arg::Flag || arg.A == Arg::Url || programPath ||
            (how != Start::ValueStart && endsHere && strong);
      break;
    }
    case Kind::Sub: {
      std::string_view sub = s.substr(arg.Pos, arg.End - arg.Pos);
      for (const Subcommands& list : kSubcommands)
        if (equalFold(list.Command, found->Name))
          for (std::string_view k : list.Names) yes = yes || (!k.empty() && equalFold(sub, k));
      break;
    }
    case Kind::For:
      // for /f "..." %i in (...) do, for %%a in
      yes = arg.Pos < s.size() && (s[arg.Pos] == '/' || s[arg.Pos] == '%');
      break;
    case Kind::If: {
      std::string_view sub = s.substr(arg.Pos, arg.End - arg.Pos);
      yes = equalFold(sub, "exist") || equalFold(sub, "defined") || equalFold(sub, "errorlevel") ||
            equalFold(sub, "/i") || (equalFold(sub, "not") && how != Start::ValueStart);
      break;
    }
  }
  // A command name that only the shell's unquoting makes (c'a't, w^h^o^a^m^i,
  // e\cho) was written for a shell; so was one glued to its separator
  // (`;echo x`), which prose does not do. The string a function hands to a
  // shell is a command line whatever its arguments.
  const std::string_view raw = s.substr(begin, after - begin);
  const bool unquoted = (c && c == found && posix.view() != raw) || (w && w == found && cmd.view() != raw);
  const bool glued = attached && how == Start::Separator && sep != "\n" && sep != "\r";
  if ((unquoted || glued) && found->K != Kind::For && found->K != Kind::If) yes = true;
  if (!yes && how != Start::Call) return std::nullopt;
  std::string_view rule;
  int score;
  switch (how) {
    case Start::ValueStart:
      rule = "command line", score = 6;
      break;
    case Start::Separator:
      rule = sep == "|" || sep == "||" ? "pipe" : "command chain", score = 8;
      break;
    case Start::Substitution:
      rule = "command substitution", score = 9;
      break;
    case Start::Call:
      rule = "command call", score = 8;
      break;
  }
  return Hit{rule, score, how == Start::ValueStart ? begin : sepPos, std::max(arg.End, after),
             w != nullptr && (how == Start::ValueStart || sep == "&" || sep == "&&" || sep == "|" || sep == "||" ||
                              sep == "\n" || sep == "\r" || (sep == ";" && (w->Shells & kPowerShellBit)))};
}

// Functions that hand a string to a shell (PHP, Perl, Python, Ruby, Node):
// the string is a command line.
bool callsShell(std::string_view s, size_t paren) {
  constexpr std::string_view kFunctions[] = {"system",    "exec",       "shell_exec", "passthru",    "popen",
                                             "proc_open", "pcntl_exec", "eval",       "assert",      "spawn",
                                             "execSync",  "spawnSync",  "getoutput",  "check_output"};
  size_t start = paren;
  while (start > 0 && paren - start < 16 && isNameChar(s[start - 1])) --start;
  std::string_view name = s.substr(start, paren - start);
  for (std::string_view f : kFunctions)
    if (name == f) return true;
  return false;
}

// Whether the unquoted "(" at s[i] is a syntax error to sh: one after a
// word that is no reserved word, and not `name ()` defining a function.
// bash and dash refuse the whole line then, and a shell reading a script
// exits there: nothing from that line on runs.
bool syntaxError(std::string_view s, size_t i, size_t scopeStart) {
  size_t p = i;
  while (p > scopeStart && i - p < 64 && isBlank(s[p - 1])) --p;
  if (p == scopeStart || i - p >= 64) return false;
  char prev = s[p - 1];
  if (isOperator(prev) && prev != ')') return false;
  if (p == i && (prev == '$' || prev == '<' || prev == '>' || prev == '=')) return false;
  size_t w = p;
  while (w > scopeStart && p - w < 8 && isNameChar(s[w - 1])) --w;
  std::string_view word = s.substr(w, p - w);
  for (std::string_view k : {"if", "then", "else", "elif", "do", "while", "until", "time", "!", "{", "in"})
    if (word == k && (w == scopeStart || isBlank(s[w - 1]) || isOperator(s[w - 1]))) return false;
  size_t q = skipBlanks(s, i + 1);
  return !(q < s.size() && s[q] == ')');
}

// Whether s[i] = '&' starts an HTML character reference (`&amp;`, `&#39;`):
// text copied from a page, not a command separator.
bool characterReference(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') ++j;
  size_t start = j;
  while (j < s.size() && j - start < 32 && isAlnum(s[j])) ++j;
  return j > start && j < s.size() && s[j] == ';';
}

// Whether the backtick at s[open] opens a Markdown code span in prose: it
// starts the value or follows a blank, closes, and at least two words of
// letters lie outside the value's backtick pairs. A pipe inside such a span whose
// own first word names no command (`git log | head -5`) quotes a command
// line for the reader; a substitution that runs one starts with it.
bool proseCodeSpan(std::string_view s, size_t open) {
  if (open > 0 && !isBlank(s[open - 1]) && s[open - 1] != '(' && s[open - 1] != '\n') return false;
  if (findWithin(s, '`', open + 1) == std::string_view::npos) return false;
  size_t words = 0, len = 0;
  bool inSpan = false;
  for (size_t i = 0, end = std::min(s.size(), kWindow * 4); i < end && words < 2; ++i) {
    char c = s[i];
    if (c == '`') {
      inSpan = !inSpan;
      len = 0;
    } else if (!inSpan && isAlpha(c)) {
      ++len;
    } else {
      if (len >= 2 && (isBlank(c) || c == ',' || c == '.' || c == ':' || c == '\n')) ++words;
      len = 0;
    }
  }
  return words >= 2;
}

// One pass over the value as a shell reads it, starting inside a quote
// (`quote` = '\'' or '"') or bare (0). A command sh would run is held until
// its line ends free of syntax errors; cmd.exe's commands are not bound by
// sh's syntax.
std::optional<Hit> scan(std::string_view s, char quote) {
  bool inSingle = quote == '\'', inDouble = quote == '"', inBacktick = false;
  size_t tickOpen = 0;
  bool posixDead = false;
  Vars vars;
  std::optional<Hit> pending;
  auto found = [&](std::optional<Hit> h) {
    if (!h || pending) return false;
    if (h->CmdRuns) return true;
    if (!posixDead) pending = h;
    return false;
  };
  std::optional<Hit> first;
  if (!quote) {
    first = commandAt(s, 0, Start::ValueStart, {}, 0, 0, &vars);
    if (found(first)) return first;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c == '\n' || c == '\r') && pending) return pending;
    if (inSingle) {
      if (c == '\'') inSingle = false;
      continue;
    }
    if (inDouble) {
      if (c == '"') {
        inDouble = false;
      } else if (c == '\\') {
        ++i;
      } else if (c == '`' || (c == '$' && i + 1 < s.size() && s[i + 1] == '(')) {
        // Substitutions run inside double quotes too.
        if (c == '`') inBacktick = !inBacktick;
        if (c == '`' && !inBacktick) continue;
        size_t at = c == '`' ? i + 1 : i + 2;
        if (auto h = commandAt(s, at, Start::Substitution, s.substr(i, at - i), i, 0, &vars); found(h)) return h;
      }
      continue;
    }
    switch (c) {
      case '\'':
        inSingle = true;
        break;
      case '"':
        inDouble = true;
        break;
      case '\\':
        if (i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
          // A C escape for a line end (see readWord).
          if (pending) return pending;
          if (auto h = commandAt(s, i + 2, Start::Separator, "\\n", i, 0, &vars); found(h)) return h;
        }
        ++i;
        break;
      case ';':
      case '\n':
      case '\r':
        if (auto h = commandAt(s, i + 1, Start::Separator, s.substr(i, 1), i, 0, &vars); found(h)) return h;
        break;
      case '&':
      case '|': {
        if (c == '&' && i > 0 && (s[i - 1] == '>' || s[i - 1] == '<')) break;  // 2>&1
        if (c == '&' && characterReference(s, i)) break;                       // &copy; &#39;
        size_t len = i + 1 < s.size() && s[i + 1] == c ? 2 : 1;
        // A spaced-out pipe in a code span of a post.
        if (inBacktick && c == '|' && len == 1 && i > 0 && isBlank(s[i - 1]) && proseCodeSpan(s, tickOpen)) break;
        if (auto h = commandAt(s, i + len, Start::Separator, s.substr(i, len), i, 0, &vars); found(h)) return h;
        i += len - 1;
        break;
      }
      case '`':
        inBacktick = !inBacktick;
        if (inBacktick) tickOpen = i;
        if (inBacktick)
          if (auto h = commandAt(s, i + 1, Start::Substitution, s.substr(i, 1), i, 0, &vars); found(h)) return h;
        break;
      case '$':
      case '<':
      case '>':
        if (i + 1 < s.size() && s[i + 1] == '(' && !(i + 2 < s.size() && s[i + 2] == '('))
          if (auto h = commandAt(s, i + 2, Start::Substitution, s.substr(i, 2), i, 0, &vars); found(h)) return h;
        break;
      case '(':
        if (!posixDead && syntaxError(s, i, 0)) {
          posixDead = true;
          pending.reset();
        }
        if (i > 0 && callsShell(s, i)) {
          size_t q = skipBlanks(s, i + 1);
          if (q < s.size() && (s[q] == '\'' || s[q] == '"')) {
            // The string's content, up to its closing quote, is the command line.
            size_t close = findWithin(s, s[q], q + 1);
            std::string_view inner =
                s.substr(q + 1, close == std::string_view::npos ? std::string_view::npos : close - q - 1);
            if (auto h = commandAt(inner, 0, Start::Call, {}, 0)) {
              size_t base = static_cast<size_t>(inner.data() - s.data());
              size_t start = i;
              while (start > 0 && isNameChar(s[start - 1])) --start;
              return Hit{h->Rule, h->Score, start, base + h->End, true};
            }
          }
        }
        break;
      default:
        break;
    }
  }
  return pending;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<Finding> analyseShell(std::string_view value) {
  bool special = false;
  for (unsigned char c : value) {
    if (kSpecial[c]) {
      special = true;
      break;
    }
  }
  return analyseShell(value, special);
}

std::optional<Finding> analyseShell(std::string_view value, bool special) {
  // Values with no byte that separates, substitutes or calls are judged on
  // their first word alone.
  std::optional<Hit> hit;
  if (!special) {
    hit = commandAt(value, 0, Start::ValueStart, {}, 0);
  } else {
    size_t lead = skipBlanks(value, 0);
    std::string_view rest = value.substr(lead);
    // A function definition in a variable (bash before 4.3 ran what follows).
    if (rest.starts_with("()")) {
      size_t b = skipBlanks(rest, 2);
      if (b < rest.size() && rest[b] == '{') hit = Hit{"function definition", 10, lead, lead + b + 1};
    }
    // A server-side include that runs a command.
    if (!hit) {
      for (size_t p = ascii::FindLiteral(value, "<!--#"); p != std::string_view::npos;
           p = ascii::FindLiteral(value, "<!--#", p + 1)) {
        if (startsWithFold(value.substr(p + 5), "exec")) {
          hit = Hit{"server-side include", 10, p, p + 9};
          break;
        }
      }
    }
    // Inside a quote the value never leaves, it stays text: judge the
    // quoted contexts only when the value holds their quote.
    for (char quote : {'\0', '\'', '"'}) {
      if (hit) break;
      if (quote && value.find(quote) == std::string_view::npos) continue;
      hit = scan(value, quote);
    }
  }
  if (!hit) return std::nullopt;
  size_t end = std::max(hit->End, hit->Pos + 1);
  return Finding{"SHELL", hit->Rule, hit->Score, FragmentOf(value, hit->Pos, end - hit->Pos)};
}

}  // namespace kova
