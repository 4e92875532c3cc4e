#pragma once
// What the command protocol's benchmarks share: a dispatcher whose every
// procedure answers with its input arguments, and a scope in which the
// process log drops its lines, so that neither a log file nor a growing
// buffer is part of a measurement.
#include <tinyxml.h>

#include <memory>
#include <string>

#include "Basekit/invoke/invoke_dispatcher.h"
#include "Basekit/logging/log.h"
#include "Basekit/logging/log_receiver.h"

namespace bench {

class EchoDispatcher : public wrap::IInvokeDispatcher {
public:
    void Invoke(const std::u16string&, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output) override {
        for (const TiXmlElement* e = input.root.element()->FirstChildElement(); e; e = e->NextSiblingElement())
            output.AddString(e->ValueStr(), *e->Attribute(std::string("value")));
    }
};

class QuietLog {
public:
    QuietLog() : log_(logging::log_t::instance()), previous_(log_->get_receiver()) {
        log_->set_receiver(std::make_shared<Null>());
    }
    ~QuietLog() { log_->set_receiver(previous_); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    class Null : public logging::receiver::log_file_t {
    public:
        void write(const std::string&) override {}
        std::string path() const override { return {}; }
        std::string line_ending() const override { return "\n"; }
        std::uint64_t size() const override { return 0; }
        void compress_into(std::shared_ptr<util::zip_writer_t>) override {}
    };

    decltype(logging::log_t::instance()) log_;
    std::shared_ptr<logging::receiver::log_file_t> previous_;
};

}  // namespace bench
