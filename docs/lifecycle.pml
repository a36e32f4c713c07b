/* The lifecycle of one load around its one way in, as docs/internals.md
 * describes it (its table "The model and the code" names the functions each
 * step stands for).
 *
 * The library's life word is `state` (its low bits) and `users` (above
 * them): EnterLibrary counts in unless the state is UNLOADING or later, in
 * one step, as its compare-exchange does. Each mode's life word is
 * mState/mUsers: its threads (created counted in by the start) and the
 * senders that hold it. Where the code counts itself in and looks at a
 * state in two steps (a call's place, then the library's state; a window
 * thread's window, then its mode's state), so does the model; where it does
 * both in one (a compare-exchange; a sender's read of g.mode and its count,
 * in one hold of lock), so does the model. Steps between which no other
 * thread can see or change anything that matters are one step: lock, for
 * one, is held across steps only at exit, where a thread may end holding it.
 *
 * Checked by the test command (tests/model) in these configurations, each a
 * clean run of spin -a, cc, ./pan:
 *   (none)       two modes: a start, a stop, a start again, each mode with
 *                its window thread and cancel worker; the poll thread, which
 *                re-announces the mode to a new manager; FreeLibrary, whose
 *                unload may keep the module for a thread that waits for the
 *                loader lock (the first mode lingering, the second up), its
 *                keeper, and a LoadLibrary that attaches the kept module
 *                again;
 *   -DCALLS      two managed calls on one update handle, the second after
 *                the first returned, each in the pool's record; the
 *                manager's cancel order and the cancel worker's cuts, made
 *                from before the call is inside; the update library takes a
 *                call some time after it went in (a cut before that is lost)
 *                and ends it when cut, or ends it itself; the unload, its
 *                keeper and a re-attach (the poll thread here only its
 *                cuts between rounds, until the unload);
 *   -DPOOL       one call beside a start and a stop, whose stop gives the
 *                pool back when no record is linked (no cancel order);
 *   -DSTOPPED    as CALLS with one call, a start and a stop, and a
 *                FreeLibrary only once the call has returned: the manager's
 *                order, its cut lost before the update library took the
 *                call, and the mode stopped; the poll thread's cuts carry
 *                it on (a call no order marked ends by itself);
 *   -DCUT_IGNORED as CALLS, with an update library that may ignore every
 *                cut: the call comes back some time, or never, and the keep
 *                lasts as long;
 *   -DENTRIES    a tuning call (a sender through the announced mode) and a
 *                speed query beside a start and a stop, against the unload;
 *   -DCALLBACK   the poll thread's callback stops managed mode, unloads the
 *                library (FreeLibrary from the callback), or waits for the
 *                loader lock that the application's unload holds;
 *   -DEXIT       the process exits at any step of a start, a round of the
 *                poll thread, a managed call (its messages go through the
 *                announced mode) and its cut: every other thread ends where
 *                it is;
 *   -DEXIT -DKEPT the process exits once FreeLibrary has returned, at any
 *                step of the keeper of the kept module.
 * It must find no assertion violation and no invalid end state (deadlock;
 * not looked for at exit, where every thread but one ends):
 *   - no message of a mode after its MSG_STOP;
 *   - no module code after the module is unmapped, and none of its threads
 *     or users left inside as it goes;
 *   - no record used after its call gave it back, nor after the pool was
 *     given back; no mode used after it was freed;
 *   - neither lock nor modeLock used once deleted (a re-attach makes them
 *     again);
 *   - no counter goes below zero;
 *   - a call that was not inside the update library when the unload began
 *     never goes in; a cut reaches only the call it was made for; a call's
 *     result is the cancellation only if a cut was made while it was inside;
 *   - a record is given back by its call only once no cutter holds it, and
 *     the pool only while no record is linked;
 *   - nobody calls the line-rate library after the load's stop of it;
 *   - when everything has come to rest, the module has been given back (the
 *     keeper has ended, every mode freed), unless a thread is still inside
 *     the library for ever (a call whose cuts the update library ignores);
 *   - the exit never calls a library that a thread it ended was inside.
 * Each fault, planted, must show its kind of error:
 *   -DFAULT_EXPORT_LOOKS_FIRST  an export looks at the state, then counts in;
 *   -DFAULT_POLL_LOOKS_FIRST    the poll thread counts itself in as it
 *                               begins, after a look at the state, instead
 *                               of being created counted in;
 *   -DFAULT_SENDER_LOOKS_FIRST  a sender reads g.mode under lock and counts
 *                               in on it after lock;
 *   -DFAULT_CALL_LOOKS_FIRST    a call looks at the state before it counts
 *                               itself inside the update library;
 *   -DFAULT_WINDOW_LOOKS_FIRST  a window thread looks at its mode's state
 *                               before it publishes its window;
 *   -DFAULT_SINGLE_CUT          a marked call is cut once, not again while it
 *                               is inside;
 *   -DFAULT_CUT_DIES_WITH_MODE  the cuts of a marked call end with the worker
 *                               of its mode: nobody cuts it after a stop;
 *   -DFAULT_HELD_GIVEN_BACK     a call gives its record back without waiting
 *                               for the cutters that hold it;
 *   -DFAULT_POOL_UNDER_WALK     the pool is given back on a look at the list
 *                               made without lock;
 *   -DFAULT_KEEP_NOT_RELEASED   a keeper that begins a re-attached load
 *                               leaves without giving its reference back;
 *   -DFAULT_COUNT_LEAKS         a call that the unload keeps out of the
 *                               update library does not count out;
 *   -DFAULT_REATTACH_BEGINS     an attach begins a new load while the kept
 *                               one still has users;
 *   -DFAULT_UNBOUNDED_UNLOAD    the unload waits for the library's users
 *                               without bound (a callback may wait for it);
 *   -DFAULT_EXIT_IN_USER32      the exit's final report goes out although a
 *                               thread it ended was in user32;
 *   -DFAULT_EXIT_IN_LINE_RATE   the exit stops the line-rate library although
 *                               a thread it ended was inside it;
 *   -DFAULT_EXIT_SAMPLES_RETURNED the exit asks the update library for the
 *                               bytes of a call back from it, although a
 *                               cutter it ended was inside zelCancelUpdate;
 *   -DFAULT_STOP_THEN_LOWER     the keeper's stop of the line-rate library is
 *                               not counted and lowers bandwidthStarted only
 *                               after it: an exit during it stops again.
 * A bounded wait is a choice that may be taken at any moment: when it is,
 * whatever was waited for and has not come is given up on. Time between
 * cuts is not modelled: any later round may cut again.
 */

