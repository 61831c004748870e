// The dashboard's two live streams and the chart route, registered in one call: the live
// publication ("/api/live-updates" and its after-request fill hook) and the token chart
// ("/api/coin/<mint>", "/api/chart-stream/<mint>"). The caller keeps both objects for the life
// of the server and hands `publication->fills_changed` to the event sink.
//
// Thread-safety: registration runs before serving, like every route; the objects themselves
// are thread-safe.
#pragma once

#include <memory>

#include "dashboard_server/chart_stream.h"
#include "dashboard_server/http_types.h"
#include "dashboard_server/live_publication.h"

namespace tavrin {

struct LiveStreams {
  std::unique_ptr<LivePublication> publication;
  std::unique_ptr<ChartRoutes> charts;
};

LiveStreams install_live_streams(web::Router& router, PublicationSources publication, ChartSources charts,
                                 PublicationOptions publication_options = {}, ChartOptions chart_options = {});

}  // namespace tavrin
