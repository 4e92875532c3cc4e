#pragma once
// Helpers of the reference point and collection command tests: inputs with
// lists, outputs with lists and trees, the sample host's paths, and the
// in-parameters a method of the host was called with.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/methods2015.h"

namespace impl_test {

inline constexpr char16_t kCluster[] = u"root\\hypervcluster\\v2";
inline constexpr char kAlphaText[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
inline constexpr char kBetaPath[] =
    "Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
// The collection of machines of the variant whose name holds a tab and quotes.
inline constexpr char kNightlyId[] = "B0000000-0000-4000-8000-000000000002";
inline constexpr char kNightlyPath[] =
    "Msvm_VirtualSystemCollection.CollectionID=\"B0000000-0000-4000-8000-000000000002\"";

// A list input: its name and items.
using lists_t = std::vector<std::pair<std::string, std::vector<std::string>>>;

class Methods2015Test : public CommandTest {
protected:
    using M = wmiproxy::methods::CHvWmiMethods2015;

    void TearDown() override {
        wmiproxy::methods::SetConversionDelaySleep(nullptr);
        CommandTest::TearDown();
    }

    // The outputs in document order: a scalar by its "value", a list by its
    // items joined by ",", a tree as "<group>(<member>,...)" joined by ";".
    pairs_t Call(wmiproxy::WmiProxyCommandHandler handler, const pairs_t& scalars, const lists_t& lists = {}) {
        wrap::CInvokeInputArgs in;
        for (const auto& [name, value] : scalars) in.AddWString(name, util::Utf8ToWide(value));
        for (const auto& [name, items] : lists) {
            std::vector<std::u16string> wide;
            for (const auto& item : items) wide.push_back(util::Utf8ToWide(item));
            in.SetWStringList(name, wide);
        }
        wrap::CInvokeOutputArgsBuilder out;
        wmiproxy::RunCommand(u"command", handler, in, out, context_);
        pairs_t result;
        for (TiXmlElement* e = out.root.element()->FirstChildElement(); e; e = e->NextSiblingElement())
            result.emplace_back(e->Value(), Flatten(e));
        return result;
    }
    Outcome Refused(wmiproxy::WmiProxyCommandHandler handler, const pairs_t& scalars, const lists_t& lists = {}) {
        return Catch([&] { Call(handler, scalars, lists); });
    }
    // The value of the first output of the name, or "<none>".
    static std::string Out(const pairs_t& outputs, const std::string& name) {
        for (const auto& [n, v] : outputs)
            if (n == name) return v;
        return "<none>";
    }

    void LoadCollections() { Load(ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/collections.xml")); }

    // From now on the in-parameters of the method of the class are kept (in
    // the order of the calls) before the host runs it.
    const std::vector<hostsim::cim::ObjectPtr>& Record(const char16_t* cls, const char16_t* method,
                                                       const char16_t* ns = kV2) {
        auto calls = std::make_shared<Calls>();
        hostsim::Host& host = Sim().Engine();
        hostsim::cim::ClassDefPtr def = host.WithRepository(
            [&](hostsim::cim::Repository& repo) { return repo.Find(ns)->FindClass(cls); });
        const hostsim::MethodHandler run = *host.Providers().Find(ns, *def, method);
        host.Providers().Register(ns, cls, method, [calls, run](hostsim::MethodContext& c) {
            {
                std::lock_guard<std::mutex> lock(calls->lock);
                calls->in.push_back(c.in);
            }
            return run(c);
        });
        recorded_.push_back(calls);
        return calls->in;
    }
    // A text property of a recorded in-parameter object, "<null>" when null.
    static std::u16string InText(const hostsim::cim::ObjectPtr& in, const char16_t* name) {
        const hostsim::cim::Value* v = in->Find(name);
        if (!v || v->IsNull()) return u"<null>";
        return hostsim::cim::IsTextType(v->Type()) ? v->AsText() : hostsim::cim::ScalarText(v->Get(), v->Type());
    }

    // Jobs of the method end in the state after one read in state 4.
    void ScriptJobs(const char16_t* method, std::uint16_t finalState = 7, std::uint16_t errorCode = 0,
                    const char16_t* description = u"", const char16_t* ns = kV2) {
        hostsim::JobScriptRule rule;
        rule.nameSpace = ns;
        rule.method = method;
        rule.script.steps = {{4, 50, 1, 0}};
        rule.script.finalState = finalState;
        rule.script.errorCode = errorCode;
        rule.script.errorDescription = description;
        ASSERT_EQ(Wmi().SetJobScript(rule), hostsim::wbem::kOk);
    }

private:
    struct Calls {
        std::mutex lock;
        std::vector<hostsim::cim::ObjectPtr> in;
    };

    static std::string Flatten(TiXmlElement* e) {
        if (const char* v = e->Attribute("value")) return v;
        std::string text;
        for (TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
            if (const char* v = c->Attribute("value")) {
                text += (text.empty() ? "" : ",") + std::string(v);
                continue;
            }
            std::string members;
            for (TiXmlElement* m = c->FirstChildElement(); m; m = m->NextSiblingElement())
                members += (members.empty() ? "" : ",") + std::string(m->Attribute("Id"));
            text += (text.empty() ? "" : ";") + std::string(c->Attribute("Id")) + "(" + members + ")";
        }
        return text;
    }

    std::vector<std::shared_ptr<Calls>> recorded_;
};

}  // namespace impl_test
