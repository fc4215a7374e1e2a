#pragma once

#include "Options.h"
#include "StatusCode.h"

// The command-line clients of the running service and of its stored configuration. Each prints
// its outcome on standard output and returns the command's status; a command that did not
// reach its end returns a failing status.
namespace ServiceCommsFunctions {

// status: asks the service (command 11) and prints its answer in the chosen form.
StatusCode GetStatus(Options::StatusOutput output, const std::string& qaParameters);
// diagnostics: the service writes an archive and names it (command 7).
StatusCode CreateDiagnostics();
// send metadata: the service sends its metadata document at once (command 8); logged only.
StatusCode SendMetadata();
// inspect: the stored configuration as YAML with its secrets redacted.
StatusCode InspectConfig();
// stop and uninstall: asks the service to stop (command 4).
StatusCode SendStop(bool uninstall);
// verify: Unreachable when the service does not answer, else its health (0 healthy).
StatusCode SendHealthCheck();

}  // namespace ServiceCommsFunctions
