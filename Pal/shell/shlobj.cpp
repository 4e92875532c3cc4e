#include "Pal/shell/shlobj.h"

#include <string_view>

#include "Pal/base/winerror.h"

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD dwFlags, LPWSTR pszPath) {
    if (!pszPath || (dwFlags != SHGFP_TYPE_CURRENT && dwFlags != SHGFP_TYPE_DEFAULT)) return E_INVALIDARG;
    std::u16string_view folder;
    // The flag CSIDL_FLAG_CREATE and its siblings live in the high byte.
    switch (csidl & 0xFF) {
        case CSIDL_COMMON_APPDATA: folder = u"C:\\ProgramData"; break;
        default: return E_INVALIDARG;
    }
    folder.copy(pszPath, folder.size());
    pszPath[folder.size()] = 0;
    return S_OK;
}
