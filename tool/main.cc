// tulkan: looks into the registry of services and pokes them.

#include <signal.h>

#include "tool/entry.h"

int main(int argc, char* argv[]) {
  // Output to a reader that went away must not end the tool with a signal: the tool ends as its
  // exit statuses say.
  signal(SIGPIPE, SIG_IGN);
  return tulkan::runTool(argc, argv);
}
