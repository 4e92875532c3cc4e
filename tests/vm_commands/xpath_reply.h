#pragma once
// A reply of the proxy program read by xmllint: XPath expressions over the
// document, the names of its outputs and the items of a list output.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace proxy_e2e {

class XPathReply {
public:
    // The folder where the document is written for xmllint.
    explicit XPathReply(std::string folder) : file_(std::move(folder) + "/golden.xml") {}

    // What xmllint makes of the expression (in double quotes on its command line).
    std::string XPath(const std::string& document, const std::string& expression) const {
        std::ofstream(file_) << document;
        const std::string command = "xmllint --xpath \"" + expression + "\" '" + file_ + "'";
        std::string text;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
            pclose(p);
        }
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string Value(const std::string& document, const std::string& output) const {
        return XPath(document, "string(/*/" + output + "/@value)");
    }
    // The names of the outputs, in order, the proxy's own left out.
    std::vector<std::string> Names(const std::string& document) const {
        const std::string own = "/*/*[not(starts-with(name(), 'Hvi_'))]";
        const int count = std::stoi(XPath(document, "count(" + own + ")"));
        std::vector<std::string> names;
        for (int i = 1; i <= count; ++i)
            names.push_back(XPath(document, "name((" + own + ")[" + std::to_string(i) + "])"));
        return names;
    }
    std::vector<std::string> Items(const std::string& document, const std::string& output) const {
        const int count = std::stoi(XPath(document, "count(/*/" + output + "/*)"));
        std::vector<std::string> items;
        for (int i = 1; i <= count; ++i)
            items.push_back(XPath(document, "string(/*/" + output + "/*[" + std::to_string(i) + "]/@value)"));
        return items;
    }

private:
    std::string file_;
};

}  // namespace proxy_e2e
