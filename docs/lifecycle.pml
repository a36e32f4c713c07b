/* The lifecycle of one load, as docs/internals.md describes it (its table
 * "The model and the code" names the functions each step stands for).
 *
 * Checked by the test command (tests/model) in five configurations, each a
 * clean run of spin -a, cc, ./pan:
 *   (none)       a start (the line-rate library's start, its window thread,
 *                then its cancel worker, which also sends byte reports), the
 *                poll thread of an earlier start, whose callback may stop
 *                managed mode, unload the library, or wait for the unloading
 *                thread, and which may tell a manager that replaced the
 *                announced one of the client, one managed call that the
 *                update library takes some time after it went in and that a
 *                cut then ends, and FreeLibrary, which may first run an
 *                application DLL's stop under the loader lock (the plug-in),
 *                then the library's unload, then a later LoadLibrary of a
 *                module the unload kept mapped;
 *   -DCUT_IGNORED the same with a call whose download no cut ends: it comes
 *                back some time, or never (the callback neither unloads nor
 *                re-announces here);
 *   -DENTRIES    a stop and a tuning call beside a start, against the unload;
 *   -DQUERIES    a speed query and a pass-through call (no manager known)
 *                beside a start, against the unload;
 *   -DEXIT       the process exits at any step of a start, the poll thread, a
 *                tuning call and a managed call: every other thread ends
 *                where it is.
 * It must find no assertion violation and no invalid end state (deadlock, or
 * a call that a cut would end and that none reaches; not looked for at exit,
 * where every thread but one ends):
 *   - no message of the mode after its MSG_STOP;
 *   - no module code after the unload has returned (the module is unmapped),
 *     unless the unload kept it mapped (pinned);
 *   - neither the mode record nor the operation record is used after it was
 *     freed, nor freed twice; neither modeLock nor lock used once deleted;
 *   - no counter goes below zero;
 *   - a mode is freed by the end of the unload, unless the module was kept;
 *   - the registered call has one MSG_OP_END, and gets there before the
 *     module goes, unless the drain gave it up inside the update library;
 *   - a cancel order pending when the mode ends is carried out;
 *   - a start's bounded wait never runs out while an unload waits for it;
 *   - nobody asks the line-rate library after the unload stopped it;
 *   - the exit never waits for a lock that a thread it ended holds;
 *   - no thread is killed.
 * Each fault, planted, must show its kind of error:
 *   -DFAULT_SINGLE_CUT       the unload cuts each call once: a cut before the
 *                            update library took the call is lost;
 *   -DFAULT_GIVE_UP_UNMAPS   the drain's bound ends and the module goes;
 *   -DFAULT_UNCOUNTED_STOP   a stop looks at the state and takes modeLock
 *                            without being counted in;
 *   -DFAULT_UNCOUNTED_TUNING a tuning call looks at the state and copies its
 *                            payload before it counts in as a sender;
 *   -DFAULT_UNCOUNTED_SENDER a sender does not count itself in (sendUsers);
 *   -DFAULT_POLL_UNLOADS     an unload from the poll thread's callback does
 *                            not keep the module the callback returns into;
 *   -DFAULT_CALLBACK_WAITS   the unload waits for the poll thread without
 *                            bound (its callback may wait for the unloader);
 *   -DFAULT_EXIT_SENDER      the exit's final report is sent although a
 *                            sender that the exit ended is counted in;
 *   -DFAULT_PASS_THROUGH     a pass-through call is not counted in;
 *   -DFAULT_REATTACH         a later attach resets the state under a thread
 *                            that the module was kept mapped for;
 *   -DFAULT_STARTS_WAIT      a start's waits go on through an unload;
 *   -DFAULT_UNCOUNTED_QUERY  the poll thread's speed query is not counted
 *                            among the line-rate library's users;
 * and the earlier rules that still apply:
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
 *   -DOLD_WAIT_UNCLAIMED  the unload waits without bound for a window thread
 *                     that has begun but not claimed its window;
 *   -DOLD_LINE_RATE_UNDER_LOCK  a start holds modeLock across the line-rate
 *                     library's start.
 * A bounded wait is a choice that may be taken at any moment: when it is,
 * whatever was waited for and has not come is given up on.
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

/* the update library and the call: not yet taken (a cut now is lost), taken
 * (a cut ends it), taken by a download that no cut ends (it ends some time,
 * or never) */
