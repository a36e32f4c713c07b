/* What a manager of its own writes against the protocol header: compiled as
 * C and as C++, for 32-bit and 64-bit (see protocol_header.cmake). */
#include "zelupdm_protocol.h"

int ProbeSizeFits(uint32_t code, uint32_t size);
extern const char *const probeNames[];

/* Whether a client message of code may have that size; requests and
 * unknown codes are no client messages. */
int ProbeSizeFits(uint32_t code, uint32_t size)
{
    StartRecord start = {0, 0, 30, 3};
    switch (code) {
    case MSG_START:
        return size == MSG_START_SIZE && sizeof start == MSG_START_SIZE;
    case MSG_STOP:
    case MSG_OP_BEGIN:
    case MSG_OP_END:
    case MSG_SET_THRESHOLD:
    case MSG_SET_INTERVAL:
    case MSG_BYTES_REPORT:
        return size == MSG_VALUE_SIZE;
    case MSG_CLIENT_NAME:
        return 1;
    case MSG_BYTES_QUERY:
    case MSG_CANCEL_NEWEST:
    default:
        return 0;
    }
}

const char *const probeNames[] = {MANAGER_WINDOW_TITLE, MANAGER_EXE_NAME, SEND_MUTEX_NAME, CLIENT_CLASS_NAME,
                                  CLIENT_WINDOW_TITLE};