#define DOWN      0
#define STARTING  1
#define UP        2
#define STOPPING  3
#define UNLOADING 4
#define EXITING   5

/* a mode record's life */
#define OPEN  0
#define ENDED 1

/* an operation record's state */
#define OP_RUNNING    0
#define OP_CANCELLING 1
#define OP_CANCELLED  2

/* a call's place */
#define OUTSIDE  0
#define INSIDE   1
#define RETURNED 2

#define KEEP_NONE       0
#define KEEP_HELD       1
#define KEEP_REATTACHED 2

#if defined(CUT_IGNORED) || defined(POOL) || defined(STOPPED)
#define CALLS
#endif
#if defined(POOL) || defined(STOPPED)
#define NCALLS 1
#elif defined(CALLS)
#define NCALLS 2
#elif defined(EXIT) && !defined(KEPT)
#define NCALLS 1
#else
#define NCALLS 0
#endif
#if defined(CALLS) || defined(ENTRIES) || defined(CALLBACK) || defined(EXIT)
#define NSTARTS 1
#else
#define NSTARTS 2
#endif

/* With STOPPED the application frees the library once its calls have
 * returned, and a call that no order marked ends by itself: a marked call
 * that no cutter cuts any more is then a rest before the end. */
#ifdef STOPPED
#define UNLOAD_WHEN callsDone
#define UNORDERED_ENDS (opState == OP_RUNNING)
#else
#define UNLOAD_WHEN true
#define UNORDERED_ENDS false
#endif

#ifdef EXIT
#define ALIVE provided (!exited)
#else
#define ALIVE
#endif

/* g.life */
byte state = DOWN;
byte users = 0;
/* the locks: owner's _pid + 1, 0 free */
byte modeLock = 0;
byte lock = 0;
byte loaderLock = 0;
bool locksDeleted = false;
/* the loader's side */
bool appRef = true;       /* the application's reference */
bool keeperRef = false;   /* the keeper's */
bool unmapped = false;
bool unloadReturned = false;
bool unloadTaken = false; /* one FreeLibrary: the application's or the callback's */
byte keep = KEEP_NONE;
bool exited = false;
bool forever = false;     /* a call that the update library never gives back */
bool callsDone = false;   /* the application's calls have returned */

/* the modes; 0 is none */
byte curMode = 0;         /* g.mode */
byte nextMode = 1;
byte mState[3];
byte mUsers[3];
bool mMade[3];
bool mFreed[3];
bool mLingering[3];
bool mStopSent[3];
bool mWindow[3];          /* published, and so its queue exists */
bool mClose[3];           /* WM_QUIT or WM_CLOSE in its queue */
bool mQuit[3];            /* the quit event */
bool mOrder[3];           /* the cancel event: the manager's order */

/* the line rate */
bool lrStarted = false;   /* bandwidthStarted */
bool lrStopped = false;   /* the load's stop of it */
byte inLR = 0;            /* inLineRate: starts and queries inside the line-rate library */
bool inStop = false;      /* a stop of it under way */
bool pollMade = false;

/* the one record of the pool that the calls take in turn; owner 0: spare */
bool pool = false;        /* its block */
byte owner = 0;           /* the call that has it linked */
byte opState = OP_RUNNING;
byte place = OUTSIDE;
byte holders = 0;
bool cutAt = false;
/* the update library and the one update handle */
byte updCall = 0;         /* the call inside it */
bool updTaken = false;
bool updCut = false;
byte inUpd = 0;           /* threads inside the update library */
byte inUpdCount = 0;      /* inUpdateLibrary: counted in around it */
bool insideAtUnload = false;
bool unloadBegan = false;
/* user32: the code's inUser32, and every thread inside a lookup or a send */
byte inUser32 = 0;

