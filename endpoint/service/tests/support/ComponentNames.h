#pragma once

#include <string>
#include <vector>

// The components of the service in the order they start and in the order a shutdown stops them.
inline const std::vector<std::string> kStartOrder = {
    "logging",           "documentLogging",  "comms",           "policy",
    "metadata",          "qa",               "rulesEngine",     "diz",
    "events",            "alerts",           "endUserNotification", "fileScore",
    "fileCache",         "memoryProtection", "hostIsolation",   "endpointDiagnostics",
    "utilizationLimits", "cloudServices",    "impactMonitor",   "responseActions",
    "serviceComms",      "agentComms"};

inline const std::vector<std::string> kStopOrder = {
    "policy",            "agentComms",       "alerts",          "cloudServices",
    "diz",               "endUserNotification", "endpointDiagnostics", "events",
    "fileCache",         "fileScore",        "hostIsolation",   "impactMonitor",
    "memoryProtection",  "metadata",         "qa",              "responseActions",
    "rulesEngine",       "serviceComms",     "utilizationLimits", "comms",
    "documentLogging",   "logging"};
