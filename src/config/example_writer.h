// Writes the example configuration file on a background thread. A process
// exit waits for writes already started, so the file is never cut short.
#pragma once

#include <string>

namespace kova {

struct Configuration;

// Renders the example text from c now and writes it to name in the background.
void StartExampleFileWrite(const Configuration& c, std::string name);

// From now on StartExampleFileWrite writes nothing (a configuration test
// leaves the directory as it found it).
void DisableExampleFileWrites();

// Blocks until every started write has finished (also run at process exit).
void WaitExampleFileWrites();

}  // namespace kova
