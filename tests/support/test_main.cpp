/*
 * Starts a test program as a registered child role or, without the child arguments, as the
 * GoogleTest runner.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace korvo::test {
std::map<std::string, ChildMain>& ChildRoles() {
    // Built at its first use, so registrars in other files can add roles during static
    // initialization, in whatever order that runs.
    static std::map<std::string, ChildMain> roles;
    return roles;
}
}  // namespace korvo::test

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--korvo-child") == 0) {
        auto& roles = korvo::test::ChildRoles();
        auto it = roles.find(argv[2]);
        if (it == roles.end()) return 97;
        std::vector<std::string> args(argv + 3, argv + argc);
        return it->second(args);
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
