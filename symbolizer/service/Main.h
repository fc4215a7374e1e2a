#pragma once

namespace symbolizer {
// The whole process: 0 after an exit signal, 1 after a start-up failure.
int mainWithExitCode(int argc, char** argv);
}  // namespace symbolizer
