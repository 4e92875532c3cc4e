// The build step that checks the module rule (cmake/check_modules.py), run on
// small source trees of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Module {
    std::string kind;  // "module", "standin", "image", "harness" or "program"
    std::string name;
    std::string dir;
    std::string deps;  // ';'-separated, as CMake lists them
    std::string testDeps;
    std::string sources;     // a program's sources, relative to the tree
    std::string links = {};  // what a stand-in links
};

struct Outcome {
    int code = -1;
    std::string errors;
};

// A source tree in a temporary folder, its declarations, and the check run on them.
class Tree {
public:
    Tree() {
        char templ[] = "/tmp/korvo-module-check-XXXXXX";
        root_ = ::mkdtemp(templ);
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    void Write(const std::string& relative, const std::string& text) {
        fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
        std::ofstream(root_ + "/" + relative) << text;
    }
    void Declare(const Module& m) {
        fs::create_directories(root_ + "/" + m.dir);
        std::string sources;
        for (std::size_t start = 0; start < m.sources.size();) {
            std::size_t end = m.sources.find(';', start);
            if (end == std::string::npos) end = m.sources.size();
            sources += (sources.empty() ? "" : ";") + root_ + "/" + m.sources.substr(start, end - start);
            start = end + 1;
        }
        manifest_ += m.kind + "|" + m.name + "|" + root_ + "/" + m.dir + "|" + m.deps + "|" + m.testDeps + "|" +
                     sources + "|" + m.links + "\n";
    }
    void Library(const std::string& module, const std::string& archive) { libraries_ += module + "|" + archive + "\n"; }
    // Compiles the C source `relative` of the tree into the archive `name`.
    std::string Archive(const std::string& relative, const std::string& name) {
        const std::string object = root_ + "/" + name + ".o", archive = root_ + "/" + name + ".a";
        EXPECT_EQ(Run("cc -c -o '" + object + "' '" + root_ + "/" + relative + "' && ar rcs '" + archive + "' '" +
                      object + "'")
                      .code,
                  0);
        return archive;
    }
    const std::string& Root() const { return root_; }

    Outcome Check() {
        std::ofstream(root_ + "/declarations.txt")
            << manifest_ << "hostsim-leaves|pal_hostroot;pal_textcodec\nhostsim-clients|pal_wmi\n";
        std::ofstream(root_ + "/libraries.txt") << libraries_;
        const std::string stamp = root_ + "/checked.stamp";
        Outcome o = Run("python3 '" KORVO_CHECK_MODULES_SCRIPT "' '" + root_ + "' '" + root_ + "/declarations.txt' '" +
                        root_ + "/libraries.txt' nm '" + stamp + "' 2>&1");
        EXPECT_EQ(o.code == 0, fs::exists(stamp)) << o.errors;
        return o;
    }

private:
    static Outcome Run(const std::string& command) {
        Outcome o;
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) return o;
        std::array<char, 4096> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.errors.append(buf.data(), n);
        const int status = ::pclose(p);
        o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return o;
    }

    std::string root_;
    std::string manifest_;
    std::string libraries_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small platform layer, simulated host and common library.
void Populate(Tree& t) {
    t.Write("Pal/include/windows.h", "#include \"Pal/base/types.h\"\n#include \"Pal/registry/winreg.h\"\n");
    t.Write("Pal/include/winreg.h", "#include <windows.h>\n#include \"Pal/registry/winreg.h\"\n");
    t.Write("Pal/base/types.h", "");
    t.Write("Pal/registry/winreg.h", "#include \"Pal/base/types.h\"\n");
    t.Write("Pal/hostroot/hostroot.h", "");
    t.Write("HostSim/cim/cim.h", "");
    t.Write("Basekit/runtime/format.h", "");
    t.Write("tests/support/test_support.h", "");
    t.Declare({"module", "pal_base", "Pal/base", "", "", ""});
    t.Declare({"module", "pal_registry", "Pal/registry", "pal_base", "", ""});
    t.Declare({"module", "pal_hostroot", "Pal/hostroot", "", "", ""});
    t.Declare({"module", "hostsim_cim", "HostSim/cim", "", "", ""});
    t.Declare({"module", "basekit_runtime", "Basekit/runtime", "pal_base", "", ""});
}

// One module and one file of it, added to a populated tree, and what the check says.
struct Case {
    const char* name;
    Module module;
    const char* file;
    const char* text;
    const char* error;  // nullptr: the check passes
};

void CheckCases(std::span<const Case> cases, const std::function<void(Tree&)>& more = {}) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        Populate(t);
        if (more) more(t);
        t.Declare(c.module);
        t.Write(c.file, c.text);
        const Outcome o = t.Check();
        if (!c.error) {
            EXPECT_EQ(o.code, 0) << o.errors;
        } else {
            EXPECT_NE(o.code, 0);
            EXPECT_TRUE(Has(o.errors, c.error)) << o.errors;
        }
    }
}

