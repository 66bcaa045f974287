// The private folder on Windows (see private_folder.h): a new folder under
// the user's temporary folder whose access list, protected from
// inheritance, grants the user running the viewer alone full access; the
// file in it inherits that list.
//
// The file is removed by name rather than opened with
// FILE_FLAG_DELETE_ON_CLOSE: a file open that way can be opened again only
// with FILE_SHARE_DELETE, which the C runtime's fopen() (and so OpenCV's
// reader) does not ask for.

#include "frames/private_folder.h"

#include <windows.h>

#include <sddl.h>

#include <random>
#include <vector>

namespace {

// The current user's security identifier as text ("S-1-5-21-..."), or ""
// when the process token cannot tell it.
std::wstring current_user_sid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return L"";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring text;
    LPWSTR sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

// The path in the ANSI code page, as fopen() takes it: its short form when
// the long one has characters the code page lacks. "" when neither fits.
std::string runtime_path(const std::filesystem::path &path)
{
    std::wstring wide = path.wstring();
    const DWORD short_size = GetShortPathNameW(wide.c_str(), nullptr, 0);
    if (short_size > 0) {
        std::wstring short_path(short_size, L'\0');
        const DWORD n = GetShortPathNameW(wide.c_str(), short_path.data(), short_size);
        if (n > 0 && n < short_size) {
            short_path.resize(n);
            wide = short_path;
        }
    }
    BOOL lossy = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (size <= 1 || lossy)
        return "";
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, narrow.data(), size, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(size - 1));
    return narrow;
}

}  // namespace

private_folder::private_folder()
{
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    const std::wstring sid = current_user_sid();
    if (length == 0 || length > MAX_PATH || sid.empty())
        return;
    // D:P: a protected list, nothing inherited from the temporary folder;
    // (A;OICI;FA;;;SID): full access for the user, passed on to the file.
    const std::wstring descriptor = L"D:P(A;OICI;FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &security,
                                                              nullptr))
        return;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, security, FALSE};
    // A name taken already (by anyone) is never reused: another is drawn.
    std::random_device random;
    for (int attempt = 0; attempt < 16; attempt++) {
        const std::filesystem::path candidate =
            std::filesystem::path(base) / ("quillvane-" + std::to_string(random()) + std::to_string(random()));
        if (CreateDirectoryW(candidate.c_str(), &attributes)) {
            folder_ = candidate;
            break;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    LocalFree(security);
}

private_folder::~private_folder()
{
    if (!file_.empty())
        DeleteFileW(file_.c_str());
    if (!folder_.empty())
        RemoveDirectoryW(folder_.c_str());
}

std::string private_folder::write(const unsigned char *data, std::size_t size)
{
    if (folder_.empty() || !file_.empty())
        return "";
    const std::filesystem::path path = folder_ / "picture";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "";
    file_ = path;
    bool written = true;
    while (written && size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD n = 0;
        written = WriteFile(file, data, chunk, &n, nullptr) && n > 0;
        data += n;
        size -= n;
    }
    std::string narrow;
    if (CloseHandle(file) && written)
        narrow = runtime_path(path);
    if (narrow.empty()) {
        DeleteFileW(file_.c_str());
        file_.clear();
    }
    return narrow;
}
