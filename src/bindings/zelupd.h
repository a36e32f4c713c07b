// What we call in zelupd.dll, bound at load time by undecorated name.
// Handles and values are opaque: passed through, never inspected.
#pragma once
#include <stdint.h>

#define ZELUPD_CALL __stdcall

extern "C" {
int32_t ZELUPD_CALL zelUpdate(uint32_t updateHandle, uint32_t first, uint32_t second);
int32_t ZELUPD_CALL zelIsUpdateAvailable(uint32_t updateHandle, uint32_t value);
int32_t ZELUPD_CALL zelPrepareEx(uint32_t updateHandle, uint32_t mode, uint32_t first, uint32_t second);
int32_t ZELUPD_CALL zelCancelUpdate(uint32_t updateHandle, uint32_t reserved);
uint32_t ZELUPD_CALL zelGetBytesReceived(uint32_t updateHandle);
}

// Results by which each update call says that zelCancelUpdate cut it short.
constexpr int32_t ZEL_UPDATE_CANCELLED = -2;  // zelUpdate, zelIsUpdateAvailable
constexpr int32_t ZEL_PREPARE_CANCELLED = -1; // zelPrepareEx
// Mode that zelManagedPreparePublished passes to zelPrepareEx.
constexpr uint32_t ZEL_PREPARE_PUBLISHED = 3;
