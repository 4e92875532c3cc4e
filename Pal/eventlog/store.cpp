// The host's event log files.
#include "Pal/eventlog/store.h"

#include <tinyxml.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Pal/hostroot/hostroot.h"
#include "Pal/eventlog/query.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/xmlscan/xmlscan.h"

namespace pal::eventlog {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxNesting = 64;
constexpr std::uintmax_t kMaxFileSize = 64u * 1024 * 1024;
constexpr std::size_t kMaxValues = 1024;
constexpr std::size_t kMaxMessageLength = 64 * 1024;

std::mutex g_timeLock;
std::optional<std::int64_t> g_time;

[[noreturn]] void Fail(const std::string& why) { throw EventLogError(why); }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The document is UTF-8 as a whole, but a character reference can still make
// a text that is none. A name that is no text fails the reading; an event's
// values and messages are read by people, and such bytes become U+FFFD there.
std::u16string Name(std::string_view text) {
    auto converted = textcodec::Utf8ToUtf16(text, textcodec::BadInput::Refuse);
    if (!converted) Fail("a name that is not UTF-8 text");
    return std::move(converted.text);
}

std::u16string Text(std::string_view text) { return textcodec::Utf8ToUtf16(text, textcodec::BadInput::Replace).text; }

bool IsBlank(const char* s) {
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    return true;
}

std::string Escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    // Not allowed in XML 1.0 even as a reference: dropped.
                    break;
                }
                if (c == '\t' || c == '\n' || c == '\r') {
                    static const char* digits = "0123456789ABCDEF";
                    out += "&#x";
                    out += digits[c >> 4];
                    out += digits[c & 15];
                    out += ';';
                    break;
                }
                out += static_cast<char>(c);
        }
    }
    return out;
}

// Elements, attributes and text only (comments and the like are left out);
// character data is written as escaped text.
void Render(const TiXmlElement& e, std::string& out) {
    out += '<';
    out += e.Value();
    for (const TiXmlAttribute* a = e.FirstAttribute(); a; a = a->Next()) {
        out += ' ';
        out += a->Name();
        out += "='";
        out += Escape(a->Value());
        out += '\'';
    }
    bool any = false;
    for (const TiXmlNode* c = e.FirstChild(); c; c = c->NextSibling()) {
        if (!c->ToElement() && !c->ToText()) continue;
        if (!any) out += '>';
        any = true;
        if (const TiXmlText* t = c->ToText())
            out += Escape(t->Value());
        else
            Render(*c->ToElement(), out);
    }
    if (any) {
        out += "</";
        out += e.Value();
        out += '>';
    } else {
        out += "/>";
    }
}

std::string TextOf(const TiXmlElement& e) {
    std::string out;
    for (const TiXmlNode* c = e.FirstChild(); c; c = c->NextSibling())
        if (const TiXmlText* t = c->ToText()) out += t->Value();
    return out;
}

const TiXmlElement* Child(const TiXmlElement& e, std::string_view name) {
    for (const TiXmlElement* c = e.FirstChildElement(); c; c = c->NextSiblingElement())
        if (LocalName(c->Value()) == name) return c;
    return nullptr;
}

