// Streams (their queues run by tasks on a thread pool), events, host functions, stream capture and graphs.
#include <pthread.h>

#include <algorithm>
#include <new>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "hostcuda/state.h"

namespace trevik::hostcuda {

// ---- thread pool ----

namespace {

// All fields are guarded by m. idle counts the threads parked on cv, including those already
// notified that have not yet woken, and pool_submit relies on that. Threads are detached and run
// pool_thread's endless loop, so the pool grows but does not shrink.
struct Pool {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;
};
// Declared ahead of its definition because the fork handlers use it and the definition registers
// them.
Pool& pool();

#if !defined(_WIN32)
// A forked child (a death test) has none of the pool's threads: it starts with an empty pool,
// whose lock no thread of the parent can hold at the fork, and a fresh condition variable (the
// copy still counts the parent's waiting threads, and would hand a wake-up to one of them).
void pool_before_fork() { pool().m.lock(); }
// Releases the lock taken in pool_before_fork. Holding it across the fork means tasks and idle are
// not half-updated in the child's copy.
void pool_after_fork_parent() { pool().m.unlock(); }
void pool_after_fork_child() {
  Pool& p = pool();
  p.idle = 0;
  // Tasks queued at the fork still belong to the parent, whose threads will run them; keeping the
  // copies would run them a second time in the child.
  p.tasks.clear();
  // Both objects are constructed over the copied bytes without running the old destructors: the
  // copied mutex is still locked and the copied condition variable still has waiters, and neither
  // may be destroyed in that state.
  new (&p.cv) std::condition_variable;
  new (&p.m) std::mutex;
}
#endif

Pool& pool() {
  static Pool* p = [] {
    // Allocated once and never deleted, so detached threads can still use the pool while static
    // objects are destroyed at process exit.
    auto* made = new Pool;
#if !defined(_WIN32)
    // Registered inside the static's initialiser, so it happens once. A second registration would
    // make pool_before_fork lock the same mutex twice in one fork and hang.
    pthread_atfork(&pool_before_fork, &pool_after_fork_parent, &pool_after_fork_child);
#endif
    return made;
  }();
  return *p;
}

void pool_thread() {
  Pool& p = pool();
  std::unique_lock<std::mutex> l(p.m);
  for (;;) {
    // The lock is held at the top of every round, so idle changes together with the queue that
    // pool_submit compares it with.
    ++p.idle;
    p.cv.wait(l, [&] { return !p.tasks.empty(); });
    --p.idle;
    auto task = std::move(p.tasks.front());
    p.tasks.pop_front();
    l.unlock();
    task();
    // Destroys the task's captures now, with the lock released. Left to the end of the loop body,
    // their destructors would run under p.m, and one that submitted work would deadlock.
    task = nullptr;
    l.lock();
  }
}

}  // namespace

void pool_submit(std::function<void()> task) {
  Pool& p = pool();
  bool spawn;
  {
    std::lock_guard<std::mutex> g(p.m);
    p.tasks.push_back(std::move(task));
    // Compares against the queue length rather than testing idle for zero, because a notified
    // thread still counts as idle until it wakes. With idle 2 and two tasks already waiting for
    // those threads, the push makes 3 > 2 and a thread is started; with one waiting, 2 > 2 is
    // false and a wake-up is enough.
    spawn = p.tasks.size() > p.idle;
  }
  if (spawn) std::thread(pool_thread).detach();
  else p.cv.notify_one();
}

// ---- captures ----

struct Capture {
  // Numbered from 1, so 0 can mean "no capture" in EventExtra. Events keep this id rather than a
  // pointer: once the capture has ended and been deleted, looking the id up finds nothing.
  std::uint64_t id = 0;
  CUgraph_st* graph = nullptr;
  // Decides ownership when the capture fails: cudaStreamEndCapture deletes the graph only when
  // this is false.
  bool existing_graph = false;  // captured into a graph the caller owns
  cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
  std::thread::id thread;
  CUstream_st* origin = nullptr;
  // The origin comes first, followed by each stream that joined through cudaStreamWaitEvent.
  std::vector<CUstream_st*> streams;
  // Once set it stays set: later submissions to the captured streams fail, and the capture still
  // has to be closed with cudaStreamEndCapture.
  bool invalidated = false;
};

namespace {

// Guards the active captures and each stream's capture and tails. Where locks nest, the order is
// this mutex, then event_mutex, then the event's own m; taking them the other way round could
// deadlock.
std::mutex& capture_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::uint64_t, Capture*>& active_captures() {
  static auto* m = new std::map<std::uint64_t, Capture*>;
  return *m;
}
std::uint64_t g_capture_ids = 0;

// Held by shared pointer from both the event and the queued record, so the record can write its
// time even if the event has been destroyed or recorded again.
struct Stamp {
  std::atomic<std::uint64_t> ns{0};
};

// A stream has no thread of its own: work that arrives at an idle stream starts a task on the
// pool, which runs the queue until it is empty (the pool grows whenever every thread is busy, so
// the work starts at once). An engine keeps hundreds of streams, most of them idle, and an OS
// thread costs its stack and a fresh copy of the process's thread-local storage, which holds
// every kernel's static shared memory. The task starts as a new thread would, with the runtime's
// defaults; the task that finds a destroyed stream's queue empty frees the stream.
void run_stream(CUstream_st* s) {
  // Pool threads are reused, so without this reset a host function could see the pending error,
  // device or capture mode that an earlier task left on the thread.
  thread_state() = ThreadState{runtime().epoch, 0, cudaSuccess, cudaStreamCaptureModeGlobal};
  for (;;) {
    Op op;
    {
      std::lock_guard<std::mutex> l(s->qm);
      // The queue can be empty on the very first round: cudaStreamDestroy starts a task on an idle
      // stream just so that it reaches the delete below. Clearing running under qm means a
      // concurrent enqueue either has its work seen here or starts a new task.
      if (s->queue.empty()) {
        s->running = false;
        if (!s->closing) return;
        break;
      }
      op = std::move(s->queue.front());
      s->queue.pop_front();
    }
    // Dependencies are waited for here, on the pool thread, so submitters do not block and only
    // this stream is held up. An operation without a run function is a pure wait, as
    // cudaStreamWaitEvent queues.
    for (Dep& d : op.deps) d.tl->wait(d.value);
    if (op.run) op.run();
    // After its last work the stream is idle before its completion shows, so that a thread that
    // waited for the work finds it idle (and a child it forks, which has none of the pool's
    // threads, starts a task of its own for its next work). A task started for later work may
    // then run while this one advances the timeline, whose own reference outlives the stream.
    const std::shared_ptr<Timeline> tl = s->tl;
    bool idle;
    {
      std::lock_guard<std::mutex> l(s->qm);
      // A closing stream is not declared idle here. The loop goes round once more, finds the queue
      // empty and leaves by the path that frees the stream.
      idle = s->queue.empty() && !s->closing;
      if (idle) s->running = false;
    }
    // Tickets run 1, 2, 3 in queue order, so reaching a ticket means everything before it is
    // complete. If a newer task has already advanced the timeline to 8, advancing to 7 here
    // changes nothing, because advance keeps the larger value.
    tl->advance(op.ticket);
    if (idle) return;
  }
  {
    // A destroyed stream stays among the card's streams until its last work is done, so that
    // synchronising the card still waits for it.
    std::lock_guard<std::mutex> g(s->card->stream_mutex);
    // Taking stream_mutex also waits for cudaStreamDestroy to finish with the stream: that call
    // holds it until after it has unlocked qm, which the delete below destroys.
    std::erase(s->card->all, s);
  }
  delete s;
}

// Starts the stream's task unless it runs (the caller holds s->qm).
void start_stream_locked(CUstream_st* s) {
  // At most one task runs a stream's queue at a time, and this is what keeps the stream's work in
  // order.
  if (s->running) return;
  s->running = true;
  pool_submit([s] { run_stream(s); });
}

// The caller holds card->stream_mutex, since both lists are changed here. The blocking list holds
// the streams that legacy work must wait for, so non-blocking streams and the legacy stream itself
// stay out of it, while all receives every stream for wait_card.
CUstream_st* new_stream(Card* card, unsigned flags, int priority, bool legacy) {
  auto* s = new CUstream_st;
  s->card = card;
  s->device = card->ordinal;
  s->flags = flags;
  s->priority = priority;
  s->legacy = legacy;
  card->all.push_back(s);
  if (!legacy && !(flags & cudaStreamNonBlocking)) card->blocking.push_back(s);
  return s;
}

// Caller holds card->stream_mutex.
CUstream_st* legacy_locked(Card* card) {
  // Made on first use. Until then card->legacy is null, and enqueue_exec takes that to mean there
  // is no legacy work to wait for.
  if (!card->legacy) card->legacy = new_stream(card, 0, 0, true);
  return card->legacy;
}

// Enqueues work for execution, adding the legacy stream's ordering rules. Returns the ticket.
// A kernel launch is remembered as the stream's last; a programmatic launch right behind
// another kernel, with nothing else to wait for, is linked to it for an early start.
std::uint64_t enqueue_exec(CUstream_st* s, std::function<void()> run, std::vector<Dep> deps,
                           const std::shared_ptr<KernelRun>& kernel = nullptr, bool programmatic = false) {
  Card* c = s->card;
  std::uint64_t t;
  {
    // Held from collecting the dependencies to pushing the operation. Queue order therefore
    // matches ticket order, and legacy and blocking streams only wait for tickets already handed
    // out, so they cannot end up waiting for each other.
    std::lock_guard<std::mutex> g(c->stream_mutex);
    if (s->legacy) {
      // Legacy work waits for the latest ticket of every blocking stream. If one stream has issued
      // 3 tickets and another none, the only dependency added is ticket 3 of the first.
      for (CUstream_st* b : c->blocking)
        if (b->enqueued) deps.push_back(Dep{b->tl, b->enqueued});
    } else if (!(s->flags & cudaStreamNonBlocking)) {
      // The reverse rule: work on a blocking stream waits for the legacy stream's latest ticket.
      CUstream_st* L = c->legacy;
      if (L && L->enqueued) deps.push_back(Dep{L->tl, L->enqueued});
    }
    t = ++s->enqueued;
    // Drops dependencies that are already complete. Besides saving waits, this lets the
    // early-start test below, which needs an empty list, succeed when earlier legacy work has
    // finished.
    std::erase_if(deps, [](const Dep& d) { return d.tl->reached(d.value); });
    if (kernel) {
      // The ticket test demands that nothing was queued in between. With the last kernel at ticket
      // 4, a launch at ticket 5 can be linked; if an event record took 5, the launch gets 6 and 4
      // + 1 does not match.
      if (programmatic && deps.empty() && s->last_kernel && s->last_kernel_ticket + 1 == t &&
          programmatic_early_start())
        s->last_kernel->attach(kernel);
      s->last_kernel = kernel;
      s->last_kernel_ticket = t;
    }
    // stream_mutex is taken before qm here and in cudaStreamDestroy. run_stream releases qm before
    // it takes stream_mutex, which keeps the order consistent.
    std::lock_guard<std::mutex> q(s->qm);
    s->queue.push_back(Op{std::move(deps), std::move(run), t});
    start_stream_locked(s);
  }
  return t;
}

// The caller holds the capture mutex. Null means that the capture has ended.
Capture* capture_by_id(std::uint64_t id) {
  auto it = active_captures().find(id);
  return it == active_captures().end() ? nullptr : it->second;
}

CUgraphNode_st* add_node(CUgraph_st* g, Work w, std::vector<CUgraphNode_st*> deps) {
  auto n = std::make_unique<CUgraphNode_st>();
  n->work = std::move(w);
  n->deps = std::move(deps);
  // The graph owns nodes through unique_ptr, so this address stays valid as the vector grows;
  // tails, dependency lists and the caller's handles rely on that.
  CUgraphNode_st* p = n.get();
  g->nodes.push_back(std::move(n));
  return p;
}

// Caller holds the capture mutex.
void end_capture_locked(Capture* c) {
  // Detaches every stream that took part. The Capture and its graph are left for the caller, which
  // still has to decide what to do with them.
  for (CUstream_st* st : c->streams) {
    st->capture = nullptr;
    st->tails.clear();
  }
  active_captures().erase(c->id);
}

}  // namespace

CUstream_st* resolve_stream(cudaStream_t s) {
  if (s == cudaStreamPerThread) {
    // The per-thread default stream: a blocking stream of this host thread on the current card.
    Card* c = current_card();
    if (!c) return nullptr;
    thread_local std::map<Card*, CUstream_st*> per_thread;
    // Keyed by card, so a thread that switches devices gets one stream per card and finds the
    // first again when it switches back. The map belongs to the thread; the lock below is for the
    // card's lists.
    CUstream_st*& p = per_thread[c];
    if (!p) {
      std::lock_guard<std::mutex> g(c->stream_mutex);
      p = new_stream(c, 0, 0, false);
    }
    return p;
  }
  if (s == nullptr || s == cudaStreamLegacy) {
    Card* c = current_card();
    if (!c) return nullptr;
    std::lock_guard<std::mutex> g(c->stream_mutex);
    return legacy_locked(c);
  }
  // Any other handle is the stream object's own address, returned without a lookup.
  return s;
}

cudaError_t submit(cudaStream_t stream, Work work, std::vector<Dep> extra) {
  CUstream_st* s = resolve_stream(stream);
  if (!s) return fail(cudaErrorNoDevice);
  {
    std::lock_guard<std::mutex> g(capture_mutex());
    if (Capture* c = s->capture) {
      if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
      // The node follows all of the stream's current tails and then becomes its only tail. With
      // tails A and B after a join, new work C depends on both, and whatever comes next depends on
      // C alone.
      CUgraphNode_st* n = add_node(c->graph, std::move(work), s->tails);
      s->tails.assign(1, n);
      return cudaSuccess;
    }
    if (s->legacy) {
      // The legacy stream would wait on a blocking stream that is being captured.
      for (auto& [id, c] : active_captures())
        for (CUstream_st* st : c->streams)
          if (st->card == s->card && !(st->flags & cudaStreamNonBlocking)) {
            // The implicit wait between the two streams cannot be expressed in the graph, so the
            // capture is spoiled as well as this call refused.
            c->invalidated = true;
            return fail(cudaErrorStreamCaptureImplicit);
          }
    }
  }
  // Reached only when the stream is not capturing. The capture mutex has been released by now, so
  // it is not held while enqueue_exec takes the card's lock.
  enqueue_exec(s, std::move(work.run), std::move(extra), work.kernel, work.programmatic);
  return cudaSuccess;
}

void wait_stream(CUstream_st* s) {
  if (!s) return;
  std::uint64_t t;
  {
    std::lock_guard<std::mutex> g(s->card->stream_mutex);
    // The ticket is read once, so work that other threads enqueue after this point is not waited
    // for. A stream that was never used has ticket 0 and returns at once.
    t = s->enqueued;
  }
  s->tl->wait(t);
}

void wait_card(Card* card) {
  std::vector<Dep> deps;
  {
    std::lock_guard<std::mutex> g(card->stream_mutex);
    // Each Dep shares ownership of its timeline, so the waits below still work if a stream is
    // freed in the meantime. The list also covers non-blocking streams and destroyed ones that are
    // still finishing their work.
    for (CUstream_st* s : card->all) deps.push_back(Dep{s->tl, s->enqueued});
  }
  for (Dep& d : deps) d.tl->wait(d.value);
}

bool capture_prohibits_unsafe_call() {
  ThreadState& ts = thread_state();
  // A relaxed thread is never stopped, and relaxed captures stop nobody. Otherwise a capture begun
  // by this thread counts, and one begun by another thread counts only if both the thread and the
  // capture are in global mode.
  if (ts.capture_mode == cudaStreamCaptureModeRelaxed) return false;
  std::lock_guard<std::mutex> g(capture_mutex());
  bool hit = false;
  for (auto& [id, c] : active_captures()) {
    if (c->mode == cudaStreamCaptureModeRelaxed) continue;
    bool mine = c->thread == std::this_thread::get_id();
    if (mine || (ts.capture_mode == cudaStreamCaptureModeGlobal && c->mode == cudaStreamCaptureModeGlobal)) {
      // The loop continues after a hit, so every capture the call conflicts with is invalidated,
      // not just the first.
      c->invalidated = true;
      hit = true;
    }
  }
  return hit;
}

}  // namespace trevik::hostcuda

