// nodedump/main.cpp - entry of the nodedump program.
#include "nodedump/nodeDump.h"

int main(int argc, char** argv) { return nodedump::nodedumpMain(argc, argv); }
