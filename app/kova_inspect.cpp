// kova-inspect: tells why a value would be blocked, and lets an operator try
// catalogue additions, removals and exceptions before deploying them.
//
//   kova-inspect [-f kova.yml] < lines.jsonl
//
// Each input line {"id": ..., "where": ..., "text": ...} gives one output
// line {"id", "blocked", "score", "scope", "sample"} in input order (with
// "analyser", "rule" and "fragment" when one of the analysers the file
// turns on judged: scope then names the analyser). "where"
// names the examination the request checks run: "value", "path", "query",
// "ua", "cookie" (a Cookie header), "form" (a url-encoded body) or
// "multipart" (a multipart/form-data body starting with its delimiter); a
// broken line gives {"id", "error"} and the run goes on. Log lines (such as
// the decoding-limit warning) go to standard error so that standard output
// stays pure JSON.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "config/configuration.h"
#include "config/example_writer.h"
#include "screen/inspect.h"
#include "screen/samples.h"

namespace {

constexpr const char* kUsage =
    "usage: kova-inspect [-f FILE]\n"
    "  reads JSON lines {\"id\": ..., \"where\": ..., \"text\": ...} from standard input\n"
    "  -f FILE  apply the catalogue additions, removals and exceptions, the analysers and the\n"
    "           field exclusions of a configuration file\n";

std::shared_ptr<const kova::DetectionSettings> detection;

int loadCatalogues(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kova-inspect: cannot read %s\n", path.c_str());
    return 2;
  }
  std::stringstream data;
  data << in.rdbuf();
  kova::Configuration cfg;
  if (auto err = cfg.unmarshal(data.str())) {
    std::fprintf(stderr, "kova-inspect: %s: %s\n", path.c_str(), err->text().c_str());
    return 2;
  }
  // The catalogues the file puts in force, its analysers and its exclusions
  // judge the lines, as they would judge requests.
  kova::DisableExampleFileWrites();
  cfg.setDefaults();
  detection = cfg.Screen().Detection;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-f" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  // Keep standard output for the answers; everything the loggers print goes
  // to standard error.
  const int answerFd = ::dup(STDOUT_FILENO);
  if (answerFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("kova-inspect");
    return 2;
  }
  std::FILE* answers = ::fdopen(answerFd, "w");
  if (answers == nullptr) {
    std::perror("kova-inspect");
    return 2;
  }

  if (!configPath.empty()) {
    if (int rc = loadCatalogues(configPath)) return rc;
  }
  (void)kova::CurrentSamples();

  std::ios::sync_with_stdio(false);
  const kova::DetectionScope scope(detection.get(), "/", "");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string out = kova::InspectLine(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), answers);
    std::fflush(answers);
  }
  std::fclose(answers);
  return 0;
}
