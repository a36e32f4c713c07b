/* The lifecycle of one load, as docs/internals.md describes it: one managed
 * mode up, its cancel worker (which also sends byte reports), the poll thread
 * whose callback may stop managed mode and which may tell a manager that
 * replaced the announced one of the client, one managed call, and FreeLibrary,
 * which may first run an application DLL's stop under the loader lock (the
 * plug-in) and then the library's unload.
 *
 * Checked by the test command (tests/model): spin -a, cc, ./pan. It must find
 * no assertion violation and no invalid end state (deadlock):
 *   - no message of the mode after its MSG_STOP;
 *   - no module code after the unload has returned (the module is unmapped);
 *   - the mode record is never used after it was freed;
 *   - the registered call has one MSG_OP_END, and gets there;
 *   - a cancel order pending when the mode ends is carried out;
 *   - no thread is killed.
 * The earlier rules, each of which the model must catch:
 *   -DOLD_EXIT_WAIT   a stop waits for its threads' exits, keeps those that
 *                     have not ended as strays, and the unload kills strays
 *                     that do not end in time;
 *   -DOLD_HELD_LOCK   the unload holds modeLock while it waits, bounded, for
 *                     the poll thread, then kills it; a stop takes modeLock
 *                     whatever the state;
 *   -DOLD_SKIP_HELD   the unload's cut skips a record that the cancel worker
 *                     holds, and its drain gives up while the worker is
 *                     still inside zelCancelUpdate;
 *   -DOLD_QUIT_FIRST  the cancel worker's wait takes the quit before an order.
 * A bounded wait is `timeout` (nothing else can move) or, where the bound
 * runs whether or not anything moves, a free choice.
 */

#define DOWN      0
#define UP        1
#define STOPPING  2
#define UNLOADING 3

byte libraryMode = UP;
byte modeLock = 0;    /* owner's _pid + 1; 0 free */
byte loaderLock = 0;
byte sendMutex = 0;
bool sending = true;  /* the mode's messages may go out */
byte sendUsers = 0;
bool stopSent = false;
bool modeFreed = false;
bool lingering = false;
bool quit = false;
bool unmapped = false;
bool killed = false;

/* the one managed call */
byte activeCalls = 0;
bool registered = false;
bool entered = false;
bool cut = false;
bool cutAtUnload = false;
bool cancelling = false;  /* OP_CANCELLING */
byte holders = 0;
bool recordFreed = false;
byte opEnds = 0;

bool order = false;   /* a cancel order from the manager */
bool orderTaken = false;
bool orderAtQuit = false; /* an order was pending as the mode ended */
bool workerLeft = false;
bool workerEnded = false;
bool pollLeft = false;
bool pollEnded = false;
bool stray = false;

#define MODULE   assert(!unmapped)
#define USE_MODE assert(!modeFreed)

inline Lock(l)   { atomic { l == 0 -> l = _pid + 1 } }
inline Unlock(l) { assert(l == _pid + 1); l = 0 }

/* ExitThread after the thread said it left: it waits for the loader lock. */
inline ExitAfterLeft(ended) { loaderLock == 0 -> ended = true }

inline Send() {
    MODULE;
    sendUsers++;
    if
    :: sending ->
        USE_MODE;
        Lock(sendMutex);
        if
        :: sending -> assert(!stopSent)
        :: else -> skip
        fi;
        Unlock(sendMutex)
    :: else -> skip
    fi;
    sendUsers--
}

/* A cutter lets go: the last one marks the record cancelled or frees it. */
inline LetGo() {
    atomic {
        holders--;
        if
        :: holders == 0 && registered -> cancelling = false
        :: holders == 0 && !registered -> recordFreed = true
        :: else -> skip
        fi
    }
}

inline FreeModeIfDone() {
    if
    :: workerLeft && sendUsers == 0 -> modeFreed = true
    :: else -> lingering = true
    fi
}

inline StopMode(unloading) {
    sending = false;
    USE_MODE;
    Lock(sendMutex);
    assert(!stopSent);
    stopSent = true;
    Unlock(sendMutex);
    atomic { quit = true; orderAtQuit = order };
#ifdef OLD_EXIT_WAIT
    workerLeft;
    if
    :: workerEnded -> skip
    :: timeout -> stray = true
    fi;
    modeFreed = !unloading
#else
    if
    :: unloading -> workerLeft; (sendUsers == 0)
    :: else ->
        if
        :: workerLeft -> skip
        :: timeout -> skip /* the stop's bound: the mode lingers */
        fi
    fi;
    FreeModeIfDone()
#endif
}

inline StopEntry() {
    MODULE;
#ifndef OLD_HELD_LOCK
    if
    :: libraryMode == UNLOADING -> goto stopped
    :: else -> skip
    fi;
#endif
    Lock(modeLock);
    if
    :: libraryMode == UP ->
        libraryMode = STOPPING;
        StopMode(false);
        libraryMode = DOWN
    :: else -> skip
    fi;
    Unlock(modeLock);
stopped:
    skip
}

