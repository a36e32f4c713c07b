// What the system may refuse a start or a call, through the library's seams
// (so in this process, on the library's own code): a window thread or an id
// thread that cannot be created, a system directory too long for the
// manager's path. Each has its documented outcome and loses nothing else.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "state/state.h"
#include "support/async_call.h"
#include "support/attached.h"
#include "support/test_support.h"

namespace {

constexpr double FIRST_PAUSE_MS = 250;

class NoThread : public AttachedWithManager {
protected:
    int32_t Start(ManagedSettings *settings = nullptr)
    {
        ManagedSettings defaults = {50, 5, "no thread", 0, nullptr};
        return zelManagedStart(settings ? settings : &defaults);
    }
};

// Without its window thread the start fails at once, before any pause: no
// window can come, nothing is sent, the application's record is untouched
// and nothing of the mode is left. The poll thread is made by the first
// start, before the window thread, so it exists beforehand here.
TEST_F(NoThread, AStartWithoutItsWindowThreadFailsAtOnceAndLeavesNothing)
{
    ASSERT_EQ(zelManagedStart(nullptr), MANAGED_START_FAILED);
    ASSERT_NE(g.pollThread, nullptr);
    std::vector<DWORD> threads = ThreadIds();
    int32_t handles = CountHandles();
    ManagedSettings settings = {0, 9, "no window thread", 0, nullptr};
    double fastest = FastestMs(3, [&] {
        failThreads = 1;
        EXPECT_EQ(Start(&settings), MANAGED_START_FAILED);
        EXPECT_EQ(failThreads.load(), 0) << "the start created no window thread";
    });
    EXPECT_LT(fastest, FIRST_PAUSE_MS) << "the start waited for a window that no thread could bring up";
    EXPECT_EQ(LibraryModeNow(), MODE_DOWN);
    EXPECT_EQ(g.mode, nullptr);
    EXPECT_EQ(settings.threshold, 0) << "a failed start validated";
    EXPECT_EQ(settings.sampleInterval, 9);
    EXPECT_EQ(RecordCount(manager), 0u) << "a failed start sent something";
    EXPECT_EQ(FindWindowA(CLIENT_CLASS_NAME, nullptr), nullptr);
    EXPECT_EQ(NewThreadsSince(threads), 0u) << "a failed start left a thread";
    if (handles > 0) {
        EXPECT_TRUE(WaitUntil([&] { return CountHandles() == handles; }, 5000))
            << CountHandles() << " handles, " << handles << " before: the failed starts leaked";
    }
    ASSERT_EQ(Start(), 0) << "the next start did not come up";
    EXPECT_EQ(RecordCodes(manager), (std::vector<uint32_t>{MSG_CLIENT_NAME, MSG_START}));
    EXPECT_EQ(zelManagedStop(), 0);
}

// A call whose id thread cannot be created goes on with the id 0: it reaches
// the update library with its values, is announced and ended with 0, and a
// cancel order still cuts it short. The next call has an id again.
TEST_F(NoThread, ACallWithoutItsIdThreadGoesOnWithTheIdZero)
{
    ASSERT_EQ(Start(), 0);
    HWND own = OwnWindow();
    uint32_t from = RecordCount(manager);
    dzSetBytes(6, 600);
    dzSetResult(6, 17);
    failThreads = 1;
    EXPECT_EQ(zelManagedUpdate(6, 1, 2), 17);
    EXPECT_EQ(failThreads.load(), 0) << "the call created no id thread";
    AsyncCall cut;
    failThreads = 1;
    BeginBlockedCall(cut, 7, 700);
    ASSERT_EQ(dzWaitEntered(7, 1, 10000), 1);
    EXPECT_EQ(failThreads.load(), 0);
    ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
    ASSERT_TRUE(CallDone(cut, 10000)) << "the cancel order did not reach a call without an id";
    EXPECT_EQ(EndCall(cut), MANAGED_ERR_CANCELLED);
    dzSetBytes(8, 800);
    EXPECT_EQ(zelManagedUpdate(8, 0, 0), 0);
    ASSERT_EQ(zelManagedStop(), 0);

    std::vector<RecEntry> records = Records(manager, from);
    std::vector<uint32_t> codes;
    for (const RecEntry &r : records)
        codes.push_back(r.code);
    std::vector<uint32_t> expected = {MSG_OP_BEGIN, MSG_OP_END, MSG_OP_BEGIN, MSG_OP_END,
                                      MSG_OP_BEGIN, MSG_OP_END, MSG_STOP};
    ASSERT_EQ(codes, expected);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(PayloadWord(records[i]), 0u) << "record " << i << ": an id without an id thread";
    EXPECT_NE(PayloadWord(records[4]), 0u) << "the next call has no id";
    EXPECT_EQ(PayloadWord(records[5]), PayloadWord(records[4]));
    EXPECT_EQ(PayloadWord(records[6]), 600u + 700 + 800);
    DzCall call = {};
    ASSERT_EQ(dzLogEntry(0, &call), 1);
    EXPECT_EQ(call.function, static_cast<uint32_t>(DZ_UPDATE));
    EXPECT_EQ(call.args[0], 1u);
    EXPECT_EQ(call.args[1], 2u);
}

// The system directory that the launch is told of, as GetSystemDirectoryA
// tells it: written whole when it fits, else only the size it needs.
std::string fakeSystemDirectory;

UINT WINAPI FakeSystemDirectory(LPSTR buffer, UINT size)
{
    UINT length = static_cast<UINT>(fakeSystemDirectory.size());
    if (length >= size)
        return length + 1;
    memcpy(buffer, fakeSystemDirectory.c_str(), length + 1);
    return length;
}

// A directory of exactly length characters under the temporary folder,
// made of as many levels as it takes, with recmgr.exe in it as kovMngr.EXE;
// removed again with the case. Empty if it could not be made.
class LongDirectory {
public:
    explicit LongDirectory(size_t length)
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        std::string dir = std::string(temp) + "zelupdm-long";
        if (dir.size() >= length)
            return;
        made.push_back(dir);
        CreateDirectoryA(dir.c_str(), nullptr);
        while (dir.size() + 1 < length) {
            size_t room = length - dir.size() - 1;
            dir += "\\" + std::string(room > 60 ? 60 : room, 'd');
            if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return;
            made.push_back(dir);
        }
        exe = dir + "\\" MANAGER_EXE_NAME;
        if (dir.size() == length && CopyFileA((ExeDir() + "\\recmgr.exe").c_str(), exe.c_str(), FALSE))
            path = dir;
    }
    ~LongDirectory()
    {
        if (!exe.empty())
            DeleteFileA(exe.c_str());
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            RemoveDirectoryA(it->c_str());
    }
    std::string path;

private:
    std::vector<std::string> made;
    std::string exe;
};