TEST(ModuleCheck, IncludesAndDeclarations) {
    const Case cases[] = {
        {"a declared module",
         {"module", "basekit_reg", "Basekit/reg", "basekit_runtime;pal_base", "", ""},
         "Basekit/reg/reg.cpp",
         "#include \"Basekit/runtime/format.h\"\n#include <windows.h>\n#include <map>\n",
         nullptr},
        {"an undeclared module",
         {"module", "basekit_reg", "Basekit/reg", "pal_base", "", ""},
         "Basekit/reg/reg.cpp",
         "#include <vector>\n#include \"Basekit/runtime/format.h\"\n",
         "Basekit/reg/reg.cpp:2: includes Basekit/runtime/format.h of basekit_runtime, which basekit_reg does not "
         "declare"},
        {"a header of the module counts too",
         {"module", "basekit_reg", "Basekit/reg", "", "", ""},
         "Basekit/reg/reg.h",
         "#include \"Pal/base/types.h\"\n",
         "Basekit/reg/reg.h:1: includes Pal/base/types.h of pal_base"},
        {"a Windows header stands for its facility",
         {"module", "basekit_reg", "Basekit/reg", "pal_base", "", ""},
         "Basekit/reg/reg.cpp",
         "#include <winreg.h>\n",
         "includes Pal/include/winreg.h of pal_registry"},
        {"the Windows base header stands for the base",
         {"module", "basekit_reg", "Basekit/reg", "pal_registry", "", ""},
         "Basekit/reg/reg.cpp",
         "#include <windows.h>\n",
         "includes Pal/include/windows.h of pal_base,"},
        {"tests may use their test modules and the test support",
         {"module", "basekit_reg", "Basekit/reg", "", "basekit_runtime", ""},
         "Basekit/reg/reg_test.cpp",
         "#include \"Basekit/runtime/format.h\"\n#include \"tests/support/test_support.h\"\n",
         nullptr},
        {"the library may not use the test modules",
         {"module", "basekit_reg", "Basekit/reg", "", "basekit_runtime", ""},
         "Basekit/reg/reg.cpp",
         "#include \"Basekit/runtime/format.h\"\n",
         "of basekit_runtime, which basekit_reg"},
        {"nor the test support",
         {"module", "basekit_reg", "Basekit/reg", "", "", ""},
         "Basekit/reg/reg.cpp",
         "#include \"tests/support/test_support.h\"\n",
         "of korvo_testsupport, which basekit_reg does not declare"},
        {"a program declares what its sources include",
         {"program", "regtool", "tools/reg", "pal_base", "", "tools/reg/main.cpp"},
         "tools/reg/main.cpp",
         "#include \"Pal/registry/winreg.h\"\n",
         "of pal_registry, which regtool does not declare"},
        {"Basekit uses no HostSim module",
         {"module", "basekit_reg", "Basekit/reg", "hostsim_cim", "", ""},
         "Basekit/reg/reg.cpp",
         "",
         "basekit_reg (Basekit) must not use hostsim_cim (HostSim)"},
        {"HostSim uses the Pal's leaves",
         {"module", "hostsim_wire", "HostSim/wire", "hostsim_cim;pal_hostroot", "", ""},
         "HostSim/wire/wire.cpp",
         "#include \"Pal/hostroot/hostroot.h\"\n",
         nullptr},
        {"HostSim uses no other Pal module",
         {"module", "hostsim_wire", "HostSim/wire", "pal_base", "", ""},
         "HostSim/wire/wire.cpp",
         "",
         "hostsim_wire (HostSim) must not use pal_base (Pal)"},
        {"a stand-in system library includes what the Pal declares",
         {"standin", "clusapi", "HostSim/clusapi", "pal_registry", "", ""},
         "HostSim/clusapi/clusapi.cpp",
         "#include \"Pal/registry/winreg.h\"\n",
         nullptr},
        {"the Pal does not reach up",
         {"module", "pal_files", "Pal/files", "basekit_runtime", "", ""},
         "Pal/files/files.cpp",
         "",
         "pal_files (Pal) must not use basekit_runtime (Basekit)"},
        {"no module is found by testing for it",
         {"module", "pal_files", "Pal/files", "$<TARGET_NAME_IF_EXISTS:pal_base>", "", ""},
         "Pal/files/files.cpp",
         "",
         "pal_files finds a dependency by other means than its name"},
        {"nor by a linker option",
         {"module", "pal_files", "Pal/files", "-Wl,--undefined=anchor", "", ""},
         "Pal/files/files.cpp",
         "",
         "finds a dependency by other means than its name: -Wl,--undefined=anchor"},
    };
    CheckCases(cases);
}