#define MODULE assert(!unmapped)
#define USE_MODE(m) assert(!mFreed[m])
#define USE_RECORD(k) assert(pool && owner == k)
#define NO_LINGERING (!mLingering[1] && !mLingering[2])

inline CountOut(counter) { assert(counter > 0); counter-- }

inline Lock(l)   { atomic { l == 0 -> MODULE; assert(!locksDeleted); l = _pid + 1 } }
inline Unlock(l) { atomic { MODULE; assert(l == _pid + 1); l = 0 } }
/* A short hold of lock that waits for nothing inside: one step. */
#define UNDER_LOCK lock == 0 -> MODULE; assert(!locksDeleted)

/* EnterLibrary: one compare-exchange. */
inline EnterLibrary(ok) {
    atomic { if :: state < UNLOADING -> MODULE; users++; ok = true :: else -> ok = false fi }
}
/* An application thread calls an export only before FreeLibrary has
 * returned (the poll thread's callback whenever it runs). */
#define APP !unloadReturned
inline LeaveLibrary() { atomic { MODULE; CountOut(users) } }
/* An export's way in. */
inline EnterExport(ok, caller) {
#ifdef FAULT_EXPORT_LOOKS_FIRST
    atomic { caller -> ok = state < UNLOADING };
    if :: ok -> atomic { MODULE; users++ } :: else -> skip fi
#else
    atomic { caller -> if :: state < UNLOADING -> MODULE; users++; ok = true :: else -> ok = false fi }
#endif
}

/* A thread created under the loader lock, or while it is held, begins only
 * once it is free (its attach notifications). */
inline Begin() { atomic { loaderLock == 0 -> MODULE } }

/* The module goes: nobody may be inside it. */
inline Unmap() {
    assert(users == 0 && mUsers[1] == 0 && mUsers[2] == 0);
    unmapped = true
}

inline FreeMode(m) { USE_MODE(m); mFreed[m] = true }

/* LeaveForGood on a mode's life, or ReleaseMode. */
inline LeaveMode(m) { atomic { MODULE; USE_MODE(m); CountOut(mUsers[m]) } }

/* A hold of the send mutex is one step: a sender that has it looks at its
 * mode and delivers, or drops the message; MSG_STOP goes in a hold of its
 * own after its mode ended. At exit the delivery is a step of its own in
 * user32, ended at the top level of an atomic. */
