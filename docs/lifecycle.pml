/* The lifecycle of one load, as docs/internals.md describes it: an
 * application's start of managed mode (the line-rate library's start, its
 * window thread, then its cancel worker, which also sends byte reports), the
 * poll thread of an earlier start, whose callback may stop managed mode and
 * which may tell a manager that replaced the announced one of the client,
 * one managed call, and FreeLibrary, which may first run an application
 * DLL's stop under the loader lock (the plug-in) and then the library's
 * unload. One mode record: the start's; a start from a DllMain is the
 * application's start while the unload holds the loader lock.
 *
 * Checked by the test command (tests/model): spin -a, cc, ./pan. It must find
 * no assertion violation and no invalid end state (deadlock):
 *   - no message of the mode after its MSG_STOP;
 *   - no module code after the unload has returned (the module is unmapped),
 *     unless the unload pinned it;
 *   - neither the mode record nor the operation record is used after it was
 *     freed, nor freed twice;
 *   - the registered call has one MSG_OP_END, and gets there before the
 *     module goes, unless the drain gave it up inside the update library;
 *   - a cancel order pending when the mode ends is carried out;
 *   - a start that the unload left behind finds modeLock still there;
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
 *   -DOLD_QUIT_FIRST  the cancel worker's wait takes the quit before an order;
 *   -DOLD_DRAIN_ANYWHERE  the drain's bound runs also while a call is in the
 *                     module's own code;
 *   -DOLD_WAIT_UNCLAIMED  the unload waits without bound for a window thread
 *                     that has begun but not claimed its window;
 *   -DOLD_LINE_RATE_UNDER_LOCK  a start holds modeLock across the line-rate
 *                     library's start.
 * A bounded wait is `timeout` (nothing else can move) or, where the bound
 * runs whether or not anything moves, a free choice.
 */

#define DOWN      0
#define STARTING  1
#define UP        2
#define STOPPING  3
#define UNLOADING 4

/* windowClaim */
#define PENDING 0
#define CLAIMED 1
#define REVOKED 2

/* the operation record's state */
#define RUNNING    0
#define CANCELLING 1
#define CANCELLED  2

byte libraryMode = DOWN;
byte modeLock = 0;    /* owner's _pid + 1; 0 free */
byte loaderLock = 0;
byte sendMutex = 0;
bool sending = false; /* the mode's messages may go out */
byte sendUsers = 0;
bool pinned = false;
bool unmapped = false;
bool modeLockDeleted = false;
byte lineRateUsers = 0;
bool killed = false;

/* the mode record and its threads */
bool modeMade = false;
bool modeFreed = false;
bool lingering = false;
bool stopSent = false;
bool quit = false;
byte claim = PENDING;
bool windowQuit = false;  /* WM_QUIT or WM_CLOSE posted to the window thread */
bool windowBegan = false;
bool windowLeft = false;
bool workerMade = false;
bool workerBegan = false;
bool workerLeft = false;
#ifdef OLD_EXIT_WAIT
bool workerEnded = false;
bool stray = false;
#endif

/* the one managed call */
byte activeCalls = 0;
byte outsideCalls = 0;    /* of them, inside the update library */
bool registered = false;  /* in the operation list */
bool entered = false;
bool cut = false;         /* a zelCancelUpdate reached the call */
bool cutAtUnload = false;
bool abandoned = false;   /* the drain gave up on it */
bool stuck = false;       /* given up on after its cut */
byte opState = RUNNING;
byte holders = 0;         /* also cutsUnderWay: there is one record */
bool recordFreed = false;
byte opBegins = 0;
byte opEnds = 0;

bool query = true;    /* one byte query from the manager */
bool order = false;   /* a cancel order from the manager */
bool orderTaken = false;
bool orderAtQuit = false; /* an order was pending as the mode ended */
bool pollLeft = false;

