// The HTTP client of the engine benches: the engine builds its outside clients (the decision
// client among them) over the runtime's HTTP client, and none of them is asked to call out here.
#pragma once

#include "platform/errors.h"
#include "platform/http_client.h"

namespace tavrin {

class NoNetwork final : public HttpClient {
 public:
  HttpResponse perform(const HttpRequest&) override { throw RuntimeError("no network in benchmarks"); }
};

}  // namespace tavrin
