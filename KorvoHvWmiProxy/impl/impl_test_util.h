#pragma once
// Helpers of the handler tests: commands run as a command processor runs
// them, against the private HostSim of the Hyper-V helper tests.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/Server/command_table.h"
#include "KorvoHvWmiProxy/hyperv/hyperv_test_util.h"

namespace impl_test {

// Outputs of a command in document order: each element by its name and
// "value" (a list as its items joined by ",").
using pairs_t = std::vector<std::pair<std::string, std::string>>;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Commands run as a command processor runs them, with a context of their own.
class CommandTest : public ProxyWmiTest {
protected:
    void SetUp() override {
        ProxyWmiTest::SetUp();
        context_ = std::make_shared<wmiproxy::CWmiProxyServerContext>();
    }
    void TearDown() override {
        context_.reset();
        ProxyWmiTest::TearDown();
    }

    pairs_t Run(wmiproxy::WmiProxyCommandHandler handler, const pairs_t& inputs = {}) {
        wrap::CInvokeInputArgs in;
        for (const auto& [name, value] : inputs) in.AddWString(name, util::Utf8ToWide(value));
        wrap::CInvokeOutputArgsBuilder out;
        wmiproxy::RunCommand(u"command", handler, in, out, context_);
        pairs_t result;
        for (TiXmlElement* e = out.root.element()->FirstChildElement(); e; e = e->NextSiblingElement()) {
            std::string value;
            if (const char* v = e->Attribute("value")) {
                value = v;
            } else {
                for (TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
                    value += std::string(value.empty() ? "" : ",") + c->Attribute("value");
            }
            result.emplace_back(e->Value(), value);
        }
        return result;
    }
    Outcome Fail(wmiproxy::WmiProxyCommandHandler handler, const pairs_t& inputs = {}) {
        return Catch([&] { Run(handler, inputs); });
    }

    std::shared_ptr<wmiproxy::CWmiProxyServerContext> context_;
};

}  // namespace impl_test
