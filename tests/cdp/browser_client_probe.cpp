// Launches a browser with a page and then waits to be killed: the test of what a killed
// program leaves behind. Argument: the folder for throw-away profiles.
#include <chrono>
#include <cstdio>
#include <thread>

#include "page_capture/browser_client.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vantrel::cdp::ClientTuning tuning;
  tuning.profile_root = argv[1];
  vantrel::cdp::Client client(tuning);
  client.start();
  client.launch({});
  client.new_page();
  std::fputs("ready", stdout);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