using namespace trevik::hostcuda;

// ---- streams ----

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* pStream, unsigned int flags, int priority) {
  if (!pStream || (flags & ~1u)) return fail(cudaErrorInvalidValue);
  Card* c = current_card();
  if (!c) return fail(cudaErrorNoDevice);
  if (cudaError_t s = sticky_error()) return s;
  if (fault_hits(FaultSite::stream_create)) return fail(cudaErrorMemoryAllocation);
  // An out-of-range priority is adjusted rather than refused: 3 becomes 0 and -9 becomes -5.
  priority = std::clamp(priority, -5, 0);
  std::lock_guard<std::mutex> g(c->stream_mutex);
  *pStream = new_stream(c, flags, priority, false);
  return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  return cudaStreamCreateWithPriority(pStream, flags, 0);
}

cudaError_t cudaStreamCreate(cudaStream_t* pStream) { return cudaStreamCreateWithPriority(pStream, 0, 0); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (!stream || stream == cudaStreamLegacy || stream == cudaStreamPerThread) return fail(cudaErrorInvalidResourceHandle);
  Card* c = stream->card;
  {
    std::lock_guard<std::mutex> g(capture_mutex());
    // A stream under capture is refused and left as it was, because the Capture holds a raw
    // pointer to it.
    if (stream->capture) return fail(cudaErrorStreamCaptureUnsupported);
  }
  {
    std::lock_guard<std::mutex> g(c->stream_mutex);
    // Leaves the blocking list at once, since enqueue_exec dereferences every stream it finds
    // there. It stays in card->all until run_stream frees it.
    std::erase(c->blocking, stream);
    // The stream's task finishes the queued work, then frees the stream: nothing here touches
    // the stream once its lock is released.
    std::lock_guard<std::mutex> q(stream->qm);
    stream->closing = true;
    // Needed even when the queue is empty: run_stream is what deletes the stream, and an idle
    // stream has no task to do it.
    start_stream_locked(stream);
  }
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  CUstream_st* s = resolve_stream(stream);
  if (!s) return fail(cudaErrorNoDevice);
  {
    std::lock_guard<std::mutex> g(capture_mutex());
    if (s->capture) {
      // Waiting on a captured stream spoils its capture, so the later cudaStreamEndCapture fails
      // too.
      s->capture->invalidated = true;
      return fail(cudaErrorStreamCaptureUnsupported);
    }
  }
  wait_stream(s);
  // Read after the wait, so that an error raised by the work just waited for is reported by this
  // call. An injected wait fault likewise comes after the work has completed.
  if (int e = s->card->sticky.load()) return static_cast<cudaError_t>(e);
  if (fault_hits(FaultSite::wait)) return fail(cudaErrorLaunchFailure);
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  CUstream_st* s = resolve_stream(stream);
  if (!s) return fail(cudaErrorNoDevice);
  if (int e = s->card->sticky.load()) return static_cast<cudaError_t>(e);
  {
    std::lock_guard<std::mutex> g(capture_mutex());
    if (s->capture) {
      s->capture->invalidated = true;
      return fail(cudaErrorStreamCaptureUnsupported);
    }
  }
  std::uint64_t t;
  {
    std::lock_guard<std::mutex> g(s->card->stream_mutex);
    t = s->enqueued;
  }
  // Not ready is an ordinary answer here, so it is returned without fail and does not become the
  // thread's pending error.
  return s->tl->reached(t) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority) {
  // A default handle resolves to a real stream, created if need be, so the priority reported for
  // it is 0.
  CUstream_st* s = resolve_stream(stream);
  if (!s || !priority) return fail(cudaErrorInvalidValue);
  *priority = s->priority;
  return cudaSuccess;
}

cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int* flags) {
  CUstream_st* s = resolve_stream(stream);
  if (!s || !flags) return fail(cudaErrorInvalidValue);
  *flags = s->flags;
  return cudaSuccess;
}

cudaError_t cudaStreamGetDevice(cudaStream_t stream, int* device) {
  CUstream_st* s = resolve_stream(stream);
  if (!s || !device) return fail(cudaErrorInvalidValue);
  *device = s->card->ordinal;
  return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  if (!fn) return fail(cudaErrorInvalidValue);
  if (cudaError_t s = sticky_error()) return s;
  Work w;
  w.type = cudaGraphNodeTypeHost;
  // Runs on the pool thread serving the stream, so a slow fn delays the stream's later work. Only
  // the pointer is kept: userData must stay valid until the call, and if the work was captured,
  // for every launch of the graph.
  w.run = [fn, userData] { fn(userData); };
  return submit(stream, std::move(w));
}

cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* userData,
                                  unsigned int flags) {
  if (!callback || flags != 0) return fail(cudaErrorInvalidValue);
  Work w;
  w.type = cudaGraphNodeTypeHost;
  // The callback receives the handle exactly as the caller passed it, not the stream it resolved
  // to, and its status argument is always cudaSuccess.
  w.run = [stream, callback, userData] { callback(stream, cudaSuccess, userData); };
  return submit(stream, std::move(w));
}

