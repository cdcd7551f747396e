// tulkan: looks into the registry of services and pokes them.

#include <signal.h>

#include "platform/text.h"
#include "tool/entry.h"

int main(int argc, char* argv[]) {
  // Output to a reader that went away is dropped; it must not end the tool with a signal.
  signal(SIGPIPE, SIG_IGN);
  const int status = tulkan::runTool(argc, argv);
  tulkan::aout.flush();
  return status;
}