#define MODULE     assert(!unmapped)
#define USE_MODE   assert(!modeFreed)
#define USE_RECORD assert(!recordFreed)
/* HasLeft for each thread: one never created has nothing to leave. */
#define ALL_LEFT   ((windowLeft || !modeMade) && (workerLeft || !workerMade))

inline Lock(l)   { atomic { l == 0 -> l = _pid + 1 } }
inline Unlock(l) { assert(l == _pid + 1); l = 0 }

/* A thread begins only with the loader lock free (its attach runs under
 * it); its routine is the module's. */
inline Begin(began) { atomic { loaderLock == 0 -> MODULE; USE_MODE; began = true } }

/* ExitThread after the thread said it left: it waits for the loader lock. */
inline ExitAfterLeft() { loaderLock == 0 }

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
    atomic { MODULE; sendUsers-- }
}

inline FreeRecord() { assert(!recordFreed); recordFreed = true }
inline FreeMode()   { assert(!modeFreed); modeFreed = true; lingering = false }

/* A cutter lets go: the last one marks the record cancelled, or frees it
 * once its call has unregistered. */
inline LetGo() {
    atomic {
        USE_RECORD;
        holders--;
        if
        :: holders == 0 && registered -> opState = CANCELLED
        :: holders == 0 && !registered -> FreeRecord()
        :: else -> skip
        fi
    }
}

/* The revoked claim, the quit and WM_QUIT tell the threads to leave; each is
 * waited for as its kind allows, and the record goes only once all have left
 * and no sender uses it. */
inline EndMode(unloading) {
    sending = false;
    USE_MODE;
    atomic { if :: claim == PENDING -> claim = REVOKED :: else -> skip fi };
    atomic { orderAtQuit = orderAtQuit || !quit && order; quit = true };
    if
    :: claim == CLAIMED -> windowQuit = true
    :: else -> skip
    fi;
    /* the window thread: one whose claim was revoked may wait for the loader
     * lock (a start from a DllMain, or its class and window at an unload) */
    if
    :: unloading ->
        if
#ifdef OLD_WAIT_UNCLAIMED
        :: windowBegan -> windowLeft
#else
        :: windowBegan && claim == CLAIMED -> windowLeft
#endif
        :: else ->
            if
            :: windowLeft -> skip
            :: true -> pinned = true /* the 1 s: the module stays for it */
            fi
        fi
    :: !unloading && claim == CLAIMED ->
        if
        :: windowLeft -> skip
        :: true -> skip /* the stop's 10 s: the mode lingers */
        fi
    :: else -> skip
    fi;
    /* the worker */
    if
    :: !workerMade -> skip
#ifdef OLD_EXIT_WAIT
    :: workerMade ->
        if
        :: workerEnded -> skip
        :: timeout -> stray = true
        fi
#else
    :: workerMade && unloading ->
        if
        :: workerBegan -> workerLeft
        :: else ->
            if
            :: workerLeft -> skip
            :: true -> pinned = true
            fi
        fi
    :: workerMade && !unloading ->
        if
        :: workerLeft -> skip
        :: true -> skip
        fi
#endif
    fi;
    if
    :: unloading ->
        if
        :: sendUsers == 0 -> skip
        :: true -> skip /* the unload's 5 s for senders */
        fi
    :: else -> skip
    fi;
    if
    :: ALL_LEFT && sendUsers == 0 -> FreeMode()
    :: else ->
        if
        :: !unloading -> lingering = true
        :: else -> skip /* left as it is */
        fi
    fi
}

inline StopMode(unloading) {
    sending = false;
    USE_MODE;
    Lock(sendMutex);
    assert(!stopSent);
    stopSent = true;
    Unlock(sendMutex);
    EndMode(unloading)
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
    /* reap a lingering mode whose threads have left */
    atomic {
        if
        :: libraryMode == DOWN && lingering && ALL_LEFT && sendUsers == 0 -> FreeMode()
        :: else -> skip
        fi
    }
    Unlock(modeLock);
stopped:
    skip
}

