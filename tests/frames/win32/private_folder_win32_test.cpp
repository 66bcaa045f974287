// The private folder on Windows: it and the file through it grant the user
// alone full access, inheriting nothing from the temporary folder.

#include "frames/private_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The current user's security identifier as text.
std::string current_user_sid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return "";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::string text;
    LPSTR sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

// The access list of a file or folder in SDDL ("D:P(A;OICI;FA;;;S-...)").
std::string access_list(const std::string &path)
{
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &security) != ERROR_SUCCESS)
        return "";
    LPSTR text = nullptr;
    std::string sddl;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        sddl = text;
        LocalFree(text);
    }
    LocalFree(security);
    return sddl;
}

}  // namespace

// Wine keeps no access lists of its own (it reports ones made up from the
// Unix file modes), so this holds on Windows alone.
TEST(PrivateFolder, IsTheUsersAlone)
{
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine keeps no access lists; checked on Windows";
    const std::string user = current_user_sid();
    ASSERT_FALSE(user.empty());
    private_folder folder;
    const unsigned char data[] = "picture";
    const std::string file = folder.write(data, sizeof data);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(access_list(std::filesystem::path(file).parent_path().string()), "D:P(A;OICI;FA;;;" + user + ")");
    EXPECT_EQ(access_list(file), "D:(A;ID;FA;;;" + user + ")");
}
