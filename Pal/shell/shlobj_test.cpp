/*
 * Checks SHGetFolderPathW for the one folder it knows, with both accepted path types, and for its
 * three refusals.
 */
#include "Pal/shell/shlobj.h"

#include <gtest/gtest.h>

#include <string>

#include "Pal/base/winerror.h"

namespace {

TEST(SHGetFolderPathW, CommonApplicationDataIsOnDriveC) {
    char16_t path[260] = {};
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\ProgramData");
    // 0x8000 lies outside the low byte that picks the folder, so the call still succeeds.
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | 0x8000, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0005, nullptr, SHGFP_TYPE_DEFAULT, path), E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 7, path), E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, nullptr), E_INVALIDARG);
}

}  // namespace