// ---- events ----

namespace {
// Kept beside the event, under event_mutex. A capture_id of 0 means that the latest record did not
// go into a capture.
struct EventExtra {
  std::shared_ptr<Stamp> stamp;
  std::uint64_t capture_id = 0;
};
std::mutex& event_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Also serves as the register of live events: creation adds an entry and destruction removes it,
// so graph nodes holding a raw event pointer can look it up before touching it.
std::unordered_map<CUevent_st*, EventExtra>& event_extra() {
  static auto* m = new std::unordered_map<CUevent_st*, EventExtra>;
  return *m;
}
// A steady clock, so changing the system time does not disturb elapsed times.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
// The graph node of an event record: when it runs, the event completes with a
// fresh stamp (an event destroyed meanwhile is left alone).
Work event_record_work(cudaEvent_t event) {
  Work w;
  w.type = cudaGraphNodeTypeEventRecord;
  w.event = event;
  w.run = [event] {
    auto tl = std::make_shared<Timeline>();
    auto stamp = std::make_shared<Stamp>();
    stamp->ns = now_ns();
    {
      // Held while the event is written. cudaEventDestroy must take the same mutex to remove the
      // entry before it deletes, so the event cannot vanish between the lookup and the writes.
      std::lock_guard<std::mutex> eg(event_mutex());
      auto it = event_extra().find(event);
      if (it == event_extra().end()) return;
      it->second.stamp = stamp;
      std::lock_guard<std::mutex> el(event->m);
      // Each run gives the event a new timeline that completes at value 1. Waiters that copied the
      // previous record keep their own timeline and are not affected.
      event->dep = Dep{tl, 1};
      event->recorded = true;
    }
    tl->advance(1);
  };
  return w;
}
}  // namespace

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (!event || (flags & ~0x7u)) return fail(cudaErrorInvalidValue);
  if (!current_card()) return fail(cudaErrorNoDevice);
  if (fault_hits(FaultSite::event_create)) return fail(cudaErrorMemoryAllocation);
  auto* e = new CUevent_st;
  e->flags = flags;
  {
    std::lock_guard<std::mutex> g(event_mutex());
    event_extra()[e] = EventExtra{};
  }
  *event = e;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, 0); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (!event) return fail(cudaErrorInvalidResourceHandle);
  {
    std::lock_guard<std::mutex> g(event_mutex());
    // Removing the entry before the delete makes later lookups by graph nodes find nothing. A
    // handle without an entry is refused instead of being deleted.
    if (event_extra().erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  // No wait for pending records is needed: a queued record holds the stamp and the stream's
  // timeline, not the event.
  delete event;
  return cudaSuccess;
}

cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  if (!event || (flags & ~1u)) return fail(cudaErrorInvalidValue);
  CUstream_st* s = resolve_stream(stream);
  if (!s) return fail(cudaErrorNoDevice);
  if (cudaError_t e = sticky_error()) return e;
  if (fault_hits(FaultSite::event_record)) return fail(cudaErrorInvalidResourceHandle);
  {
    std::lock_guard<std::mutex> g(capture_mutex());
    if (Capture* c = s->capture) {
      if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
      // An external record becomes a real node that signals the event on each launch. Without the
      // flag no node is added, and the event merely marks a position in the capture.
      if (flags & cudaEventRecordExternal) {
        CUgraphNode_st* n = add_node(c->graph, event_record_work(event), s->tails);
        s->tails.assign(1, n);
      }
      std::lock_guard<std::mutex> eg(event_mutex());
      event_extra()[event].capture_id = c->id;
      std::lock_guard<std::mutex> el(event->m);
      // The event now stands for everything captured on the stream so far. A stream that waits on
      // it takes these nodes as its predecessors.
      event->capture_nodes = s->tails;
      return cudaSuccess;
    }
  }
  auto stamp = std::make_shared<Stamp>();
  bool timing = !(event->flags & cudaEventDisableTiming);
  // The record takes a ticket of its own. If 7 operations were enqueued before it, it gets ticket
  // 8, and the event is complete once the stream's timeline reaches 8.
  std::uint64_t t = enqueue_exec(s, [stamp, timing] {
    if (timing) stamp->ns = now_ns();
  }, {});
  {
    std::lock_guard<std::mutex> eg(event_mutex());
    auto& x = event_extra()[event];
    x.stamp = stamp;
    // Moves the event out of any capture it was recorded into, so query and synchronise treat it
    // as an ordinary event again.
    x.capture_id = 0;
  }
  std::lock_guard<std::mutex> el(event->m);
  event->dep = Dep{s->tl, t};
  event->recorded = true;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  return cudaEventRecordWithFlags(event, stream, 0);
}