class ManagerPath : public AttachedLibrary {
protected:
    void TearDown() override
    {
        AttachedLibrary::TearDown();
        EndEveryManager();
    }
};

// The manager's path is the directory, a backslash and kovMngr.EXE, in 260
// characters with its NUL: from a directory of 247 characters the manager is
// launched; from one that fits the buffer but not the path, or not even the
// buffer, nothing is launched (nor written past the buffer) and the start
// fails after its waits, as after a failed launch.
TEST_F(ManagerPath, ADirectoryTooLongForThePathLaunchesNothing)
{
    ASSERT_FALSE(ManagerWindowExists());
    ASSERT_EQ(CountProcessesNamed(MANAGER_EXE_NAME), 0u) << "a manager is running";
    const struct {
        const char *what;
        size_t length;
        bool real;
        bool launched;
    } cases[] = {
        {"the longest that fits", MAX_PATH - 1 - strlen("\\" MANAGER_EXE_NAME), true, true},
        {"fits the buffer, not the path", MAX_PATH - 1, false, false},
        {"longer than the buffer", 400, false, false},
    };
    systemDirectory = FakeSystemDirectory;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LongDirectory dir(c.real ? c.length : 0);
        if (c.real) {
            ASSERT_EQ(dir.path.size(), c.length) << "the directory could not be made";
            fakeSystemDirectory = dir.path;
        } else {
            fakeSystemDirectory.assign(c.length, 'x');
        }
        ManagedSettings settings = {50, 5, "path", 0, nullptr};
        int32_t result = zelManagedStart(&settings);
        if (!c.launched) {
            EXPECT_EQ(result, MANAGED_START_FAILED);
            EXPECT_EQ(CountProcessesNamed(MANAGER_EXE_NAME), 0u) << "a manager was launched";
            continue;
        }
        ManagerSession launched;
        ASSERT_TRUE(StartManager(&launched, true)) << "no manager came up";
        DWORD pid = 0;
        GetWindowThreadProcessId(launched.window, &pid);
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        char image[MAX_PATH + 16] = {};
        DWORD size = sizeof image;
        EXPECT_TRUE(process && QueryFullProcessImageNameA(process, 0, image, &size));
        if (process)
            CloseHandle(process);
        EXPECT_EQ(_stricmp(image, (dir.path + "\\" MANAGER_EXE_NAME).c_str()), 0) << "launched " << image;
        if (result != 0) {
            EXPECT_EQ(zelManagedStart(&settings), 0) << "the launched manager was not found";
        }
        EXPECT_EQ(zelManagedStop(), 0);
        StopManager(&launched);
    }
}

} // namespace
