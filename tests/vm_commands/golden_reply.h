#pragma once
// A reply of the proxy program compared with a golden document of its
// outputs: both in the canonical form xmllint gives them (--c14n), the
// proxy's own Hvi_ state left out of the reply. Outputs whose names hold
// colons, which an XML reader that knows namespaces refuses, are read by
// python3's expat without namespace processing and compared as name and
// value lines. KORVO_UPDATE_GOLDEN=1 writes the golden files instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace proxy_e2e {

class GoldenReply {
public:
    // The folder where documents are written for the outside readers.
    explicit GoldenReply(std::string folder) : folder_(std::move(folder)) {}

    static std::string GoldenPath(const std::string& name) {
        return (std::filesystem::path(__FILE__).parent_path() / "golden" / name).string();
    }

    // The reply's outputs (in an "OutputArguments" root) as xmllint's
    // canonical form.
    std::string CanonicalOutputs(const std::string& document) const {
        const std::string reply = folder_ + "/reply-golden.xml", outputs = folder_ + "/outputs-golden.xml";
        std::ofstream(reply) << document;
        const std::string nodes = Run("xmllint --xpath \"/*/*[not(starts-with(name(), 'Hvi_'))]\" '" + reply +
                                      "' 2>/dev/null");
        std::ofstream(outputs) << "<OutputArguments>" << nodes << "</OutputArguments>";
        return Run("xmllint --c14n '" + outputs + "'");
    }
    std::string CanonicalFile(const std::string& file) const { return Run("xmllint --c14n '" + file + "'"); }

    // The reply's outputs as "name=value" lines, read by expat without
    // namespace processing (values with their line ends as "\n").
    std::string ExpatOutputs(const std::string& document) const {
        const std::string reply = folder_ + "/reply-expat.xml", script = folder_ + "/outputs.py";
        std::ofstream(reply) << document;
        std::ofstream(script) << "import sys, xml.parsers.expat\n"
                                 "depth = [0]\n"
                                 "def start(name, attrs):\n"
                                 "    depth[0] += 1\n"
                                 "    if depth[0] == 2 and not name.startswith('Hvi_'):\n"
                                 "        v = attrs.get('value', '').replace('\\n', '\\\\n')\n"
                                 "        sys.stdout.write(name + '=' + v + '\\n')\n"
                                 "def end(name):\n"
                                 "    depth[0] -= 1\n"
                                 "p = xml.parsers.expat.ParserCreate()\n"
                                 "p.StartElementHandler = start\n"
                                 "p.EndElementHandler = end\n"
                                 "p.ParseFile(open(sys.argv[1], 'rb'))\n";
        return Run("python3 '" + script + "' '" + reply + "'");
    }

    // Whether the reply's outputs are the golden document's.
    ::testing::AssertionResult Matches(const std::string& document, const std::string& name) const {
        const std::string golden = GoldenPath(name);
        const bool expat = name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
        const std::string actual = expat ? ExpatOutputs(document) : CanonicalOutputs(document);
        if (std::getenv("KORVO_UPDATE_GOLDEN")) {
            std::ofstream(golden) << (expat ? actual : actual + "\n");
            return ::testing::AssertionSuccess() << "written";
        }
        std::string expected;
        if (expat) {
            std::ifstream in(golden);
            expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            expected = CanonicalFile(golden);
        }
        if (!expected.empty() && expected == actual) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << name << " differs:\nexpected: " << expected << "\nactual:   " << actual;
    }

private:
    static std::string Run(const std::string& command) {
        std::string text;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
            pclose(p);
        }
        return text;
    }

    std::string folder_;
};

}  // namespace proxy_e2e