namespace {
// Whether the event was last recorded into a capture that is still going on.
bool in_active_capture(cudaEvent_t event) {
  std::lock_guard<std::mutex> g(capture_mutex());
  std::uint64_t cid;
  {
    std::lock_guard<std::mutex> eg(event_mutex());
    auto it = event_extra().find(event);
    cid = it == event_extra().end() ? 0 : it->second.capture_id;
  }
  // An id left over from a finished capture finds nothing, so the event then falls back on its
  // last ordinary record, if it has one.
  return cid && capture_by_id(cid);
}
}  // namespace

cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (!event) return fail(cudaErrorInvalidResourceHandle);
  if (in_active_capture(event)) return fail(cudaErrorCapturedEvent);
  Dep d;
  {
    std::lock_guard<std::mutex> el(event->m);
    // An event that was never recorded counts as complete.
    if (!event->recorded) return cudaSuccess;
    d = event->dep;
  }
  return d.tl->reached(d.value) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (!event) return fail(cudaErrorInvalidResourceHandle);
  if (in_active_capture(event)) return fail(cudaErrorCapturedEvent);
  Dep d;
  {
    std::lock_guard<std::mutex> el(event->m);
    if (!event->recorded) return cudaSuccess;
    d = event->dep;
  }
  // Waits on a copy, without the event's lock. The event can be recorded again or destroyed
  // meanwhile, and this call still waits for the record that was current when it began.
  d.tl->wait(d.value);
  if (cudaError_t e = sticky_error()) return e;
  if (fault_hits(FaultSite::wait)) return fail(cudaErrorLaunchFailure);
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (!ms || !start || !end) return fail(cudaErrorInvalidValue);
  if ((start->flags | end->flags) & cudaEventDisableTiming) return fail(cudaErrorInvalidResourceHandle);
  Dep ds, de;
  {
    // The two locks are taken one after the other, never together, so passing the same event
    // twice, or two threads passing a pair in opposite orders, cannot deadlock.
    std::lock_guard<std::mutex> a(start->m);
    if (!start->recorded) return fail(cudaErrorInvalidResourceHandle);
    ds = start->dep;
  }
  {
    std::lock_guard<std::mutex> b(end->m);
    if (!end->recorded) return fail(cudaErrorInvalidResourceHandle);
    de = end->dep;
  }
  // A record writes its stamp before its timeline advances, so once both are reached the times can
  // be read.
  if (!ds.tl->reached(ds.value) || !de.tl->reached(de.value)) return fail(cudaErrorNotReady);
  // Stamps are in nanoseconds: a difference of 2,500,000 gives 2.5 ms. They are converted to
  // double before the subtraction because an end recorded before its start gives a negative time,
  // where unsigned arithmetic would wrap.
  std::shared_ptr<Stamp> s0, s1;
  {
    std::lock_guard<std::mutex> g(event_mutex());
    s0 = event_extra()[start].stamp;
    s1 = event_extra()[end].stamp;
  }
  if (!s0 || !s1) return fail(cudaErrorInvalidResourceHandle);
  *ms = static_cast<float>((static_cast<double>(s1->ns.load()) - static_cast<double>(s0->ns.load())) / 1e6);
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (!event || (flags & ~1u)) return fail(cudaErrorInvalidValue);
  CUstream_st* s = resolve_stream(stream);
  if (!s) return fail(cudaErrorNoDevice);
  if (cudaError_t e = sticky_error()) return e;
  {
    std::lock_guard<std::mutex> g(capture_mutex());
    std::uint64_t cid;
    {
      std::lock_guard<std::mutex> eg(event_mutex());
      cid = event_extra()[event].capture_id;
    }
    // Three cases follow: the event belongs to a running capture, and the stream joins it or
    // merges into it; only the stream is being captured, and the wait becomes a node; or neither
    // is, and the wait is queued.
    if (Capture* c = cid ? capture_by_id(cid) : nullptr) {
      if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
      if (s->capture && s->capture != c) return fail(cudaErrorStreamCaptureIsolation);
      std::vector<CUgraphNode_st*> nodes;
      {
        std::lock_guard<std::mutex> el(event->m);
        nodes = event->capture_nodes;
      }
      if (!s->capture) {
        // The stream joins the capture (a fork).
        s->capture = c;
        c->streams.push_back(s);
        // The stream's first captured work will follow the nodes that the event marks.
        s->tails = nodes;
      } else {
        // The stream is already in this capture, so this is a join: with tails {A} and event nodes
        // {A, B} the tails become {A, B}. A is not added twice, which avoids a repeated edge.
        for (CUgraphNode_st* n : nodes)
          if (std::find(s->tails.begin(), s->tails.end(), n) == s->tails.end()) s->tails.push_back(n);
      }
      return cudaSuccess;
    }
    if (Capture* c = s->capture) {
      // A wait on work outside the capture becomes a wait node.
      if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
      Work w;
      w.type = cudaGraphNodeTypeWaitEvent;
      w.event = event;
      // The event is looked up when the node runs, so each launch waits for the record that is
      // current then. A destroyed or never recorded event makes the node do nothing.
      w.run = [event] {
        Dep d;
        {
          std::lock_guard<std::mutex> eg(event_mutex());
          if (!event_extra().count(event)) return;
          std::lock_guard<std::mutex> el(event->m);
          if (!event->recorded) return;
          d = event->dep;
        }
        d.tl->wait(d.value);
      };
      CUgraphNode_st* n = add_node(c->graph, std::move(w), s->tails);
      s->tails.assign(1, n);
      return cudaSuccess;
    }
  }
  Dep d;
  {
    std::lock_guard<std::mutex> el(event->m);
    if (!event->recorded) return cudaSuccess;
    d = event->dep;
  }
  // The calling thread does not block. The empty operation takes a place in the queue, and later
  // work on the stream waits behind it until the event's record completes.
  enqueue_exec(s, nullptr, {d});
  return cudaSuccess;
}

