#include <iostream>

#include "tools/regtool/regtool.h"

int main(int argc, char** argv) {
    return tools::regtool::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
