#include "app/run.hpp"

int main(int argc, char** argv) {
  zarvik::Run(argc, argv);
  return 0;
}