#define NOT_TAKEN 0
#define TAKES_CUT 1
#define NO_CUT    2

#ifdef EXIT
#define ALIVE provided (!exited)
#else
#define ALIVE
#endif

byte libraryMode = DOWN;
byte modeLock = 0;        /* owner's _pid + 1; 0 free */
byte loaderLock = 0;
byte lock = 0;
byte sendMutex = 0;
byte user32 = 0;          /* the platform's own lock inside a send */
bool sending = false;     /* the mode's messages may go out */
byte sendUsers = 0;
byte lineRateUsers = 0;   /* starts and speed queries */
byte entryUsers = 0;      /* stops and tuning calls */
bool pinned = false;
bool unmapped = false;
bool modeLockDeleted = false;
bool lockDeleted = false;
bool lineRateStopped = false;
bool unloadTaken = false; /* one FreeLibrary: the application's or the callback's */
bool unloadReturned = false; /* the application's FreeLibrary has returned */
bool exited = false;
bool killed = false;

/* the mode record and its threads */
bool modeMade = false;
bool modeCurrent = false; /* g.mode holds it */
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

/* the one registered managed call */
byte activeCalls = 0;
byte outsideCalls = 0;    /* of them, inside the update library */
bool registered = false;  /* in the operation list */
bool entered = false;
byte library = NOT_TAKEN;
bool cut = false;         /* a zelCancelUpdate reached the call after the library took it */
bool cutAtUnload = false;
bool abandoned = false;   /* the drain gave up on it */
byte opState = RUNNING;
byte holders = 0;         /* also cutsUnderWay: there is one record */
bool recordFreed = false;
byte opBegins = 0;
byte opEnds = 0;

bool query = true;    /* one byte query from the manager */
bool order = false;   /* a cancel order from the manager */
bool orderTaken = false;
bool orderAtQuit = false; /* an order was pending as the mode ended */
bool pollRuns = false;
bool pollLeft = false;

#define MODULE     assert(!unmapped)
#define USE_MODE   assert(!modeFreed)
#define USE_RECORD assert(!recordFreed)
/* HasLeft for each thread: one never created has nothing to leave. */
#define ALL_LEFT   ((windowLeft || !modeMade) && (workerLeft || !workerMade))

inline CountOut(counter) { assert(counter > 0); counter-- }

inline Lock(l)   { atomic { l == 0 -> l = _pid + 1 } }
inline Unlock(l) { assert(l == _pid + 1); l = 0 }
inline EnterModeLock() { atomic { modeLock == 0 -> MODULE; assert(!modeLockDeleted); modeLock = _pid + 1 } }
inline EnterLock()     { atomic { lock == 0 -> MODULE; assert(!lockDeleted); lock = _pid + 1 } }
/* A short hold of lock that waits for nothing inside: one step. */
#define UNDER_LOCK lock == 0 -> MODULE; assert(!lockDeleted)

/* A thread begins only with the loader lock free (its attach runs under
 * it); its routine is the module's. */
inline Begin(began) { atomic { loaderLock == 0 -> MODULE; USE_MODE; began = true } }

/* ExitThread after the thread said it left: it waits for the loader lock. */
inline ExitAfterLeft() { loaderLock == 0 }

/* SendMessageTimeoutA holds a lock of the platform's while it sends. */
#ifdef EXIT
#define DELIVER ; atomic { user32 == 0 -> user32 = _pid + 1 }; user32 = 0
#else
#define DELIVER
#endif

#ifdef FAULT_UNCOUNTED_SENDER
#define SENDER_IN skip
#else
#define SENDER_IN sendUsers++
#endif
inline Send() {
    atomic { MODULE; SENDER_IN };
    if
    :: sending ->
        atomic { sendMutex == 0 -> USE_MODE; sendMutex = _pid + 1 };
        if
        :: sending -> assert(!stopSent) DELIVER
        :: else -> skip
        fi;
        atomic { Unlock(sendMutex); MODULE; CountOut(sendUsers) }
    :: else -> atomic { MODULE; CountOut(sendUsers) }
    fi
}

inline FreeRecord() { assert(!recordFreed); recordFreed = true }
inline FreeMode()   { assert(!modeFreed); modeFreed = true; lingering = false }

