#pragma once

#include <string>

#include "Context.h"
#include "HttpServer.h"

namespace symbolizer::metrics {

// "/metrics" in the text exposition and the profiling routes under "/debug/pprof/"; 404 else.
http::Response PrometheusHandler(const http::Request& request);
// The agent metrics document, for every method and path.
http::Response MetricsHandler(const http::Request& request);

// Serves until stop ends or serving fails; returns then.
void PrometheusServer(const std::string& address, const trovex::ContextPtr& stop);
// Listens and returns: serving and the reaction to stop run on threads of their own. An address
// starting with "unix" is a URL whose path is the socket.
trovex::Error ExpvarServer(const std::string& address, const trovex::ContextPtr& stop);
// Joins the threads of the expvar endpoints whose stop signal has fired; waits for the others.
void WaitExpvarServers();

}  // namespace symbolizer::metrics
