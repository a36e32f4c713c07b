// Unloading: each case in a process of its own, which unloads the library and
// lives on for a few seconds; the recording manager shows what was sent.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "channel/protocol.h"
#include "support/test_support.h"

namespace {

struct ClientRun {
    DWORD exitCode;
    std::string output;
};

bool RunClient(const char *scenario, ClientRun *run)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::string command = "\"" + ExeDir() + "\\unload_client.exe\" " + scenario;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION info = {};
    BOOL created = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    CloseHandle(writeEnd);
    if (!created) {
        CloseHandle(readEnd);
        return false;
    }
    // The client says a line or two, well within the pipe's buffer: read it
    // once the client has ended, so that a client that hangs is ended too.
    bool ended = WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(info.hProcess, 99);
        WaitForSingleObject(info.hProcess, 10000);
    }
    char buffer[512];
    DWORD got;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got)
        run->output.append(buffer, got);
    CloseHandle(readEnd);
    GetExitCodeProcess(info.hProcess, &run->exitCode);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return ended;
}

unsigned Field(const std::string &output, const char *name)
{
    size_t at = output.find(std::string(name) + "=");
    return at == std::string::npos ? 9999u : static_cast<unsigned>(atoi(output.c_str() + at + strlen(name) + 1));
}

class Unload : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartManager(&manager)); }
    void TearDown() override { StopManager(&manager); }
    ManagerSession manager;
};

TEST_F(Unload, WithoutStartOrQuerySendsAndStopsNothing)
{
    ClientRun run = {};
    ASSERT_TRUE(RunClient("idle", &run)) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(Field(run.output, "stops"), 0u) << run.output;
    EXPECT_EQ(RecordCount(manager), 0u);
}

TEST_F(Unload, AfterASpeedQueryStopsTheLineRateLibraryOnce)
{
    ClientRun run = {};
    ASSERT_TRUE(RunClient("speed", &run)) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(Field(run.output, "starts"), 1u) << run.output;
    EXPECT_EQ(Field(run.output, "stops"), 1u) << run.output;
    EXPECT_EQ(RecordCount(manager), 0u);
}

TEST_F(Unload, InManagedModeReportsTheTotalAndLeavesNothingRunning)
{
    ClientRun run = {};
    ASSERT_TRUE(RunClient("managed", &run)) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(Field(run.output, "stops"), 1u) << run.output;
    int at = WaitForCode(manager, MSG_STOP, 0, 1000);
    ASSERT_GE(at, 0);
    EXPECT_EQ(PayloadWord(RecordAt(manager, at)), 25u);
    EXPECT_EQ(static_cast<uint32_t>(at) + 1, RecordCount(manager)) << "MSG_STOP is the last message";
}

TEST_F(Unload, AfterAStopSendsNoSecondReport)
{
    ClientRun run = {};
    ASSERT_TRUE(RunClient("stopped", &run)) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    int stops = 0;
    for (const RecEntry &r : Records(manager))
        stops += r.code == MSG_STOP;
    EXPECT_EQ(stops, 1);
}

TEST_F(Unload, WithCallsStillInsideTheUpdateLibrary)
{
    ClientRun run = {};
    ASSERT_TRUE(RunClient("busy", &run)) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    // The calls were cut short and left before the final report.
    std::vector<RecEntry> records = Records(manager);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().code, MSG_STOP);
    int ends = 0;
    for (const RecEntry &r : records)
        ends += r.code == MSG_OP_END;
    EXPECT_EQ(ends, 3);
}

TEST_F(Unload, AStopUnderTheLoaderLockComesBack)
{
    ClientRun run = {};
    ASSERT_TRUE(RunClient("stop-in-dllmain", &run)) << "the client hung: " << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    std::vector<uint32_t> codes = RecordCodes(manager);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), MSG_STOP);
    int stops = 0;
    for (uint32_t code : codes)
        stops += code == MSG_STOP;
    EXPECT_EQ(stops, 1) << "the unload after the stop reported again";
}

TEST_F(Unload, ReloadStartsManagedModeAgain)
{
    ClientRun run = {};
    ASSERT_TRUE(RunClient("reload", &run)) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    int starts = 0, stops = 0;
    for (const RecEntry &r : Records(manager)) {
        starts += r.code == MSG_START;
        stops += r.code == MSG_STOP;
    }
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(stops, 3);
}

} // namespace
