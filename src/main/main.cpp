/*
 * Hands the process entry to startup::main and returns its exit status.
 */
#include "main/startup.hpp"

int main(int argc, char** argv) {
  return plomix::startup::main(argc, argv);
}
