/*
 * Creates the publication and the chart routes, registers the publication's routes before the
 * charts', and hands both owners to the caller, who must keep them while requests are served.
 */
#include "dashboard_server/live_streams.h"

#include <utility>

namespace tavrin {

LiveStreams install_live_streams(web::Router& router, PublicationSources publication, ChartSources charts,
                                 PublicationOptions publication_options, ChartOptions chart_options) {
  LiveStreams streams;
  streams.publication = register_live_publication(router, std::move(publication), publication_options);
  streams.charts = std::make_unique<ChartRoutes>(std::move(charts), chart_options);
  streams.charts->register_routes(router);
  return streams;
}

}  // namespace tavrin
