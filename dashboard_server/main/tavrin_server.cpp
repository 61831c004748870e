// The backend program `tavrin-server`.
#include <unistd.h>

#include <climits>
#include <string>

#include "dashboard_server/launcher.h"
#include "dashboard_server/process_heap.h"

#ifndef TAVRIN_SOURCE_DIR
#error "TAVRIN_SOURCE_DIR must name the backend's source folder"
#endif
#ifndef TAVRIN_BUILT_FRONTEND_DIR
#error "TAVRIN_BUILT_FRONTEND_DIR must name the built interface folder"
#endif

// jemalloc reads its settings from this name when the heap starts, before any constructor runs.
extern "C" {
const char* malloc_conf = tavrin::SERVER_HEAP_SETTINGS;
}

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  tavrin::LaunchPaths paths;
  paths.program = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string(argv[0]);
  paths.dev_resources = TAVRIN_SOURCE_DIR;
  paths.dev_frontend = TAVRIN_BUILT_FRONTEND_DIR;
  return tavrin::backend_main(argc, argv, paths);
}
