#pragma once

// The help screen of norvane-endpoint, on standard output.
namespace Usage {

void PrintUsage();

}  // namespace Usage