TEST(ModuleCheck, OneProgramDoesNotReachIntoAnother) {
    const Case cases[] = {
        {"a header of another program's folder",
         {"module", "svc_client", "KorvoSvc/client", "proxy_wire", "", ""},
         "KorvoSvc/client/client.cpp",
         "#include \"KorvoSvc/client/client.h\"\n#include \"KorvoProxy/wire/wire.h\"\n",
         "KorvoSvc/client/client.cpp:2: includes KorvoProxy/wire/wire.h of another program's folder "
         "(program:KorvoProxy)"},
        {"its tests neither",
         {"module", "svc_client", "KorvoSvc/client", "", "proxy_wire", ""},
         "KorvoSvc/client/client_test.cpp",
         "#include \"KorvoProxy/wire/wire.h\"\n",
         "KorvoSvc/client/client_test.cpp:1: includes KorvoProxy/wire/wire.h of another program's folder"},
        {"nor a sub-folder of the other program's module",
         {"module", "svc_client", "KorvoSvc/client", "", "", ""},
         "KorvoSvc/client/client.cpp",
         "#include \"KorvoProxy/wire/notes/notes.h\"\n",
         "includes KorvoProxy/wire/notes/notes.h of another program's folder"},
        {"nor a header of a sub-folder of its own module",
         {"module", "svc_client", "KorvoSvc/client", "", "", ""},
         "KorvoSvc/client/detail/client_detail.h",
         "#include \"KorvoProxy/wire/wire.h\"\n",
         "KorvoSvc/client/detail/client_detail.h:1: includes KorvoProxy/wire/wire.h of another program's folder"},
        {"nor a header named from the tree's root with angle brackets",
         {"module", "svc_client", "KorvoSvc/client", "", "", ""},
         "KorvoSvc/client/client.cpp",
         "#include <KorvoProxy/wire/wire.h>\n",
         "KorvoSvc/client/client.cpp:1: includes KorvoProxy/wire/wire.h of another program's folder"},
        {"nor an entry source in the module's folder",
         {"module", "svc_client", "KorvoSvc/client", "", "", ""},
         "KorvoSvc/client/client_main.cpp",
         "#include \"KorvoProxy/wire/wire.h\"\n",
         "KorvoSvc/client/client_main.cpp:1: includes KorvoProxy/wire/wire.h of another program's folder"},
        {"nor a header of another suffix",
         {"module", "svc_client", "KorvoSvc/client", "", "", ""},
         "KorvoSvc/client/client.hpp",
         "#include \"KorvoProxy/wire/wire.h\"\n",
         "KorvoSvc/client/client.hpp:1: includes KorvoProxy/wire/wire.h of another program's folder"},
        {"a benchmark or fuzz target uses both programs",
         {"harness", "korvo_fuzz", "fuzz", "", "", ""},
         "fuzz/road_fuzz.cpp",
         "#include \"KorvoProxy/wire/wire.h\"\n#include \"KorvoSvc/server/server.h\"\n",
         nullptr},
        {"a module of another program's folder is not declared",
         {"module", "svc_client", "KorvoSvc/client", "proxy_wire", "", ""},
         "KorvoSvc/client/client.cpp",
         "",
         "KorvoSvc/client: svc_client must not use proxy_wire of another program's folder (program:KorvoProxy)"},
        {"not even by its tests",
         {"module", "svc_client", "KorvoSvc/client", "", "proxy_wire", ""},
         "KorvoSvc/client/client.cpp",
         "",
         "svc_client must not use proxy_wire of another program's folder"},
        {"the tests share what both programs use through the contract below them",
         {"module", "svc_client", "KorvoSvc/client", "", "basekit_contract", ""},
         "KorvoSvc/client/client_test.cpp",
         "#include \"Basekit/contract/contract.h\"\n#include \"KorvoSvc/client/client.h\"\n",
         nullptr},
        {"a program's image is carried by the others",
         {"module", "svc_client", "KorvoSvc/client", "recorder_image", "", ""},
         "KorvoSvc/client/client.cpp",
         "#include \"KorvoRecorder/image/image.h\"\n",
         nullptr},
        {"a cross-component test uses both programs",
         {"module", "tests_road", "tests/road", "svc_server;proxy_wire", "", ""},
         "tests/road/road_test.cpp",
         "#include \"KorvoProxy/wire/wire.h\"\n#include \"KorvoSvc/server/server.h\"\n",
         nullptr},
    };
    // Two programs, one's image and the contract between them below both.
    CheckCases(cases, [](Tree& t) {
        t.Write("KorvoSvc/client/client.h", "");
        t.Write("KorvoProxy/wire/wire.h", "");
        t.Write("KorvoProxy/wire/notes/notes.h", "");
        t.Write("KorvoRecorder/image/image.h", "");
        t.Write("Basekit/contract/contract.h", "");
        t.Write("KorvoSvc/server/server.h", "");
        t.Declare({"module", "svc_server", "KorvoSvc/server", "", "", ""});
        t.Declare({"module", "svc", "KorvoSvc", "", "", ""});  // what no module below it holds
        t.Declare({"module", "proxy_wire", "KorvoProxy/wire", "", "", ""});
        t.Declare({"image", "recorder_image", "KorvoRecorder/image", "", "", ""});
        t.Declare({"module", "basekit_contract", "Basekit/contract", "", "", ""});
    });
}