/* A cutter lets go: the last one marks the record cancelled, or frees it
 * once its call has unregistered. */
inline LetGo() {
    atomic {
        UNDER_LOCK;
        USE_RECORD;
        CountOut(holders);
        if
        :: holders == 0 && registered -> opState = CANCELLED
        :: holders == 0 && !registered -> FreeRecord()
        :: else -> skip
        fi
    }
}

/* zelCancelUpdate: it reaches the call only once the library has taken it. */
inline CancelUpdate() {
    atomic { USE_RECORD; if :: library != NOT_TAKEN -> cut = true :: else -> skip fi }
}

/* A bounded wait for cond at an unload: when the bound ends first, the module
 * is kept for what did not come. */
inline WaitOrPin(cond) {
    if
    :: cond -> skip
    :: atomic { true -> if :: !(cond) -> pinned = true :: else -> skip fi }
    fi
}

/* The revoked claim, the quit and WM_QUIT tell the threads to leave; each is
 * waited for as its kind allows, and the record goes only once all have left
 * and no sender uses it. */
inline EndMode(unloading) {
    atomic { sending = false; USE_MODE };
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
        :: else -> WaitOrPin(windowLeft) /* the 1 s */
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
        :: else -> WaitOrPin(workerLeft)
        fi
    :: workerMade && !unloading ->
        if
        :: workerLeft -> skip
        :: true -> skip
        fi
#endif
    fi;
    if
    :: unloading -> WaitOrPin(sendUsers == 0) /* the unload's 5 s for senders */
    :: else -> skip
    fi;
    if
    :: ALL_LEFT && sendUsers == 0 -> FreeMode()
    :: else ->
        lingering = true;
        if
        :: unloading -> pinned = true /* kept for what still uses it */
        :: else -> skip
        fi
    fi
}

inline StopMode(unloading) {
    atomic { sending = false; USE_MODE };
    atomic { UNDER_LOCK }; /* SampleTotalBytes */
    atomic { sendMutex == 0 -> sendMutex = _pid + 1; assert(!stopSent); stopSent = true } DELIVER;
    Unlock(sendMutex);
    EndMode(unloading)
}

inline StopEntry() {
    EnterModeLock();
    if
    :: atomic { libraryMode == UP -> libraryMode = STOPPING; modeCurrent = false };
        StopMode(false);
        atomic { if :: libraryMode == STOPPING -> libraryMode = DOWN :: else -> skip fi }
    :: else -> skip
    fi;
    /* reap a lingering mode whose threads have left */
    atomic {
        if
        :: libraryMode == DOWN && lingering && ALL_LEFT && sendUsers == 0 -> FreeMode()
        :: else -> skip
        fi
    }
    Unlock(modeLock)
}

/* zelManagedStop, counted in before it looks at anything. */
#ifdef FAULT_UNCOUNTED_STOP
#define STOP_IN  skip
#define STOP_OUT skip
#else
#define STOP_IN  entryUsers++
#define STOP_OUT atomic { MODULE; CountOut(entryUsers) }
#endif
#ifdef OLD_HELD_LOCK
#define STOP_UNLOADING false
#else
#define STOP_UNLOADING libraryMode == UNLOADING
#endif
inline CountedStop() {
    atomic { if :: STOP_UNLOADING -> goto stopped :: else -> STOP_IN fi };
    StopEntry();
    STOP_OUT;
stopped:
    skip
}

/* The window thread sees only its own mode. Registering its class and
 * creating its window may load a DLL, and so wait for the loader lock; the
 * claim then decides whose the window is. */
proctype Window() ALIVE {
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
    atomic { MODULE; USE_MODE; order = false; orderTaken = true };
    atomic {
        UNDER_LOCK;
        if
        :: registered && opState == RUNNING ->
            USE_RECORD; holders++; opState = CANCELLING; picked = true
        :: else -> picked = false
        fi
    }
    if
    :: picked ->
        CancelUpdate();
        LetGo()
    :: else -> skip
    fi
}

/* The quit is looked at once before each wait; the wait takes an order
 * before the quit, and the quit before a byte query. Once the worker saw the
 * quit, that wait is its last. */