/* The window thread sees only its own mode. Registering its class and
 * creating its window may load a DLL, and so wait for the loader lock; the
 * claim then decides whose the window is. */
proctype Window() {
    bool claimed;
    Begin(windowBegan);
    if
    :: true -> loaderLock == 0
    :: true -> skip
    fi;
    atomic {
        MODULE; USE_MODE;
        if
        :: claim == PENDING -> claim = CLAIMED; claimed = true
        :: else -> claimed = false /* the start gave up: the window is nobody's */
        fi
    }
    if
    :: claimed -> windowQuit /* its message loop */
    :: else -> skip
    fi;
    atomic { MODULE; USE_MODE; windowLeft = true } /* DestroyWindow, LeaveForGood */
    ExitAfterLeft()
}

inline CutNewest() {
    MODULE; USE_MODE;
    atomic { order = false; orderTaken = true };
    atomic {
        if
        :: registered && opState == RUNNING ->
            USE_RECORD; holders++; opState = CANCELLING; picked = true
        :: else -> picked = false
        fi
    }
    if
    :: picked ->
        /* zelCancelUpdate reaches the call only once it went in */
        atomic { USE_RECORD; if :: entered && activeCalls > 0 -> cut = true :: else -> skip fi };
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
    Begin(workerBegan);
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
       :: !order && !quit && query -> query = false; Send() /* a byte report */
       fi;
       if
       :: ended -> break
       :: else -> skip
       fi
    od;
    assert(!orderAtQuit || orderTaken);
    atomic { MODULE; USE_MODE; workerLeft = true };
    ExitAfterLeft();
#ifdef OLD_EXIT_WAIT
    workerEnded = true
#endif
}

/* The line-rate library's start may load a DLL, and so wait for the loader
 * lock. */
inline LineRateStart() {
    if
    :: true -> loaderLock == 0
    :: true -> skip
    fi;
    MODULE
}

/* The lookup and the launch under modeLock, the line-rate start outside it
 * (the unload holds the loader lock and takes modeLock), then the rest under
 * modeLock again, where a start left behind by the unload finds UNLOADING:
 * the window thread, the window waits (4.25 s, whether or not the thread can
 * run), then the worker and the announcement; a start that gives up revokes
 * the claim and ends the mode as a stop would. */
inline StartEntry() {
    if
    :: libraryMode == UNLOADING -> lineRateUsers--; goto started
    :: else -> skip
    fi;
    Lock(modeLock);
    unloading = libraryMode == UNLOADING;
#ifdef OLD_LINE_RATE_UNDER_LOCK
    if
    :: !unloading -> LineRateStart()
    :: else -> skip
    fi;
#else
    Unlock(modeLock);
    if
    :: unloading -> goto counted
    :: else -> skip
    fi;
    LineRateStart();
    Lock(modeLock);
#endif
    assert(!modeLockDeleted);
    if
    :: libraryMode == DOWN ->
        libraryMode = STARTING;
        modeMade = true;
        run Window();
        if
        :: claim == CLAIMED ->
            workerMade = true;
            run Worker();
            sending = true;
            Send(); /* MSG_CLIENT_NAME, MSG_START */
            libraryMode = UP
        :: true ->
            EndMode(false);
            libraryMode = DOWN
        fi
    :: else -> skip
    fi;
    Unlock(modeLock);
counted:
    atomic { MODULE; lineRateUsers-- };
started:
    skip
}

/* An application thread that starts before FreeLibrary has returned.
 * Counted in first, then the state: the unload waits for the count once it
 * has entered UNLOADING, and a start that comes later sees it. */
proctype App() {
    bool unloading;
end_late:
    atomic { !unmapped -> lineRateUsers++ };
    StartEntry()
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
    if
    :: StopEntry()  /* the callback stops managed mode */
    :: skip
    fi;
    if
    :: Reannounce() /* the announced manager has gone, another is there */
    :: skip
    fi;
    libraryMode == UNLOADING;
    atomic { MODULE; pollLeft = true };
    ExitAfterLeft()
}