// ---- capture ----

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread)
    return fail(cudaErrorStreamCaptureUnsupported);
  // The cast turns a negative mode into a large number, so one comparison rejects both ends of the
  // range.
  if (static_cast<unsigned>(mode) > 2) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = sticky_error()) return e;
  std::lock_guard<std::mutex> g(capture_mutex());
  if (stream->capture) return fail(cudaErrorIllegalState);
  auto* c = new Capture;
  c->id = ++g_capture_ids;
  c->graph = new CUgraph_st;
  c->mode = mode;
  c->thread = std::this_thread::get_id();
  c->origin = stream;
  c->streams.push_back(stream);
  // An injected fault does not fail this call. The capture starts out invalidated, and the error
  // surfaces when work is submitted or the capture is ended.
  c->invalidated = fault_hits(FaultSite::capture);
  stream->capture = c;
  // With no tails, the first captured node has no dependencies and becomes a root of the graph.
  stream->tails.clear();
  active_captures()[c->id] = c;
  return cudaSuccess;
}

cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                          const cudaGraphEdgeData*, size_t numDependencies, cudaStreamCaptureMode mode) {
  if (!graph || (numDependencies && !dependencies)) return fail(cudaErrorInvalidValue);
  // Reuses the ordinary begin, which also checks the stream and the mode, and then replaces the
  // empty graph it made with the caller's. The lock is taken again below because that call has
  // released it.
  if (cudaError_t e = cudaStreamBeginCapture(stream, mode)) return e;
  std::lock_guard<std::mutex> g(capture_mutex());
  Capture* c = stream->capture;
  delete c->graph;
  c->graph = graph;
  // Keeps a failed cudaStreamEndCapture from deleting the caller's graph; nodes captured up to
  // then remain in it.
  c->existing_graph = true;
  // The given nodes become the stream's tails, so the first captured work follows them.
  stream->tails.assign(dependencies, dependencies + numDependencies);
  return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) {
  if (!pGraph) return fail(cudaErrorInvalidValue);
  CUstream_st* s = resolve_stream(stream);
  if (!s) return fail(cudaErrorNoDevice);
  std::lock_guard<std::mutex> g(capture_mutex());
  Capture* c = s->capture;
  if (!c) return fail(cudaErrorIllegalState);
  // This refusal, and the one for the wrong thread, leave the capture running, so it can still be
  // ended properly.
  if (c->origin != s) return fail(cudaErrorStreamCaptureUnmatched);
  if (c->mode != cudaStreamCaptureModeRelaxed && c->thread != std::this_thread::get_id())
    return fail(cudaErrorStreamCaptureWrongThread);
  // Every stream that joined must have been joined back into the origin stream.
  std::unordered_set<CUgraphNode_st*> ancestors;
  std::vector<CUgraphNode_st*> todo = s->tails;
  while (!todo.empty()) {
    CUgraphNode_st* n = todo.back();
    todo.pop_back();
    // Walks back from the origin's tails. Skipping nodes already seen keeps shared ancestors from
    // being expanded more than once.
    if (!ancestors.insert(n).second) continue;
    for (CUgraphNode_st* d : n->deps) todo.push_back(d);
  }
  // If a second stream captured node N and the origin never waited on an event recorded after it,
  // N is not among the ancestors and the capture is unjoined. A stream that joined but captured
  // nothing still has the origin's earlier nodes as tails, and passes.
  bool unjoined = false;
  for (CUstream_st* st : c->streams)
    for (CUgraphNode_st* n : st->tails)
      if (!ancestors.count(n)) unjoined = true;
  bool invalid = c->invalidated;
  end_capture_locked(c);
  *pGraph = nullptr;
  // When both apply, invalidation is the error reported.
  if (invalid || unjoined) {
    if (!c->existing_graph) delete c->graph;
    delete c;
    return fail(invalid ? cudaErrorStreamCaptureInvalidated : cudaErrorStreamCaptureUnjoined);
  }
  *pGraph = c->graph;
  delete c;
  return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status) {
  if (!status) return fail(cudaErrorInvalidValue);
  CUstream_st* s = resolve_stream(stream);
  if (!s) return fail(cudaErrorNoDevice);
  std::lock_guard<std::mutex> g(capture_mutex());
  if (!s->capture) *status = cudaStreamCaptureStatusNone;
  else *status = s->capture->invalidated ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive;
  return cudaSuccess;
}

cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode) {
  if (!mode || static_cast<unsigned>(*mode) > 2) return fail(cudaErrorInvalidValue);
  ThreadState& ts = thread_state();
  // The caller's variable receives the old mode, so passing it back restores it. The change
  // affects the calling thread alone.
  std::swap(ts.capture_mode, *mode);
  return cudaSuccess;
}

// ---- graphs ----

cudaError_t cudaGraphCreate(cudaGraph_t* pGraph, unsigned int flags) {
  if (!pGraph || flags != 0) return fail(cudaErrorInvalidValue);
  *pGraph = new CUgraph_st;
  return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  if (!graph) return fail(cudaErrorInvalidValue);
  // Executable graphs made from this one stay usable: they hold copies of the work and share
  // ownership of the conditionals.
  delete graph;
  return cudaSuccess;
}

cudaError_t cudaGraphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, size_t* numNodes) {
  if (!graph || !numNodes) return fail(cudaErrorInvalidValue);
  size_t n = graph->nodes.size();
  // A null array asks for the count alone, so a caller can size its array and call again.
  if (!nodes) {
    *numNodes = n;
    return cudaSuccess;
  }
  size_t cap = *numNodes;
  // Spare slots are set to null. With 3 nodes and room for 5, three handles and two nulls are
  // written and the count becomes 3; with room for 2, the first two are written and the count is
  // 2.
  for (size_t i = 0; i < cap; ++i) nodes[i] = i < n ? graph->nodes[i].get() : nullptr;
  *numNodes = std::min(cap, n);
  return cudaSuccess;
}

cudaError_t cudaGraphNodeGetType(cudaGraphNode_t node, cudaGraphNodeType* pType) {
  if (!node || !pType) return fail(cudaErrorInvalidValue);
  *pType = node->work.type;
  return cudaSuccess;
}

namespace {
cudaError_t add_explicit(cudaGraphNode_t* out, cudaGraph_t graph, const cudaGraphNode_t* deps, size_t n, Work w) {
  if (!out || !graph || (n && !deps)) return fail(cudaErrorInvalidValue);
  *out = add_node(graph, std::move(w), std::vector<CUgraphNode_st*>(deps, deps + n));
  return cudaSuccess;
}
}  // namespace

cudaError_t cudaGraphAddEmptyNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph, const cudaGraphNode_t* pDeps,
                                  size_t numDeps) {
  // The default Work has no run function. run_exec skips the call but still counts the node, so it
  // can gate the nodes after it.
  return add_explicit(pGraphNode, graph, pDeps, numDeps, Work{});
}

cudaError_t cudaGraphAddEventRecordNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                        const cudaGraphNode_t* pDeps, size_t numDeps, cudaEvent_t event) {
  if (!event) return fail(cudaErrorInvalidValue);
  return add_explicit(pGraphNode, graph, pDeps, numDeps, event_record_work(event));
}

cudaError_t cudaGraphAddEventWaitNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph, const cudaGraphNode_t* pDeps,
                                      size_t numDeps, cudaEvent_t event) {
  if (!event) return fail(cudaErrorInvalidValue);
  Work w;
  w.type = cudaGraphNodeTypeWaitEvent;
  w.event = event;
  // Reads the event's record at run time, so a record made after the graph was built is the one
  // waited for.
  w.run = [event] {
    Dep d;
    {
      std::lock_guard<std::mutex> eg(event_mutex());
      if (!event_extra().count(event)) return;
      std::lock_guard<std::mutex> el(event->m);
      if (!event->recorded) return;
      d = event->dep;
    }
    d.tl->wait(d.value);
  };
  return add_explicit(pGraphNode, graph, pDeps, numDeps, std::move(w));
}

namespace {
// Turns node pointers into indices and copies each node's work, so the result no longer refers to
// the graph's nodes. For A, then B and C, then D, the successors are {1,2}, {3}, {3}, {} and the
// in-degrees 0, 1, 1, 2.
void build_exec(CUgraphExec_st* x, CUgraph_st* graph) {
  std::unordered_map<CUgraphNode_st*, int> index;
  for (size_t i = 0; i < graph->nodes.size(); ++i) index[graph->nodes[i].get()] = static_cast<int>(i);
  x->works.clear();
  // Copies shared pointers, not values: a handle set later reaches every executable made from the
  // graph.
  x->conditionals = graph->conditionals;
  x->succ.assign(graph->nodes.size(), {});
  x->indegree.assign(graph->nodes.size(), 0);
  for (size_t i = 0; i < graph->nodes.size(); ++i) {
    x->works.push_back(graph->nodes[i]->work);
    for (CUgraphNode_st* d : graph->nodes[i]->deps) {
      auto it = index.find(d);
      // A dependency on a node of another graph has no index here and is left out.
      if (it == index.end()) continue;
      x->succ[static_cast<size_t>(it->second)].push_back(static_cast<int>(i));
      // Grows in step with succ. A dependency listed twice counts twice here and is also
      // decremented twice when it completes.
      x->indegree[i]++;
    }
  }
}

// Countdown state for a single run, kept apart from the executable so that it stays constant and
// several runs of it do not disturb each other.
struct ExecRun {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> pending;
  size_t remaining = 0;
};

// Runs an executable graph: every node starts on its own pool thread as soon as the nodes it
// depends on are complete, so independent branches run concurrently.
void run_exec(std::shared_ptr<const CUgraphExec_st> x) {
  auto st = std::make_shared<ExecRun>();
  st->pending = x->indegree;
  st->remaining = x->works.size();
  if (st->remaining == 0) return;
  auto start_ptr = std::make_shared<std::function<void(int)>>();
  *start_ptr = [x, st, weak = std::weak_ptr<std::function<void(int)>>(start_ptr)](int i) {
    // The function holds only a weak reference to itself, since a strong one would form a cycle
    // and never be freed. The lock succeeds because whoever calls it, run_exec or a running task,
    // holds a strong reference.
    auto self = weak.lock();
    pool_submit([x, st, i, self] {
      if (x->works[static_cast<size_t>(i)].run) x->works[static_cast<size_t>(i)].run();
      std::vector<int> ready;
      {
        // Counting down under the lock means exactly one predecessor sees a successor reach 0 and
        // starts it. Successors not yet started are still included in remaining, so the wait below
        // cannot end early.
        std::lock_guard<std::mutex> g(st->m);
        for (int j : x->succ[static_cast<size_t>(i)])
          if (--st->pending[static_cast<size_t>(j)] == 0) ready.push_back(j);
        --st->remaining;
      }
      for (int j : ready) (*self)(j);
      st->cv.notify_all();
    });
  };
  for (size_t i = 0; i < x->works.size(); ++i)
    if (x->indegree[i] == 0) (*start_ptr)(static_cast<int>(i));
  std::unique_lock<std::mutex> l(st->m);
  // Blocks the calling thread, usually a pool thread serving a stream, while the nodes run on
  // others. This depends on the pool starting a thread when none is idle; a pool of fixed size
  // could fill up with such waits and stall.
  st->cv.wait(l, [&] { return st->remaining == 0; });
}
}  // namespace

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
  if (!pGraphExec || !graph || (flags & ~0xfull)) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = sticky_error()) return e;
  if (fault_hits(FaultSite::graph_instantiate)) return fail(cudaErrorMemoryAllocation);
  auto* x = new CUgraphExec_st;
  x->device = thread_state().device;
  build_exec(x, graph);
  *pGraphExec = x;
  return cudaSuccess;
}

cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
  return cudaGraphInstantiate(pGraphExec, graph, flags);
}

cudaError_t cudaGraphUpload(cudaGraphExec_t graphExec, cudaStream_t stream) {
  if (!graphExec) return fail(cudaErrorInvalidValue);
  if (!resolve_stream(stream)) return fail(cudaErrorNoDevice);
  // Nothing is transferred: the call checks its arguments and reports the card's sticky error.
  return sticky_error();
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t graphExec, cudaStream_t stream) {
  if (!graphExec) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = sticky_error()) return e;
  if (fault_hits(FaultSite::graph_launch)) return fail(cudaErrorLaunchOutOfResources);
  // Each launch runs its own copy, so the executable can be updated or destroyed while the launch
  // is still queued.
  auto snap = std::make_shared<const CUgraphExec_st>(*graphExec);
  Work w;
  w.type = cudaGraphNodeTypeGraph;
  w.run = [snap] {
    // Done when the launch runs, not when it is submitted. Conditionals without the flag keep
    // whatever value the previous run left.
    for (auto& c : snap->conditionals)
      if (c->flags & cudaGraphCondAssignDefault) c->value = c->default_value;
    run_exec(snap);
  };
  CUstream_st* s = resolve_stream(stream);
  bool capturing = false;
  if (s) {
    std::lock_guard<std::mutex> g(capture_mutex());
    capturing = s->capture != nullptr;
  }
  const cudaError_t e = submit(stream, std::move(w));
  // Inside a capture the launch has merely become a node and holds no ticket, so the events are
  // left alone.
  if (e != cudaSuccess || capturing || !s) return e;
  // A query of, or a wait on, an event the graph records, issued after the launch, is about this
  // launch's record: until its node runs, the event stands for the launch's place in the stream.
  std::uint64_t t = 0;
  {
    std::lock_guard<std::mutex> g(s->card->stream_mutex);
    t = s->enqueued;
  }
  for (const Work& x : snap->works) {
    if (x.type != cudaGraphNodeTypeEventRecord || x.event == nullptr) continue;
    std::lock_guard<std::mutex> eg(event_mutex());
    if (event_extra().find(x.event) == event_extra().end()) continue;
    std::lock_guard<std::mutex> el(x.event->m);
    // The record node replaces this with its own timeline when it runs. If it has already run, the
    // event simply completes together with the whole launch.
    x.event->dep = Dep{s->tl, t};
    x.event->recorded = true;
  }
  return cudaSuccess;
}

