/*
 * Drives cluster commands of the proxy program and gives the tests plain values to compare.
 * ClusterEndToEnd starts its private host from the cluster fixture directory, sends a command
 * through Run, which checks the reply's state and flattens its XML into name and value pairs in
 * document order, and lets WithCluster reach the cluster state behind the command. Tests therefore
 * check both the reply and what the cluster holds.
 */
#pragma once
// The proxy program in standard-I/O mode on a private HostSim whose host is
// a node of the cluster fixture.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "HostSim/cluster/cluster.h"
#include "HostSim/host/host.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace cluster_e2e {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

// The value goes in unescaped, so a caller whose text holds a double quote must pass it as &quot;
// itself.
inline std::string Arg(const std::string& name, const std::string& value) {
    return "<" + name + " value=\"" + value + "\"/>";
}

class ClusterEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.cluster = hostsim::cluster::ClusterFixtureDir();
        return options;
    }
    // The outputs of a command that succeeded, each list as its items joined by "|".
    pairs_t Run(const std::string& name, const std::string& inputs = "") {
        const std::string reply = Command(name, inputs);
        EXPECT_EQ(State(reply), "Succeeded") << name << "\n" << reply;
        wrap::CInvokeOutputArgs parsed(util::Utf8ToWide(reply));
        pairs_t outputs;
        TiXmlElement* root = parsed.document->RootElement();
        for (TiXmlElement* e = root ? root->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
            const std::string element = e->Value();
            // Asking rfind for position 0 tests the prefix only.
            if (element.rfind("Hvi_", 0) == 0) continue;
            std::string value;
            if (const char* v = e->Attribute("value")) {
                value = v;
            } else {
                // Children with values a and b give "a|b"; an element without children gives an
                // empty string.
                bool first = true;
                for (TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement(), first = false)
                    value += (first ? "" : "|") + std::string(c->Attribute("value") ? c->Attribute("value") : "");
            }
            outputs.emplace_back(element, value);
        }
        return outputs;
    }
    template <class F>
    auto WithCluster(F&& f) {
        return Sim().Engine().Cluster().With(std::forward<F>(f));
    }
};

}  // namespace cluster_e2e
