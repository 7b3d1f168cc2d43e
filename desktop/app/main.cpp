/*
 * Hands over to zarvik::Run and reports success once it returns.
 */
#include "app/run.hpp"

int main() {
  zarvik::Run();
  return 0;
}
