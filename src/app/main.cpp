#include "platform.h"
#include "run_driver.h"

int main(int argc, char** argv) {
  platform_prepare_console();
  run_keldravon(argc, argv);
}
