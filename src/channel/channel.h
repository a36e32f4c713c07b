// What the channel offers: the send path towards the manager, the
// re-announcement to a manager that restarts, and the client window.
#pragma once
#include "state/state.h"

HWND LookUpManager();
// The mutex of own, or (own null) of the announced mode, held on it as a
// sender; null when there is none or the mode ended meanwhile.
// LeaveSendMutex releases it and the hold.
ModeRecord *EnterSendMutex(ModeRecord *own);
void LeaveSendMutex(ModeRecord *held, ModeRecord *own);
// One message to the mode's manager, while its mutex is held.
void DeliverLocked(const ModeRecord *mode, uint32_t code, const void *payload, uint32_t size);
template <typename Send> void UnderSendMutex(ModeRecord *own, Send send)
{
    if (ModeRecord *mode = EnterSendMutex(own)) {
        send(mode);
        LeaveSendMutex(mode, own);
    }
}
// Through the mode that is sending, if any. At process exit the waits are
// bounded; otherwise none is.
void SendToManager(uint32_t code, const void *payload, uint32_t size);
// The same, but only while mode is the one sending: a worker of a mode that
// has ended sends nothing, and stops waiting for the mutex once its mode ends.
void SendForMode(ModeRecord *mode, uint32_t code, const void *payload, uint32_t size);
// The final message of a mode that the caller has ended: no later send of
// that mode goes out.
void SendLastMessage(ModeRecord *mode, uint32_t code, uint32_t word);
struct StartRecord;
void SendStartAnnouncement(ModeRecord *mode, const char *name, const StartRecord &start);
// MSG_OP_BEGIN of a registered call; raises the record's beginDone.
void SendOperationBegin(OperationRecord *record);
// A manager that restarts (reannounce.cpp). The start keeps its own copy of
// the name in the mode once it has told the manager; FreeMode frees it.
void KeepAnnouncedName(ModeRecord *mode, const char *name);
// For the poll thread, once a period: while a mode is up and the manager it
// told has gone and another is there, tells the new one what a start would,
// then of each registered operation.
void ReannounceIfManagerChanged();
DWORD WINAPI RunClientWindow(LPVOID mode);
LRESULT CALLBACK ClientWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
