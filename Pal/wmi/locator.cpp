// The WMI locator: the class that CoCreateInstance makes for CLSID_WbemLocator,
// connecting to namespaces of the simulated host of the current host root.
#include <memory>

#include "HostSim/client/client.h"
#include "Pal/com/apartment.h"
#include "Pal/com/cocancel.h"
#include "Pal/com/coclass.h"
#include "Pal/com/comobject.h"
#include "Pal/com/cosecurity.h"
#include "Pal/wmi/objects.h"
#include "Pal/wmi/services.h"

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {DC12A687-737F-11CF-884D-00AA004B2E24}
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace pal::wmi {
namespace {

class Locator final : public pal::ComObject<pal::ComInterface<IWbemLocator, IID_IWbemLocator>> {
public:
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, LONG,
                                            const BSTR, IWbemContext*, IWbemServices** ppNamespace) override {
        if (!ppNamespace) return WBEM_E_INVALID_PARAMETER;
        *ppNamespace = nullptr;
        if (!strNetworkResource) return WBEM_E_INVALID_PARAMETER;
        if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
        const std::u16string nameSpace(WideView(strNetworkResource));
        if (nameSpace.empty()) return WBEM_E_INVALID_NAMESPACE;
        // The first connection to a COM server fixes the process's call security.
        pal::EnsureComSecurity();
        std::shared_ptr<hostsim::client::Connection> connection;
        if (HRESULT hr = hostsim::client::Connection::OpenDefault(connection); FAILED(hr)) return hr;
        // A host that does not answer: CoCancelCall on the thread ends the wait.
        HRESULT hr;
        bool cancelled;
        {
            pal::CancellableCall outgoing([&connection] { connection->Abort(); });
            hr = connection->OpenNamespace(nameSpace);
            cancelled = outgoing.Cancelled();
        }
        if (cancelled || hr == hostsim::kCallAbandoned) return RPC_E_CALL_CANCELED;
        if (FAILED(hr)) return hr;
        *ppNamespace = Services::Create(std::move(connection), nameSpace);
        return WBEM_S_NO_ERROR;
    }

private:
    ~Locator() override = default;
};

HRESULT CreateLocator(REFIID iid, void** object) {
    auto* locator = new Locator;  // one reference, given up once the caller has its own
    const HRESULT hr = locator->QueryInterface(iid, object);
    locator->Release();
    return hr;
}

// The locator is an in-process class, as on Windows.
[[maybe_unused]] const bool kRegistered =
    (pal::RegisterComClass(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, &CreateLocator), true);

}  // namespace
}  // namespace pal::wmi