proctype Worker() ALIVE {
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
       :: atomic { !order && !quit && query -> query = false };
          atomic { UNDER_LOCK }; /* SampleTotalBytes */
          Send() /* a byte report */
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

/* The line-rate library's start or query may load a DLL, and so wait for the
 * loader lock. */
inline LineRate() {
    if
    :: true -> loaderLock == 0
    :: true -> skip
    fi;
    atomic { MODULE; assert(!lineRateStopped) }
}

/* A start's bounded waits (its windows, its threads' begin) end at once
 * when an unload has begun, and may run out only before. */
#ifdef FAULT_STARTS_WAIT
#define START_BOUND true
#define ENDS_AT_UNLOAD false
#else
#define START_BOUND libraryMode != UNLOADING
#define ENDS_AT_UNLOAD libraryMode == UNLOADING
#endif

/* The lookup of the manager's window is in user32: counted as a sender. */
#ifdef EXIT
#define LOOKUP atomic { sendUsers++; user32 == 0 -> user32 = _pid + 1 }; atomic { user32 = 0; CountOut(sendUsers) }
#else
#define LOOKUP skip
#endif

/* The lookup and the launch under modeLock, the line-rate start outside it
 * (the unload holds the loader lock and takes modeLock), then the rest under
 * modeLock again, where a start left behind by the unload finds UNLOADING.
 * Each step of the state is a compare-exchange, as the unload enters
 * UNLOADING without modeLock: the window thread, the window waits (4.25 s,
 * whether or not the thread can run), the worker and the wait for it to
 * begin, the announcement; a start that gives up revokes the claim and ends
 * the mode as a stop would; one that announced leaves its mode to the
 * unload. */
inline StartEntry() {
    EnterModeLock();
    unloading = libraryMode == UNLOADING;
    LOOKUP;
#ifdef OLD_LINE_RATE_UNDER_LOCK
    if
    :: !unloading -> LineRate()
    :: else -> skip
    fi;
#else
    Unlock(modeLock);
    if
    :: unloading -> goto counted
    :: else -> skip
    fi;
    LineRate();
    EnterModeLock();
#endif
    if
    :: atomic { libraryMode == DOWN -> libraryMode = STARTING; modeMade = true; modeCurrent = true };
        run Window();
        if
        :: claim == CLAIMED -> skip
        :: ENDS_AT_UNLOAD -> goto failed
        :: atomic { START_BOUND -> assert(libraryMode != UNLOADING) }; goto failed
        fi;
        workerMade = true;
        run Worker();
        if
        :: workerBegan -> skip
        :: ENDS_AT_UNLOAD -> skip
        :: atomic { START_BOUND -> assert(libraryMode != UNLOADING) }
        fi;
        if
        :: libraryMode != UNLOADING ->
            sending = true;
            Send(); /* MSG_CLIENT_NAME, MSG_START */
            atomic { if :: libraryMode == STARTING -> libraryMode = UP :: else -> skip fi }
        :: else ->
failed:
            modeCurrent = false;
            EndMode(false);
            atomic { if :: libraryMode == STARTING -> libraryMode = DOWN :: else -> skip fi }
        fi
    :: else -> skip
    fi;
    Unlock(modeLock);
counted:
    atomic { MODULE; CountOut(lineRateUsers) }
}

/* An application thread that starts before FreeLibrary has returned (or
 * after, while the module is kept). Counted in first, then the state: the
 * unload waits for the count once it has entered UNLOADING, and a start that
 * comes later sees it. */
proctype App() ALIVE {
    bool unloading;
end_late:
    atomic { !unloadReturned -> if :: libraryMode != UNLOADING -> lineRateUsers++ :: else -> goto started fi };
    StartEntry();
started:
    skip
}

/* The unload of one FreeLibrary, under the loader lock, by an application
 * thread or by the poll thread's callback. */
/* The unload's cut comes again every 100 ms while the call is inside: the
 * cuts before the update library took the call are lost, the one after it
 * reaches the call. With a single cut, that one may be lost. */
#ifdef FAULT_SINGLE_CUT
#define REPEAT_CUT !cutAtUnload
#else
#define REPEAT_CUT !cut && library != NOT_TAKEN
#endif
#ifdef FAULT_GIVE_UP_UNMAPS
#define KEEP_FOR_CALLS skip
#else
#define KEEP_FOR_CALLS pinned = true
#endif
inline Unload(fromPoll) {
#ifdef OLD_HELD_LOCK
    EnterModeLock();
    atomic { up = modeCurrent; modeCurrent = false; libraryMode = UNLOADING };
    if
    :: pollLeft || !pollRuns -> skip
    :: timeout -> killed = true
    fi;
    Unlock(modeLock);
#else
    /* UNLOADING at once: a start or stop that holds modeLock gives up */
    libraryMode = UNLOADING;
    EnterModeLock();
    atomic { up = modeCurrent; modeCurrent = false };
    Unlock(modeLock);
    /* the poll thread: a callback under way may wait for this thread or for
     * the loader lock; the module stays for a poll thread that goes on */
    if
#ifdef FAULT_POLL_UNLOADS
    :: fromPoll -> skip
#else
    :: fromPoll -> pinned = true
#endif
#ifdef FAULT_CALLBACK_WAITS
    :: !fromPoll -> pollLeft || !pollRuns
#else
    :: !fromPoll -> WaitOrPin(pollLeft || !pollRuns)
#endif
    fi;
#endif
    /* the starts and speed queries, one of which may wait for the loader
     * lock in the line-rate library: stopped only once they are out */
    if
    :: lineRateUsers == 0 -> lineRateStopped = true
    :: atomic { true -> if :: lineRateUsers > 0 -> pinned = true :: else -> lineRateStopped = true fi }
    fi;
    /* the drain: each call inside the update library is cut, and again
     * while it is inside; the 3 s run only while every call is in the update
     * library and no cutter inside zelCancelUpdate. Past them the module
     * stays, and a thread of its own goes on cutting. */
    do
    :: activeCalls == 0 -> break
#ifdef OLD_SKIP_HELD
    :: atomic { lock == 0 && registered && entered && !cutAtUnload && holders == 0 ->
                MODULE; cutAtUnload = true; holders++; opState = CANCELLING };
       CancelUpdate();
       LetGo()
    :: holders > 0 -> break /* the 3 s run out meanwhile */
#else
    :: atomic { lock == 0 && registered && entered && REPEAT_CUT ->
                MODULE; USE_RECORD; cutAtUnload = true; holders++; opState = CANCELLING };
       CancelUpdate();
       LetGo()
#endif
    :: atomic { activeCalls > 0 && activeCalls == outsideCalls && holders == 0 -> abandoned = true };
       break
    od;
    if
#ifndef OLD_SKIP_HELD
    :: abandoned -> KEEP_FOR_CALLS; run LateCuts()
#endif
    :: else -> skip
    fi;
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
    /* the last look: every entry point counted in is out, or the module
     * stays for it */
    if
    :: !pinned -> WaitOrPin(entryUsers == 0 && lineRateUsers == 0 && activeCalls == 0 && sendUsers == 0)
    :: else -> skip
    fi;
    assert(!killed);
    assert(abandoned || opEnds == opBegins);
    assert(!modeMade || modeFreed || pinned);
    /* modeLock and lock go only with the module: whoever it was kept for
     * takes them again */
    if
    :: atomic { !pinned -> modeLockDeleted = true; lockDeleted = true; unmapped = true }
    :: else -> skip
    fi
}

/* Past the drain's bound: cuts every 100 ms until the last call has left.
 * Created under the loader lock, it begins once the unload is over. */
proctype LateCuts() {
    atomic { loaderLock == 0 -> MODULE };
end_cutting:
    do
    :: atomic { activeCalls == 0 -> MODULE }; break
    :: atomic { lock == 0 && registered && entered && REPEAT_CUT ->
                MODULE; USE_RECORD; cutAtUnload = true; holders++; opState = CANCELLING };
       CancelUpdate();
       LetGo()
    od;
    ExitAfterLeft()
}

/* The poll thread tells a new manager of the client: with a try of
 * modeLock, then lock, then the mutex, only while the mode is up. */
inline Reannounce() {
    atomic {
        if
        :: modeLock == 0 -> MODULE; assert(!modeLockDeleted); modeLock = _pid + 1; got = true
        :: else -> got = false
        fi
    };
    if
    :: got ->
        if
        :: atomic { libraryMode == UP; EnterLock() };
            Send(); /* MSG_CLIENT_NAME, MSG_START, MSG_OP_BEGIN */
            Unlock(lock)
        :: else -> skip
        fi;
        Unlock(modeLock)
    :: else -> skip
    fi
}

#ifdef FAULT_UNCOUNTED_QUERY
#define POLL_QUERY_IN  skip
#define POLL_QUERY_OUT skip
#else
#define POLL_QUERY_IN  lineRateUsers++
#define POLL_QUERY_OUT CountOut(lineRateUsers)
#endif

/* The poll thread of an earlier start. Its callback may stop managed mode,
 * unload the library, or wait for the application's thread that unloads it
 * (a SendMessage to it, or the loader lock); it returns into the module. */
proctype Poll() ALIVE {
    bool got;
    bool up;
    /* its speed query, counted as one, then the callback */
    if
    :: atomic { libraryMode != UNLOADING -> MODULE; POLL_QUERY_IN };
       atomic { MODULE; assert(!lineRateStopped); POLL_QUERY_OUT }
    :: skip
    fi;
    if
    :: skip
    :: CountedStop()
#if !defined(CUT_IGNORED) && !defined(EXIT)
    :: atomic { !unloadTaken -> unloadTaken = true };
       Lock(loaderLock);
       Unload(true);
       atomic { Unlock(loaderLock); MODULE }
#endif
    :: skip -> atomic { loaderLock == 0 -> MODULE }
    fi;
#ifndef CUT_IGNORED
    if
    :: atomic { MODULE; sendUsers++ }; /* the look for the window is in user32 */
       Reannounce(); /* the announced manager has gone, another is there */
       atomic { MODULE; CountOut(sendUsers) }
    :: skip
    fi;
#endif
    libraryMode == UNLOADING;
    atomic { MODULE; pollLeft = true };
    ExitAfterLeft()
}

/* An application thread that calls in before FreeLibrary has returned. The
 * update library takes the call some time after it went in: a cut before
 * that is lost. A taken call comes back when cut; one whose download no cut
 * ends comes back when that ends, or never. */
proctype Call() ALIVE {
    bool stayOut;
end_late:
    atomic { !unloadReturned -> if :: libraryMode == UNLOADING -> goto returned :: else -> activeCalls++ fi };
    LOOKUP;
    atomic { UNDER_LOCK; registered = true; opBegins++ };
    Send(); /* MSG_OP_BEGIN */
    order = true; /* the manager orders a cut of the newest */
    atomic { MODULE; entered = true };
    atomic { MODULE; stayOut = libraryMode == UNLOADING };
    if
    :: stayOut -> skip /* the unload could not cut it */
    :: else ->
        atomic { MODULE; outsideCalls++ };
#ifndef CUT_IGNORED
        library = TAKES_CUT;
        atomic { cut -> MODULE; CountOut(outsideCalls) };
#else
        library = NO_CUT;
end_inside:
        atomic { true -> MODULE; CountOut(outsideCalls) }; /* its download ends */
#endif
        skip
    fi;
    opState != CANCELLING; /* waits for its cutters */
    EnterLock();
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
    Unlock(lock);
    atomic { MODULE; CountOut(activeCalls) };
returned:
    skip
}

/* A later LoadLibrary of a module that the unload kept mapped: the loader
 * runs the attach again. Once every thread the module was kept for has gone,
 * the load begins afresh (not modelled further); until then what they use
 * stays as it is, and the library stays unloaded: its entry points do
 * nothing. */
#define RESET libraryMode = DOWN; lineRateUsers = 0; entryUsers = 0; sendUsers = 0; \
    activeCalls = 0; outsideCalls = 0; holders = 0; lineRateStopped = false; pollLeft = false
inline Reattach() {
    atomic {
        if
        :: lingering && ALL_LEFT && sendUsers == 0 -> FreeMode()
        :: else -> skip
        fi;
        if
#ifdef FAULT_REATTACH
        :: true -> RESET
#else
        :: entryUsers == 0 && lineRateUsers == 0 && activeCalls == 0 && sendUsers == 0 &&
           holders == 0 && (pollLeft || !pollRuns) && !lingering -> RESET
        :: else -> skip
#endif
        fi
    }
}

proctype Unloader() {
    bool up;
    bool mine;
    atomic { loaderLock == 0 -> loaderLock = _pid + 1; mine = !unloadTaken; unloadTaken = true };
    if
    :: mine ->
        if
        :: CountedStop() /* the plug-in's stop in its own detach */
        :: skip
        fi;
        Unload(false)
    :: else -> skip
    fi;
    atomic { Unlock(loaderLock); unloadReturned = true };
    if
    :: mine && pinned ->
        Lock(loaderLock);
        Reattach();
        Unlock(loaderLock)
    :: else -> skip
    fi
}

#ifdef ENTRIES
/* zelManagedStop, counted in first. */
proctype Stop() {
end_late:
    atomic { !unloadReturned -> if :: STOP_UNLOADING -> goto stopped :: else -> STOP_IN fi };
    StopEntry();
    STOP_OUT;
stopped:
    skip
}

/* zelManagedSetUpdateThreshold: counted in, then the state; its payload's
 * copy and its send through the mode. */
proctype Tuning() ALIVE {
end_late:
#ifdef FAULT_UNCOUNTED_TUNING
    atomic { !unloadReturned -> if :: libraryMode == UNLOADING -> goto tuned :: else -> skip fi };
    MODULE; /* the payload's copy */
    Send();
#else
    atomic { !unloadReturned -> if :: libraryMode == UNLOADING -> goto tuned :: else -> entryUsers++ fi };
    Send();
    atomic { MODULE; CountOut(entryUsers) };
#endif
tuned:
    skip
}

#endif

#ifdef QUERIES
/* zelManagedGetModemSpeed: counted in, then the state; the line-rate
 * library's start and query write into the module's lastSpeed. */
proctype Speed() {
end_late:
    /* from the unload on, the last speed known */
    atomic { !unloadReturned -> if :: libraryMode == UNLOADING -> goto queried :: else -> lineRateUsers++ fi };
    LineRate();
    atomic { MODULE; CountOut(lineRateUsers) };
queried:
    skip
}

/* A managed call while no manager is known: no record, nothing to cut; it
 * comes back when its download ends, or never. */
#ifdef FAULT_PASS_THROUGH
#define PASS_IN  skip
#define PASS_OUT skip
#else
#define PASS_IN  activeCalls++
#define PASS_OUT CountOut(activeCalls)
#endif
proctype PassThrough() {
end_late:
    atomic { !unloadReturned -> if :: libraryMode == UNLOADING -> goto returned :: else -> PASS_IN fi };
    atomic { MODULE; outsideCalls++ };
end_inside:
    atomic { true -> MODULE; CountOut(outsideCalls) };
    atomic { MODULE; PASS_OUT };
returned:
    skip
}
#endif

#ifdef EXIT
/* zelManagedSetUpdateThreshold, as above. */
proctype Tuning() ALIVE {
    entryUsers++;
    Send();
    atomic { MODULE; CountOut(entryUsers) }
}

/* The process exits (main returns) at any moment: every other thread ends
 * where it is, and the detach (or a stop from an exit handler) sends the
 * final report if a mode is up, with bounded waits: an abandoned mutex is
 * taken, lock held by an ended thread means no report. A lock of the
 * platform's held by an ended sender is never released. */
proctype Exit() {
    exited = true;
    if
    :: libraryMode == UP ->
        libraryMode = DOWN;
        sending = false;
#ifndef FAULT_EXIT_SENDER
        if
        :: sendUsers != 0 -> goto gone /* no call into user32 at all */
        :: else -> skip
        fi;
#endif
        if
        :: lock != 0 -> goto gone
        :: else -> skip
        fi;
        assert(user32 == 0); /* else SendMessageTimeoutA waits for ever */
        stopSent = true
    :: else -> skip
    fi;
gone:
    skip
}
#endif

init {
    atomic {
#ifdef EXIT
        pollRuns = true;
        run App();
        run Poll();
        run Tuning();
        run Call();
        run Exit()
#elif defined(ENTRIES)
        run App();
        run Stop();
        run Tuning();
        run Unloader()
#elif defined(QUERIES)
        run App();
        run Speed();
        run PassThrough();
        run Unloader()
#else
        pollRuns = true;
        run App();
        run Poll();
        run Call();
        run Unloader()
#endif
    }
}
