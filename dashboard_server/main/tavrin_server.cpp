// The backend program `tavrin-server`.
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "dashboard_server/process_heap.h"
#include "dashboard_server/launcher.h"

#ifndef TAVRIN_SOURCE_DIR
#error "TAVRIN_SOURCE_DIR must name the backend's source folder"
#endif
#ifndef TAVRIN_BUILT_FRONTEND_DIR
#error "TAVRIN_BUILT_FRONTEND_DIR must name the built interface folder"
#endif

int main(int argc, char** argv) {
  // Before any thread starts: every request thread would otherwise grow an arena of its own,
  // and large replies would stay in the arenas once freed.
  tavrin::limit_heap_arenas(tavrin::SERVER_HEAP_ARENAS);
  tavrin::map_large_blocks(tavrin::SERVER_MAPPED_BLOCK_BYTES);
  const tavrin::HeapTrimmer trimmer(
      tavrin::SERVER_HEAP_TRIM_INTERVAL,
      [gate = std::make_shared<tavrin::HeapTrimGate>(tavrin::SERVER_HEAP_SLACK_BYTES,
                                                     tavrin::SERVER_HEAP_FULL_CHECK_EVERY)] { (*gate)(); });
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  tavrin::LaunchPaths paths;
  paths.program = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string(argv[0]);
  paths.dev_resources = TAVRIN_SOURCE_DIR;
  paths.dev_frontend = TAVRIN_BUILT_FRONTEND_DIR;
  return tavrin::backend_main(argc, argv, paths);
}
