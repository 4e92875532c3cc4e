#include "HostSim/vss/state.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>

#include <tinyxml.h>

#include "Pal/filereplace/filereplace.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/xmlscan/xmlscan.h"

namespace hostsim::vss {
namespace {

namespace fs = std::filesystem;

std::string StatePath(const std::string& root) { return pal::hostroot::Vss(root) + "/state.xml"; }
std::string LockPath(const std::string& root) { return pal::hostroot::Vss(root) + "/state.lock"; }
std::string LogPath(const std::string& root) { return pal::hostroot::Vss(root) + "/calls.log"; }

// Holds the host's lock of the state for its life.
class StateLock {
public:
    explicit StateLock(const std::string& root) {
        std::error_code ec;
        fs::create_directories(pal::hostroot::Vss(root), ec);
        fd_ = ::open(LockPath(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_ = -1;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

State LoadLocked(const std::string& root) {
    State state;
    const std::string text = ReadFile(StatePath(root));
    if (!text.empty() && !ParseState(text, state)) std::fprintf(stderr, "hostsim: unreadable VSS state ignored\n");
    return state;
}

// Writes the state whole, or leaves the stored one as it was and says why.
pal::filereplace::Result SaveLocked(const State& state, const std::string& root) {
    std::error_code ec;
    fs::create_directories(pal::hostroot::Vss(root), ec);
    auto written = pal::filereplace::ReplaceFile(StatePath(root), FormatState(state));
    if (written.error) std::fprintf(stderr, "hostsim: VSS state not saved: %s\n", written.text.c_str());
    return written;
}

// What a call answers that used up a script, an answer or a failure and
// could not write that back: 0 when it could.
HRESULT SaveFailure(const pal::filereplace::Result& written) {
    switch (written.error) {
        case 0: return 0;
        case EACCES:
        case EPERM:
        case EROFS: return static_cast<HRESULT>(0x80070005);  // E_ACCESSDENIED
        default: return static_cast<HRESULT>(0x80070070);     // HRESULT_FROM_WIN32(ERROR_DISK_FULL)
    }
}

std::string Hex(HRESULT value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

// ---- document form ----

// Attribute values read back exactly; element text would lose its leading,
// trailing and repeated white space to the parser.
void SetText(TiXmlElement& e, const char* name, const std::string& value) { e.SetAttribute(name, value.c_str()); }
void SetNumber(TiXmlElement& e, const char* name, std::uint32_t value) { e.SetAttribute(name, std::to_string(value)); }
void SetCode(TiXmlElement& e, const char* name, HRESULT value) { e.SetAttribute(name, Hex(value)); }

std::string Text(const TiXmlElement& e, const char* name, const std::string& fallback = std::string()) {
    const char* v = e.Attribute(name);
    return v ? std::string(v) : fallback;
}

std::uint32_t Number(const TiXmlElement& e, const char* name, std::uint32_t fallback) {
    const char* v = e.Attribute(name);
    if (!v || !*v) return fallback;
    return static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0));
}

HRESULT Code(const TiXmlElement& e, const char* name, HRESULT fallback) {
    return static_cast<HRESULT>(Number(e, name, static_cast<std::uint32_t>(fallback)));
}

bool Flag(const TiXmlElement& e, const char* name, bool fallback) {
    const char* v = e.Attribute(name);
    if (!v) return fallback;
    return std::string(v) == "true";
}

void WriteComponents(TiXmlElement& parent, const std::vector<Component>& components) {
    for (const Component& c : components) {
        TiXmlElement e("Component");
        SetNumber(e, "type", c.type);
        SetText(e, "logicalPath", c.logicalPath);
        SetText(e, "name", c.name);
        SetText(e, "caption", c.caption);
        parent.InsertEndChild(e);
    }
}

void ReadComponents(const TiXmlElement& parent, std::vector<Component>& components) {
    for (const TiXmlElement* e = parent.FirstChildElement("Component"); e; e = e->NextSiblingElement("Component")) {
        Component c;
        c.type = Number(*e, "type", 1);
        c.logicalPath = Text(*e, "logicalPath");
        c.name = Text(*e, "name");
        c.caption = Text(*e, "caption");
        components.push_back(std::move(c));
    }
}

// Reads a document that came from outside (a caller's writer document, the
// state file). Only UTF-8 without NUL reaches the parser: it would read a
// broken sequence together with the markup after it, and stop at a NUL. One
// nested deeper than the common bound is refused before the recursive parser
// sees it: its stack would not hold. A character reference may name a value
// past the last character or a surrogate, which the parser writes as bytes
// that are no UTF-8: such a document is refused too, since what is read from
// it could not be written back and read again.
class Utf8Check : public TiXmlVisitor {
public:
    bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* attribute) override {
        for (; attribute; attribute = attribute->Next()) {
            if (!pal::textcodec::IsUtf8(attribute->Name()) || !pal::textcodec::IsUtf8(attribute->Value()))
                whole = false;
        }
        return Check(element.Value());
    }
    bool Visit(const TiXmlText& text) override { return Check(text.Value()); }
    bool whole = true;

private:
    bool Check(const char* value) {
        if (!pal::textcodec::IsUtf8(value)) whole = false;
        return whole;
    }
};

bool ParseDocument(const std::string& text, TiXmlDocument& doc) {
    if (text.find('\0') != std::string::npos || !pal::textcodec::IsUtf8(text)) return false;
    if (!pal::xmlscan::NestingWithin(text, pal::xmlscan::kMaxNesting)) return false;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) return false;
    Utf8Check check;
    doc.Accept(&check);
    return check.whole;
}

std::string Print(const TiXmlNode& node) {
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    node.Accept(&printer);
    return printer.CStr();
}

}  // namespace

std::string InstanceIdOf(const Writer& writer) {
    if (!writer.instanceId.empty()) return writer.instanceId;
    // The class id with its last group's first digits turned: stable and
    // distinct. Only ASCII is turned, so that a class id that is no GUID text
    // keeps every character whole.
    std::string id = writer.classId;
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (id.size() == 38 && std::all_of(id.begin() + 25, id.begin() + 29, ascii)) {
        for (std::size_t i = 25; i < 29; ++i) id[i] = id[i] == 'a' ? 'b' : 'a';
    }
    return id;
}

std::string WriterDocument(const Writer& writer) {
    if (!writer.document.empty()) return writer.document;
    TiXmlElement root("WriterMetadata");
    SetText(root, "writerId", writer.classId);
    SetText(root, "instanceId", InstanceIdOf(writer));
    if (writer.name) SetText(root, "name", *writer.name);
    SetNumber(root, "usage", writer.usage);
    SetNumber(root, "source", writer.source);
    WriteComponents(root, writer.components);
    return Print(root);
}

bool ParseWriterDocument(const std::string& text, Writer& out) {
    TiXmlDocument doc;
    if (!ParseDocument(text, doc)) return false;
    const TiXmlElement* root = doc.RootElement();
    if (!root || std::string(root->Value()) != "WriterMetadata") return false;
    Writer w;
    w.classId = Text(*root, "writerId");
    w.instanceId = Text(*root, "instanceId");
    if (const char* name = root->Attribute("name")) w.name = name;
    w.usage = Number(*root, "usage", 0);
    w.source = Number(*root, "source", 0);
    ReadComponents(*root, w.components);
    out = std::move(w);
    return true;
}

std::string FormatState(const State& state) {
    TiXmlElement root("VssState");
    SetText(root, "extendedInterface", state.extendedInterface ? "true" : "false");
    for (const Writer& w : state.writers) {
        TiXmlElement e("Writer");
        SetText(e, "classId", w.classId);
        SetText(e, "instanceId", w.instanceId);
        if (w.name) SetText(e, "name", *w.name);
        SetNumber(e, "usage", w.usage);
        SetNumber(e, "source", w.source);
        SetNumber(e, "state", w.state);
        SetCode(e, "failure", w.failure);
        SetText(e, "reportsMetadata", w.reportsMetadata ? "true" : "false");
        SetText(e, "reportsStatus", w.reportsStatus ? "true" : "false");
        SetCode(e, "identityResult", w.identityResult);
        SetCode(e, "saveResult", w.saveResult);
        if (!w.document.empty()) SetText(e, "document", w.document);
        WriteComponents(e, w.components);
        root.InsertEndChild(e);
    }
    for (const AsyncScript& s : state.scripts) {
        TiXmlElement e("Script");
        SetText(e, "operation", s.operation);
        SetNumber(e, "pendingPolls", s.pendingPolls);
        SetCode(e, "outcome", s.outcome);
        SetCode(e, "queryResult", s.queryResult);
        SetNumber(e, "delayMs", s.delayMs);
        SetCode(e, "cancelResult", s.cancelResult);
        SetNumber(e, "times", s.times);
        root.InsertEndChild(e);
    }
    for (const ProviderAnswer& p : state.providers) {
        TiXmlElement e("Provider");
        SetText(e, "provider", p.provider);
        SetText(e, "name", p.name);
        SetNumber(e, "type", p.type);
        SetText(e, "version", p.version);
        SetText(e, "versionId", p.versionId);
        SetText(e, "volume", p.volume);
        std::string answers;
        for (std::int32_t a : p.answers) answers += (answers.empty() ? "" : ",") + Hex(a);
        SetText(e, "answers", answers);
        SetCode(e, "result", p.result);
        SetNumber(e, "asked", p.asked);
        root.InsertEndChild(e);
    }
    for (const Fault& f : state.faults) {
        TiXmlElement e("Fault");
        SetText(e, "call", f.call);
        SetCode(e, "result", f.result);
        SetNumber(e, "skip", f.skip);
        SetNumber(e, "times", f.times);
        root.InsertEndChild(e);
    }
    for (const auto& [shortName, fullName] : state.serverNames) {
        TiXmlElement e("Server");
        SetText(e, "name", shortName);
        SetText(e, "fullName", fullName);
        root.InsertEndChild(e);
    }
    return Print(root);
}

bool ParseState(const std::string& text, State& out) {
    TiXmlDocument doc;
    if (!ParseDocument(text, doc)) return false;
    const TiXmlElement* root = doc.RootElement();
    if (!root || std::string(root->Value()) != "VssState") return false;
    State s;
    s.extendedInterface = Flag(*root, "extendedInterface", true);
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string kind = e->Value();
        if (kind == "Writer") {
            Writer w;
            w.classId = Text(*e, "classId");
            w.instanceId = Text(*e, "instanceId");
            if (const char* name = e->Attribute("name")) w.name = name;
            w.usage = Number(*e, "usage", 2);
            w.source = Number(*e, "source", 1);
            w.state = Number(*e, "state", 1);
            w.failure = Code(*e, "failure", 0);
            w.reportsMetadata = Flag(*e, "reportsMetadata", true);
            w.reportsStatus = Flag(*e, "reportsStatus", true);
            w.identityResult = Code(*e, "identityResult", 0);
            w.saveResult = Code(*e, "saveResult", 0);
            // Files written before the document moved to an attribute hold it
            // as the text of a child.
            if (const char* t = e->Attribute("document"))
                w.document = t;
            else if (const TiXmlElement* d = e->FirstChildElement("Document"))
                if (const char* t = d->GetText()) w.document = t;
            ReadComponents(*e, w.components);
            s.writers.push_back(std::move(w));
        } else if (kind == "Script") {
            AsyncScript a;
            a.operation = Text(*e, "operation");
            a.pendingPolls = Number(*e, "pendingPolls", 0);
            a.outcome = Code(*e, "outcome", kAsyncFinished);
            a.queryResult = Code(*e, "queryResult", 0);
            a.delayMs = Number(*e, "delayMs", 0);
            a.cancelResult = Code(*e, "cancelResult", 0);
            a.times = Number(*e, "times", 1);
            s.scripts.push_back(std::move(a));
        } else if (kind == "Provider") {
            ProviderAnswer p;
            p.provider = Text(*e, "provider");
            p.name = Text(*e, "name");
            p.type = Number(*e, "type", 2);
            p.version = Text(*e, "version");
            p.versionId = Text(*e, "versionId");
            p.volume = Text(*e, "volume");
            std::stringstream answers(Text(*e, "answers"));
            for (std::string item; std::getline(answers, item, ',');)
                if (!item.empty())
                    p.answers.push_back(static_cast<std::int32_t>(std::strtoul(item.c_str(), nullptr, 0)));
            p.result = Code(*e, "result", 0);
            p.asked = Number(*e, "asked", 0);
            s.providers.push_back(std::move(p));
        } else if (kind == "Fault") {
            Fault f;
            f.call = Text(*e, "call");
            f.result = Code(*e, "result", 0);
            f.skip = Number(*e, "skip", 0);
            f.times = Number(*e, "times", 1);
            s.faults.push_back(std::move(f));
        } else if (kind == "Server") {
            s.serverNames[Text(*e, "name")] = Text(*e, "fullName");
        }
    }
    out = std::move(s);
    return true;
}

State Load(const std::string& root) {
    StateLock lock(root);
    return LoadLocked(root);
}

std::string SetState(const State& state, const std::string& root) {
    StateLock lock(root);
    return SaveLocked(state, root).text;
}

std::string Update(const std::function<void(State&)>& change, const std::string& root) {
    StateLock lock(root);
    State state = LoadLocked(root);
    change(state);
    return SaveLocked(state, root).text;
}

void Reset(const std::string& root) {
    StateLock lock(root);
    std::error_code ec;
    fs::remove(StatePath(root), ec);
    fs::remove(LogPath(root), ec);
}

void LogCall(const std::string& call, const std::vector<std::string>& args, const std::string& root) {
    std::string line = call;
    for (const std::string& a : args) line += "|" + a;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += "\n";
    std::error_code ec;
    fs::create_directories(pal::hostroot::Vss(root), ec);
    const int fd = ::open(LogPath(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

HRESULT Enter(const std::string& call, const std::vector<std::string>& args, State& state, const std::string& root) {
    StateLock lock(root);
    LogCall(call, args, root);
    state = LoadLocked(root);
    HRESULT result = 0;
    bool changed = false;
    for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
        if (it->call != call) continue;
        changed = true;
        if (it->skip > 0) {
            --it->skip;
            break;
        }
        result = it->result;
        if (it->times == 1) {
            state.faults.erase(it);
        } else if (it->times > 1) {
            --it->times;
        }
        break;
    }
    if (changed)
        if (const HRESULT failed = SaveFailure(SaveLocked(state, root))) return failed;
    return result;
}

AsyncScript TakeScript(const std::string& operation, const std::string& root) {
    StateLock lock(root);
    State state = LoadLocked(root);
    for (auto it = state.scripts.begin(); it != state.scripts.end(); ++it) {
        if (it->operation != operation) continue;
        AsyncScript script = *it;
        if (it->times == 1) {
            state.scripts.erase(it);
        } else if (it->times > 1) {
            --it->times;
        } else {
            return script;
        }
        // A script that could not be used up is not run: every status query fails.
        if (const HRESULT failed = SaveFailure(SaveLocked(state, root))) script.queryResult = failed;
        return script;
    }
    AsyncScript plain;
    plain.operation = operation;
    return plain;
}

bool AskProvider(const std::string& provider, const std::string& volume, HRESULT& result, std::int32_t& answer,
                 const std::string& root) {
    StateLock lock(root);
    State state = LoadLocked(root);
    for (ProviderAnswer& p : state.providers) {
        if (::strcasecmp(p.provider.c_str(), provider.c_str()) != 0) continue;
        if (!p.volume.empty() && ::strcasecmp(p.volume.c_str(), volume.c_str()) != 0) continue;
        result = p.result;
        answer = p.answers.empty() ? 0 : p.answers[std::min<std::size_t>(p.asked, p.answers.size() - 1)];
        ++p.asked;
        if (const HRESULT failed = SaveFailure(SaveLocked(state, root))) result = failed;
        return true;
    }
    return false;
}

std::vector<std::string> CallLog(const std::string& root) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(LogPath(root)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> CallsOf(const std::string& call, const std::string& root) {
    std::vector<std::string> lines;
    for (std::string& line : CallLog(root))
        if (line == call || line.rfind(call + "|", 0) == 0) lines.push_back(std::move(line));
    return lines;
}

void ClearCallLog(const std::string& root) {
    StateLock lock(root);
    std::error_code ec;
    fs::remove(LogPath(root), ec);
}

}  // namespace hostsim::vss
