#include "MainPosix.h"

int main(int argc, char** argv) { return Main::Main(argc, argv); }
