// The benches run on the server's heap with the server's settings, so their figures are the
// program's (see dashboard_server/process_heap.h).
#include "dashboard_server/process_heap.h"

extern "C" {
const char* malloc_conf = tavrin::SERVER_HEAP_SETTINGS;
}