TEST(ModuleCheck, WhatTheCheckCannotFollowOrWhatNoModuleOwnsFails) {
    const Case cases[] = {
        {"an include of a macro",
         {"module", "basekit_reg", "Basekit/reg", "basekit_runtime", "", ""},
         "Basekit/reg/reg.cpp",
         "#define FORMAT \"Basekit/runtime/format.h\"\n#include FORMAT\n",
         "Basekit/reg/reg.cpp:2: includes FORMAT by a form the check cannot follow"},
        {"an include of the next file of a name",
         {"module", "basekit_reg", "Basekit/reg", "", "", ""},
         "Basekit/reg/reg.h",
         "#include_next <map>\n",
         "Basekit/reg/reg.h:1: includes <map> by a form the check cannot follow"},
        {"a test for a file",
         {"module", "basekit_reg", "Basekit/reg", "", "", ""},
         "Basekit/reg/reg.cpp",
         "#if __has_include(\"KorvoSvc/client/client.h\")\n#endif\n",
         "Basekit/reg/reg.cpp:1: tests for a file with __has_include"},
        {"a test for a file in a fuzz target",
         {"harness", "korvo_fuzz", "fuzz", "", "", ""},
         "fuzz/reg_fuzz.cpp",
         "#if defined(__has_include) && __has_include(<windows.h>)\n#endif\n",
         "fuzz/reg_fuzz.cpp:1: tests for a file with __has_include"},
        {"a file that no module owns",
         {"module", "basekit_reg", "Basekit/reg", "", "", ""},
         "Basekit/stray/stray.h",
         "",
         "Basekit/stray/stray.h:1: lies in no module"},
        {"a service module that uses the simulated host",
         {"module", "svc_vms", "KorvoSvc/vms", "hostsim_cim", "", ""},
         "KorvoSvc/vms/vms.cpp",
         "#include \"HostSim/cim/cim.h\"\n",
         "svc_vms (program:KorvoSvc) must not use hostsim_cim (HostSim)"},
        {"its tests may run one",
         {"module", "svc_vms", "KorvoSvc/vms", "", "hostsim_cim", ""},
         "KorvoSvc/vms/vms_test.cpp",
         "#include \"HostSim/cim/cim.h\"\n",
         nullptr},
        {"a Pal facility that is no client of the simulated host",
         {"module", "pal_files", "Pal/files", "hostsim_cim", "", ""},
         "Pal/files/files.cpp",
         "#include \"HostSim/cim/cim.h\"\n",
         "pal_files (Pal) must not use hostsim_cim (HostSim)"},
        {"a client of it",
         {"module", "pal_wmi", "Pal/wmi", "hostsim_cim", "", ""},
         "Pal/wmi/wmi.cpp",
         "#include \"HostSim/cim/cim.h\"\n",
         nullptr},
        {"a stand-in that declares what it does not link",
         {"standin", "clusapi", "HostSim/clusapi", "pal_registry;hostsim_cim", "", "", "korvo_options"},
         "HostSim/clusapi/clusapi.cpp",
         "#include \"Pal/registry/winreg.h\"\n#include \"HostSim/cim/cim.h\"\n",
         "clusapi declares hostsim_cim, which it does not link"},
        {"a stand-in that links what it does not declare",
         {"standin", "clusapi", "HostSim/clusapi", "hostsim_cim", "", "", "korvo_options;hostsim_cim;pal_hostroot"},
         "HostSim/clusapi/clusapi.cpp",
         "#include \"HostSim/cim/cim.h\"\n",
         "clusapi links pal_hostroot, which it does not declare"},
        {"a stand-in that links what it declares",
         {"standin", "clusapi", "HostSim/clusapi", "pal_registry;hostsim_cim", "", "", "korvo_options;hostsim_cim"},
         "HostSim/clusapi/clusapi.cpp",
         "#include \"Pal/registry/winreg.h\"\n#include \"HostSim/cim/cim.h\"\n",
         nullptr},
    };
    CheckCases(cases);
}