template <class T>
bool ParseUnsigned(std::string text, T& out) {
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    if (text.empty()) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

Channel& ChannelOf(EventLog& log, const std::u16string& name) {
    for (auto& c : log.channels)
        if (EqualNoCase(c.name, name)) return c;
    log.channels.push_back(Channel{name, {}});
    return log.channels.back();
}

void ReadChannel(const TiXmlElement& ch, EventLog& log) {
    const char* name = ch.Attribute("Name");
    if (!name || !*name) Fail("a Channel without Name");
    Channel& channel = ChannelOf(log, Name(name));
    for (const TiXmlNode* n = ch.FirstChild(); n; n = n->NextSibling()) {
        if (n->ToComment()) continue;
        if (const TiXmlText* t = n->ToText()) {
            if (!IsBlank(t->Value())) Fail("text inside Channel");
            continue;
        }
        const TiXmlElement* ev = n->ToElement();
        if (!ev || LocalName(ev->Value()) != "Event") Fail("a Channel holds Event elements only");
        const TiXmlElement* system = Child(*ev, "System");
        if (!system) Fail("an Event without System");
        auto rec = std::make_shared<EventRecord>();
        rec->channel = channel.name;
        if (const TiXmlElement* p = Child(*system, "Provider"))
            if (const char* pn = p->Attribute("Name")) rec->provider = Name(pn);
        const TiXmlElement* id = Child(*system, "EventID");
        if (!id || !ParseUnsigned(TextOf(*id), rec->eventId) || rec->eventId > 0xFFFF)
            Fail("an Event without a valid EventID");
        if (const TiXmlElement* rid = Child(*system, "EventRecordID")) {
            if (!ParseUnsigned(TextOf(*rid), rec->recordId)) Fail("an invalid EventRecordID");
        } else {
            rec->recordId = channel.events.empty() ? 1 : channel.events.back()->recordId + 1;
        }
        if (const TiXmlElement* data = Child(*ev, "EventData")) {
            for (const TiXmlElement* d = data->FirstChildElement(); d; d = d->NextSiblingElement())
                if (LocalName(d->Value()) == "Data") rec->values.push_back(Text(TextOf(*d)));
        } else if (const TiXmlElement* user = Child(*ev, "UserData")) {
            if (const TiXmlElement* inner = user->FirstChildElement())
                for (const TiXmlElement* d = inner->FirstChildElement(); d; d = d->NextSiblingElement())
                    rec->values.push_back(Text(TextOf(*d)));
        }
        if (rec->values.size() > kMaxValues) Fail("an Event with too many values");
        rec->xml.reset(static_cast<TiXmlElement*>(ev->Clone()));
        Render(*rec->xml, rec->rendered);
        channel.events.push_back(std::move(rec));
    }
}

void ReadPublisher(const TiXmlElement& pub, EventLog& log) {
    const char* name = pub.Attribute("Name");
    if (!name || !*name) Fail("a Publisher without Name");
    const std::u16string wname = Name(name);
    if (log.FindPublisher(wname)) Fail("publisher " + std::string(name) + " given twice");
    Publisher p;
    p.name = wname;
    if (const char* g = pub.Attribute("Guid")) p.guid = Name(g);
    for (const TiXmlNode* n = pub.FirstChild(); n; n = n->NextSibling()) {
        if (n->ToComment()) continue;
        if (const TiXmlText* t = n->ToText()) {
            if (!IsBlank(t->Value())) Fail("text inside Publisher");
            continue;
        }
        const TiXmlElement* m = n->ToElement();
        if (!m || LocalName(m->Value()) != "Message") Fail("a Publisher holds Message elements only");
        std::uint32_t id = 0;
        const char* idText = m->Attribute("EventID");
        if (!idText || !ParseUnsigned(idText, id) || id > 0xFFFF) Fail("a Message without a valid EventID");
        std::u16string text = Text(TextOf(*m));
        if (text.size() > kMaxMessageLength) Fail("a Message too long");
        if (!p.messages.emplace(id, std::move(text)).second) Fail("a Message given twice");
    }
    log.publishers.push_back(std::move(p));
}

void ReadTop(const TiXmlElement& e, EventLog& log, bool allowContainer) {
    const std::string_view name = LocalName(e.Value());
    if (name == "Channel") return ReadChannel(e, log);
    if (name == "Publisher") return ReadPublisher(e, log);
    if (name != "EventLog" || !allowContainer) Fail("unexpected element " + std::string(name));
    for (const TiXmlNode* n = e.FirstChild(); n; n = n->NextSibling()) {
        if (n->ToComment()) continue;
        if (const TiXmlText* t = n->ToText()) {
            if (!IsBlank(t->Value())) Fail("text inside EventLog");
            continue;
        }
        const TiXmlElement* c = n->ToElement();
        if (!c) Fail("unexpected node inside EventLog");
        ReadTop(*c, log, false);
    }
}

std::vector<fs::path> LogFiles() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(EventLogDir(), ec))
        if (e.is_regular_file() && e.path().extension() == ".xml") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

