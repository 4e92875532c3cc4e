#pragma once
// The six restore procedures of the service host and the session manager
// between them and the restore sessions, which are kept by id in the
// process-wide RestoreSessionRegistry.
//
//   "HvRestoreCreateSession"    -> "SessionId" (GUID text in braces, lower case)
//   "HvRestoreImportConfig"     "SessionId", "TimeoutMs", "BackupDoc", "WriterDoc" (hexadecimal UTF-8 bytes)
//   "HvRestorePreRestoreEx"     "SessionId", "TimeoutMs", "XmlSpec" (XmlSpecValue/RestoreSpec element)
//   "HvRestoreSetRestoreStatus" "SessionId", "TimeoutMs", "Succeeded"
//   "HvRestorePostRestore"      "SessionId", "TimeoutMs"
//   "HvRestoreCloseSession"     "SessionId"
//
// "TimeoutMs" is how long the call waits for its session's command (0: not
// at all, -1: without limit). Closing takes the session out of the registry
// and lets it go outside the registry's lock: a session that still runs a
// command delays only the call that closes it.
#include <string>

#include <windows.h>

#include "Basekit/invoke/invoke_args.h"
#include "KorvoViDuzavivededSvc/KeyedRegistry/keyed_registry.h"
#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_session.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

using RestoreSessionRegistry = util::CKeyedRegistry<CRestoreSession>;

namespace RestoreSessionManager {

GUID Create();
void ImportConfig(const GUID& id, const std::u16string& backupDocument, const std::u16string& writerDocument,
                  DWORD milliseconds);
void PreRestoreEx(const GUID& id, const std::u16string& specification, DWORD milliseconds);
void SetRestoreStatus(const GUID& id, bool succeeded, DWORD milliseconds);
void PostRestore(const GUID& id, DWORD milliseconds);
void Close(const GUID& id);

}  // namespace RestoreSessionManager

namespace hvprocs {

void HvRestoreCreateSession(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvRestoreImportConfig(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvRestorePreRestoreEx(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvRestoreSetRestoreStatus(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvRestorePostRestore(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvRestoreCloseSession(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// The family's rows, all of the restore session group.
std::span<const SLocalProcedure> RestoreProcedures();

}  // namespace hvprocs

// The text of a hexadecimal document argument: the bytes up to the first zero,
// read as UTF-8; blanks between the pairs are skipped.
std::u16string DecodeHexDocument(const std::string& hex);
// The "RestoreSpec" element under "XmlSpecValue" of the "XmlSpec" argument, printed.
std::u16string RestoreSpecText(const xml::xml_holder_t& xmlSpec);
