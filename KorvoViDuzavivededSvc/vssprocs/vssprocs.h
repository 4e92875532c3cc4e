#pragma once
// The VSS, policy and cluster-text procedures of the service host: the Hyper-V
// writer's document (the one procedure of the binary form), the matrix of
// volumes and VSS providers, the service logon right of the virtual machines'
// account, and the cluster's localised texts in Base64 blocks.
//
//   wrap::CInvokeOutputArgsBuilder out;
//   hvprocs::HvGetClusterCommonResources(
//       wrap::CInvokeInputArgs(u"<InputArguments><BlockSize value='4096'/></InputArguments>"), out);
//   // out: HasData "true", Size "10000", Block_0 ... Block_2
//
// Handlers keep no state between calls and may run on several connection
// threads at once; each matrix uses backup components of its own. Lines go to "hvl".
#include <memory>
#include <string>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/invoke/invoke_dispatcher.h"
#include "KorvoViDuzavivededSvc/VssRestore/Vss/writer_doc.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace hvprocs {

// The input bytes are not read; the output block gets the writer document in
// UTF-8 followed by two zero bytes. A document that is no valid UTF-16 text (an
// unpaired surrogate) is refused rather than sent altered. A failure leaves the
// block as it was.
void HvCollectHvWriterDoc(const wrap::byte_array_ptr& input, const wrap::byte_array_ptr& output);

// Where HvCollectHvWriterDoc takes the document from
// (impl::vss::CollectHyperVWriterDocument); tests replace it. Null restores it.
using WriterDocumentSource = std::u16string (*)(VSSUtils::ITestCancelCallback& cancel);
void SetWriterDocumentSource(WriterDocumentSource source);

// "Requests" in (one child per request with "MountPoint" and "ProviderId");
// "CompatibilityMatrix" out, one "Volume2ProviderRec" per request in order. A
// pair whose check fails is a record with "CheckResult" -1 and its "ErrorMsg".
void HvEnumSupportedVolumeProviders(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// "isServiceLogonRight" out: whether "NT Virtual Machine\Virtual Machines"
// holds "SeServiceLogonRight" in the local security policy.
void HvCheckPolicySrvLogon(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// "BlockSize" in (bytes per block, at least 1); out either "HasData" "true",
// "Size" and "Block_0", "Block_1" ... (Base64), or, when the texts cannot be
// read, "HasData" "false" and "Error" with the reason: that is no failure.
void HvGetClusterCommonResources(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// The family's rows: the policy and cluster-text procedures of the common
// group and the provider matrix of the snapshot creator group. The writer's
// document, of the binary form, is not among them.
std::span<const SLocalProcedure> VssProcedures();

}  // namespace hvprocs

// Checks every pair of the request, in order, with one set of backup
// components, which are aborted and released at the end.
std::shared_ptr<CKorvoVssIsVolumesSupportedResponse> CalculateCompatibilityMatrix(
    const CKorvoVssIsVolumesSupportedRequest& request);