#ifdef EXIT
#define IN_USER32(live) if :: live -> inUser32++ :: else -> skip fi }; \
    atomic { if :: live -> inUser32-- :: else -> skip fi
#else
#define IN_USER32(live) skip
#endif

/* UnderSendMutex(nullptr): HoldAnnouncedMode under lock (taken already by
 * a caller that holds it), the mutex, and only a mode not ended sends. */
inline SendAnnounced(lockHeld) {
    atomic {
        (lockHeld || lock == 0) -> MODULE; assert(!locksDeleted);
        sm = curMode;
#ifndef FAULT_SENDER_LOOKS_FIRST
        if
        :: sm != 0 -> USE_MODE(sm); if :: mState[sm] == OPEN -> mUsers[sm]++ :: else -> sm = 0 fi
        :: else -> skip
        fi
#endif
    };
#ifdef FAULT_SENDER_LOOKS_FIRST
    atomic {
        if
        :: sm != 0 -> MODULE; USE_MODE(sm); if :: mState[sm] == OPEN -> mUsers[sm]++ :: else -> sm = 0 fi
        :: else -> skip
        fi
    };
#endif
    if
    :: sm != 0 ->
        atomic {
            MODULE; USE_MODE(sm); live = mState[sm] == OPEN;
            if :: live -> assert(!mStopSent[sm]) :: else -> skip fi;
            IN_USER32(live)
        };
        LeaveMode(sm)
    :: else -> skip
    fi
}

/* A call's MSG_OP_BEGIN and MSG_OP_END: through the announced mode as
 * above, but in one step outside the exit (a tuning call is the sender whose
 * steps the model follows). */
#ifndef EXIT
#define CallSend(lockHeld) \
    sm = curMode; \
    if :: sm != 0 -> USE_MODE(sm); if :: mState[sm] == OPEN -> assert(!mStopSent[sm]) :: else -> skip fi \
       :: else -> skip fi; \
    sm = 0
#endif

/* The record's walks under lock: every linked record is in the pool. */
#define WALK assert(owner == 0 || pool)

inline ReleaseIdlePool() {
#ifdef FAULT_POOL_UNDER_WALK
    idle = owner == 0;
    atomic { MODULE; if :: idle -> pool = false :: else -> skip fi }
#else
    atomic { UNDER_LOCK; WALK; if :: owner == 0 -> pool = false :: else -> skip fi }
#endif
}

/* zelCancelUpdate with the handle of call k's record reaches the call that
 * the update library has taken on the handle, if any. */
#define CUT_REACHES(k) \
    if \
    :: updCall != 0 && updTaken -> assert(updCall == k); updCut = true \
    :: else -> skip \
    fi

/* The cut of the record picked, without lock, then LetGo under it (lock is
 * held only within one step outside the exit, so one step there). */
inline CutPicked() {
    if
    :: picked != 0 ->
#ifdef EXIT
        atomic { MODULE; USE_RECORD(picked); inUpd++; inUpdCount++ };
        atomic { CUT_REACHES(picked); inUpd--; inUpdCount-- };
        atomic {
            UNDER_LOCK; USE_RECORD(picked);
#else
        atomic {
            MODULE; USE_RECORD(picked);
            CUT_REACHES(picked);
            assert(lock == 0 && !locksDeleted);
#endif
            CountOut(holders);
            if :: holders == 0 -> opState = OP_CANCELLED :: else -> skip fi;
            picked = 0
        }
    :: else -> skip
    fi
}

#ifdef FAULT_SINGLE_CUT
#define AGAIN !cutAt
#else
#define AGAIN true
#endif
#define CUTTABLE (owner != 0 && opState != OP_RUNNING && place == INSIDE && holders == 0 && AGAIN)

/* CutMarkedCalls: HoldForCut under lock (or with a try of it), the cut
 * without it, LetGo under it. With one record, a round picks it at most
 * once (its cutAt is the round's time). */
inline CutMarked(wait) {
    atomic {
        (lock == 0 || !wait) ->
        if
        :: lock == 0 -> MODULE; assert(!locksDeleted); WALK;
            if
            :: CUTTABLE -> cutAt = true; holders++; opState = OP_CANCELLING; picked = owner
            :: else -> picked = 0
            fi
        :: else -> picked = 0
        fi
    };
    CutPicked()
}

/* The cuts of an ending load: MarkEveryCall, then CutMarkedCalls, both with
 * a try of lock. */
inline CutEveryCall() {
    atomic {
        if
        :: lock == 0 -> MODULE; assert(!locksDeleted); WALK;
            if :: owner != 0 && opState == OP_RUNNING -> opState = OP_CANCELLED :: else -> skip fi;
            if
            :: CUTTABLE -> cutAt = true; holders++; opState = OP_CANCELLING; picked = owner
            :: else -> picked = 0
            fi
        :: else -> picked = 0
        fi
    };
    CutPicked()
}
/* Whether a round of the keeper would do anything. */
#define ROUND_DOES (lock == 0 && (owner != 0 && opState == OP_RUNNING || CUTTABLE))

/* SampleTotalBytes: zelGetBytesReceived for every call that went in. */
#define SAMPLE UNDER_LOCK; WALK

/* A mode's end: its state, its threads told to leave (WM_QUIT reaches the
 * window thread only once it has a queue), a bounded wait for its users,
 * then freed or left lingering. */
inline EndMode(m) {
    atomic {
        MODULE; USE_MODE(m); mState[m] = ENDED;
        mQuit[m] = true; if :: mWindow[m] -> mClose[m] = true :: else -> skip fi
    };
    if
    :: atomic { mUsers[m] == 0 -> MODULE; FreeMode(m) }
    :: atomic { mUsers[m] != 0 -> mLingering[m] = true } /* the bound */
    fi
}

inline ReapLingering() {
    if :: mLingering[1] && mUsers[1] == 0 -> mLingering[1] = false; FreeMode(1) :: else -> skip fi;
    if :: mLingering[2] && mUsers[2] == 0 -> mLingering[2] = false; FreeMode(2) :: else -> skip fi
}
#define REAPABLE (mLingering[1] && mUsers[1] == 0 || mLingering[2] && mUsers[2] == 0)

/* MSG_STOP through the mode's mutex once the mode has ended, then the
 * window's close. */
inline SendFinalReport(m) {
    atomic { MODULE; USE_MODE(m); mState[m] = ENDED };
    atomic {
        SAMPLE; USE_MODE(m);
        assert(!mStopSent[m]); mStopSent[m] = true;
        if :: mWindow[m] -> mClose[m] = true :: else -> skip fi
    }
}

/* The window thread sees only its own mode: its window (and with it its
 * queue) published, then its mode's state. */
proctype Window(byte m) ALIVE {
    bool ended;
    Begin();
#ifdef FAULT_WINDOW_LOOKS_FIRST
    atomic { MODULE; USE_MODE(m); ended = mState[m] == ENDED };
    atomic { MODULE; USE_MODE(m); mWindow[m] = true };
#else
    atomic { MODULE; USE_MODE(m); mWindow[m] = true };
    atomic { MODULE; USE_MODE(m); ended = mState[m] == ENDED };
#endif
    if
    :: ended -> skip
    :: else -> mClose[m] /* its message loop */
    fi;
    LeaveMode(m)
}

/* The cancel worker: the quit looked at once before each wait; the wait
 * takes an order before the quit, with a 100 ms period while a marked call
 * has not returned. */
proctype Cancel(byte m) ALIVE {
    bool ended;
    bool pending;
    byte picked;
    Begin();
    do
    :: atomic {
            UNDER_LOCK; USE_MODE(m); WALK;
            ended = mQuit[m]; /* QuitSet, then CutsPending */
            pending = !ended && owner != 0 && opState != OP_RUNNING && place != RETURNED
       };
        if
        :: atomic { mOrder[m] -> MODULE; USE_MODE(m); mOrder[m] = false };
            /* MarkNewestRunning */
            atomic { UNDER_LOCK; WALK; if :: owner != 0 && opState == OP_RUNNING && place != RETURNED -> opState = OP_CANCELLED :: else -> skip fi };
            CutMarked(true)
        :: atomic { !mOrder[m] && mQuit[m] -> skip }; break
        :: atomic { pending && !mOrder[m] && !mQuit[m] -> skip }; CutMarked(true)
        fi;
        if :: ended -> break :: else -> skip fi
    od;
    LeaveMode(m)
}

/* The line-rate library: its start (one claim) and a query. */
inline LineRate() {
#ifdef EXIT
    atomic { MODULE; assert(!lrStopped); inLR++ };
    atomic { lrStarted = true; inLR-- }
#else
    atomic { MODULE; assert(!lrStopped); lrStarted = true }
#endif
}
inline StopLineRate() {
#if defined(EXIT) && defined(FAULT_STOP_THEN_LOWER)
    /* kovStopBandwidthManager uncounted, then bandwidthStarted lowered */
    atomic { MODULE; if :: lrStarted -> inStop = true :: else -> skip fi };
    atomic { if :: inStop -> lrStopped = true; lrStarted = false; inStop = false :: else -> skip fi }
#elif defined(EXIT)
    /* bandwidthStarted exchanged to 0 first, then kovStopBandwidthManager
     * counted in inLineRate */
    atomic { MODULE; if :: lrStarted -> lrStarted = false; inLR++; inStop = true :: else -> skip fi };
    atomic { if :: inStop -> lrStopped = true; inStop = false; inLR-- :: else -> skip fi }
#else
    atomic { MODULE; if :: lrStarted -> lrStopped = true; lrStarted = false :: else -> skip fi }
#endif
}

inline EndLoad() {
    ReleaseIdlePool();
    atomic { UNDER_LOCK; assert(owner == 0); locksDeleted = true }
}

/* BeginLoad: every field as at load, MODE_DOWN last. */
inline BeginLoad() {
    assert(users == 0);
    assert((!mMade[1] || mFreed[1]) && (!mMade[2] || mFreed[2]));
    assert(owner == 0 && !pool);
    locksDeleted = false;
    curMode = 0;
    lrStarted = false;
    lrStopped = false;
    pollMade = false;
    unloadBegan = false;
    state = DOWN
}


/* zelManagedStart, counted in: the lookup under modeLock, the line-rate
 * library's start outside it, then the mode under modeLock again; each step
 * of the state a compare-exchange, as the unload enters UNLOADING without
 * modeLock. */
inline Start(caller) {
    EnterExport(ok, caller);
    if
    :: ok ->
        /* LookUpManager and the launch, in user32 */
        atomic { modeLock == 0 -> MODULE; assert(!locksDeleted); unloading = state >= UNLOADING; IN_USER32(true) };
        if
        :: !unloading ->
            /* the line-rate library's start, then modeLock again */
#ifdef EXIT
            LineRate();
            Lock(modeLock);
#else
            atomic { modeLock == 0 -> LineRate(); assert(!locksDeleted); modeLock = _pid + 1 };
#endif
            if
            :: state == DOWN ->
                /* StartFromDown: StartPollThread, counted in; the lingering
                 * modes reaped; a new mode, and the step to STARTING */
                atomic {
                    MODULE;
                    if
                    :: state < UNLOADING && !pollMade ->
#ifndef FAULT_POLL_LOOKS_FIRST
                        users++;
#endif
                        pollMade = true; run Poll()
                    :: else -> skip
                    fi;
                    ReapLingering();
                    m = nextMode; nextMode++; mMade[m] = true;
                    if
                    :: state == DOWN -> state = STARTING;
                        /* BringUpMode: the window thread, counted in */
                        mUsers[m]++; run Window(m)
                    :: else -> FreeMode(m); m = 0
                    fi
                };
                if
                :: m != 0 ->
                    brought = false;
                    if
                    :: atomic { state < UNLOADING && mWindow[m] -> skip }; /* WaitForWindows */
                        atomic { MODULE; mUsers[m]++; run Cancel(m) };
                        /* PublishMode, then MSG_CLIENT_NAME and MSG_START */
                        if
                        :: atomic {
                            state < UNLOADING && lock == 0 -> MODULE;
                            curMode = m; brought = true;
                            USE_MODE(m); assert(!mStopSent[m]);
                            IN_USER32(true)
                           }
                        :: atomic { state >= UNLOADING -> skip }
                        fi;
                        atomic { if :: state == STARTING -> state = UP :: else -> skip fi }
                    :: true -> skip /* the waits ran out, or the unload cut them short */
                    fi;
                    if
                    :: !brought ->
                        atomic { MODULE; if :: mWindow[m] -> mClose[m] = true :: else -> skip fi };
                        EndMode(m);
                        atomic { if :: state == STARTING -> state = DOWN :: else -> skip fi }
                    :: else -> skip
                    fi
                :: else -> skip
                fi
            :: else -> skip
            fi;
            Unlock(modeLock)
        :: else -> skip
        fi;
        LeaveLibrary()
    :: else -> skip
    fi
}

/* zelManagedStop, counted in. */
inline Stop(caller) {
    EnterExport(ok, caller);
    if
    :: ok ->
        Lock(modeLock);
        if
        :: atomic { state == UP && lock == 0 -> MODULE; state = STOPPING; m = curMode; curMode = 0 }; /* TakeMode */
            SendFinalReport(m);
            EndMode(m);
            atomic { if :: state == STOPPING -> state = DOWN :: else -> skip fi }
        :: atomic { state != UP -> skip }
        fi;
        if
        :: state == DOWN ->
            atomic { MODULE; ReapLingering() };
            ReleaseIdlePool()
        :: else -> skip
        fi;
        Unlock(modeLock);
        LeaveLibrary()
    :: else -> skip
    fi
}

/* The unload of one FreeLibrary, under the loader lock. */
inline Unload(fromPoll) {
    /* TakeMode under modeLock */
    atomic { modeLock == 0 && lock == 0 -> MODULE; assert(!locksDeleted); up = curMode; curMode = 0 };
    /* WaitForLibraryUsers: cuts, then a look at the count, until the bound */
    if
    :: fromPoll -> drained = false
    :: else ->
        CutEveryCall();
        do
        :: atomic { users == 0 -> drained = true }; break
#ifndef FAULT_UNBOUNDED_UNLOAD
        :: atomic { users != 0 -> drained = false }; break /* the 3 s */
#endif
        :: ROUND_DOES -> CutEveryCall() /* a round that cuts nothing is no step */
        od
    fi;
    if :: drained -> StopLineRate() :: else -> skip fi;
    if
    :: up != 0 -> SendFinalReport(up); EndMode(up)
    :: else -> skip
    fi;
    if :: atomic { mLingering[1] -> mLingering[1] = false }; EndMode(1) :: else -> skip fi;
    if :: atomic { mLingering[2] -> mLingering[2] = false }; EndMode(2) :: else -> skip fi;
    if
    :: drained && NO_LINGERING -> EndLoad()
    :: else -> atomic { MODULE; keep = KEEP_HELD; keeperRef = true; run Keeper() }
    fi
}

/* DetachLibrary(false): UNLOADING at once (an exchange). */
inline Detach(fromPoll) {
    atomic {
        MODULE; prev = state; state = UNLOADING;
        unloadBegan = true; insideAtUnload = owner != 0 && place == INSIDE
    };
    if :: prev < UNLOADING -> Unload(fromPoll) :: else -> skip fi
}

/* Begins once the unload is over: the cuts and the reaps until no user is
 * left, the line-rate library's stop, the end of the load, and the module
 * given back; a re-attached load begun first. */
proctype Keeper() ALIVE {
    byte picked;
    bool again;
    bool idle;
    Begin();
end_keeping:
    do
    :: ROUND_DOES -> CutEveryCall()
    :: atomic { REAPABLE -> MODULE; ReapLingering() }
    :: atomic { users == 0 && NO_LINGERING -> MODULE }; break
    od;
    StopLineRate();
    EndLoad();
    atomic { if :: keep == KEEP_HELD -> keep = KEEP_NONE; again = false :: else -> again = true fi };
    if
    :: again -> atomic { BeginLoad(); keep = KEEP_NONE }
    :: else -> skip
    fi;
    /* FreeLibraryAndExitThread */
#ifdef FAULT_KEEP_NOT_RELEASED
    if :: again -> goto left :: else -> skip fi;
#endif
    atomic { loaderLock == 0 -> MODULE; keeperRef = false; if :: !appRef -> Unmap() :: else -> skip fi };
left:
    skip
}

/* The application's FreeLibrary, then a LoadLibrary of the kept module. */
proctype Unloader() ALIVE {
    byte prev;
    byte up;
    bool drained;
    byte picked;
    bool idle;
end_late:
    atomic { loaderLock == 0 && !unloadTaken && UNLOAD_WHEN -> loaderLock = _pid + 1; unloadTaken = true };
    Detach(false);
    atomic {
        loaderLock = 0; unloadReturned = true; appRef = false;
        if :: !keeperRef -> Unmap() :: else -> skip fi
    };
    if
    :: atomic {
        loaderLock == 0 && !unmapped -> appRef = true;
        /* AttachLibrary */
#ifdef FAULT_REATTACH_BEGINS
        BeginLoad()
#else
        if
        :: keep == KEEP_HELD -> keep = KEEP_REATTACHED
        :: keep == KEEP_REATTACHED -> skip
        :: else -> BeginLoad()
        fi
#endif
       }
    :: skip
    fi
}

/* The poll thread: created counted in for its life, a round counted in
 * again each time until one is refused, and out as its last act. */
proctype Poll() ALIVE {
    bool ok;
    byte pm;
    byte m;
    byte prev;
    byte up;
    bool drained;
    byte picked;
    bool idle;
    bool unloading;
    bool called; /* each of the callback's acts at most once */
    Begin();
#ifdef FAULT_POLL_LOOKS_FIRST
    ok = state < UNLOADING;
    if :: ok -> atomic { MODULE; users++ } :: else -> goto gone fi;
#endif
#ifdef CALLS
    /* Its speed rounds are the other configurations' business: here its
     * cuts between them, each counted in, of a marked call that the worker
     * of a stopped mode no longer cuts (a round that cuts nothing is no
     * step), until the unload. */
#ifdef FAULT_CUT_DIES_WITH_MODE
    state >= UNLOADING;
#else
    do
    :: atomic { state >= UNLOADING -> skip }; break
    :: atomic { lock == 0 && CUTTABLE -> skip };
        EnterLibrary(ok);
        if :: !ok -> break :: else -> skip fi;
        CutMarked(false);
        LeaveLibrary()
    od;
#endif
#else
    do
    :: EnterLibrary(ok);
        if :: !ok -> break :: else -> skip fi;
        /* the speed query */
#ifdef EXIT
        atomic { MODULE; assert(!lrStopped); inLR++ };
        atomic { inLR-- };
#else
        atomic { MODULE; assert(!lrStopped) };
#endif
#ifdef CALLBACK
        /* the application's callback on an edge */
        if
        :: called -> skip
        :: atomic { !called -> called = true }
        :: atomic { !called -> called = true }; Stop(true)
        :: atomic { loaderLock == 0 && !unloadTaken && !called -> loaderLock = _pid + 1; unloadTaken = true; called = true };
            Detach(true);
            atomic { loaderLock = 0; MODULE }
        :: atomic { !called -> called = true }; atomic { loaderLock == 0 -> MODULE } /* it waits for the unloading thread */
        fi;
#endif
#if !defined(CALLBACK) && !defined(EXIT)
        /* ReannounceIfManagerChanged: a try of modeLock, while up */
        if
        :: atomic { modeLock == 0 && state == UP -> MODULE; assert(!locksDeleted); modeLock = _pid + 1; pm = curMode };
            atomic { lock == 0 -> MODULE; USE_MODE(pm); assert(!mStopSent[pm]) };
            Unlock(modeLock)
        :: skip
        fi;
#endif
        LeaveLibrary()
#ifdef EXIT
        ; break /* at exit one round shows where it may be ended */
#endif
    od;
#ifdef EXIT
    state >= UNLOADING;
#endif
#endif
    atomic { MODULE; CountOut(users) }; /* LeaveForGood */
gone:
    skip
}

#if NCALLS > 0
/* An application thread that makes its calls on one update handle, one
 * after the other, before FreeLibrary has returned. */
proctype Caller() ALIVE {
    byte k = 1;
    bool ok;
    byte sm;
    bool natural;
    bool cancelled;
    bool cut;
    bool live;
    do
    :: k > NCALLS -> break
    :: k <= NCALLS ->
end_late:
        EnterExport(ok, APP);
        if
        :: !ok -> goto next
        :: else -> skip
        fi;
        /* RegisterOperation: a record of the pool */
        atomic {
            UNDER_LOCK; assert(owner == 0);
            pool = true; owner = k; opState = OP_RUNNING; place = OUTSIDE; holders = 0; cutAt = false;
            cancelled = false
        };
#ifdef EXIT
        SendAnnounced(false); /* MSG_OP_BEGIN */
#else
        atomic { UNDER_LOCK; CallSend(false) }; /* MSG_OP_BEGIN */
#endif
        /* the manager may order a cut of the newest (where the pool is the
         * subject, only the unload cuts) */
#ifndef POOL
        if
        :: atomic { curMode != 0 && mWindow[curMode] -> mOrder[curMode] = true }
        :: skip
        fi;
#endif
        /* EnterUpdateLibrary: counted inside, then the state */
#ifdef FAULT_CALL_LOOKS_FIRST
        ok = state < UNLOADING;
        atomic { MODULE; USE_RECORD(k); place = INSIDE; inUpdCount++ };
        if
        :: !ok -> atomic { MODULE; USE_RECORD(k); place = OUTSIDE; inUpdCount-- }
        :: else -> skip
        fi;
#else
        atomic { MODULE; USE_RECORD(k); place = INSIDE; inUpdCount++ };
        atomic { MODULE; if :: state >= UNLOADING -> USE_RECORD(k); place = OUTSIDE; inUpdCount--; ok = false :: else -> ok = true fi };
#endif
        if
        :: ok ->
            atomic {
                MODULE; assert(!unloadBegan || insideAtUnload);
                updCall = k; inUpd++;
                if :: natural = true :: natural = false fi
            };
            updTaken = true; /* the update library takes the call */
#ifdef CUT_IGNORED
            if
            :: natural -> skip /* it comes back some time */
            :: else -> forever = true;
end_forever:
                false
            fi;
            atomic { cancelled = false; updCall = 0; updTaken = false; updCut = false; inUpd--; inUpdCount-- };
#else
            atomic { natural || updCut || UNORDERED_ENDS -> cancelled = updCut; updCall = 0; updTaken = false; updCut = false; inUpd--; inUpdCount-- };
#endif
            skip
        :: else -> skip
        fi;
        /* FinishCall: returned under lock, then its cutters waited for */
        atomic { UNDER_LOCK; USE_RECORD(k); if :: place == INSIDE -> place = RETURNED :: else -> skip fi };
#ifdef FAULT_HELD_GIVEN_BACK
        atomic { UNDER_LOCK; USE_RECORD(k); cut = cutAt };
#else
        atomic { lock == 0 && holders == 0 -> MODULE; assert(!locksDeleted); USE_RECORD(k); cut = cutAt };
#endif
        /* MANAGED_ERR_CANCELLED: kept out, or cut while inside */
        assert(!cancelled || cut);
        /* UnregisterOperation: MSG_OP_END, then the record given back, under lock */
#ifdef EXIT
        Lock(lock);
        SendAnnounced(true);
        atomic { MODULE; USE_RECORD(k); assert(holders == 0); owner = 0 };
        Unlock(lock);
#else
        atomic { UNDER_LOCK; CallSend(true); USE_RECORD(k); assert(holders == 0); owner = 0 };
#endif
#ifdef FAULT_COUNT_LEAKS
        if :: ok -> LeaveLibrary() :: else -> skip fi;
#else
        LeaveLibrary();
#endif
next:
        atomic { k++; natural = false; cut = false; cancelled = false }
    od;
    callsDone = true
}
#endif

#ifdef ENTRIES
/* An application thread's tuning call (zelManagedSetUpdateThreshold, a
 * sender through the announced mode), then its speed query
 * (zelManagedGetModemSpeed: the line-rate library's start and query). */
proctype Entries() {
    bool ok;
    byte sm;
    bool live;
end_late:
    EnterExport(ok, APP);
    if
    :: ok -> SendAnnounced(false); LeaveLibrary()
    :: else -> skip
    fi;
end_late2:
    EnterExport(ok, APP);
    if
    :: ok -> LineRate(); LeaveLibrary()
    :: else -> skip
    fi
}
#endif

/* The application: its starts, and a stop between two. */
proctype App() ALIVE {
    bool ok;
    bool unloading;
    byte m;
    bool idle;
    bool brought;
    bool live;
end_late:
    Start(APP);
#if NSTARTS > 1 || defined(POOL) || defined(ENTRIES) || defined(STOPPED)
end_late2:
    Stop(APP);
#endif
#if NSTARTS > 1
end_late3:
    Start(APP)
#endif
}

#ifdef EXIT
/* The process exits at any moment: every other thread ends where it is,
 * and the detach's ExitLibrary stops the line-rate library only if no thread
 * was inside it, and sends the final report only if none was in user32 and
 * lock is free; with a thread inside the update library (a call, a cutter)
 * every call is sampled by its last sample, and only without one is that
 * library asked for a call's bytes. */
proctype Exit() {
    byte m;
#ifdef KEPT
    unloadReturned;
#endif
    exited = true;
    state = EXITING;
    if
#ifdef FAULT_EXIT_IN_LINE_RATE
    :: lrStarted ->
#else
    :: lrStarted && inLR == 0 ->
#endif
        /* kovStopBandwidthManager */
        assert(inLR == 0);
        assert(!inStop)
    :: else -> skip
    fi;
    m = curMode;
    curMode = 0;
    if
    :: m != 0 ->
        mState[m] = ENDED;
#ifndef FAULT_EXIT_IN_USER32
        if :: inUser32 != 0 -> goto gone :: else -> skip fi;
#endif
        if :: lock != 0 -> goto gone :: else -> skip fi;
        /* SampleKnownBytes */
        if
#ifdef FAULT_EXIT_SAMPLES_RETURNED
        :: owner != 0 && place == RETURNED -> assert(inUpd == 0) /* zelGetBytesReceived */
#else
        :: owner != 0 && inUpdCount == 0 -> assert(inUpd == 0) /* zelGetBytesReceived */
#endif
        :: else -> skip
        fi;
        /* the mutex (a dead owner's is had abandoned), then the send */
        assert(inUser32 == 0);
        assert(!mStopSent[m]);
        mStopSent[m] = true
    :: else -> skip
    fi;
gone:
    skip
}
#endif

/* When everything has come to rest after FreeLibrary returned: the module
 * given back (the keeper has ended) and every mode freed, unless a call stays
 * inside the update library for ever. (A rest before it, a deadlock, is an
 * invalid end state.) */
proctype Final() {
    timeout ->
    assert(forever || !unloadReturned ||
           !keeperRef && keep == KEEP_NONE && (!mMade[1] || mFreed[1]) && (!mMade[2] || mFreed[2]))
}

init {
    atomic {
        run App();
#if NCALLS > 0
        run Caller();
#endif
#ifdef ENTRIES
        run Entries();
#endif
#ifdef EXIT
#ifdef KEPT
        run Unloader();
#endif
        run Exit()
#else
        run Unloader();
        run Final()
#endif
    }
}
