#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_procs.h"

#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/hexdump.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

RestoreSessionRegistry& Sessions() { return RestoreSessionRegistry::Instance(); }

// The caller's limit handed on unchanged: -1 becomes INFINITE.
DWORD Milliseconds(std::int32_t timeout) { return static_cast<DWORD>(timeout); }

}  // namespace

std::u16string DecodeHexDocument(const std::string& hex) {
    const auto bytes = util::ParseHexByteString(hex);
    const char* text = bytes->data();
    return util::Utf8ToWide(std::string_view(text, ::strnlen(text, bytes->size())));
}

std::u16string RestoreSpecText(const xml::xml_holder_t& xmlSpec) {
    const xml::xml_holder_t value = xml::GetChildElement(xmlSpec, "XmlSpecValue");
    const xml::xml_holder_t spec = xml::GetChildElement(value, "RestoreSpec");
    return util::Utf8ToWide(xml::PrintDocument(spec.node));
}

namespace RestoreSessionManager {

GUID Create() {
    try {
        Log().info("");
        logging::trace_t trace(Log(), "Creating restore session.");
        auto session = boost::make_shared<CRestoreSession>();
        const GUID id = session->Id();
        Sessions().Insert(id, session);
        Log().trace(util::Format("Restore session was created (%1).", util::GuidToString(id)));
        trace.close();
        return id;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to create restore session.", e);
    }
}

void ImportConfig(const GUID& id, const std::u16string& backupDocument, const std::u16string& writerDocument,
                  DWORD milliseconds) {
    try {
        Log().info("");
        logging::trace_t trace(
            Log(), util::Format("Received request to import backup document (%1).", util::GuidToString(id)));
        Sessions().Find(id)->ImportConfig(backupDocument, writerDocument, milliseconds);
        Log().trace("Request to import backup document was processed.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to process request to import backup document.", e);
    }
}

void PreRestoreEx(const GUID& id, const std::u16string& specification, DWORD milliseconds) {
    try {
        Log().info("");
        logging::trace_t trace(
            Log(), util::Format("Received pre-restore request (xml specification is provided). Session: '%1'.",
                                util::GuidToString(id)));
        Sessions().Find(id)->PreRestoreEx(specification, milliseconds);
        Log().trace("Pre-restore request was processed.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to process pre-restore request.", e);
    }
}

void SetRestoreStatus(const GUID& id, bool succeeded, DWORD milliseconds) {
    try {
        Log().info("");
        logging::trace_t trace(
            Log(), util::Format("[RPC] Received request to update restore status (%1).", util::GuidToString(id)));
        Sessions().Find(id)->SetRestoreStatus(succeeded, milliseconds);
        Log().trace("[RPC] Request to update restore status was processed.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("[RPC] Failed to process request to update restore status.", e);
    }
}

void PostRestore(const GUID& id, DWORD milliseconds) {
    try {
        Log().info("");
        logging::trace_t trace(
            Log(), util::Format("Received request to process post restore steps (%1).", util::GuidToString(id)));
        Sessions().Find(id)->PostRestore(milliseconds);
        Log().trace("Request to process post restore steps was processed.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to process request to process post restore steps.", e);
    }
}

void Close(const GUID& id) {
    try {
        Log().info("");
        logging::trace_t trace(Log(),
                               util::Format("Received request to close restore session (%1).", util::GuidToString(id)));
        // The registry lets the session go under its lock while this call
        // still holds it; it ends when this call lets it go, outside that
        // lock, so waiting for its thread holds up no other session.
        boost::shared_ptr<CRestoreSession> session;
        if (Sessions().Contains(id)) {
            try {
                session = Sessions().Find(id);
            } catch (const exc::runtime_exc_t&) {
                // Closed meanwhile by another call.
            }
        }
        Sessions().Remove(id);
        session.reset();
        Log().trace(" Request to close restore session was processed.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to process request to close restore session.", e);
    }
}

}  // namespace RestoreSessionManager

namespace hvprocs {

void HvRestoreCreateSession(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    try {
        output.AddWString("SessionId", util::GuidToWideString(RestoreSessionManager::Create()));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to create restore session.", e);
    }
}

void HvRestoreImportConfig(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    try {
        const GUID id = input.GetGuid("SessionId");
        const std::int32_t timeout = input.GetInt("TimeoutMs");
        const std::u16string backup = DecodeHexDocument(input.GetString("BackupDoc"));
        const std::u16string writer = DecodeHexDocument(input.GetString("WriterDoc"));
        RestoreSessionManager::ImportConfig(id, backup, writer, Milliseconds(timeout));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to import restore session config.", e);
    }
}

void HvRestorePreRestoreEx(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    try {
        const GUID id = input.GetGuid("SessionId");
        const std::int32_t timeout = input.GetInt("TimeoutMs");
        const std::u16string spec = RestoreSpecText(input.GetArgument("XmlSpec"));
        RestoreSessionManager::PreRestoreEx(id, spec, Milliseconds(timeout));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to call pre-restore command.", e);
    }
}

void HvRestoreSetRestoreStatus(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    try {
        const GUID id = input.GetGuid("SessionId");
        const std::int32_t timeout = input.GetInt("TimeoutMs");
        const bool succeeded = input.GetBool("Succeeded");
        RestoreSessionManager::SetRestoreStatus(id, succeeded, Milliseconds(timeout));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to update restore status.", e);
    }
}

void HvRestorePostRestore(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    try {
        const GUID id = input.GetGuid("SessionId");
        const std::int32_t timeout = input.GetInt("TimeoutMs");
        RestoreSessionManager::PostRestore(id, Milliseconds(timeout));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to execute post restore command.", e);
    }
}

void HvRestoreCloseSession(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    try {
        RestoreSessionManager::Close(input.GetGuid("SessionId"));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to close restore session.", e);
    }
}

std::span<const SLocalProcedure> RestoreProcedures() {
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"HvRestoreCreateSession", G::RestoreSession, &HvRestoreCreateSession},
        {u"HvRestoreImportConfig", G::RestoreSession, &HvRestoreImportConfig},
        {u"HvRestorePreRestoreEx", G::RestoreSession, &HvRestorePreRestoreEx},
        {u"HvRestoreSetRestoreStatus", G::RestoreSession, &HvRestoreSetRestoreStatus},
        {u"HvRestorePostRestore", G::RestoreSession, &HvRestorePostRestore},
        {u"HvRestoreCloseSession", G::RestoreSession, &HvRestoreCloseSession},
    };
    return kRows;
}

}  // namespace hvprocs