inline CutNewest() {
    MODULE; USE_MODE;
    atomic { order = false; orderTaken = true };
    atomic {
        if
        :: registered && !recordFreed && !cancelling && !cut ->
            holders++; cancelling = true; picked = true
        :: else -> picked = false
        fi
    }
    if
    :: picked ->
        /* zelCancelUpdate reaches the call only if it is inside now */
        atomic { if :: entered && activeCalls > 0 -> cut = true :: else -> skip fi };
        MODULE;
        LetGo()
    :: else -> skip
    fi
}

/* The quit is looked at once before each wait; the wait takes an order
 * before the quit, and the quit before a byte query. Once the worker saw the
 * quit, that wait is its last. */
proctype Worker() {
    bool picked;
    bool ended;
    do
    :: ended = quit;
       if
#ifdef OLD_QUIT_FIRST
       :: quit -> break
       :: !quit && order -> CutNewest()
#else
       :: order -> CutNewest()
       :: !order && quit -> break
#endif
       :: !order && !quit -> Send() /* a byte report */
       fi;
       if
       :: ended -> break
       :: else -> skip
       fi
    od;
    assert(!orderAtQuit || orderTaken);
    MODULE;
    workerLeft = true;
    ExitAfterLeft(workerEnded)
}

/* The poll thread tells a new manager of the client: with a try of
 * modeLock, through the mutex, only while the mode is up. */
inline Reannounce() {
    atomic {
        if
        :: modeLock == 0 -> modeLock = _pid + 1; got = true
        :: else -> got = false
        fi
    };
    if
    :: got ->
        if
        :: libraryMode == UP -> Send() /* MSG_CLIENT_NAME, MSG_START, MSG_OP_BEGIN */
        :: else -> skip
        fi;
        Unlock(modeLock)
    :: else -> skip
    fi
}

proctype Poll() {
    bool got;
    MODULE;
    if
    :: StopEntry()  /* the callback stops managed mode */
    :: skip
    fi;
    if
    :: Reannounce() /* the announced manager has gone, another is there */
    :: skip
    fi;
    MODULE;
    libraryMode == UNLOADING;
    pollLeft = true;
    ExitAfterLeft(pollEnded)
}

/* An application thread that calls in before FreeLibrary has returned (a
 * call after it is the application's fault, not modelled). */
proctype Call() {
end_late:
    atomic { !unmapped -> activeCalls++ };
    if
    :: libraryMode == UNLOADING -> activeCalls--; goto returned
    :: else -> skip
    fi;
    atomic { registered = true };
    Send(); /* MSG_OP_BEGIN */
    order = true; /* the manager orders a cut of the newest */
    entered = true;
    if
    :: libraryMode == UNLOADING -> skip /* stays out */
    :: else -> cut /* a download longer than anything: back only when cut */
    fi;
    MODULE;
    !cancelling; /* waits for its cutters */
    Send(); /* MSG_OP_END */
    opEnds++;
    atomic {
        registered = false;
        if
        :: holders == 0 -> recordFreed = true
        :: else -> skip
        fi
    }
    MODULE;
    activeCalls--;
returned:
    skip
}

proctype Unloader() {
    bool up;
    Lock(loaderLock);
    if
    :: StopEntry() /* the plug-in's stop in its own detach */
    :: skip
    fi;
#ifdef OLD_HELD_LOCK
    libraryMode = UNLOADING;
    Lock(modeLock);
    up = !stopSent;
    if
    :: pollLeft -> skip
    :: timeout -> killed = true
    fi;
#else
    Lock(modeLock);
    up = libraryMode == UP;
    libraryMode = UNLOADING;
    Unlock(modeLock);
    pollLeft; /* a callback under way runs to its end */
#endif
    /* the drain: each call inside is cut once */
    do
    :: activeCalls == 0 -> break
#ifdef OLD_SKIP_HELD
    :: atomic { entered && !cutAtUnload && holders == 0 && activeCalls > 0 ->
                cutAtUnload = true; holders++; cancelling = true; cut = true };
       LetGo()
    :: holders > 0 -> break /* the 3 s run out meanwhile */
#else
    :: atomic { entered && !cutAtUnload && activeCalls > 0 ->
                cutAtUnload = true; holders++; cancelling = true; cut = true };
       LetGo()
#endif
    :: timeout -> break
    od;
    if
    :: up -> StopMode(true)
    :: else -> skip
    fi;
#ifdef OLD_EXIT_WAIT
    if
    :: stray -> if
                :: workerEnded -> skip
                :: timeout -> killed = true
                fi
    :: else -> skip
    fi;
#else
    if
    :: lingering -> workerLeft; (sendUsers == 0); modeFreed = true
    :: else -> skip
    fi;
#endif
    assert(!killed);
    unmapped = true;
    Unlock(loaderLock)
}

init {
    atomic {
        run Worker();
        run Poll();
        run Call();
        run Unloader()
    }
}
