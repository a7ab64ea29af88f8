// Annotations that let clang check at compile time which lock guards which
// data and which functions need a lock held (-Wthread-safety, an error in
// the clang builds). Every tier includes them from here, the lowest. Other
// compilers see nothing.
//
//   class Counter {
//     base::Lock lock_;
//     int count_ TSA_GUARDED_BY(lock_) = 0;
//     void IncrementLocked() TSA_REQUIRES(lock_);
//   };
#ifndef WIN32_THREAD_ANNOTATIONS_H_
#define WIN32_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TSA_ATTRIBUTE(x) __attribute__((x))
#else
#define TSA_ATTRIBUTE(x)
#endif

// A type whose objects are locks; |name| appears in the diagnostics.
#define TSA_CAPABILITY(name) TSA_ATTRIBUTE(capability(name))
// A type whose objects hold a lock for their lifetime.
#define TSA_SCOPED_CAPABILITY TSA_ATTRIBUTE(scoped_lockable)

// Data that may be read or written only with the lock held; the pointed-to
// data for the PT_ form.
#define TSA_GUARDED_BY(lock) TSA_ATTRIBUTE(guarded_by(lock))
#define TSA_PT_GUARDED_BY(lock) TSA_ATTRIBUTE(pt_guarded_by(lock))

// Functions that the caller may call only with the locks held (exclusively,
// or at least shared), or only without them.
#define TSA_REQUIRES(...) TSA_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TSA_REQUIRES_SHARED(...) \
  TSA_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define TSA_EXCLUDES(...) TSA_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// Functions that take or let go of the locks (the object itself when none
// is named); the try forms take them when they return |result|.
#define TSA_ACQUIRE(...) TSA_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TSA_ACQUIRE_SHARED(...) \
  TSA_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define TSA_RELEASE(...) TSA_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TSA_RELEASE_SHARED(...) \
  TSA_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TSA_TRY_ACQUIRE(...) TSA_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TSA_TRY_ACQUIRE_SHARED(...) \
  TSA_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))

// A function that checks (or states) that the lock is held: the analysis
// takes it as held from there on.
#define TSA_ASSERT_CAPABILITY(lock) TSA_ATTRIBUTE(assert_capability(lock))
// A function that returns a reference to the lock.
#define TSA_RETURN_CAPABILITY(lock) TSA_ATTRIBUTE(lock_returned(lock))

// Turns the analysis off for one function whose locking it cannot follow;
// each use says why.
#define TSA_NO_THREAD_SAFETY_ANALYSIS TSA_ATTRIBUTE(no_thread_safety_analysis)

#endif  // WIN32_THREAD_ANNOTATIONS_H_
