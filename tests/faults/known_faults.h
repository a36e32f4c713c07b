// Library faults that this suite has found and that are not mended yet: the
// test stays as it is and is skipped, naming the fault, so that the suite
// stays green meanwhile. ZELUPDM_RUN_KNOWN_FAULTS=1 runs such tests anyway,
// to see a fix work; once it is in, the skip goes.
#pragma once
#include <gtest/gtest.h>

#include <stdlib.h>

#define SKIP_KNOWN_FAULT(fault)                                                                                       \
    do {                                                                                                              \
        if (!getenv("ZELUPDM_RUN_KNOWN_FAULTS"))                                                                      \
            GTEST_SKIP() << "known library fault: " fault;                                                           \
    } while (0)