/* An application thread that calls in before FreeLibrary has returned (a
 * call after it is the application's fault, not modelled). A call that the
 * drain gave up on after its cut stays in the update library for good: the
 * bound is there for one that never returns. One given up on before its cut
 * comes back when its download ends. */
proctype Call() {
    bool stayOut;
end_late:
    atomic { !unmapped -> activeCalls++ };
    if
    :: libraryMode == UNLOADING -> activeCalls--; goto returned
    :: else -> skip
    fi;
    atomic { MODULE; registered = true; opBegins++ };
    Send(); /* MSG_OP_BEGIN */
    order = true; /* the manager orders a cut of the newest */
    atomic { MODULE; entered = true };
    atomic { MODULE; stayOut = libraryMode == UNLOADING };
    if
    :: stayOut -> skip /* the unload could not cut it */
    :: else ->
        atomic { MODULE; outsideCalls++ };
        /* a download longer than anything: back only when cut */
end_abandoned:
        if
        :: atomic { cut && !abandoned -> outsideCalls-- }
        :: atomic { abandoned && !stuck -> outsideCalls-- }
        fi;
        MODULE
    fi;
    opState != CANCELLING; /* waits for its cutters */
    Send(); /* MSG_OP_END */
    atomic {
        MODULE; USE_RECORD;
        opEnds++;
        assert(opEnds == opBegins);
        registered = false;
        if
        :: holders == 0 -> FreeRecord()
        :: else -> skip
        fi
    }
    atomic { MODULE; activeCalls-- };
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
    Lock(modeLock);
    up = libraryMode == UP;
    libraryMode = UNLOADING;
    if
    :: pollLeft -> skip
    :: timeout -> killed = true
    fi;
    Unlock(modeLock);
#else
    Lock(modeLock);
    up = libraryMode == UP;
    libraryMode = UNLOADING;
    Unlock(modeLock);
    pollLeft; /* a callback under way runs to its end */
#endif
    /* the 5 s for starts: one still in may wait for the loader lock, and the
     * module and modeLock stay for it */
    if
    :: lineRateUsers == 0 -> skip
    :: true -> pinned = true
    fi;
    /* the drain: each call that went in is cut once; the 3 s run only
     * while every call is in the update library, cut, and no cutter is
     * inside zelCancelUpdate */
    do
    :: activeCalls == 0 -> break
#ifdef OLD_SKIP_HELD
    :: atomic { registered && entered && !cutAtUnload && holders == 0 ->
                cutAtUnload = true; holders++; opState = CANCELLING };
       atomic { USE_RECORD; cut = true };
       LetGo()
    :: holders > 0 -> break /* the 3 s run out meanwhile */
#else
    :: atomic { registered && entered && !cutAtUnload ->
                USE_RECORD; cutAtUnload = true; holders++; opState = CANCELLING };
       atomic { USE_RECORD; cut = true };
       LetGo()
#endif
#ifdef OLD_DRAIN_ANYWHERE
    :: atomic { activeCalls > 0 && holders == 0 -> abandoned = true; stuck = cut }; break
#else
    :: atomic { activeCalls > 0 && activeCalls == outsideCalls && cutAtUnload && holders == 0 ->
                abandoned = true; stuck = cut };
       break
#endif
    od;
    if
    :: up -> StopMode(true)
    :: !up && lingering -> lingering = false; EndMode(true)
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
#endif
    assert(!killed);
    assert(abandoned || opEnds == opBegins);
    /* modeLock goes only with the module: a start left behind takes it again */
    if
    :: !pinned -> modeLockDeleted = true; unmapped = true
    :: else -> skip
    fi;
    Unlock(loaderLock)
}

init {
    atomic {
        run App();
        run Poll();
        run Call();
        run Unloader()
    }
}