cudaError_t cudaGraphExecUpdate(cudaGraphExec_t x, cudaGraph_t graph, cudaGraphExecUpdateResultInfo* info) {
  if (!x || !graph) return fail(cudaErrorInvalidValue);
  auto result = [&](cudaGraphExecUpdateResult r, CUgraphNode_st* n) {
    if (info) *info = cudaGraphExecUpdateResultInfo{r, n, nullptr};
    return r == cudaGraphExecUpdateSuccess ? cudaSuccess : fail(cudaErrorGraphExecUpdateFailure);
  };
  // Everything is compared on a separate build first, so a refused update leaves x unchanged.
  CUgraphExec_st fresh;
  build_exec(&fresh, graph);
  // Successors are compared by index, so the new graph must add its nodes, and list its edges, in
  // the same order. An equivalent graph built in another order is reported as a topology change.
  if (fresh.works.size() != x->works.size() || fresh.succ != x->succ)
    return result(cudaGraphExecUpdateErrorTopologyChanged, nullptr);
  for (size_t i = 0; i < fresh.works.size(); ++i) {
    CUgraphNode_st* n = graph->nodes[i].get();
    if (fresh.works[i].type != x->works[i].type) return result(cudaGraphExecUpdateErrorNodeTypeChanged, n);
    if (fresh.works[i].func != x->works[i].func) return result(cudaGraphExecUpdateErrorFunctionChanged, n);
    if (fresh.works[i].event != x->works[i].event) return result(cudaGraphExecUpdateErrorParametersChanged, n);
  }
  // Only the work is replaced, since the edges have just been found equal. Launches already
  // submitted keep their snapshots.
  x->works = std::move(fresh.works);
  return result(cudaGraphExecUpdateSuccess, nullptr);
}

cudaError_t cudaGraphConditionalHandleCreate(cudaGraphConditionalHandle* pHandle_out, cudaGraph_t graph,
                                             unsigned int defaultLaunchValue, unsigned int flags) {
  if (!pHandle_out || !graph || (flags & ~unsigned{cudaGraphCondAssignDefault})) return fail(cudaErrorInvalidValue);
  auto c = std::make_shared<Conditional>();
  c->default_value = defaultLaunchValue;
  c->flags = flags;
  c->value = defaultLaunchValue;
  // The handle is the bare address of this object and owns nothing. It is valid for as long as the
  // graph, an executable made from it or a conditional node still holds the object.
  graph->conditionals.push_back(c);
  *pHandle_out = reinterpret_cast<std::uintptr_t>(c.get());
  return cudaSuccess;
}

namespace trevik::hostcuda {
void set_graph_conditional(cudaGraphConditionalHandle handle, unsigned value) {
  // The handle is turned straight back into a pointer, so it must come from
  // cudaGraphConditionalHandleCreate and its conditional must still be alive.
  reinterpret_cast<Conditional*>(static_cast<std::uintptr_t>(handle))->value = value;
}
}  // namespace trevik::hostcuda

cudaError_t cudaGraphAddNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph, const cudaGraphNode_t* pDependencies,
                             const cudaGraphEdgeData*, size_t numDependencies, cudaGraphNodeParams* params) {
  if (!params) return fail(cudaErrorInvalidValue);
  if (params->type != cudaGraphNodeTypeConditional) return fail(cudaErrorNotSupported);
  cudaConditionalNodeParams& p = params->conditional;
  // Only an IF with a single body is supported; other conditional forms are refused.
  if (p.type != cudaGraphCondTypeIf || p.size != 1 || !p.phGraph_out) return fail(cudaErrorNotSupported);
  if (!graph) return fail(cudaErrorInvalidValue);
  std::shared_ptr<Conditional> cond;
  // Searching the graph's own list, rather than casting the handle, yields an owning pointer for
  // the node to keep.
  for (auto& c : graph->conditionals)
    if (reinterpret_cast<std::uintptr_t>(c.get()) == p.handle) cond = c;
  if (!cond) return fail(cudaErrorInvalidValue);  // the handle belongs to another graph
  auto body = std::make_shared<CUgraph_st>();
  graph->bodies.push_back(body);
  Work w;
  w.type = cudaGraphNodeTypeConditional;
  // The body is instantiated when the node runs, so nodes captured into it later take part.
  w.run = [cond, body] {
    // Read when the node runs, so an earlier node of the same launch can decide the branch. Any
    // value other than 0 runs the body once.
    if (cond->value.load() == 0) return;
    auto x = std::make_shared<CUgraphExec_st>();
    build_exec(x.get(), body.get());
    run_exec(x);
  };
  if (cudaError_t e = add_explicit(pGraphNode, graph, pDependencies, numDependencies, std::move(w))) return e;
  // The caller fills the body through this pointer but does not own it. The graph and the node
  // share ownership, so it must not be passed to cudaGraphDestroy.
  p.phGraph_out[0] = body.get();
  return cudaSuccess;
}

cudaError_t cudaGraphAddChildGraphNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                       const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                       cudaGraph_t childGraph) {
  if (!childGraph) return fail(cudaErrorInvalidValue);
  // The child is cloned: later changes to it do not reach this node.
  auto x = std::make_shared<CUgraphExec_st>();
  // Built when the node is added, unlike a conditional body, which is built anew on each run.
  build_exec(x.get(), childGraph);
  Work w;
  w.type = cudaGraphNodeTypeGraph;
  w.run = [x] { run_exec(x); };
  return add_explicit(pGraphNode, graph, pDependencies, numDependencies, std::move(w));
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
  if (!graphExec) return fail(cudaErrorInvalidValue);
  // Can be called straight after a launch, because the queued work holds its own snapshot.
  delete graphExec;
  return cudaSuccess;
}
