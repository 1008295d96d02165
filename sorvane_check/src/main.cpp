/*
 * Runs the album check and returns its status to the shell.
 */
#include <iostream>

#include "sorvane_check/output.hpp"

int main(int argc, char** argv) { return sorvane_check::run_check(argc, argv, std::cout, std::cerr); }