EventRecord::EventRecord() = default;
EventRecord::~EventRecord() = default;

const Channel* EventLog::FindChannel(std::u16string_view name) const {
    for (const auto& c : channels)
        if (EqualNoCase(c.name, name)) return &c;
    return nullptr;
}

const Publisher* EventLog::FindPublisher(std::u16string_view name) const {
    for (const auto& p : publishers)
        if (EqualNoCase(p.name, name)) return &p;
    return nullptr;
}

void ReadEventLogText(std::string_view xml, EventLog& log) {
    if (!ReadableUtf8(xml)) Fail("not UTF-8 text");
    if (!xmlscan::NestingWithin(xml, kMaxNesting)) Fail("elements nested too deeply");
    TiXmlDocument doc;
    doc.Parse(std::string(xml).c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) Fail(std::string("malformed XML: ") + doc.ErrorDesc());
    const TiXmlElement* root = doc.RootElement();
    if (!root) Fail("no element");
    ReadTop(*root, log, true);
}

std::string EventLogDir() { return hostroot::EventLogs(); }

EventLog LoadEventLog() {
    EventLog log;
    for (const auto& f : LogFiles()) {
        std::error_code ec;
        if (fs::file_size(f, ec) > kMaxFileSize) throw EventLogError(f.filename().string() + ": file too large");
        std::ifstream in(f, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        try {
            ReadEventLogText(text.str(), log);
        } catch (const EventLogError& e) {
            throw EventLogError(f.filename().string() + ": " + e.what());
        }
    }
    return log;
}

std::u16string FormatEventMessage(std::u16string_view text, const std::vector<std::u16string>& values) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c != u'%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char16_t n = text[i + 1];
        if (n >= u'1' && n <= u'9') {
            std::size_t j = i + 1;
            std::size_t index = 0;
            while (j < text.size() && j < i + 3 && text[j] >= u'0' && text[j] <= u'9')
                index = index * 10 + (text[j++] - u'0');
            // A printf-style type after the number ("%1!s!") is skipped.
            if (j < text.size() && text[j] == u'!') {
                const std::size_t end = text.find(u'!', j + 1);
                if (end != std::u16string_view::npos) j = end + 1;
            }
            if (index >= 1 && index <= values.size())
                out += values[index - 1];
            else
                out += text.substr(i, j - i);
            i = j - 1;
            continue;
        }
        switch (n) {
            case u'%': out += u'%'; break;
            case u'n': out += u"\r\n"; break;
            case u't': out += u'\t'; break;
            case u'b': out += u' '; break;
            case u'r': out += u'\r'; break;
            default:
                out += c;
                out += n;
                break;
        }
        ++i;
    }
    return out;
}

void ImportEventLogFixture(const std::string& dir) {
    fs::create_directories(EventLogDir());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().extension() == ".xml")
            fs::copy_file(e.path(), fs::path(EventLogDir()) / e.path().filename(),
                          fs::copy_options::overwrite_existing);
    if (ec) throw EventLogError(dir + ": " + ec.message());
}

void WriteEventLogFile(const std::string& name, const std::string& text) {
    fs::create_directories(EventLogDir());
    std::ofstream(fs::path(EventLogDir()) / name, std::ios::binary | std::ios::trunc) << text;
}

void ClearEventLog() {
    std::error_code ec;
    fs::remove_all(EventLogDir(), ec);
}

void SetQueryTime(std::optional<std::int64_t> ticks) {
    std::lock_guard<std::mutex> g(g_timeLock);
    g_time = ticks;
}

std::int64_t QueryNow() {
    {
        std::lock_guard<std::mutex> g(g_timeLock);
        if (g_time) return *g_time;
    }
    const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() /
                           100;
    return since1970 + 116444736000000000LL;
}

}  // namespace pal::eventlog
