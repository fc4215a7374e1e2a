#include "Main.h"

int main(int argc, char** argv) { return symbolizer::mainWithExitCode(argc, argv); }
