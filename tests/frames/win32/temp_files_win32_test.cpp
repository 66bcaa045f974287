// Temporary files on Windows: a Sun Raster frame, shown or refused, leaves
// the temporary folder as it was (OpenCV's own route would leave a file of
// the picture there each time), and the folder it goes through is the
// user's alone.

#include "frames/private_file.h"
#include "frames/private_folder.h"
#include "tests/support/session.h"

#include <opencv2/imgcodecs.hpp>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Points the process's temporary folder (TMP, which GetTempPath reads first,
// and OpenCV's OPENCV_TEMP_PATH) into a fresh folder of the test's.
class temp_location : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("quillvane-temp-test-" + std::to_string(random()));
        ASSERT_TRUE(fs::create_directory(folder_));
        for (const char *name : {"TMP", "OPENCV_TEMP_PATH"}) {
            const char *old = std::getenv(name);
            saved_.push_back({name, old ? old : ""});
            ASSERT_EQ(_putenv_s(name, folder_.string().c_str()), 0);
        }
    }
    void TearDown() override
    {
        for (const auto &[name, value] : saved_)
            _putenv_s(name.c_str(), value.c_str());
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // What the folder holds now.
    std::vector<std::string> left() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path folder_;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// A Sun Raster header that declares 452984835 x 3 pixels of 24 bits, and a
// little data: a size the decoder refuses only after it has the file.
bytes impossible_sun_raster()
{
    bytes out;
    for (std::uint32_t word : {0x59A66A95u, 452984835u, 3u, 24u, 0u, 1u, 0u, 0u})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<unsigned char>(word >> shift));
    out.resize(62, 0x5A);
    return out;
}

// The current user's security identifier as text.
std::string current_user_sid()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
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

TEST_F(temp_location, SunRasterFramesLeaveNoFileBehind)
{
    cv::Mat picture(33, 37, CV_8UC3);
    cv::randu(picture, 0, 256);
    const bytes valid = encoded_as(".ras", picture);
    struct frame_case {
        const char *name;
        bytes encoded;
        int result;
        std::string output;
    } cases[] = {
        {"valid picture", valid, 0, ""},
        {"impossible size", impossible_sun_raster(), 1, MSG_DECODE_FAILED},
    };
    for (const frame_case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback_peer peer;
        peer.send(compressed_frame(c.encoded));
        client_session session;
        ASSERT_TRUE(session.connect(peer));
        std::string output;
        EXPECT_EQ(session.frame(&output), c.result);
        EXPECT_EQ(output, c.output);
        if (c.result == 0) {
            EXPECT_TRUE(same_pixels(shown_pixels(), picture));
        }
        EXPECT_EQ(left(), std::vector<std::string>{}) << "left in " << folder_.string();
    }
}

// The folder and its file go when the folder does; a second file is
// refused.
TEST_F(temp_location, PrivateFolderAndItsFileGoAway)
{
    std::string file;
    {
        private_folder folder;
        const unsigned char data[] = "picture";
        file = folder.write(data, sizeof data);
        ASSERT_FALSE(file.empty());
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(folder.write(data, sizeof data), "") << "a second file in the folder";
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(left(), std::vector<std::string>{});
}

// The folder, and the file through it, grant the user alone full access,
// inheriting nothing from the temporary folder. Wine keeps no access lists
// of its own (it reports ones made up from the Unix file modes), so this
// holds on Windows alone.
TEST_F(temp_location, PrivateFolderIsTheUsersAlone)
{
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine keeps no access lists; checked on Windows";
    const std::string user = current_user_sid();
    ASSERT_FALSE(user.empty());
    private_folder folder;
    const unsigned char data[] = "picture";
    const std::string file = folder.write(data, sizeof data);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(access_list(fs::path(file).parent_path().string()), "D:P(A;OICI;FA;;;" + user + ")");
    EXPECT_EQ(access_list(file), "D:(A;ID;FA;;;" + user + ")");
}
