#pragma once
// What the tests of the volume procedures share: calling a procedure through
// a dispatcher and reading its outputs, and the warnings of the section "cli".
#include <map>
#include <string>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"

namespace volumes_test {

// The outputs of a call: a scalar by its "value", a list by its children's,
// and the document as the builder prints it.
struct Outputs {
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> lists;
    std::string xml;
};

inline Outputs Call(CHvInvokeDispatcher& dispatcher, const char16_t* name, const std::string& inputs = "") {
    wrap::CInvokeOutputArgsBuilder out;
    dispatcher.Invoke(name, wrap::CInvokeInputArgs(util::Utf8ToWide("<InputArguments>" + inputs + "</InputArguments>")),
                      out);
    Outputs outputs;
    for (TiXmlElement* e = out.root.element()->FirstChildElement(); e; e = e->NextSiblingElement()) {
        outputs.names.push_back(e->Value());
        if (e->Attribute("value")) outputs.values[e->Value()] = e->Attribute("value");
        auto& list = outputs.lists[e->Value()];
        for (TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            list.push_back(c->Attribute("value") ? c->Attribute("value") : "<none>");
    }
    TiXmlPrinter printer;
    out.root.element()->Accept(&printer);
    outputs.xml = printer.CStr();
    return outputs;
}

inline std::string Arg(const std::string& name, const std::string& value) {
    return "<" + name + " value=\"" + value + "\"/>";
}

// The warnings of the section "cli" in a capture, without their prefix.
inline std::vector<std::string> CliWarnings(logging::scoped_log_capture_t& capture) {
    const std::string prefix = "cli      | WARN|";
    std::vector<std::string> lines;
    for (const std::string& line : capture.receiver().lines())
        if (const auto at = line.find(prefix); at != std::string::npos)
            lines.push_back(line.substr(at + prefix.size()));
    return lines;
}

}  // namespace volumes_test