TEST(ModuleCheck, ADeclarationThatNothingUsesIsListedWithoutFailing) {
    Tree t;
    Populate(t);
    t.Declare({"module", "basekit_reg", "Basekit/reg", "basekit_runtime;pal_registry", "", ""});
    t.Write("Basekit/reg/reg.cpp", "#include \"Pal/registry/winreg.h\"\n");
    const Outcome o = t.Check();
    EXPECT_EQ(o.code, 0) << o.errors;
    EXPECT_TRUE(Has(o.errors, "basekit_reg declares basekit_runtime, which nothing of it uses")) << o.errors;
    EXPECT_FALSE(Has(o.errors, "declares pal_registry")) << o.errors;
}

TEST(ModuleCheck, AFunctionOfAnUndeclaredLibraryFailsTheCheck) {
    Tree t;
    Populate(t);
    // The user declares the function itself, so no include shows the use.
    t.Write("Pal/registry/reg.c", "int RegOpen(void) { return 5; }\n");
    t.Write("Basekit/reg/reg.c", "int RegOpen(void);\nint Use(void) { return RegOpen(); }\n");
    t.Declare({"module", "basekit_reg", "Basekit/reg", "pal_base", "", ""});
    t.Library("pal_registry", t.Archive("Pal/registry/reg.c", "pal_registry"));
    t.Library("basekit_reg", t.Archive("Basekit/reg/reg.c", "basekit_reg"));
    Outcome o = t.Check();
    EXPECT_NE(o.code, 0);
    EXPECT_TRUE(Has(o.errors, "Basekit/reg: basekit_reg uses RegOpen of pal_registry without declaring it"))
        << o.errors;

    Tree declared;
    Populate(declared);
    declared.Write("Pal/registry/reg.c", "int RegOpen(void) { return 5; }\n");
    declared.Write("Basekit/reg/reg.c", "int RegOpen(void);\nint Use(void) { return RegOpen(); }\n");
    declared.Declare({"module", "basekit_reg", "Basekit/reg", "pal_registry", "", ""});
    declared.Library("pal_registry", declared.Archive("Pal/registry/reg.c", "pal_registry"));
    declared.Library("basekit_reg", declared.Archive("Basekit/reg/reg.c", "basekit_reg"));
    o = declared.Check();
    EXPECT_EQ(o.code, 0) << o.errors;
}

}  // namespace
