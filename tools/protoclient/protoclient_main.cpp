/*
 * Passes the arguments after the program name to Run and returns its exit code.
 */
#include <iostream>

#include "tools/protoclient/protoclient.h"

int main(int argc, char** argv) {
    return tools::protoclient::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
