// nodedump/main.cpp - entry of the nodedump program.
#include "nodedump/nodeDump.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  os::takeArguments(argc, argv);
  return nodedump::nodedumpMain(argc, argv);
}
