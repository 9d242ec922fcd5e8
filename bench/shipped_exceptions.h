// The exceptions examples/kova.yml ships with: most deployments start from
// that file, so the benchmarks screen with them too.
#pragma once

#include <string>
#include <vector>

inline const std::vector<std::string>& ShippedExceptions() {
  static const std::vector<std::string> list = {"select 1 of 3",
                                                "https://",
                                                "http://",
                                                "{ id",
                                                "{id",
                                                "id }",
                                                "id}",
                                                "data:image/png;base64",
                                                "data:image/jpeg;base64",
                                                "data:image/webp;base64",
                                                "data:image/gif;base64"};
  return list;
}
